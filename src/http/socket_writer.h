#pragma once
// The writing side of one TCP connection, shared by the HTTP/1.1 session, the h2c session and
// the outgoing client. What the socket takes at once is written at once, without a trip
// through the scheduler (a client that keeps up takes a whole answer that way); only the rest
// is written asynchronously, which is where back-pressure waits. It also holds the
// connection's one closed state: after a failed write or close(), nothing more is written.
//
// Used from the connection's own thread only. A deadline on writes that make no progress
// belongs in write(), the one place that waits for the peer: see watch_sends().
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "http/worker.h"

namespace tollwick::http::detail {

class SocketWriter {
 public:
  // `socket` outlives the writer. It is made non-blocking if it is not yet (the listener and
  // the client open their sockets non-blocking, so this is usually only a check of a flag).
  explicit SocketWriter(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {
    if (!socket.non_blocking()) {
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
    }
  }

  // While a write waits for the peer, `deadline` (which outlives the writer) runs as a send
  // limit, restarted whenever the peer takes bytes. Writes the socket takes at once cost
  // nothing.
  void watch_sends(Deadline& deadline) { send_deadline_ = &deadline; }

  // A write failed or the connection was closed: nothing more goes out.
  bool closed() const { return state_ != State::Open; }

  // Writes what the socket takes now, without waiting; returns how many bytes that was. A
  // failure (a full socket buffer is none) leaves the writer closed, with `ec` set.
  template <class ConstBuffers>
  std::size_t write_now(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = state_ == State::Open ? boost::system::error_code() : error_;
    if (ec) return 0;
    const std::size_t n = socket_->write_some(buffers, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
    if (ec) fail(ec);
    return ec ? 0 : n;
  }

  // Writes all of `buffers` (which stay valid until this completes): at once as far as the
  // socket takes them, the rest asynchronously. Returns the error of the write that failed,
  // then and for every later write.
  template <class ConstBuffers>
  boost::asio::awaitable<boost::system::error_code> write(ConstBuffers buffers) {
    boost::system::error_code ec;
    const std::size_t written = write_now(buffers, ec);
    if (ec) co_return ec;
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(written);
    if (boost::beast::buffer_bytes(rest) == 0) co_return ec;
    if (!send_deadline_) {
      auto [wec, n] = co_await boost::asio::async_write(
          *socket_, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) fail(wec);
      co_return wec;
    }
    // Piece by piece, so that each piece the peer takes counts as progress.
    while (boost::beast::buffer_bytes(rest) > 0) {
      send_deadline_->arm(Wait::Send);
      auto [wec, n] = co_await socket_->async_write_some(
          rest, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) {
        send_deadline_->disarm();
        fail(wec);
        co_return wec;
      }
      rest.consume(n);
    }
    send_deadline_->disarm();
    co_return ec;
  }

  // Ends the connection (shutdown, then close). True the first time only, so that whoever
  // tears the connection down does it once.
  bool close() {
    if (state_ == State::Closed) return false;
    state_ = State::Closed;
    if (!error_) error_ = boost::asio::error::not_connected;
    boost::system::error_code ignored;
    socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    return true;
  }

 private:
  enum class State { Open, Failed, Closed };

  void fail(const boost::system::error_code& ec) {
    if (state_ == State::Open) state_ = State::Failed;
    error_ = ec;
  }

  boost::asio::ip::tcp::socket* socket_;
  Deadline* send_deadline_ = nullptr;
  State state_ = State::Open;
  boost::system::error_code error_;  // why nothing more is written
};

}  // namespace tollwick::http::detail
