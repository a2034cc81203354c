#pragma once
// Inside the listening side: what the accept loop hands to each protocol, and what the two
// protocols share.
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"
#include "http/wire.h"
#include "http/worker.h"

namespace tollwick::http::detail {

// Shared by every connection of one listener; read-only once serving.
struct ListenerShared {
  ListenerOptions options;
  std::string h1_common;  // options.common_headers as HTTP/1.1 lines, built once
  Headers h2_common;      // the same, checked and lower-cased for HTTP/2
  // Every serving thread's state, to ask another thread to close an idle connection when
  // this one has none.
  std::vector<Worker*> workers;

  RoutePolicy policy_for(std::string_view path) const {
    return options.policy ? options.policy(path) : RoutePolicy{};
  }
};

// How far the answer to one request went.
enum class Phase {
  None,       // nothing was answered yet
  Whole,      // a whole response went out (send)
  Streaming,  // a streamed response was started and is not ended
  Finished,   // a streamed response was ended properly
  Aborted,    // a streamed response was broken off
};

// Bytes gathered before one write to the socket: answers to pipelined HTTP/1.1 requests, or
// h2c frames.
inline constexpr std::size_t kMaxGathered = 65536;

// Logs what escaped a request handler or a connection as "{what} failed: {reason}" on the
// server's target. Nothing when `error` is empty.
void log_failure(std::string_view what, std::exception_ptr error);

// Serves one connection to its end. `initial` holds the bytes already read from it. The
// socket's executor is the single-threaded context of the thread that accepted it: every
// step runs there. `worker` is that thread's, and outlives every connection on it; `slot` is
// the connection's place in the count, given back when the socket is closed (h2c takes it
// over: its connection may outlive this coroutine).
boost::asio::awaitable<void> serve_h1(boost::asio::ip::tcp::socket socket, std::string initial,
                                      std::shared_ptr<const ListenerShared> shared, Worker& worker,
                                      ConnectionSlot& slot);
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string initial,
                                      std::shared_ptr<const ListenerShared> shared, Worker& worker,
                                      ConnectionSlot& slot);

}  // namespace tollwick::http::detail
