#pragma once
// The outgoing HTTP client of the whole system (upstream and local model): POST over http or
// https (OpenSSL, peer and host-name verification against the system's store), a keep-alive
// pool shared by concurrent requests, and one total time limit per request covering connect,
// send, head and the whole body. A handle: copies share the pool.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/message.h"

namespace tollwick::http {

struct ClientError {
  enum class Kind { InvalidUrl, Resolve, Connect, Tls, Timeout, Protocol, Closed };
  Kind kind;
  std::string message;  // a plain description: "operation timed out", "connection refused"...
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  std::size_t max_idle_per_host = 64;
};

class ClientResponse;

class Client {
 public:
  // Fails with the TLS back end's error text when the client cannot be built.
  [[nodiscard]] static tl::expected<Client, std::string> create(ClientOptions options);

  // POSTs `body` to `url` with `headers` (content-type included by the caller). Completes when
  // the response head arrived; the body is then read through the ClientResponse. Abandoning
  // the coroutine (cancellation) closes the connection instead of returning it to the pool.
  boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> post(std::string url,
                                                                          Headers headers,
                                                                          std::string body) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A response whose head has arrived. Reading the body is bounded by the request's total time
// limit. Move-only; the connection goes back to the pool only after the whole body was read.
class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  unsigned status() const;
  std::string_view reason() const;
  const Headers& headers() const;
  const std::string* header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body as it arrived: empty view at the end of the body. The view is
  // valid until the next call. The next piece is read only when this is called again.
  boost::asio::awaitable<tl::expected<std::string_view, ClientError>> read_chunk();
  // The rest of the body.
  boost::asio::awaitable<tl::expected<std::string, ClientError>> read_all();

  struct State;
  explicit ClientResponse(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tollwick::http
