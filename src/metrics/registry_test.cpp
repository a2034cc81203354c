#include "metrics/registry.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tollwick::metrics {
namespace {

using std::chrono::milliseconds;

TEST(Registry, WritesFamiliesInTheTextFormat) {
  Registry r;
  const Counter get = r.counter("t_requests_total", "Requests.", {{"method", "get"}});
  const Counter odd = r.counter("t_requests_total", "Requests.", {{"method", "a\"b\\c\nd"}});
  const Gauge open = r.gauge("t_open", "Open\nthings \\ here.");
  const Histogram wait = r.histogram("t_wait_seconds", "Waits.", {0.01, 0.1, 1}, {{"peer", "up"}});
  get.add(3);
  odd.add();
  open.add(5);
  open.decrement();
  wait.observe(milliseconds(5));          // first bucket
  wait.observe(milliseconds(10));         // on a bound: that bucket (le is "less or equal")
  wait.observe(milliseconds(500));        // third
  wait.observe(std::chrono::seconds(2));  // only +Inf
  EXPECT_EQ(r.exposition(),
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{method=\"get\"} 3\n"
            "t_requests_total{method=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP t_open Open\\nthings \\\\ here.\n"
            "# TYPE t_open gauge\n"
            "t_open 4\n"
            "# HELP t_wait_seconds Waits.\n"
            "# TYPE t_wait_seconds histogram\n"
            "t_wait_seconds_bucket{peer=\"up\",le=\"0.01\"} 2\n"
            "t_wait_seconds_bucket{peer=\"up\",le=\"0.1\"} 2\n"
            "t_wait_seconds_bucket{peer=\"up\",le=\"1\"} 3\n"
            "t_wait_seconds_bucket{peer=\"up\",le=\"+Inf\"} 4\n"
            "t_wait_seconds_sum{peer=\"up\"} 2.515\n"
            "t_wait_seconds_count{peer=\"up\"} 4\n");
}

TEST(Registry, SumsWhatEveryThreadCounted) {
  Registry r;
  const Counter hits = r.counter("t_hits_total", "Hits.");
  const Gauge open = r.gauge("t_open", "Open.");
  const Histogram wait = r.histogram("t_wait_seconds", "Waits.", {0.001});
  constexpr int kThreads = 8;
  constexpr int kEach = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) hits.add();
      // Opened on one thread, closed on another: the total still comes back to zero.
      if (t % 2 == 0) {
        open.add(kEach);
      } else {
        open.add(-kEach);
      }
      wait.observe(milliseconds(2));
    });
  }
  // Scrapes while the threads count: the total never goes back.
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t now = r.sum(0);
    EXPECT_GE(now, last);
    last = now;
  }
  for (auto& t : threads) t.join();
  const std::string text = r.exposition();
  EXPECT_NE(text.find("\nt_hits_total 800000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nt_open 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nt_wait_seconds_bucket{le=\"0.001\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nt_wait_seconds_count 8\n"), std::string::npos) << text;
}

// Past the table of per-thread cells, threads count into one shared set, atomically.
TEST(Registry, CountsRightPastTheThreadsThatHaveCellsOfTheirOwn) {
  Registry r;
  const Counter hits = r.counter("t_hits_total", "Hits.");
  constexpr int kWaves = 24;
  constexpr int kWidth = 32;  // 768 threads in all, more than get cells of their own
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kWidth; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) hits.add();
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(r.sum(0), std::uint64_t{kWaves * kWidth * 1000});
}

TEST(Registry, KeepsTwoRegistriesApartOnOneThread) {
  // The second registry is made where the first was: its cells must not be the first's.
  std::uint64_t first_total = 0;
  {
    Registry a;
    a.counter("t_a_total", "A.").add(7);
    first_total = a.sum(0);
  }
  Registry b;
  Registry c;
  const Counter in_b = b.counter("t_b_total", "B.");
  const Counter in_c = c.counter("t_c_total", "C.");
  in_b.add(2);
  in_c.add(5);
  in_b.add(1);
  EXPECT_EQ(first_total, 7u);
  EXPECT_EQ(b.sum(0), 3u);
  EXPECT_EQ(c.sum(0), 5u);
}

TEST(Registry, RefusesDefinitionsThatWouldMiscount) {
  {
    Registry r;
    r.counter("t_x_total", "X.");
    EXPECT_THROW(r.gauge("t_x_total", "X."), std::logic_error);  // one name, two types
  }
  {
    Registry r;
    r.histogram("t_h_seconds", "H.", {1, 2}, {{"a", "1"}});
    EXPECT_THROW(r.histogram("t_h_seconds", "H.", {1, 3}, {{"a", "2"}}), std::logic_error);
  }
  {
    Registry r;
    r.counter("t_x_total", "X.").add();
    // Threads that already count have no cell for a series defined now.
    EXPECT_THROW(r.counter("t_y_total", "Y."), std::logic_error);
  }
}

TEST(Registry, GaugeHoldCountsForItsLifetimeAndEmptyHandlesCountNothing) {
  Registry r;
  const Gauge open = r.gauge("t_open", "Open.");
  const Counter requests = r.counter("t_requests_total", "Requests.");
  {
    GaugeHold hold(open);
    EXPECT_EQ(r.sum(0), 1u);
  }
  EXPECT_EQ(r.sum(0), 0u);
  // What code holds when metrics are off: every call is a no-op, never a crash, and a handle
  // copied from a real one counts as the real one does.
  const Counter counter;
  const Gauge gauge;
  const Histogram histogram;
  counter.add(3);
  { GaugeHold hold(gauge); }
  histogram.observe(milliseconds(1));
  const Counter copy = requests;
  copy.add(2);
  { GaugeHold hold(open); }
  EXPECT_EQ(r.exposition(),
            "# HELP t_open Open.\n# TYPE t_open gauge\nt_open 0\n"
            "# HELP t_requests_total Requests.\n# TYPE t_requests_total counter\n"
            "t_requests_total 2\n");
}

}  // namespace
}  // namespace tollwick::metrics
