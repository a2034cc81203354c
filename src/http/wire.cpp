/*
 * Splits request targets into path and query, decides which headers may be written, and builds the
 * bytes of HTTP/1.1 response heads. common_block filters the shared headers through common_list
 * and gives text that append_head copies in unchanged, while a response's own headers are filtered
 * on each call. append_head adds up an upper bound for the size, grows the output once, writes
 * through HeadWriter and trims the excess. The status lines are one table shared by all threads;
 * the date text is cached per thread.
 */
#include "http/wire.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "http/client.h"  // canonical_reason

namespace tollwick::http::detail {

std::string_view request_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // Absolute form: skip the scheme and the authority.
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const auto path_start = target.find('/', scheme_end + 3);
      if (path_start == std::string_view::npos) return "/";
      target.remove_prefix(path_start);
    }
  }
  const auto query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  return target;
}

// Splits at the first '?', so later ones belong to the query: "/a?b=1?c#d" gives "b=1?c".
std::string_view request_query(std::string_view target) {
  const auto query = target.find('?');
  if (query == std::string_view::npos) return {};
  target.remove_prefix(query + 1);
  return target.substr(0, target.find('#'));
}

// The comparison is exact, so the name must already be in lower case; common_list lowers it before
// asking.
bool is_connection_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" ||
         name == "keep-alive" || name == "upgrade";
}

bool is_writable_header(const Header& header) {
  if (header.name.empty()) return false;
  for (char c : header.name) {
    // Visible ASCII without the separators that would end or split the name.
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  // A CR or LF in a value would end the header line early and let the rest pass as further lines.
  // The length is passed to memchr, so the search goes on past a NUL.
  const char* v = header.value.data();
  const std::size_t n = header.value.size();
  return !std::memchr(v, '\r', n) && !std::memchr(v, '\n', n) && !std::memchr(v, '\0', n);
}

std::string common_block(const Headers& common) {
  std::string out;
  for (const auto& h : common_list(common)) {
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  return out;
}

Headers common_list(const Headers& common) {
  Headers out;
  for (const auto& h : common) {
    if (!is_writable_header(h)) continue;
    Header lowered;
    assign_ascii_lower(lowered.name, h.name);
    if (is_connection_header(lowered.name)) continue;
    lowered.value = h.value;
    out.push_back(std::move(lowered));
  }
  return out;
}

namespace {

// "HTTP/1.1 200 OK\r\n" for every code from 100 to 599, built once.
const std::string& status_line(unsigned status) {
  // The initialiser runs once even when several threads arrive together. The array is never freed,
  // so the references returned stay valid during program exit too.
  static const auto* lines = [] {
    auto* all = new std::array<std::string, 600>();
    for (unsigned code = 100; code < 600; ++code) {
      std::string& line = (*all)[code];
      line = "HTTP/1.1 ";
      line += std::to_string(code);
      line += ' ';
      line += canonical_reason(code);
      line += "\r\n";
    }
    return all;
  }();
  static const std::string server_error = "HTTP/1.1 500 Internal Server Error\r\n";
  // Codes below 100 have only empty entries and those from 600 up lie outside the array, so both
  // get the 500 line.
  if (status < 100 || status >= 600) return server_error;
  return (*lines)[status];
}

// Copies pieces into room reserved up front: one size check for the whole head instead of
// one per piece (this runs for every response).
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : p_(at) {}
  void put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // 20 characters hold the largest 64-bit number, 18446744073709551615.
  void put_number(std::size_t n) { p_ = std::to_chars(p_, p_ + 20, n).ptr; }
  char* end() const { return p_; }

 private:
  char* p_;
};

}  // namespace

void append_head(std::string& out, unsigned status, const Headers& headers, std::string_view common,
                 BodyFraming framing, std::size_t length, bool close, bool keep_alive) {
  const std::string& line = status_line(status);
  const std::string_view date = http_date();
  // Framing and connection lines take at most 64 bytes; the date line 10 more than the date.
  std::size_t room = line.size() + common.size() + 64 + date.size() + 10;
  // The 4 are ": " and the line break. Headers skipped below are counted too, which only makes the
  // bound larger.
  for (const auto& h : headers) room += h.name.size() + h.value.size() + 4;
  const std::size_t start = out.size();
  out.resize(start + room);
  // The pointer is taken after the resize, which may move the string's buffer.
  HeadWriter w(out.data() + start);
  w.put(line);
  for (const auto& h : headers) {
    if (is_connection_header(h.name) || !is_writable_header(h)) continue;
    w.put(h.name);
    w.put(": ");
    w.put(h.value);
    w.put("\r\n");
  }
  w.put(common);
  switch (framing) {
    case BodyFraming::Length:
      w.put("content-length: ");
      w.put_number(length);
      w.put("\r\n");
      break;
    case BodyFraming::Chunked: w.put("transfer-encoding: chunked\r\n"); break;
    case BodyFraming::None: break;
  }
  if (close) {
    w.put("connection: close\r\n");
  } else if (keep_alive) {
    w.put("connection: keep-alive\r\n");
  }
  w.put("date: ");
  w.put(date);
  w.put("\r\n\r\n");
  // Cuts off the room that was not used; what `out` held before `start` is untouched.
  out.resize(static_cast<std::size_t>(w.end() - out.data()));
}

// 16 hex digits cover a 64-bit size, and the line break makes 18. No NUL is added: 255 gives
// "ff\r\n" and returns 4.
std::size_t chunk_size_line(std::size_t size, char* out) {
  auto end = std::to_chars(out, out + 16, size, 16).ptr;
  end[0] = '\r';
  end[1] = '\n';
  return static_cast<std::size_t>(end + 2 - out);
}

// The view points into this thread's cache, and a later call on the same thread may overwrite it,
// so copy the text before then.
std::string_view http_date() {
  struct Cache {
    std::time_t second = -1;
    std::array<char, 40> text{};
    std::size_t length = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  // Tests for a different second, not a later one, so the text also follows a clock that is set
  // back.
  if (now != cache.second) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    cache.length =
        std::strftime(cache.text.data(), cache.text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cache.second = now;
  }
  return {cache.text.data(), cache.length};
}

}  // namespace tollwick::http::detail
