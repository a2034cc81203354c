#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.h"
#include "error/error.h"
#include "http/client.h"
#include "http/server.h"
#include "pipeline/pipeline.h"
#include "server/metrics.h"

namespace tollwick::server {

struct SecretGate;  // server/secret_gate.h

// The number of chat requests accepted since start, behind a reader/writer lock.
struct RequestCounter {
  mutable std::shared_mutex mutex;
  std::uint64_t value = 0;
  void increment() {
    std::unique_lock lock(mutex);
    ++value;
  }
  std::uint64_t read() const {
    std::shared_lock lock(mutex);
    return value;
  }
};

// Shared by every handler for the life of the process; only the counter changes.
struct AppState {
  Config config;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  http::Client client;  // the upstream client; copies share its pool
  std::shared_ptr<RequestCounter> request_count;
  // The upstream's chat completions URL, parsed once (see upstream_target); may be empty, then
  // it is parsed on every call.
  std::shared_ptr<const tl::expected<http::Url, http::ClientError>> upstream_chat;
  // The secret gate, compiled once at start-up; null in mode "off".
  std::shared_ptr<const SecretGate> secret_gate;
  // What /metrics reports; never null (with metrics off its handles count nothing).
  std::shared_ptr<const ServerMetrics> metrics = ServerMetrics::create(false);
};

// The parsed chat completions URL of `upstream_url`: upstream_chat_url(upstream_url), parsed.
std::shared_ptr<const tl::expected<http::Url, http::ClientError>> upstream_target(
    std::string_view upstream_url);

class Server {
 public:
  // Parses the bind address, builds the pipeline and the upstream client. Nothing is bound.
  [[nodiscard]] static Result<Server> create(Config config);

  // Logs "Starting TOLLWICK proxy server on {addr}", binds and serves on `ioc`: forever, or
  // with server.shutdown-grace-secs above 0 until SIGTERM or SIGINT, when it stops gracefully
  // (ListenerStop), logs "Shutdown complete: {n} requests cut after the grace period" and
  // returns success. Otherwise returns only on failure (kind Io).
  [[nodiscard]] boost::asio::awaitable<Result<void>> run(boost::asio::io_context& ioc);

  // The first half of run(), for tests: builds the router's copy of the state, logs the
  // start line, raises the open-file limit and binds. Serving starts when the returned
  // listener's loop is awaited (or spawned); its local_endpoint tells the bound port.
  [[nodiscard]] Result<http::Listener> bind(boost::asio::io_context& ioc);

  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  Server(std::shared_ptr<AppState> state, boost::asio::ip::tcp::endpoint addr)
      : state_(std::move(state)), addr_(addr) {}
  std::shared_ptr<AppState> state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace tollwick::server
