/*
 * Turns a configuration into a listening proxy and runs it until a signal or a failure ends it.
 * Server::create checks the bind text and builds the secret gate, metrics, pipeline and upstream
 * client into one shared AppState, with nothing bound yet. Server::bind then makes a second
 * AppState for the router, which has its own configuration and pipeline but shares the request
 * counter, gate, metrics and parsed upstream URL, and opens the listener. Server::run calls bind
 * itself and then awaits the serving loop, either alone or raced against a wait for SIGTERM or
 * SIGINT. Expected failures travel as Result values, and exceptions from serving are turned into
 * one at the end of run.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process.h"
#include "log/log.h"
#include "server/secret_gate.h"
#include "server/service.h"

namespace tollwick::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The address parser's reason, whatever part of the text is wrong.
constexpr const char* kAddrSyntax = "invalid socket address syntax";

// Takes plain digits, so a sign, a blank or empty text gives nullopt. Leading zeros are accepted:
// "0080" yields 80.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Testing after each digit keeps the value from overflowing however long the text is. "65536"
    // passes as 6553 and is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

// The opening bracket alone decides the address family. "::1:8080" therefore takes the IPv4
// branch, splits at its first colon into an empty host and the port ":1:8080", and fails in
// parse_port.
std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length test must precede text[close + 1], or "[::1]" would be read past its end.
    // "[::1]:" gets through here and is refused later for its empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and the port starts at
    // index 6.
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto port_number = parse_port(port);
  if (!port_number) return std::nullopt;
  // inet_pton takes only the numeric forms: dotted quads without leading zeros, RFC 4291 text.
  if (v6) {
    asio::ip::address_v6::bytes_type bytes{};
    // inet_pton writes network byte order, the order address_v6 expects, and returns 1 on success
    // alone.
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v6(bytes), *port_number);
  }
  asio::ip::address_v4::bytes_type bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4(bytes), *port_number);
}

// Prints the parsed address, not the configured text, so "[0:0:0:0:0:0:0:1]:80" comes out as
// "[::1]:80".
std::string format_socket_addr(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The order matters: the pipeline needs both the gate and the metrics, and config may be moved
// into the state only after its last use here. The first step to fail returns its error.
Result<Server> Server::create(Config config) {
  const auto addr = parse_socket_addr(config.server.bind);
  if (!addr) {
    return tl::unexpected(
        Error(ConfigError::validation(std::string("Invalid bind address: ") + kAddrSyntax)));
  }

  auto gate = make_secret_gate(config.secrets);
  // This tests the Result, not the pointer inside it. In mode "off" the gate is null and creation
  // still succeeds.
  if (!gate) return tl::unexpected(std::move(gate.error()));

  auto metrics = ServerMetrics::create(config.server.metrics);
  auto pipeline = pipeline::Pipeline::create(config, metrics->classify, log_scanner(*gate));
  if (!pipeline) return tl::unexpected(std::move(pipeline.error()));

  http::ClientOptions client_options;
  client_options.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
  auto client = http::Client::create(std::move(client_options));
  if (!client) return tl::unexpected(Error(ConfigError::validation(std::move(client.error()))));

  auto state = std::make_shared<AppState>(AppState{
      std::move(config),
      std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
      std::move(*client),
      std::make_shared<RequestCounter>(),
      nullptr,
      std::move(*gate),
      std::move(metrics),
  });
  // Filled in afterwards because config has been moved from by now, and the URL has to be read
  // from the state.
  state->upstream_chat = upstream_target(state->config.server.upstream_url);
  return Server(std::move(state), *addr);
}

Result<http::Listener> Server::bind(asio::io_context& ioc) {
  // The router's own copy of the shared state: a deep copy of the configuration, a pipeline
  // built anew from a further copy, and the same client and counter.
  auto pipeline = pipeline::Pipeline::create(state_->config, state_->metrics->classify,
                                             log_scanner(state_->secret_gate));
  if (!pipeline) {
    // std::_Exit runs no destructors or exit handlers and need not flush streams, so the message
    // is flushed by hand first.
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", pipeline.error().debug().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  auto router_state = std::make_shared<const AppState>(AppState{
      state_->config,
      std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
      state_->client,
      state_->request_count,
      state_->upstream_chat,
      state_->secret_gate,
      state_->metrics,
  });
  auto options = make_service(std::move(router_state));

  // Logged before the listener is opened, so the line appears even if binding fails, and a
  // configured port 0 is shown as 0.
  log::server().info("Starting TOLLWICK proxy server on {}", format_socket_addr(addr_));
  // Failing to raise the limit is only a warning; the server goes on with the limit it has.
  if (const auto error = raise_open_file_limit()) {
    log::server().warn("could not raise the open-file limit: {}", error.message());
  }
  return http::listen(ioc, addr_, std::move(options));
}

namespace {

// Waits for SIGTERM or SIGINT, then stops the listener with `grace` for what is in flight.
// Returns how many requests were cut.
asio::awaitable<std::size_t> stop_on_signal(std::shared_ptr<http::ListenerStop> stopper,
                                            std::chrono::seconds grace) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // as_tuple delivers a cancelled wait as an error code instead of an exception. That happens when
  // the serving loop returns first and the race in run cancels this wait.
  if (ec) co_return 0;
  log::server().info("{} received: no new connections; requests in flight have {}s to finish",
                     number == SIGINT ? "SIGINT" : "SIGTERM", grace.count());
  co_return co_await stopper->stop(std::chrono::steady_clock::now() + grace);
}

}  // namespace

asio::awaitable<Result<void>> Server::run(asio::io_context& ioc) {
  using namespace asio::experimental::awaitable_operators;
  auto listener = bind(ioc);
  if (!listener) co_return tl::unexpected(std::move(listener.error()));
  const auto grace = std::chrono::seconds(state_->config.server.shutdown_grace_secs);
  std::string failure;
  try {
    if (grace.count() == 0) {
      // No handler: SIGTERM and SIGINT end the process at once, as they always did.
      co_await std::move(listener->serve);
    } else {
      // The listener serves while the stop runs; once the stop is over, the serving loop is
      // cancelled, which ends its threads.
      auto stopped =
          co_await (std::move(listener->serve) || stop_on_signal(listener->stopper, grace));
      // Index 1 means the stop finished and carries the number of cut requests. Index 0 means
      // serving ended without a signal, which falls through to the Io error below.
      if (stopped.index() == 1) {
        log::server().info("Shutdown complete: {} requests cut after the grace period",
                           std::get<1>(stopped));
        co_return Result<void>{};
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return tl::unexpected(Error(IoError::other("Server error: " + failure)));
}

}  // namespace tollwick::server
