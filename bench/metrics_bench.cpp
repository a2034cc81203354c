// The cost of counting on the counting thread: a per-thread counter (what tollwick counts
// with), next to one atomic shared by the threads (what a naive counter costs when every
// serving thread counts into the same cache line), an empty handle (metrics off), a
// histogram observation, and a scrape of the server's whole set of series.
#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>

#include "metrics/registry.h"
#include "server/metrics.h"

namespace {

using namespace tollwick;

metrics::Registry& registry() {
  static metrics::Registry r;
  return r;
}
const metrics::Counter& counter() {
  static const metrics::Counter c = registry().counter("bench_hits_total", "Hits.");
  return c;
}
const metrics::Histogram& histogram() {
  static const metrics::Histogram h =
      registry().histogram("bench_wait_seconds", "Waits.", {0.005, 0.01, 0.05, 0.1, 1, 10});
  return h;
}
std::atomic<std::uint64_t> shared_counter{0};

void BM_PerThreadCounter(benchmark::State& state) {
  const metrics::Counter& c = counter();
  for (auto _ : state) c.add();
  benchmark::DoNotOptimize(registry().sum(0));
}
BENCHMARK(BM_PerThreadCounter)->Threads(1)->Threads(2);

void BM_SharedAtomic(benchmark::State& state) {
  for (auto _ : state) shared_counter.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(shared_counter.load());
}
BENCHMARK(BM_SharedAtomic)->Threads(1)->Threads(2);

void BM_EmptyHandle(benchmark::State& state) {
  const metrics::Counter c;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    c.add();
  }
}
BENCHMARK(BM_EmptyHandle);

void BM_HistogramObserve(benchmark::State& state) {
  const metrics::Histogram& h = histogram();
  for (auto _ : state) h.observe(std::chrono::milliseconds(30));
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

void BM_ScrapeServerSeries(benchmark::State& state) {
  auto m = server::ServerMetrics::create(true);
  for (int i = 0; i < 1000; ++i) m->chat_requests[0].add();
  for (auto _ : state) benchmark::DoNotOptimize(m->registry->exposition());
}
BENCHMARK(BM_ScrapeServerSeries);

}  // namespace

BENCHMARK_MAIN();
