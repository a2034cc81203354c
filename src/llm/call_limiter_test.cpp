// The limiter on its own: slots across threads, arrival order, deadlines, cancellation, and
// waiters whose context goes away.
#include "llm/call_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace tollwick::llm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = CallLimiter::Clock;

// What one waiter saw: its outcome and the thread it resumed on.
struct Taken {
  std::optional<CallLimiter::Refusal> refusal;
  std::thread::id thread;
};

// Takes a slot (or not) and gives it back at once.
asio::awaitable<Taken> take(CallLimiter limiter, Clock::time_point deadline) {
  auto slot = co_await limiter.acquire(deadline);
  Taken taken;
  taken.thread = std::this_thread::get_id();
  if (!slot) taken.refusal = slot.error();
  co_return taken;
}

// Holds one slot, taken on the caller's thread.
CallLimiter::Slot hold(const CallLimiter& limiter) {
  asio::io_context ioc;
  auto f = asio::co_spawn(ioc, limiter.acquire(Clock::now() + 1s), asio::use_future);
  ioc.run();
  auto slot = f.get();
  EXPECT_TRUE(slot.has_value());
  return std::move(*slot);
}

TEST(CallLimiter, NoLimitNeverWaits) {
  CallLimiter limiter(0);
  asio::io_context ioc;
  std::vector<std::future<Taken>> takers;
  for (int i = 0; i < 100; ++i)
    takers.push_back(asio::co_spawn(ioc, take(limiter, Clock::now()), asio::use_future));
  ioc.run();
  for (auto& t : takers) EXPECT_FALSE(t.get().refusal);
  EXPECT_EQ(limiter.in_flight(), 0u);
}

// A slot freed on one thread wakes the first waiter on its own thread, in arrival order.
TEST(CallLimiter, AFreedSlotGoesToTheFirstWaiterOnItsOwnThread) {
  CallLimiter limiter(1);
  auto held = std::make_optional(hold(limiter));
  EXPECT_EQ(limiter.in_flight(), 1u);

  asio::io_context waiting_side;
  auto work = asio::make_work_guard(waiting_side);
  std::thread waiting_thread([&] { waiting_side.run(); });
  std::vector<std::future<Taken>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(
        asio::co_spawn(waiting_side, take(limiter, Clock::now() + 10s), asio::use_future));
  }
  while (limiter.waiting() < 3) std::this_thread::sleep_for(1ms);
  held.reset();  // freed here, on the test's thread
  for (auto& w : waiters) {
    Taken taken = w.get();
    EXPECT_FALSE(taken.refusal);
    EXPECT_EQ(taken.thread, waiting_thread.get_id());
  }
  work.reset();
  waiting_thread.join();
  EXPECT_EQ(limiter.in_flight(), 0u);
  EXPECT_EQ(limiter.waiting(), 0u);
}

TEST(CallLimiter, AWaiterWhoseDeadlinePassesIsRefused) {
  CallLimiter limiter(1);
  auto held = hold(limiter);
  asio::io_context ioc;
  auto late = asio::co_spawn(ioc, take(limiter, Clock::now() + 50ms), asio::use_future);
  auto past = asio::co_spawn(ioc, take(limiter, Clock::now() - 1ms), asio::use_future);
  ioc.run();
  EXPECT_EQ(late.get().refusal, CallLimiter::Refusal::TimedOut);
  EXPECT_EQ(past.get().refusal, CallLimiter::Refusal::TimedOut);
  EXPECT_EQ(limiter.waiting(), 0u);
  EXPECT_EQ(limiter.in_flight(), 1u);
}

// A waiter cancelled after a slot was handed to it, before it resumed: the slot goes on to
// the next waiter instead of being lost.
TEST(CallLimiter, ASlotHandedToACancelledWaiterGoesOn) {
  CallLimiter limiter(1);
  auto held = std::make_optional(hold(limiter));
  asio::io_context ioc;
  asio::cancellation_signal cancel_first;
  auto first = asio::co_spawn(ioc, take(limiter, Clock::now() + 10s),
                              asio::bind_cancellation_slot(cancel_first.slot(), asio::use_future));
  auto second = asio::co_spawn(ioc, take(limiter, Clock::now() + 10s), asio::use_future);
  ioc.poll();  // both queued
  ASSERT_EQ(limiter.waiting(), 2u);
  held.reset();  // handed to the first, whose wake-up is posted
  cancel_first.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(first.get().refusal, CallLimiter::Refusal::Cancelled);
  EXPECT_FALSE(second.get().refusal);
  EXPECT_EQ(limiter.in_flight(), 0u);
  EXPECT_EQ(limiter.waiting(), 0u);
}

TEST(CallLimiter, ACancelledWaiterLeavesTheQueue) {
  CallLimiter limiter(1);
  auto held = std::make_optional(hold(limiter));
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  auto waiter = asio::co_spawn(ioc, take(limiter, Clock::now() + 10s),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ioc.poll();
  ASSERT_EQ(limiter.waiting(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(waiter.get().refusal, CallLimiter::Refusal::Cancelled);
  EXPECT_EQ(limiter.waiting(), 0u);
  held.reset();
  EXPECT_EQ(limiter.in_flight(), 0u);
}

// The context of a waiting call is destroyed (its coroutine with it): the waiter is gone from
// the queue, and a freed slot is not handed to it.
TEST(CallLimiter, AWaiterWhoseContextIsDestroyedLeavesTheQueue) {
  CallLimiter limiter(1);
  auto held = std::make_optional(hold(limiter));
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, take(limiter, Clock::now() + 10s), [](std::exception_ptr, Taken) {});
    ioc.poll();
    ASSERT_EQ(limiter.waiting(), 1u);
  }
  EXPECT_EQ(limiter.waiting(), 0u);
  held.reset();
  EXPECT_EQ(limiter.in_flight(), 0u);
}

}  // namespace
}  // namespace tollwick::llm
