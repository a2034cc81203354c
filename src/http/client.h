#pragma once
// The outgoing HTTP client of the whole system (upstream and local model): POST over http or
// https (OpenSSL, peer and host-name verification against the system's store), a keep-alive
// pool shared by concurrent requests, and one total time limit per request covering connect,
// send, head and the whole body. A handle: copies share the pool.
//
// Threading: a request and its ClientResponse are used from one coroutine at a time, whose
// executor is a strand (or a single-threaded context); its sockets and its deadline timer run
// on that executor. Different requests may run on different threads at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/message.h"

namespace tollwick::http {

// The message of a ClientError of kind Timeout.
inline constexpr std::string_view kTimedOutMessage = "operation timed out";

struct ClientError {
  enum class Kind {
    InvalidUrl,      // the URL cannot be parsed or names another scheme than http/https
    InvalidRequest,  // a header name or value that cannot be sent (line breaks, ...)
    Resolve,         // the host name cannot be resolved
    Connect,         // connection refused, unreachable, ...
    Tls,             // handshake failed: untrusted certificate, wrong host name, ...
    Timeout,         // the request's total time limit expired
    Protocol,        // the peer answered something that is not an HTTP/1.1 response
    Closed,          // the connection broke (closed or reset) before the response ended
    Cancelled,       // the awaiting coroutine was cancelled
    TooLarge,        // the body is longer than the reader's limit (read_all)
  };
  Kind kind;
  std::string message;  // a plain description: "operation timed out", "connection refused"...
};

struct ClientOptions {
  // One limit for the whole exchange: connect, send, head and the whole body.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Idle keep-alive connections kept per (scheme, host, port).
  std::size_t max_idle_per_host = 64;
  // A pooled connection left unused this long is closed: on its own thread, soon after it
  // expires, even when no request comes to reuse it (peers would otherwise see connections
  // held open for ever after a burst of load).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Before a plain connection is reused, the event loop's own record tells whether the peer
  // closed it or sent something while it sat idle; a connection idle for at least this long
  // is also asked directly (one system call), which also sees what arrived in the moment since
  // the loop last looked. Servers close idle connections after a few seconds at the earliest
  // (2 s is the shortest common default), so below that the record suffices. TLS connections
  // are always asked directly.
  std::chrono::milliseconds ask_idle_after{std::chrono::seconds(2)};
  // A PEM file of further trusted certificate authorities (tests), besides the system store.
  std::optional<std::string> extra_ca_file;
};

// A parsed http/https URL. `target` is the path and query as they are sent ("/" when empty).
struct Url {
  bool https = false;
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;
};

// Parses `text` (scheme, optional port, path and query; the fragment is dropped). Fails with
// kind InvalidUrl.
[[nodiscard]] tl::expected<Url, ClientError> parse_url(std::string_view text);

// The standard reason phrase of a status code ("Internal Server Error"), or "" when unknown.
std::string_view canonical_reason(unsigned status);

class ClientResponse;

class Client {
 public:
  // Fails with the TLS back end's error text when the client cannot be built.
  [[nodiscard]] static tl::expected<Client, std::string> create(ClientOptions options);

  // POSTs `body` to `url` with `headers` (content-type included by the caller; "host",
  // "content-length", "connection" and "transfer-encoding" are the client's own and skipped).
  // Completes when the response head arrived; the body is then read through the
  // ClientResponse. Abandoning the coroutine (cancellation) closes the connection instead of
  // returning it to the pool. Never retries; a pooled connection that the peer closed while
  // idle is replaced by a fresh one when nothing of the response was received on it.
  [[nodiscard]] boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> post(
      std::string url, Headers headers, std::string body) const;
  // The same with a URL parsed once by the caller.
  [[nodiscard]] boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> post(
      Url url, Headers headers, std::string body) const;
  // The same with a time limit of its own for this exchange instead of the client's.
  [[nodiscard]] boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> post(
      Url url, Headers headers, std::string body, std::chrono::milliseconds total_timeout) const;
  // Any method, as post() does it ("GET", "DELETE", ...; an HTTP token, else InvalidRequest).
  // An empty body of a method other than POST, PUT and PATCH goes without a content-length;
  // the answer to HEAD is a head only.
  [[nodiscard]] boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> send(
      std::string method, Url url, Headers headers, std::string body) const;
  [[nodiscard]] boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> send(
      std::string method, Url url, Headers headers, std::string body,
      std::chrono::milliseconds total_timeout) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A response whose head has arrived. Reading the body is bounded by the request's total time
// limit. Move-only; the connection goes back to the pool only after the whole body was read;
// dropping the response before that closes the connection.
class ClientResponse {
 public:
  // An empty response, only to be assigned to (Asio's co_spawn needs default-constructible
  // results).
  ClientResponse();
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  unsigned status() const;
  // The reason phrase as the peer sent it.
  std::string_view reason() const;
  // Names lower-cased, in arrival order.
  const Headers& headers() const;
  const std::string* header(std::string_view name) const { return find_header(headers(), name); }

  // Bytes of the body already received, so that the next read_chunk completes without
  // waiting on the peer (or the body has ended).
  bool body_at_hand() const;
  // The whole body has been read: the last read_chunk that returned bytes returned the rest.
  bool complete() const;

  // The next piece of the body as it arrived: empty view at the end of the body. The view is
  // valid until the next call. The next piece is read only when this is called again, so
  // memory stays bounded by one piece.
  [[nodiscard]] boost::asio::awaitable<tl::expected<std::string_view, ClientError>> read_chunk();
  // The rest of the body. `limit`: the most bytes of it taken (0: no limit). A longer body
  // fails with kind TooLarge and the connection is closed: a declared length beyond the limit
  // at once, an undeclared one (chunked, or up to the close) as soon as one byte more
  // arrived, so nothing beyond the limit is ever held.
  [[nodiscard]] boost::asio::awaitable<tl::expected<std::string, ClientError>> read_all(
      std::uint64_t limit = 0);

  struct State;
  explicit ClientResponse(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tollwick::http
