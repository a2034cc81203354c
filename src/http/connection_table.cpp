// Deadlines of the connections of one serving thread.
#include "http/connection_table.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tollwick::http::detail {

namespace asio = boost::asio;

namespace {

std::size_t index_of(Wait wait) { return static_cast<std::size_t>(wait); }

}  // namespace

void Deadline::arm(Wait wait) {
  if (wait == Wait::None) {
    disarm();
    return;
  }
  table_->unlink(*this);
  wait_ = wait;
  const auto limit = table_->limit_of_[index_of(wait)];
  at_ = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  table_->link(*this);
}

void Deadline::disarm() {
  if (wait_ == Wait::None) return;
  table_->unlink(*this);
  wait_ = Wait::None;
}

ConnectionTable::ConnectionTable(const ConnectionLimits& limits, ConnectionCount& count)
    : limits_(limits),
      count_(count),
      limit_of_{limits.idle_timeout, limits.header_timeout, limits.body_timeout,
                limits.send_timeout} {}

void ConnectionTable::link(Deadline& d) {
  List& list = lists_[index_of(d.wait_)];
  d.prev_ = list.back;
  d.next_ = nullptr;
  if (list.back) {
    list.back->next_ = &d;
  } else {
    list.front = &d;
  }
  list.back = &d;
  if (d.wait_ == Wait::Idle) idle_count_.store(++idle_, std::memory_order_relaxed);
}

void ConnectionTable::unlink(Deadline& d) {
  if (d.wait_ == Wait::None) return;
  List& list = lists_[index_of(d.wait_)];
  (d.prev_ ? d.prev_->next_ : list.front) = d.next_;
  (d.next_ ? d.next_->prev_ : list.back) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  if (d.wait_ == Wait::Idle) idle_count_.store(--idle_, std::memory_order_relaxed);
}

void ConnectionTable::expire(Deadline& d) {
  const Wait wait = d.wait_;
  d.disarm();
  d.on_expiry_(d.owner_, wait);
}

bool ConnectionTable::close_one_idle() {
  Deadline* oldest = lists_[index_of(Wait::Idle)].front;
  if (!oldest) return false;
  expire(*oldest);
  return true;
}

// A fraction of the shortest limit, so that a connection is closed at most an eighth past it,
// and at most once a second: a few hundred comparisons per second, however many connections.
std::chrono::milliseconds ConnectionTable::sweep_period() const {
  std::chrono::milliseconds shortest{0};
  for (const auto limit : limit_of_) {
    if (limit.count() > 0 && (shortest.count() == 0 || limit < shortest)) shortest = limit;
  }
  if (shortest.count() == 0) return shortest;
  return std::clamp(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

asio::awaitable<void> ConnectionTable::sweep() {
  const auto period = sweep_period();
  if (period.count() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto now = Clock::now();
    for (auto& list : lists_) {
      // The callback may unlink others (an h2c connection closing its streams): the front is
      // read anew each time.
      while (list.front && list.front->at_ <= now) expire(*list.front);
    }
  }
}

}  // namespace tollwick::http::detail
