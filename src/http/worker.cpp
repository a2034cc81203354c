// What one serving thread owns: deadlines, room at the connection limit, the stop.
#include "http/worker.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tollwick::http::detail {

namespace asio = boost::asio;

namespace {

std::size_t index_of(Wait wait) { return static_cast<std::size_t>(wait); }

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

void Deadline::arm(Wait wait) {
  if (wait == Wait::None) {
    disarm();
    return;
  }
  worker_->unlink(*this);
  wait_ = wait;
  const auto limit = worker_->limit_of_[index_of(wait)];
  at_ = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  worker_->link(*this);
}

void Deadline::disarm() {
  if (wait_ == Wait::None) return;
  worker_->unlink(*this);
  wait_ = Wait::None;
}

Worker::Worker(asio::io_context::executor_type executor, const ConnectionLimits& limits,
               ConnectionCount& count)
    : executor_(std::move(executor)),
      limits_(limits),
      count_(count),
      limit_of_{limits.idle_timeout, limits.header_timeout, limits.body_timeout,
                limits.send_timeout} {}

// ---- deadlines

void Worker::link(Deadline& d) {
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

void Worker::unlink(Deadline& d) {
  if (d.wait_ == Wait::None) return;
  List& list = lists_[index_of(d.wait_)];
  (d.prev_ ? d.prev_->next_ : list.front) = d.next_;
  (d.next_ ? d.next_->prev_ : list.back) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  if (d.wait_ == Wait::Idle) idle_count_.store(--idle_, std::memory_order_relaxed);
}

void Worker::expire(Deadline& d) {
  const Wait wait = d.wait_;
  d.disarm();
  d.on_expiry_(d.owner_, wait);
}

bool Worker::close_one_idle() {
  Deadline* oldest = lists_[index_of(Wait::Idle)].front;
  if (!oldest) return false;
  expire(*oldest);
  return true;
}

// A fraction of the shortest limit, so that a connection is closed at most an eighth past it,
// and at most once a second: a few hundred comparisons per second, however many connections.
std::chrono::milliseconds Worker::sweep_period() const {
  std::chrono::milliseconds shortest{0};
  for (const auto limit : limit_of_) {
    if (limit.count() > 0 && (shortest.count() == 0 || limit < shortest)) shortest = limit;
  }
  if (shortest.count() == 0) return shortest;
  return std::clamp(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

asio::awaitable<void> Worker::sweep() {
  const auto period = sweep_period();
  if (period.count() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    const auto now = Clock::now();
    for (auto& list : lists_) {
      // The callback may unlink others (an h2c connection closing its streams): the front is
      // read anew each time.
      while (list.front && list.front->at_ <= now) expire(*list.front);
    }
  }
}

// ---- room at the connection limit

void Worker::make_room_for(Worker& requester) {
  requester.room_answer_ = false;
  asio::post(executor_, [this, &requester] {
    // The limit may have made room by itself meanwhile (a connection ended): then no idle
    // connection is closed for nothing.
    if (count_.open() >= limits_.max_connections) close_one_idle();
    asio::post(requester.executor_, [&requester] { requester.room_answered(); });
  });
}

void Worker::room_answered() {
  room_answer_ = true;
  if (room_wait_) room_wait_->cancel();
}

asio::awaitable<bool> Worker::wait_for_room() {
  asio::steady_timer timer(executor_, asio::steady_timer::time_point::max());
  room_wait_ = &timer;
  while (!room_answer_ && !stopping_) co_await timer.async_wait(use_tuple);
  room_wait_ = nullptr;
  co_return !stopping_;
}

// ---- the connections and the stop

void Worker::remove(Connection* connection) {
  connections_.erase(connection);
  if (connections_.empty() && drained_) drained_->cancel();
}

void Worker::begin_stop() {
  stopping_ = true;
  if (acceptor_) {
    // The accept loop's wait ends with operation_aborted, and the loop with it.
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  if (room_wait_) room_wait_->cancel();
  // A connection may close (and leave the set) while it is told to stop.
  const std::vector<Connection*> open(connections_.begin(), connections_.end());
  for (Connection* c : open) {
    if (connections_.contains(c)) c->stop();
  }
}

void Worker::hurry() {
  hurried_ = true;
  if (drained_) drained_->cancel();
}

asio::awaitable<std::size_t> Worker::finish(Clock::time_point deadline) {
  asio::steady_timer timer(executor_, deadline);
  drained_ = &timer;
  while (!connections_.empty() && !hurried_ && Clock::now() < deadline) {
    co_await timer.async_wait(use_tuple);
  }
  drained_ = nullptr;
  std::size_t cut = 0;
  const std::vector<Connection*> open(connections_.begin(), connections_.end());
  for (Connection* c : open) {
    if (connections_.contains(c)) cut += c->cut();
  }
  co_return cut;
}

}  // namespace tollwick::http::detail
