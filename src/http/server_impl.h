#pragma once
// Inside the listening side: what the accept loop hands to each protocol, and what the two
// protocols share.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/connection_table.h"
#include "http/server.h"
#include "http/wire.h"

namespace tollwick::http::detail {

// Shared by every connection of one listener; read-only once serving.
struct ListenerShared {
  ListenerOptions options;
  std::string h1_common;  // options.common_headers as HTTP/1.1 lines, built once
  Headers h2_common;      // the same, checked and lower-cased for HTTP/2
  // Every serving thread's table, with its context, to ask another thread to close an idle
  // connection when this one has none.
  struct Thread {
    ConnectionTable* table;
    boost::asio::io_context::executor_type executor;
  };
  std::vector<Thread> threads;

  RoutePolicy policy_for(std::string_view path) const {
    return options.policy ? options.policy(path) : RoutePolicy{};
  }
};

// A connection as the stop of its serving thread sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Accepting stopped: close now when idle, otherwise once the requests in flight are
  // answered.
  virtual void stop() = 0;
  // The grace is over: close now. Returns how many requests in flight that cuts.
  virtual std::size_t cut() = 0;
};

// One serving thread's part of a listener: its acceptor while the accept loop runs, and its
// open connections. Used on that thread only (stop() posts there); outlives every connection
// of the thread, since the listener's loop and its stopper hold it.
class Worker {
 public:
  explicit Worker(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const boost::asio::any_io_executor& executor() const { return executor_; }
  bool stopping() const { return stopping_; }

  void set_acceptor(boost::asio::ip::tcp::acceptor* acceptor) { acceptor_ = acceptor; }
  // A connection registers for its whole life. One that registers after the stop began is
  // told to stop by its owner, once it can.
  void add(Connection* connection) { connections_.insert(connection); }
  void remove(Connection* connection);

  // Closes the acceptor and tells every connection to stop.
  void begin_stop();
  // Waits until no connection is left or `deadline`; then cuts those left and returns how
  // many requests that cut.
  boost::asio::awaitable<std::size_t> finish(std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
  std::unordered_set<Connection*> connections_;
  bool stopping_ = false;
  boost::asio::steady_timer* drained_ = nullptr;  // finish() waits on it; woken when empty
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
// step runs there. `table` and `worker` are that thread's, and outlive every connection on it.
boost::asio::awaitable<void> serve_h1(boost::asio::ip::tcp::socket socket, std::string initial,
                                      std::shared_ptr<const ListenerShared> shared,
                                      ConnectionTable& table, Worker* worker);
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string initial,
                                      std::shared_ptr<const ListenerShared> shared,
                                      ConnectionTable& table, Worker* worker);

}  // namespace tollwick::http::detail
