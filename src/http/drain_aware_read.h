#pragma once
// A read that tells Asio's epoll reactor when it drained the socket.
//
// Asio (1.81) starts every read with an attempt to receive and waits for readiness only when
// that fails. It assumes more bytes may be waiting after any read that returned something, so
// on a keep-alive connection the read issued after each response first fails (nothing has
// arrived yet): one wasted system call per request, which costs about as much as the read
// itself on the machines measured. The reactor already knows the remedy, an operation status
// meaning "done, and the socket is drained" after which it waits for the next edge instead
// of trying first; Asio gives that status only at the end of the stream. This read gives it
// after a short read, as edge-triggered servers do: a read that returned less than it could
// take left nothing behind, and bytes that arrive later raise a new edge.
//
// It reaches into Asio's reactor internals and so exists only for the Asio it was written
// against (Boost 1.81 with the epoll reactor); elsewhere, or when TOLLWICK_PLAIN_READS is
// defined, it is plain async_read_some and the pooled client connections are asked with a
// peek. The ThreadSanitizer flavour builds that fallback, so it is compiled and its
// socket-level tests run with every test run; the other builds use the fast path.
// Per-operation cancellation works as for Asio's own read (terminal, partial and total).
//
// What it saves, counted with perf on the release build under wrk -c64: 2.3 instead of 3.2
// system calls per /health request, and 6.4 instead of 11.3 per non-streaming chat request
// (its model call and upstream call each spare a failed read and a peek); in the shared
// harness that was about 7 % of the chat requests per second. Keep it only while it pays so.
#include <boost/version.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) &&                           \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_DISABLE_EPOLL) && \
    !defined(TOLLWICK_PLAIN_READS)
