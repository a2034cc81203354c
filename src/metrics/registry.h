#pragma once
// Counters, gauges and histograms for the Prometheus text format (version 0.0.4), counted
// without a lock shared by the threads that count: each thread adds into cells of its own
// (written by that thread alone, read with relaxed loads), and a scrape sums the threads'
// cells. A count is one thread-local look-up and a plain add.
//
// Series are defined first, from one thread, before anything is counted; then handles count
// from any thread. A default-constructed handle counts nothing, so code that counts needs no
// test of whether metrics are on.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollwick::metrics {

class Registry;

// Label names and values of one series, in the order they are written.
using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A value that only grows.
class Counter {
 public:
  Counter() = default;
  void add(std::uint64_t n = 1) const;

 private:
  friend class Registry;
  Counter(Registry* registry, std::uint32_t cell) : registry_(registry), cell_(cell) {}
  Registry* registry_ = nullptr;
  std::uint32_t cell_ = 0;
};

// A value that goes up and down (open connections). A thread may take away what another
// added: the scrape's sum is right all the same.
class Gauge {
 public:
  Gauge() = default;
  void add(std::int64_t n) const;
  void increment() const { add(1); }
  void decrement() const { add(-1); }

 private:
  friend class Registry;
  Gauge(Registry* registry, std::uint32_t cell) : registry_(registry), cell_(cell) {}
  Registry* registry_ = nullptr;
  std::uint32_t cell_ = 0;
};

// Observations counted in buckets by upper bound (in seconds), with their sum.
class Histogram {
 public:
  Histogram() = default;
  void observe(std::chrono::nanoseconds duration) const;

 private:
  friend class Registry;
  Histogram(Registry* registry, std::uint32_t first_cell, const std::vector<double>* bounds)
      : registry_(registry), first_cell_(first_cell), bounds_(bounds) {}
  Registry* registry_ = nullptr;
  std::uint32_t first_cell_ = 0;  // one cell per bound, one for +Inf, then the sum in ns
  const std::vector<double>* bounds_ = nullptr;
};

// Increments a gauge for as long as it lives.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge gauge) : gauge_(gauge) { gauge_.increment(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { gauge_.decrement(); }

 private:
  Gauge gauge_;
};

// The series and every thread's cells. Handles point into it: it outlives them, and it
// neither moves nor copies.
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Definitions. Series of one name form one family: the first definition gives its help
  // text and type, later ones must be of the same type and add series with other labels.
  // A counter's name ends in "_total". Nothing may be defined once counting has begun.
  Counter counter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge gauge(std::string_view name, std::string_view help, Labels labels = {});
  // `bounds` in seconds, ascending; the +Inf bucket is added.
  Histogram histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                      Labels labels = {});

  // Every family in the order of definition, as the text format: HELP and TYPE lines, then one
  // line per series (histograms: cumulative buckets, sum and count). Safe while other threads
  // count; each cell is read once, so a series may lag its neighbours by a count in flight.
  std::string exposition() const;

  // Adds `n` to a cell of the calling thread. Used by the handles.
  void add_local(std::uint32_t cell, std::uint64_t n) {
    const Local& local = local_cells();
    std::atomic<std::uint64_t>& c = local.cells[cell];
    if (local.shared) {
      c.fetch_add(n, std::memory_order_relaxed);
    } else {
      // This thread alone writes the cell: no read-modify-write instruction is needed.
      c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
  }

  // The sum of one cell over every thread.
  std::uint64_t sum(std::uint32_t cell) const;

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Series {
    std::string labels;  // rendered: name="value",... without braces
    std::uint32_t first_cell;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::unique_ptr<std::vector<double>> bounds;  // histograms; stable for the handles
    std::vector<Series> series;
  };
  struct Shard;
  // The cells a thread counts into; `shared` when other threads count into them too.
  struct Local {
    std::uint64_t registry = 0;
    std::atomic<std::uint64_t>* cells = nullptr;
    bool shared = false;
  };
  // The calling thread's cells, made on its first count.
  const Local& local_cells() {
    thread_local Local cached;
    if (cached.registry != id_) cached = find_local();
    return cached;
  }
  Local find_local();

  Family& family(std::string_view name, std::string_view help, Type type);
  std::uint32_t take_cells(std::uint32_t n);

  // Threads past this many count into one shared shard, with atomic additions.
  static constexpr std::size_t kMaxThreads = 512;

  std::uint64_t id_;  // tells this registry from one that took its address later
  std::vector<Family> families_;
  std::uint32_t cells_ = 0;
  std::atomic<bool> counting_{false};
  std::array<std::atomic<Shard*>, kMaxThreads> shards_{};
  std::atomic<Shard*> overflow_{nullptr};
};

// Escapes a label value for the text format (backslash, double quote, line feed).
std::string escape_label_value(std::string_view value);

inline void Counter::add(std::uint64_t n) const {
  if (registry_) registry_->add_local(cell_, n);
}

inline void Gauge::add(std::int64_t n) const {
  // Two's complement: the sum over the threads wraps back to the signed total.
  if (registry_) registry_->add_local(cell_, static_cast<std::uint64_t>(n));
}

}  // namespace tollwick::metrics
