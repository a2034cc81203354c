// The accept loops, one per serving thread, and the choice of protocol per connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process.h"
#include "http/cpu_placement.h"
#include "http/drain_aware_read.h"
#include "http/server.h"
#include "http/server_impl.h"
#include "log/log.h"
#include "log/untrusted.h"

namespace tollwick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

void log_failure(std::string_view what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::server().error("{} failed: {}", what, log::untrusted(e.what()));
  } catch (...) {
    log::server().error("{} failed", what);
  }
}

}  // namespace detail

asio::awaitable<std::size_t> ListenerStop::stop(std::chrono::steady_clock::time_point deadline) {
  // Every thread stops accepting at once; then the threads are waited for one after the other,
  // which costs nothing, since they share one deadline.
  for (const auto& worker : workers_) {
    asio::post(worker->executor(), [worker] { worker->begin_stop(); });
  }
  std::size_t cut = 0;
  for (const auto& worker : workers_) {
    cut +=
        co_await asio::co_spawn(worker->executor(), worker->finish(deadline), asio::use_awaitable);
  }
  co_return cut;
}

void ListenerStop::cut_now() {
  // Posted after the stop's own steps, so each thread hurries a wait that already began (or
  // begins it hurried).
  for (const auto& worker : workers_) {
    asio::post(worker->executor(), [worker] { worker->hurry(); });
  }
}

namespace {

// A connection whose protocol is not known yet: it has sent nothing (or too little to tell),
// so it has no request to finish. Its deadline is the limit of an idle connection, or of a head
// once the preface began; either closes the socket at once.
class Undecided final : public detail::Connection {
 public:
  Undecided(tcp::socket& socket, detail::Worker& worker, detail::ConnectionSlot& slot)
      : socket_(socket), worker_(worker), slot_(slot), deadline(worker, expired, this) {
    worker_.add(this);
    if (worker_.stopping()) stop();
  }
  Undecided(const Undecided&) = delete;
  Undecided& operator=(const Undecided&) = delete;
  ~Undecided() override { worker_.remove(this); }

  void stop() override {
    // The pending read ends with an error, and the connection with it.
    boost::system::error_code ignored;
    socket_.close(ignored);
    slot_.release();
  }
  std::size_t cut() override {
    stop();
    return 0;
  }

 private:
  static void expired(void* self, detail::Wait) { static_cast<Undecided*>(self)->stop(); }

  tcp::socket& socket_;
  detail::Worker& worker_;
  detail::ConnectionSlot& slot_;

 public:
  detail::Deadline deadline;
};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The client connection preface of HTTP/2 (RFC 9113, 3.4).
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Errors that concern only the connection being accepted; the next accept is unaffected.
bool is_per_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// Reads until the first bytes either are the HTTP/2 preface or cannot be, then hands the
// connection and the bytes read so far to the matching protocol. The connection's place in
// the count was taken when it was accepted.
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const detail::ListenerShared> shared,
                                       detail::Worker& worker) {
  detail::ConnectionSlot slot(worker.count());
  std::string initial;
  initial.resize(4096);
  std::size_t have = 0;
  bool h2 = false;
  {
    // Registered with the thread's stop until the protocol is known: a stop closes it, since
    // it has no request to finish yet.
    Undecided undecided(socket, worker, slot);
    undecided.deadline.arm(detail::Wait::Idle);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(
          asio::buffer(initial.data() + have, initial.size() - have), use_tuple);
      if (ec) co_return;  // closed before saying anything, or silent too long
      have += n;
      const std::size_t common = std::min(have, kPreface.size());
      if (std::string_view(initial.data(), common) != kPreface.substr(0, common)) break;
      if (have >= kPreface.size()) {
        h2 = true;
        break;
      }
      if (undecided.deadline.wait() != detail::Wait::Head) {
        undecided.deadline.arm(detail::Wait::Head);
      }
    }
  }
  initial.resize(have);
  if (h2) {
    co_await detail::serve_h2(std::move(socket), std::move(initial), std::move(shared), worker,
                              slot);
  } else {
    co_await detail::serve_h1(std::move(socket), std::move(initial), std::move(shared), worker,
                              slot);
  }
}

void log_connection_failure(std::exception_ptr e) { detail::log_failure("connection", e); }

