#pragma once
// Inside the listening side: the connections of one serving thread, their deadlines, and how
// many connections the whole listener holds.
//
// Every wait kind has one fixed time limit, so the deadlines of one kind fall due in the order
// they were armed: each kind is a list in arming order, and expiring is taking from the front.
// Arming is a clock read and a few pointer stores, with no timer per connection; one coarse
// timer per thread sweeps the fronts of the lists.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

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

class ConnectionTable;

// One deadline, in at most one list of its thread's table. Unlinks itself when destroyed. When
// it falls due it is unlinked first, then `on_expiry(owner, wait)` runs on the thread.
class Deadline {
 public:
  using OnExpiry = void (*)(void* owner, Wait wait);
  Deadline(ConnectionTable& table, OnExpiry on_expiry, void* owner)
      : table_(&table), on_expiry_(on_expiry), owner_(owner) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  // (Re)starts the limit of `wait` from now. A kind without a limit still links the deadline
  // (an idle connection stays one that can be closed to make room), but it never falls due.
  void arm(Wait wait);
  void disarm();
  Wait wait() const { return wait_; }

 private:
  friend class ConnectionTable;
  ConnectionTable* table_;
  OnExpiry on_expiry_;
  void* owner_;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Wait wait_ = Wait::None;
  Clock::time_point at_{};
};

// Shared by the serving threads of one listener.
struct ConnectionCount {
  std::atomic<std::size_t> open{0};
};

// One per serving thread; used on that thread only, except idle_count(). Outlives every
// connection of its thread.
class ConnectionTable {
 public:
  ConnectionTable(const ConnectionLimits& limits, ConnectionCount& count);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Expires what fell due, for ever, on the thread's context (nothing when no limit is set).
  boost::asio::awaitable<void> sweep();

  // Closes the connection idle the longest on this thread; false when none is idle.
  bool close_one_idle();
  // Connections of this thread idle right now (read from any thread; a hint only).
  std::size_t idle_count() const { return idle_count_.load(std::memory_order_relaxed); }

  const ConnectionLimits& limits() const { return limits_; }
  ConnectionCount& count() { return count_; }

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

  ConnectionLimits limits_;
  ConnectionCount& count_;
  std::chrono::milliseconds limit_of_[kWaitKinds];
  List lists_[kWaitKinds];
  std::size_t idle_ = 0;
  std::atomic<std::size_t> idle_count_{0};
};

// Releases the count taken when a connection was accepted, when the connection ends.
class CountedConnection {
 public:
  explicit CountedConnection(ConnectionCount& count) : count_(&count) {}
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  ~CountedConnection() { count_->open.fetch_sub(1, std::memory_order_relaxed); }

 private:
  ConnectionCount* count_;
};

}  // namespace tollwick::http::detail
