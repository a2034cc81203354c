// Serving threads bound to CPUs, and connections dealt by the CPU they arrive on.
#include "http/cpu_placement.h"

#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "http/server.h"
#include "http/server_test_routes.h"
#include "http/testing/raw_client.h"
#include "http/testing/test_listener.h"

namespace tollwick::http {
namespace {

using detail::CpuPlacement;
using detail::place_threads;
using Cpus = std::vector<int>;

std::vector<std::pair<int, unsigned>> pairs(const std::vector<CpuPlacement::Route>& routes) {
  std::vector<std::pair<int, unsigned>> out;
  for (const auto& r : routes) out.emplace_back(r.cpu, r.thread);
  return out;
}

TEST(CpuPlacement, ThreadsAreSpreadOverTheAllowedCpus) {
  struct Case {
    const char* name;
    Cpus cpus;
    unsigned threads;
    std::vector<Cpus> thread_cpus;
    std::vector<std::pair<int, unsigned>> routes;
  };
  const Case cases[] = {
      {"one each", {0, 1}, 2, {{0}, {1}}, {{0, 0}, {1, 1}}},
      {"gaps in the mask", {2, 5, 7}, 3, {{2}, {5}, {7}}, {{2, 0}, {5, 1}, {7, 2}}},
      {"fewer threads",
       {0, 1, 2, 3, 4},
       2,
       {{0, 2, 4}, {1, 3}},
       {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}}},
      {"one thread", {3, 4}, 1, {{3, 4}}, {{3, 0}, {4, 0}}},
      // More threads than CPUs: they share, and the hash deals the connections to all.
      {"more threads", {1, 6}, 5, {{1}, {6}, {1}, {6}, {1}}, {}},
      {"no mask", {}, 2, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = place_threads(c.cpus, c.threads);
    EXPECT_EQ(p.thread_cpus, c.thread_cpus);
    EXPECT_EQ(pairs(p.routes), c.routes);
  }
}

// Asks /cpu on a new connection made from a thread bound to `cpu`: where the serving thread
// ran and on how many CPUs it may run.
std::pair<int, int> served_from(unsigned short port, int cpu) {
  std::pair<int, int> seen{-1, -1};
  std::thread client([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return;
    testing::RawClient c(port);
    if (!c.send(testing::simple_request("GET", "/cpu"))) return;
    auto r = c.read_response();
    if (!r || r->status != 200) return;
    const auto space = r->body.find(' ');
    seen = {std::stoi(r->body.substr(0, space)), std::stoi(r->body.substr(space + 1))};
  });
  client.join();
  return seen;
}

TEST(CpuPlacement, AConnectionIsServedOnTheCpuItCameFromByAThreadBoundThere) {
  const auto cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  testing::Events events;
  auto options = testing::test_options(&events);
  // One thread per CPU, each bound to its own; connections from the first two CPUs go to
  // two different threads. By the address hash alone, eight connections would all land right
  // at most once in 256 runs.
  options.worker_threads = static_cast<unsigned>(cpus.size());
  options.cpu_affinity = true;
  testing::TestListener server{std::move(options)};
  for (int round = 0; round < 4; ++round) {
    for (int cpu : {cpus[0], cpus[1]}) {
      SCOPED_TRACE("cpu " + std::to_string(cpu));
      EXPECT_EQ(served_from(server.port(), cpu), std::make_pair(cpu, 1));
    }
  }
}

TEST(CpuPlacement, WithoutItServingThreadsMayRunOnEveryCpu) {
  const auto cpus = allowed_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  testing::Events events;
  auto options = testing::test_options(&events);
  options.worker_threads = 2;
  testing::TestListener server{std::move(options)};
  for (int cpu : {cpus[0], cpus[1]}) {
    EXPECT_EQ(served_from(server.port(), cpu).second, static_cast<int>(cpus.size()));
  }
}

}  // namespace
}  // namespace tollwick::http