// Contexts run by one thread each, and each thread's state. Stopped and joined when the
// accept loop that owns the pool ends (or its frame is destroyed with its context).
class WorkerPool {
 public:
  // `thread_cpus`, when not empty, holds the CPUs each thread binds itself to.
  WorkerPool(unsigned threads, const ConnectionLimits& limits,
             std::vector<std::vector<int>> thread_cpus) {
    for (unsigned i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
      workers_.push_back(
          std::make_shared<detail::Worker>(contexts_.back()->get_executor(), limits, count_));
    }
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      std::vector<int> cpus =
          i < thread_cpus.size() ? std::move(thread_cpus[i]) : std::vector<int>{};
      threads_.emplace_back([c = contexts_[i].get(), i, cpus = std::move(cpus)] {
        if (!cpus.empty()) {
          if (auto ec = detail::bind_this_thread(cpus)) {
            log::server().warn("could not bind serving thread {} to its CPUs: {}", i, ec.message());
          }
        }
        for (;;) {
          try {
            c->run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws must not take the whole thread with it.
            log::server().error("worker failed: {}", log::untrusted(e.what()));
          }
        }
      });
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) t.join();
  }

  std::vector<std::unique_ptr<asio::io_context>>& contexts() { return contexts_; }
  const std::vector<std::shared_ptr<detail::Worker>>& workers() const { return workers_; }

 private:
  // Declared before the contexts, so destroyed after them: connections use them to the end.
  // (The stopper holds the workers too.)
  detail::ConnectionCount count_;
  std::vector<std::shared_ptr<detail::Worker>> workers_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Takes one pending connection, non-blocking from the start (so the flag costs no further
// system call); fails with would_block when none is pending.
tcp::socket accept_now(tcp::acceptor& acceptor, const tcp& protocol,
                       boost::system::error_code& ec) {
  tcp::socket socket(acceptor.get_executor());
  const int fd =
      ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, asio::error::get_system_category());
    return socket;
  }
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return socket;
  }
  detail::adopt_non_blocking(socket);
  return socket;
}

// At the connection limit, takes a place in the count for a connection just accepted by
// `worker`'s thread once the connection idle the longest made room: one of this thread's,
// closed at once, or one of another thread's, which that thread closes when it gets to it
// while this one waits (and accepts nothing). Each pass closes one idle connection, whose place
// goes to this connection or to one that another thread took first (this one then asks
// again). False when no connection is idle anywhere, or the stop began.
asio::awaitable<bool> admit_at_limit(detail::Worker& worker, const detail::ListenerShared& shared) {
  do {
    if (worker.close_one_idle()) continue;
    detail::Worker* other = nullptr;
    for (detail::Worker* w : shared.workers) {
      if (w != &worker && w->idle_count() > 0) {
        other = w;
        break;
      }
    }
    if (!other) co_return false;
    other->make_room_for(worker);
    if (!co_await worker.wait_for_room()) co_return false;
  } while (!worker.count().try_take(shared.options.limits.max_connections));
  co_return true;
}

// Refusals are logged once per stretch of refusing, not once per connection.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// Accepts on `acceptor` for ever; each connection runs on the acceptor's own single-threaded
// context, so it needs no strand. `worker` is that context's thread's.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  std::shared_ptr<const detail::ListenerShared> shared,
                                  detail::Worker& worker) {
  asio::co_spawn(acceptor.get_executor(), worker.sweep(), log_connection_failure);
  const std::size_t max_connections = shared->options.limits.max_connections;
  auto last_refusal_log = std::chrono::steady_clock::now() - kRefusalLogInterval;
  std::size_t refused = 0;
  asio::steady_timer pause(acceptor.get_executor());
  boost::system::error_code ec;
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  while (!worker.stopping()) {
    ec.clear();
    tcp::socket socket = accept_now(acceptor, protocol, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Every pending connection was taken: wait for the next (a new one raises a new edge).
      auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (wec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (ec) {
      if (worker.stopping()) co_return;  // the stop closed the acceptor
      if (is_per_connection(ec) || ec == asio::error::interrupted) continue;
      // Out of descriptors or memory: accepting again at once would spin.
      log::server().error("accept error: {}", ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (!worker.count().try_take(max_connections) && !co_await admit_at_limit(worker, *shared)) {
      socket.close(ec);
      if (worker.stopping()) co_return;
      // Every connection is busy: this one is refused.
      ++refused;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_refusal_log >= kRefusalLogInterval) {
        log::server().warn("connection limit of {} reached, no connection idle: {} refused",
                           max_connections, refused);
        last_refusal_log = now;
        refused = 0;
      }
      continue;
    }
    // TCP_NODELAY comes from the listening socket.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), shared, worker),
                   log_connection_failure);
    // Let the new connection read its request before the next accept is tried (which usually
    // finds nothing).
    co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
  }
}

// Every serving thread accepts on a listening socket of its own, bound to the same address
// with SO_REUSEPORT: the kernel deals each new connection to one of them, so a connection
// wakes only the thread that will serve it, and starts there without a hand-over. (A single
// listening socket in every thread's epoll set would wake them all for each connection and
// leave the spread to whichever thread happens to win.)
//
// The first socket is bound like any server socket, so an address already in use fails as
// it always did; SO_REUSEPORT is set on it only then, before it listens, and the others join
// it. Only a socket of the same user that asks for SO_REUSEPORT can join the group.
enum class Binding { First, Joining };

boost::system::error_code open_listening(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                         Binding binding) {
  boost::system::error_code ec;
  const auto reuse_port = [&acceptor, &ec] {
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec.assign(errno, asio::error::get_system_category());
    }
  };
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && binding == Binding::Joining) reuse_port();
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec && binding == Binding::First) reuse_port();
  // Accepted connections inherit TCP_NODELAY: no system call per connection for it.
  if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    // A connection is handed over only once its first bytes arrived (an HTTP client always
    // speaks first): one wake-up per connection instead of two, and its first read never
    // comes up empty. A client that stays silent is handed over after a few seconds anyway.
    const int defer_secs = 5;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_secs,
                 sizeof defer_secs);
  }
  // The listening socket answers "nothing pending" instead of blocking.
  if (!ec) acceptor.non_blocking(true, ec);
  return ec;
}

