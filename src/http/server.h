#pragma once
// The listening side: accepts TCP connections and serves each as HTTP/1.1, or as HTTP/2 over
// clear text when it opens with the HTTP/2 preface. Every request goes to one Handler.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/error.h"
#include "http/message.h"
#include "metrics/registry.h"

namespace tollwick::http {

// How a handler answers one request. Implemented by each protocol; handlers never know which
// one they speak. Either send() once, or start(), write()* and finish()/abort().
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // A whole response; content-length is set by the protocol. `response` must stay valid until
  // the returned awaitable completes (it is awaited at once, so a prebuilt response or a
  // temporary may be passed); a large body is written from it without a copy.
  virtual boost::asio::awaitable<void> send(const Response& response) = 0;
  // The head of a streamed response (no content-length: HTTP/1.1 uses chunked encoding).
  // Returns false when the client is gone. `chunk_at_hand`: the caller is about to write a
  // chunk it already holds, so the head may wait and go out together with it (one write
  // instead of two); a head that waits still goes out before the connection is torn down.
  virtual boost::asio::awaitable<bool> start(unsigned status, Headers headers,
                                             bool chunk_at_hand) = 0;
  boost::asio::awaitable<bool> start(unsigned status, Headers headers) {
    return start(status, std::move(headers), false);
  }
  // One chunk; completes when the connection accepted the bytes (back-pressure). The bytes
  // must stay valid until then. Returns false when the client is gone.
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  // The proper end of a streamed body.
  virtual boost::asio::awaitable<void> finish() = 0;
  // The last chunk and the proper end together. Returns false when the client is gone.
  virtual boost::asio::awaitable<bool> write_last(std::string_view chunk) = 0;
  // Ends a streamed body without its proper end: HTTP/1.1 closes the connection without the
  // terminating chunk; HTTP/2 resets the stream.
  virtual void abort() = 0;
};

// Called once per request, on the connection's thread. The request and the writer stay valid
// until the returned coroutine completes. When the route watches its client (RoutePolicy),
// the coroutine is cancelled (through its cancellation slot) when the client goes away.
using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// What the connection needs to know about a route before its handler runs.
struct RoutePolicy {
  // Bytes of body the route takes; a longer body reaches the handler as BodyState::TooLarge.
  // nullopt: the route ignores bodies, which are read and dropped.
  std::optional<std::size_t> body_limit;
  // The handler waits on other services: it runs alongside a watch on the client (HTTP/1.1:
  // a pending read; h2c: its own task, reset on RST_STREAM) that cancels it when the client
  // goes away. Routes that answer at once skip the watch and cost less.
  bool watch_client = false;
};

// Policy per request path (without the query string).
using RoutePolicyFn = std::function<RoutePolicy(std::string_view path)>;

// Limits on client connections; zero means no limit. A connection that has received nothing
// of a request (a new one before its first byte, a kept-alive one between requests, an h2c one
// without streams and with nothing left to write) is idle; from the first byte on, its head must
// arrive within the header limit.
struct ConnectionLimits {
  // HTTP/1.1: the whole head, from its first byte; on expiry a 408 and the connection closes.
  // h2c: a header block once begun; on expiry GOAWAY.
  std::chrono::milliseconds header_timeout{0};
  // An idle connection is closed (h2c: GOAWAY first).
  std::chrono::milliseconds idle_timeout{0};
  // The longest wait between two reads of a request body; on expiry HTTP/1.1 answers 408 and
  // closes, h2c resets the stream.
  std::chrono::milliseconds body_timeout{0};
  // A response write that makes no progress this long ends the connection (HTTP/1.1) or
  // resets the stream (h2c), cancelling its handler.
  std::chrono::milliseconds send_timeout{0};
  // Connections held at once over all serving threads. At the limit the connection idle the
  // longest is closed to make room, on the thread that accepted the new one or, when it has
  // none, on another; only when none is idle is a new connection refused (accepted and closed
  // at once). A thread waiting for another to make room accepts nothing meanwhile, so at most
  // one connection per serving thread is held beyond the limit, and never for long.
  std::size_t max_connections = 0;
};

// What the listener counts: connections open per protocol and answers per status class.
// Handles left empty count nothing (metrics off).
struct ListenerMetrics {
  metrics::Gauge http1_connections;
  metrics::Gauge h2c_connections;
  std::array<metrics::Counter, 5> answers;  // by status class, 1xx to 5xx (100 Continue aside)

  void count_answer(unsigned status) const {
    if (status >= 100 && status < 600) answers[status / 100 - 1].add();
  }
};

struct ListenerOptions {
  Handler handler;
  // May be empty: every route then takes no body (bodies are read and dropped) and answers
  // without a watch.
  RoutePolicyFn policy;
  // Added to every response head, the listener's own error answers included (CORS headers).
  Headers common_headers;
  // Largest accepted request head (HTTP/1.1 request line and fields; h2c header block).
  std::size_t header_limit = 16 * 1024;
  // Threads that serve the connections (0: one per CPU). Each runs a context of its own and
  // accepts on a listening socket of its own, so a connection stays on the thread that
  // accepted it and needs no strand. The threads live as long as the accept loop.
  unsigned worker_threads = 0;
  // Binds each serving thread to CPUs of its own and deals a new connection to the thread
  // of the CPU it arrived on (see cpu_placement.h); otherwise threads move freely and the
  // kernel deals connections by a hash of their addresses.
  bool cpu_affinity = false;
  ConnectionLimits limits;
  ListenerMetrics metrics;
};

namespace detail {
class Worker;
}

// Stops a listener while its loop runs.
class ListenerStop {
 public:
  explicit ListenerStop(std::vector<std::shared_ptr<detail::Worker>> workers)
      : workers_(std::move(workers)) {}

  // Stops accepting on every serving thread at once and closes idle connections; every other
  // connection finishes the requests it has, then closes (HTTP/1.1 does not keep it alive).
  // h2c first sends a GOAWAY notice that names no last stream, and one round trip later (a
  // PING answered, or a second) the GOAWAY that does: streams the client opened before it saw
  // the notice are served. Completes when no connection is left, or at `deadline`, when those
  // left are closed: streams end without their proper end, handlers are cancelled. Returns
  // how many requests that cut. Awaited once, on a context other than the serving threads',
  // while the listener's loop runs.
  boost::asio::awaitable<std::size_t> stop(std::chrono::steady_clock::time_point deadline);
  // Any thread, while stop() is awaited: the grace ends now, and what is left is cut (stop()
  // then completes with how many requests that cut).
  void cut_now();

 private:
  std::vector<std::shared_ptr<detail::Worker>> workers_;
};

// A bound listener: where it listens, and the accept loops, which run forever on the serving
// threads while `serve` is awaited (on the context given to listen(), which they need nothing
// else from): per-connection accept errors are skipped, others logged ("accept error: ...")
// and retried after one second.
struct Listener {
  boost::asio::ip::tcp::endpoint local_endpoint;
  boost::asio::awaitable<void> serve;
  std::shared_ptr<ListenerStop> stopper;
};

// Starts the serving threads and binds `endpoint` once for each of them (Io error with the
// operating system's error on failure).
[[nodiscard]] Result<Listener> listen(boost::asio::io_context& ioc,
                                      const boost::asio::ip::tcp::endpoint& endpoint,
                                      ListenerOptions options);

}  // namespace tollwick::http
