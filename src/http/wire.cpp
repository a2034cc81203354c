#include "http/wire.h"

#include <array>
#include <charconv>
#include <ctime>

#include "http/client.h"  // canonical_reason

namespace tollwick::http::detail {

void assign_lower(std::string& out, std::string_view text) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = ascii_lower(text[i]);
}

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

bool is_connection_header(std::string_view name) {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" ||
         name == "keep-alive" || name == "upgrade";
}

bool is_writable_header(const Header& header) {
  if (header.name.empty()) return false;
  for (char c : header.name) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ') return false;
  }
  for (char c : header.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

namespace {

// "HTTP/1.1 200 OK\r\n" for every code from 100 to 599, built once.
const std::string& status_line(unsigned status) {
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
  if (status < 100 || status >= 600) return server_error;
  return (*lines)[status];
}

void append_header(std::string& out, const Header& h) {
  if (is_connection_header(h.name) || !is_writable_header(h)) return;
  out.append(h.name);
  out.append(": ");
  out.append(h.value);
  out.append("\r\n");
}

}  // namespace

void append_head(std::string& out, unsigned status, const Headers& headers,
                 const Headers& common, BodyFraming framing, std::size_t length, bool close,
                 bool keep_alive) {
  out.append(status_line(status));
  for (const auto& h : headers) append_header(out, h);
  for (const auto& h : common) append_header(out, h);
  switch (framing) {
    case BodyFraming::Length: {
      out.append("content-length: ");
      std::array<char, 24> digits{};
      auto end = std::to_chars(digits.data(), digits.data() + digits.size(), length).ptr;
      out.append(digits.data(), end);
      out.append("\r\n");
      break;
    }
    case BodyFraming::Chunked:
      out.append("transfer-encoding: chunked\r\n");
      break;
    case BodyFraming::None:
      break;
  }
  if (close) {
    out.append("connection: close\r\n");
  } else if (keep_alive) {
    out.append("connection: keep-alive\r\n");
  }
  out.append("date: ");
  out.append(http_date());
  out.append("\r\n\r\n");
}

std::size_t chunk_size_line(std::size_t size, char* out) {
  auto end = std::to_chars(out, out + 16, size, 16).ptr;
  end[0] = '\r';
  end[1] = '\n';
  return static_cast<std::size_t>(end + 2 - out);
}

std::string_view http_date() {
  struct Cache {
    std::time_t second = -1;
    std::array<char, 40> text{};
    std::size_t length = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    cache.length = std::strftime(cache.text.data(), cache.text.size(),
                                 "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cache.second = now;
  }
  return {cache.text.data(), cache.length};
}

}  // namespace tollwick::http::detail
