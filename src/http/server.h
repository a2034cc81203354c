#pragma once
// The listening side: accepts TCP connections and serves each as HTTP/1.1, or as HTTP/2 over
// clear text when it opens with the HTTP/2 preface. Every request goes to one Handler.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/error.h"
#include "http/message.h"

namespace tollwick::http {

// How a handler answers one request. Implemented by each protocol; handlers never know which
// one they speak. Either send() once, or start(), write()* and finish()/abort().
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // A whole response; content-length is set by the protocol.
  virtual boost::asio::awaitable<void> send(Response response) = 0;
  // The head of a streamed response (no content-length: HTTP/1.1 uses chunked encoding).
  // Returns false when the client is gone.
  virtual boost::asio::awaitable<bool> start(unsigned status, Headers headers) = 0;
  // One chunk; completes when the connection accepted the bytes (back-pressure). Returns
  // false when the client is gone.
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  // The proper end of a streamed body.
  virtual boost::asio::awaitable<void> finish() = 0;
  // Ends a streamed body without its proper end: HTTP/1.1 closes the connection without the
  // terminating chunk; HTTP/2 resets the stream.
  virtual void abort() = 0;
};

// Called once per request, on the connection's strand. The coroutine is cancelled (through
// its cancellation slot) when the client goes away while it runs.
using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// Body limit per request path: the chat route takes 2 MiB, the other routes ignore bodies.
using BodyLimit = std::function<std::size_t(std::string_view path)>;

struct ListenerOptions {
  Handler handler;
  BodyLimit body_limit;  // may be empty: kChatBodyLimit for every path
};

// Binds `endpoint` (Io error on failure) and returns the accept loop, which runs forever:
// per-connection accept errors are skipped, others logged ("accept error: ...") and retried
// after one second.
[[nodiscard]] Result<boost::asio::awaitable<void>> listen(boost::asio::io_context& ioc,
                                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                                         ListenerOptions options);

}  // namespace tollwick::http