#define TOLLWICK_DRAIN_AWARE_READ 1
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace tollwick::http::detail {

#ifdef TOLLWICK_DRAIN_AWARE_READ

namespace adetail = boost::asio::detail;

// The socket's implementation (descriptor, state, reactor registration), which basic_socket
// keeps protected.
struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& of(boost::asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

// Asio's receive operation (reactive_socket_recv_op) for one buffer, with the drained rule.
template <typename Handler, typename IoExecutor>
class DrainAwareRecvOp : public adetail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainAwareRecvOp);

  DrainAwareRecvOp(const boost::system::error_code& success_ec, adetail::socket_type socket,
                   boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(success_ec, &DrainAwareRecvOp::do_perform, &DrainAwareRecvOp::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(static_cast<Handler&&>(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<DrainAwareRecvOp*>(base);
    const bool finished = adetail::socket_ops::non_blocking_recv1(
        o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_, o->bytes_transferred_);
    if (!finished) return not_done;
    return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

  static void do_complete(void* owner, adetail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    auto* o = static_cast<DrainAwareRecvOp*>(base);
    ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
    adetail::handler_work<Handler, IoExecutor> w(
        static_cast<adetail::handler_work<Handler, IoExecutor>&&>(o->work_));
    // The handler is moved out so that the operation's memory is freed before the upcall.
    adetail::binder2<Handler, boost::system::error_code, std::size_t> handler(
        o->handler_, o->ec_, o->bytes_transferred_);
    p.h = boost::asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      adetail::fenced_block b(adetail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  adetail::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  adetail::handler_work<Handler, IoExecutor> work_;
};

// What a cancellation slot runs to cancel a pending read: Asio's own socket operations install
// the same (a class Asio keeps protected).
class ReadCancellation {
 public:
  ReadCancellation(adetail::reactor* reactor, adetail::reactor::per_descriptor_data* data,
                   adetail::socket_type descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type &
           (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, adetail::reactor::read_op, this);
    }
  }

 private:
  adetail::reactor* reactor_;
  adetail::reactor::per_descriptor_data* data_;
  adetail::socket_type descriptor_;
};

class InitiateDrainAwareRead {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  explicit InitiateDrainAwareRead(boost::asio::ip::tcp::socket* socket) : socket_(socket) {}
  executor_type get_executor() const noexcept { return socket_->get_executor(); }

  template <typename Handler>
  void operator()(Handler&& handler, boost::asio::mutable_buffer buffer) const {
    using HandlerType = typename std::decay<Handler>::type;
    using IoExecutor = executor_type;
    using Op = DrainAwareRecvOp<HandlerType, IoExecutor>;
    HandlerType h(static_cast<Handler&&>(handler));
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(h);
    auto& impl = SocketAccess::of(*socket_);
    auto& reactor = boost::asio::use_service<adetail::reactor>(
        static_cast<boost::asio::execution_context&>(socket_->get_executor().context()));
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    typename Op::ptr p = {boost::asio::detail::addressof(h), Op::ptr::allocate(h), 0};
    p.p = new (p.v) Op(boost::system::error_code(), impl.socket_, buffer, h, get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<ReadCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    // As reactive_socket_service_base::start_op: the descriptor must be non-blocking.
    if ((impl.state_ & adetail::socket_ops::non_blocking) ||
        adetail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor.start_op(adetail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                       is_continuation, true);
    } else {
      reactor.post_immediate_completion(p.p, is_continuation);
    }
    p.v = p.p = 0;
  }

 private:
  boost::asio::ip::tcp::socket* socket_;
};

// async_read_some into one buffer, completing with (error_code, bytes).
template <typename Token>
auto async_read_drain_aware(boost::asio::ip::tcp::socket& socket,
                            boost::asio::mutable_buffer buffer, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      InitiateDrainAwareRead(&socket), token, buffer);
}

// An operation that reads nothing: it only tells the reactor something through the status
// its perform function reports. Deletes itself when completed.
class EmptyReadOp : public adetail::reactor_op {
 public:
  using Perform = adetail::reactor_op::status (*)(adetail::reactor_op*);
  explicit EmptyReadOp(Perform perform)
      : reactor_op(boost::system::error_code(), perform, &EmptyReadOp::do_complete) {}
  static void do_complete(void*, adetail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    delete static_cast<EmptyReadOp*>(base);
  }
};

// Set while start_empty_read runs on this thread: a perform() seen then is the reactor's
// attempt at once (its "try at once" mark was set); one seen later means the operation was
// queued and the reactor woke it with an edge.
inline bool& attempting_at_once() {
  thread_local bool flag = false;
  return flag;
}

// Starts an EmptyReadOp on `socket` as a read that may be tried at once. False when the socket
// was never read through Asio (then nothing is started).
inline bool start_empty_read(boost::asio::ip::tcp::socket& socket, EmptyReadOp::Perform perform) {
  auto& impl = SocketAccess::of(socket);
  if (!(impl.state_ & adetail::socket_ops::non_blocking)) return false;
  auto& reactor = boost::asio::use_service<adetail::reactor>(
      static_cast<boost::asio::execution_context&>(socket.get_executor().context()));
  attempting_at_once() = true;
  reactor.start_op(adetail::reactor::read_op, impl.socket_, impl.reactor_data_,
                   new EmptyReadOp(perform), false, true);
  attempting_at_once() = false;
  return true;
}

// Tells the reactor that `socket` has nothing to read for now, so that its next read waits for
// readiness instead of first trying to receive (which fails when the peer has not answered
// yet, as after sending a request on a kept-alive connection). Bytes or an end of stream that
// arrive later raise a new edge and are seen as usual.
//
// Tried at once, the operation reports "done, socket drained", which clears the mark. Meant for
// right after a plain read completed with bytes and with no other read pending, when the mark
// is set. Were it clear, the operation waits in the read queue and, woken, reports plain
// "done": it then leaves the edge to the read queued behind it, harmless.
inline void mark_read_drained(boost::asio::ip::tcp::socket& socket) {
  start_empty_read(socket, [](adetail::reactor_op*) {
    return attempting_at_once() ? adetail::reactor_op::done_and_exhausted
                                : adetail::reactor_op::done;
  });
}

// Whether the reactor saw `socket` become readable, or fail, since mark_read_drained: on an idle
// kept-alive connection that means the peer closed it or sent something unasked. No system
// call. False when in doubt only in one direction: an end of stream that the reactor has not
// yet been told of is not seen (the caller copes with a peer closing at any time anyway).
// The operation notes whether it was tried at once; queued instead, it steps aside at the next
// edge like the one of mark_read_drained.
inline bool read_side_woke(boost::asio::ip::tcp::socket& socket) {
  static thread_local bool tried = false;
  tried = false;
  if (!start_empty_read(socket, [](adetail::reactor_op*) {
        if (attempting_at_once()) tried = true;
        return adetail::reactor_op::done;
      })) {
    return true;  // never read through Asio
  }
  return tried;
}

#define TOLLWICK_HAS_READ_SIDE_WOKE 1

// Records that `socket`, assigned from a descriptor that is already non-blocking (accept4 with
// SOCK_NONBLOCK), is non-blocking, as socket::non_blocking(true) would, without repeating the
// system call.
inline void adopt_non_blocking(boost::asio::ip::tcp::socket& socket) {
  auto& impl = SocketAccess::of(socket);
  impl.state_ |=
      adetail::socket_ops::user_set_non_blocking | adetail::socket_ops::internal_non_blocking;
}

#else

inline void adopt_non_blocking(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
}

inline void mark_read_drained(boost::asio::ip::tcp::socket&) {}

template <typename Token>
auto async_read_drain_aware(boost::asio::ip::tcp::socket& socket,
                            boost::asio::mutable_buffer buffer, Token&& token) {
  return socket.async_read_some(buffer, static_cast<Token&&>(token));
}

#endif

}  // namespace tollwick::http::detail
