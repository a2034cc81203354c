/*
 * Supplies a request handler, the listener options that install it and a few helpers for tests
 * against a live listener. The handler picks its behaviour by request path, while the options
 * choose the body limit and client watching by path as well, so a new route may need an entry in
 * both places. Handlers run on the serving threads and report through shared atomic counters,
 * which a test thread can poll with the blocking wait helper until they reach the expected value.
 */
#pragma once
// The routes that the listener tests of both protocols serve.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.h"

namespace tollwick::http::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A /slow request raises slow_started first, then at most one of slow_cancelled and slow_finished,
// depending on whether its timer ran out.
struct Events {
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_cancelled{0};
  std::atomic<int> slow_finished{0};
  std::atomic<int> flood_ended{0};  // /flood found its client gone
};

// The names become part of the /echo reply text. A value outside the enumeration gives "?".
inline const char* state_name(BodyState s) {
  switch (s) {
    case BodyState::Complete: return "complete";
    case BodyState::TooLarge: return "too-large";
    case BodyState::Failed: return "failed";
  }
  return "?";
}

// True when the whole time passed, false when the wait was cut short. The error arrives as a
// value, so a cancelled wait does not throw here and the route can still count it.
inline asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// 300,000 bytes with a pattern that shows any byte out of place.
inline const std::string& big_body() {
  static const std::string body = [] {
    std::string b;
    // The text is "0,1,2," and so on. The last number added is 51851, which brings it to 300,002
    // bytes, so the resize drops two and the body ends in "5185".
    for (int i = 0; b.size() < 300000; ++i) b += std::to_string(i) + ",";
    b.resize(300000);
    return b;
  }();
  return body;
}

// The routes of these tests. `events` outlives the listener.
inline asio::awaitable<void> handle(Events* events, Request& req, ResponseWriter& w) {
  const std::string& p = req.path;
  if (p == "/echo" || p == "/limited" || p == "/ignore" || p == "/watched") {
    // A POST of "hi" to /echo whose body arrived whole gives "POST /echo complete|hi"; a body
    // error would stand in brackets before the bar.
    std::string text = req.method + " " + req.path + " " + state_name(req.body_state);
    if (!req.body_error.empty()) text += " (" + req.body_error + ")";
    text += "|" + req.body;
    Response r{200,
               {{"content-type", "text/plain"}, {"x-headers", std::to_string(req.headers.size())}},
               text};
    if (const auto* v = req.header("x-probe")) r.headers.push_back({"x-probe-seen", *v});
    co_await w.send(r);
  } else if (p == "/big" || p == "/big-watched") {
    Response r{200, {{"content-type", "application/octet-stream"}}, big_body()};
    co_await w.send(r);
  } else if (p == "/slow") {
    ++events->slow_started;
    // The route answers only after the full ten seconds; a wait cut short returns without sending
    // anything.
    const bool finished = co_await sleep_for(10s);
    if (!finished) {
      ++events->slow_cancelled;
      co_return;
    }
    ++events->slow_finished;
    Response r{200, {}, "slow"};
    co_await w.send(r);
  } else if (p == "/cpu") {
    // Where the serving thread runs, and on how many CPUs it may.
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    Response r{200, {}, std::to_string(sched_getcpu()) + " " + std::to_string(CPU_COUNT(&set))};
    co_await w.send(r);
  } else if (p == "/thread") {
    // Which serving thread answers.
    Response r{200, {}, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    co_await w.send(r);
  } else if (p == "/block") {
    // Keeps its serving thread from doing anything else for a while.
    std::this_thread::sleep_for(600ms);
    Response r{200, {}, "blocked"};
    co_await w.send(r);
  } else if (p == "/ticks") {
    // An event stream of 12 events, 250 ms apart.
    if (!co_await w.start(200, {{"content-type", "text/event-stream"}})) co_return;
    for (int i = 0; i < 12; ++i) {
      // No pause comes before the first event, so the twelve events span eleven gaps, about 2.75
      // seconds.
      if (i > 0 && !co_await sleep_for(250ms)) co_return;
      const std::string event = "data: " + std::to_string(i) + "\n\n";
      if (!co_await w.write(event)) co_return;
    }
    co_await w.finish();
  } else if (p == "/delay") {
    co_await sleep_for(100ms);
    Response r{200, {}, "delayed"};
    co_await w.send(r);
  } else if (p == "/stream") {
    if (!co_await w.start(200, {{"content-type", "text/event-stream"}})) co_return;
    const std::string first = "hello ";
    co_await w.write(first);
    co_await sleep_for(20ms);
    const std::string second = "world";
    co_await w.write(second);
    co_await w.finish();
  } else if (p == "/flood") {
    // Streams until the client stops taking it.
    if (!co_await w.start(200, {})) co_return;
    const std::string chunk(16384, 'f');
    // A false result from write() is the sole way out of this loop, and the stream is then left
    // without finish().
    while (co_await w.write(chunk)) {
    }
    ++events->flood_ended;
  } else if (p == "/abort") {
    // The body is broken off after some bytes went out, so the client has a status and a partial
    // body but no proper end.
    co_await w.start(200, {});
    const std::string part = "partial";
    co_await w.write(part);
    w.abort();
  } else if (p == "/throw") {
    // Thrown before anything was answered, so no response has been started when the exception
    // leaves the handler.
    throw std::runtime_error("boom");
  } else if (p == "/nothing") {
    co_return;
  } else if (p == "/bad-header") {
    // One value holds a line break followed by what looks like another header, and the given
    // length of 99 disagrees with the two-byte body.
    Response r{
        200, {{"x-ok", "1"}, {"x-evil", "a\r\nx-injected: 1"}, {"content-length", "99"}}, "ok"};
    co_await w.send(r);
  } else {
    Response r{404, {}, {}};
    co_await w.send(r);
  }
}

inline ListenerOptions test_options(Events* events) {
  ListenerOptions o;
  // The lambda is no coroutine itself: it passes the pointer on by value, so the running handler
  // does not depend on the lambda's captures. The request and writer are references and must live
  // until the handler completes.
  o.handler = [events](Request& req, ResponseWriter& w) { return handle(events, req, w); };
  o.policy = [](std::string_view path) {
    RoutePolicy p;
    if (path == "/limited")
      p.body_limit = 16;
    else if (path == "/ignore")
      p.body_limit = std::nullopt;
    else
      p.body_limit = 1 << 20;
    // Routes missing from this list, such as /big and /flood's counterpart /ticks aside, run
    // without client watching; /big and /big-watched send the same body and differ only in this
    // flag.
    p.watch_client = path == "/slow" || path == "/delay" || path == "/stream" || path == "/ticks" ||
                     path == "/big-watched" || path == "/abort" || path == "/watched" ||
                     path == "/flood" || path == "/throw";
    return p;
  };
  o.common_headers = {{"x-common", "yes"}};
  o.header_limit = 4096;
  return o;
}

// Blocks the calling thread, so it must not run on a serving thread whose progress it waits for.
// The condition is checked once more after the deadline, so a change during the last pause still
// counts, and a zero limit still gives one check.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace tollwick::http::testing
