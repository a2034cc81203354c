#pragma once
// Inside the listening side: what one serving thread owns, in one object passed once to every
// connection of the thread. Its listening socket, its open connections, their deadlines (the
// idle list among them, which makes room at the connection limit) and its part of a stop.
//
// Every wait kind has one fixed time limit, so the deadlines of one kind fall due in the order
// they were armed: each kind is a list in arming order, and expiring is taking from the front.
// Arming is a clock read and a few pointer stores, with no timer per connection; one coarse
// timer per thread sweeps the fronts of the lists.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server.h"

namespace tollwick::http::detail {

using Clock = std::chrono::steady_clock;

// What a connection (or an h2c stream) waits for; each kind has its own limit.
enum class Wait : std::uint8_t {
  Idle,  // nothing of a request has arrived (a kept-alive connection, an h2c one without streams)
  Head,  // the rest of a request head (h2c: of a header block)
  Body,  // the next piece of a request body
  Send,  // the peer to take response bytes
  None,  // not armed
};
inline constexpr std::size_t kWaitKinds = 4;

class Worker;

// One deadline, in at most one list of its thread's worker. Unlinks itself when destroyed.
// When it falls due it is unlinked first, then `on_expiry(owner, wait)` runs on the thread.
// An Idle deadline's owner closes its socket before on_expiry returns (and gives back its
// place in the count): that is how an idle connection makes room for a new one at once.
class Deadline {
 public:
  using OnExpiry = void (*)(void* owner, Wait wait);
  Deadline(Worker& worker, OnExpiry on_expiry, void* owner)
      : worker_(&worker), on_expiry_(on_expiry), owner_(owner) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  // (Re)starts the limit of `wait` from now. A kind without a limit still links the deadline
  // (an idle connection stays one that can be closed to make room), but it never falls due.
  void arm(Wait wait);
  void disarm();
  Wait wait() const { return wait_; }

 private:
  friend class Worker;
  Worker* worker_;
  OnExpiry on_expiry_;
  void* owner_;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Wait wait_ = Wait::None;
  Clock::time_point at_{};
};

// The connections held at once over all serving threads of a listener.
class ConnectionCount {
 public:
  // Takes a place when fewer than `max` are taken (always when `max` is 0). A place is taken
  // before a connection is served and given back when its socket is closed.
  bool try_take(std::size_t max) {
    if (max == 0) {
      open_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    std::size_t open = open_.load(std::memory_order_relaxed);
    while (open < max) {
      if (open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give_back() { open_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> open_{0};
};

// A connection's place in the count: given back when the connection closes its socket, or at
// the latest when this is destroyed.
class ConnectionSlot {
 public:
  // `count` holds a place taken for this connection.
  explicit ConnectionSlot(ConnectionCount& count) : count_(&count) {}
  // To a connection that may outlive the one who accepted it.
  ConnectionSlot(ConnectionSlot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() { release(); }

  void release() {
    if (count_) count_->give_back();
    count_ = nullptr;
  }

 private:
  ConnectionCount* count_;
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

// One serving thread's state. Used on that thread only, except where a member says otherwise;
// outlives every connection of the thread (the listener's loop and its stopper hold it).
class Worker {
 public:
  Worker(boost::asio::io_context::executor_type executor, const ConnectionLimits& limits,
         ConnectionCount& count);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Any thread.
  const boost::asio::io_context::executor_type& executor() const { return executor_; }
  const ConnectionLimits& limits() const { return limits_; }
  ConnectionCount& count() { return count_; }

  // ---- deadlines

  // Expires what fell due, for ever, on the thread's context (nothing when no limit is set).
  boost::asio::awaitable<void> sweep();
  // Closes the connection idle the longest on this thread; false when none is idle. Its
  // place in the count is given back before this returns.
  bool close_one_idle();
  // Connections of this thread idle right now (read from any thread; a hint only).
  std::size_t idle_count() const { return idle_count_.load(std::memory_order_relaxed); }

  // ---- room at the connection limit

  // Called on `requester`'s thread: asks this thread to close its connection idle the longest
  // if the limit is still reached, then to tell `requester`, which waits in wait_for_room().
  void make_room_for(Worker& requester);
  // Waits until the thread asked by make_room_for() answered; false when the stop began
  // meanwhile.
  boost::asio::awaitable<bool> wait_for_room();

  // ---- the connections and the stop

  bool stopping() const { return stopping_; }
  void set_acceptor(boost::asio::ip::tcp::acceptor* acceptor) { acceptor_ = acceptor; }
  // A connection registers for its whole life. One that registers after the stop began is
  // told to stop by its owner, once it can.
  void add(Connection* connection) { connections_.insert(connection); }
  void remove(Connection* connection);
  // Closes the acceptor and tells every connection to stop.
  void begin_stop();
  // Waits until no connection is left, `deadline`, or hurry(); then cuts those left and
  // returns how many requests that cut.
  boost::asio::awaitable<std::size_t> finish(Clock::time_point deadline);
  // The wait of finish() ends now (a second signal).
  void hurry();

 private:
  friend class Deadline;
  struct List {
    Deadline* front = nullptr;
    Deadline* back = nullptr;
  };
  void link(Deadline& d);
  void unlink(Deadline& d);
  void expire(Deadline& d);
  std::chrono::milliseconds sweep_period() const;
  void room_answered();

  boost::asio::io_context::executor_type executor_;
  ConnectionLimits limits_;
  ConnectionCount& count_;

  // Deadlines.
  std::chrono::milliseconds limit_of_[kWaitKinds];
  List lists_[kWaitKinds];
  std::size_t idle_ = 0;
  std::atomic<std::size_t> idle_count_{0};

  // Room asked of another thread.
  bool room_answer_ = false;
  boost::asio::steady_timer* room_wait_ = nullptr;

  // Connections and the stop.
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
  std::unordered_set<Connection*> connections_;
  bool stopping_ = false;
  bool hurried_ = false;
  boost::asio::steady_timer* drained_ = nullptr;  // finish() waits on it; woken when empty
};

}  // namespace tollwick::http::detail
