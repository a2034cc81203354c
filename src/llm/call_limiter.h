#pragma once
// A bound on the calls in flight to the local model, for the whole process: calls beyond it
// wait, in arrival order, for a slot that another call frees, each until its own deadline.
// Serving threads each run a context of their own, so a slot freed on one thread may wake a
// call waiting on another: the waiter is woken on its own executor, never touched from the
// thread that freed the slot.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace tollwick::llm {

class CallLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit`: calls in flight at most (0: no limit). Copies share the slots.
  explicit CallLimiter(std::size_t limit);

  struct State;

  // A slot held: freed (and handed to the first waiter) when destroyed.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    std::shared_ptr<State> state_;  // null: no slot held (no limit, or moved from)
  };

  enum class Refusal {
    TimedOut,   // the deadline passed before a slot was free
    Cancelled,  // the waiting coroutine was cancelled
  };

  // Takes a slot, waiting for one until `deadline` at most.
  [[nodiscard]] boost::asio::awaitable<tl::expected<Slot, Refusal>> acquire(
      Clock::time_point deadline) const;

  // Calls holding a slot, and calls waiting for one (for tests and benchmarks).
  std::size_t in_flight() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;  // null: no limit
};

}  // namespace tollwick::llm
