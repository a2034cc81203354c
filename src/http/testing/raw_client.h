#pragma once
// For tests of the listening side: a blocking HTTP/1.1 client over a plain socket, which
// sends exactly the bytes it is given and reads responses as they come, so tests can
// pipeline, send garbage, cut requests short and watch how the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollwick::http::testing {

struct RawResponse {
  unsigned status = 0;
  std::string head;  // the status line and the fields, as received
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // decoded (chunks joined)
  bool chunked = false;
  bool complete = true;  // false when the connection ended before the body did

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name ? 1 : 0;
    return n;
  }
};

class RawClient {
 public:
  explicit RawClient(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes with a reset instead of the orderly end.
  void reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to the timeout for more bytes; false at the end of the connection or timeout.
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      timed_out_ = true;
      return false;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool fill() { return fill(timeout_); }

  // True when the server ended the connection (orderly or by reset) within `wait`; bytes it
  // sent before are kept.
  bool closed_by_peer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timed_out_ = false;
      if (!fill(left) && timed_out_) return false;
    }
    return true;
  }

  // Everything until the server closes (or the timeout).
  std::string read_to_close() {
    closed_by_peer(timeout_);
    return std::exchange(pending_, {});
  }

  // Reads exactly one response. For an answer to HEAD pass `head_request`.
  std::optional<RawResponse> read_response(bool head_request = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    r.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    const auto first_line_end = r.head.find("\r\n");
    const std::string status_line = r.head.substr(0, first_line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    std::size_t pos = first_line_end + 2;
    while (pos < r.head.size()) {
      const auto eol = r.head.find("\r\n", pos);
      const std::string line = r.head.substr(pos, eol - pos);
      pos = eol + 2;
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (const auto* te = r.header("transfer-encoding"); te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        std::size_t line_end;
        while ((line_end = pending_.find("\r\n")) == std::string::npos) {
          if (!fill()) {
            r.complete = false;
            return r;
          }
        }
        const std::size_t size = std::stoul(pending_.substr(0, line_end), nullptr, 16);
        while (pending_.size() < line_end + 2 + size + 2) {
          if (!fill()) {
            r.body += pending_.substr(std::min(pending_.size(), line_end + 2));
            pending_.clear();
            r.complete = false;
            return r;
          }
        }
        r.body += pending_.substr(line_end + 2, size);
        pending_.erase(0, line_end + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    if (const auto* cl = r.header("content-length")) {
      const std::size_t size = std::stoul(*cl);
      while (pending_.size() < size) {
        if (!fill()) {
          r.complete = false;
          r.body = std::exchange(pending_, {});
          return r;
        }
      }
      r.body = pending_.substr(0, size);
      pending_.erase(0, size);
      return r;
    }
    // Delimited by the end of the connection.
    while (fill()) {
    }
    r.body = std::exchange(pending_, {});
    return r;
  }

  // Bytes received but not yet taken by read_response.
  const std::string& pending() const { return pending_; }

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
  bool eof_ = false;
  bool timed_out_ = false;
};

// A GET (or another method without a body) as a client writes it.
inline std::string simple_request(std::string_view method, std::string_view target,
                                  std::string_view extra_headers = {}) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  r.append(extra_headers);
  r.append("\r\n");
  return r;
}

}  // namespace tollwick::http::testing
