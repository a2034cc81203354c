// The limiter is a counter and a queue under one mutex, held only for a few instructions and
// never across an await. A waiter sleeps on a timer of its own executor set to its deadline;
// a freed slot is handed to the first waiter under the mutex (the count stays) and the waiter
// is woken by cancelling that timer, posted to the waiter's executor, since a timer must only
// be touched from its own thread. The waiter then looks at the mutex-guarded record to tell a
// granted slot from its deadline or its own cancellation.
#include "llm/call_limiter.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tollwick::llm {

namespace asio = boost::asio;

namespace {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // touched only on its executor
  bool granted = false;      // under State::mutex: a slot was handed over
};

}  // namespace

struct CallLimiter::State {
  explicit State(std::size_t max) : limit(max) {}

  const std::size_t limit;
  mutable std::mutex mutex;  // guards in_flight and waiters
  std::size_t in_flight = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // A slot is freed: to the first waiter, or back to the count.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        --in_flight;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->granted = true;
    }
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }

  // A waiter leaves without its slot (deadline, cancellation, or its frame destroyed): out of
  // the queue, or, when a slot was handed to it meanwhile, that slot goes on to the next.
  void abandon(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!waiter->granted) {
        std::erase(waiters, waiter);
        return;
      }
    }
    release();
  }
};

namespace {

// Settles a waiter however its coroutine ends, including when the frame is destroyed while
// suspended (a context torn down): the queue must never keep a waiter nobody will resume.
struct WaitGuard {
  std::shared_ptr<CallLimiter::State> state;
  std::shared_ptr<Waiter> waiter;
  bool settled = false;
  ~WaitGuard() {
    if (!settled) state->abandon(waiter);
  }
};

}  // namespace

CallLimiter::CallLimiter(std::size_t limit)
    : state_(limit == 0 ? nullptr : std::make_shared<State>(limit)) {}

CallLimiter::Slot& CallLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CallLimiter::Slot::~Slot() {
  if (state_) state_->release();
}

asio::awaitable<tl::expected<CallLimiter::Slot, CallLimiter::Refusal>> CallLimiter::acquire(
    Clock::time_point deadline) const {
  if (!state_) co_return Slot();
  {
    std::lock_guard lock(state_->mutex);
    // Waiters first: a call arriving just as a slot is freed must not overtake them.
    if (state_->in_flight < state_->limit && state_->waiters.empty()) {
      ++state_->in_flight;
      co_return Slot(state_);
    }
  }
  if (Clock::now() >= deadline) co_return tl::unexpected(Refusal::TimedOut);

  WaitGuard guard{state_, std::make_shared<Waiter>(co_await asio::this_coro::executor)};
  guard.waiter->timer.expires_at(deadline);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->in_flight < state_->limit && state_->waiters.empty()) {
      ++state_->in_flight;
      guard.settled = true;
      co_return Slot(state_);
    }
    state_->waiters.push_back(guard.waiter);
  }
  // Throws when the caller was cancelled before the wait began; the guard settles then.
  (void)co_await guard.waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  bool granted = false;
  {
    std::lock_guard lock(state_->mutex);
    granted = guard.waiter->granted;
  }
  if (granted && !cancelled) {
    guard.settled = true;
    co_return Slot(state_);
  }
  // Out of the queue (or the slot handed over meanwhile goes on to the next waiter).
  guard.settled = true;
  state_->abandon(guard.waiter);
  co_return tl::unexpected(cancelled ? Refusal::Cancelled : Refusal::TimedOut);
}

std::size_t CallLimiter::in_flight() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t CallLimiter::waiting() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace tollwick::llm