// Starts an accept loop on each serving thread, then stays parked on `forever`, a timer of
// the listening context: the pool (and with it the threads) ends when this frame is destroyed.
// The timer is made by listen(), so that parking needs nothing more from the system once
// connections are being accepted. The acceptors come after the pool, so that they go before
// the contexts they belong to (a frame destroys its parameters last to first) when the loop
// never started.
asio::awaitable<void> serve(asio::steady_timer forever, std::unique_ptr<WorkerPool> pool,
                            std::vector<std::unique_ptr<tcp::acceptor>> acceptors,
                            std::shared_ptr<const detail::ListenerShared> shared) {
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    auto executor = acceptors[i]->get_executor();
    asio::co_spawn(
        executor,
        [](std::unique_ptr<tcp::acceptor> a, std::shared_ptr<const detail::ListenerShared> s,
           detail::Worker* w) -> asio::awaitable<void> {
          w->set_acceptor(a.get());
          co_await accept_loop(*a, std::move(s), *w);
          w->set_acceptor(nullptr);
        }(std::move(acceptors[i]), shared, pool->workers()[i].get()),
        log_connection_failure);
  }
  co_await forever.async_wait(use_tuple);
}

}  // namespace

Result<Listener> listen(asio::io_context& ioc, const tcp::endpoint& endpoint,
                        ListenerOptions options) {
  const unsigned threads = options.worker_threads > 0 ? options.worker_threads : cpu_count();
  const auto placement = options.cpu_affinity ? detail::place_threads(allowed_cpus(), threads)
                                              : detail::CpuPlacement{};
  auto pool = std::make_unique<WorkerPool>(threads, options.limits, placement.thread_cpus);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  tcp::endpoint local;
  for (auto& ctx : pool->contexts()) {
    auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(*ctx));
    // The others join the address the first one got (its port, when port 0 was asked for).
    const bool first = acceptors.size() == 1;
    auto ec = open_listening(acceptor, first ? endpoint : local,
                             first ? Binding::First : Binding::Joining);
    if (!ec && first) local = acceptor.local_endpoint(ec);
    if (ec) return tl::unexpected(Error(IoError::from_errno(ec.value())));
  }
  if (!placement.routes.empty()) {
    // One filter serves the whole group; without it connections are still served, by hash.
    if (auto ec = detail::steer_by_cpu(acceptors.front()->native_handle(), placement.routes)) {
      log::server().warn("could not deal connections by CPU, dealing them by address: {}",
                         ec.message());
    }
  }

  auto stopper = std::make_shared<ListenerStop>(pool->workers());

  auto shared = std::make_shared<detail::ListenerShared>();
  shared->options = std::move(options);
  shared->h1_common = detail::common_block(shared->options.common_headers);
  shared->h2_common = detail::common_list(shared->options.common_headers);
  for (const auto& worker : pool->workers()) shared->workers.push_back(worker.get());
  asio::steady_timer forever(ioc, std::chrono::steady_clock::time_point::max());
  return Listener{
      local, serve(std::move(forever), std::move(pool), std::move(acceptors), std::move(shared)),
      std::move(stopper)};
}

}  // namespace tollwick::http
