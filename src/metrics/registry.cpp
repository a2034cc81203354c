/*
 * Defines metric series, gives each a run of numbered cells, and renders their totals as
 * Prometheus text. Defining only records the series and moves the cell counter on; a thread's
 * first count reaches find_local, which makes a shard as large as that counter then stands and
 * bars later definitions. A cell has the same number in every shard, so sum() adds one index
 * across them and exposition() builds its values from such sums. Shards live until the registry is
 * destroyed, so the counts of ended threads stay in the totals.
 */
#include "metrics/registry.h"

#include <cassert>
#include <stdexcept>

#include <fmt/format.h>

namespace tollwick::metrics {

namespace {

// Registries are told apart by a number that is never reused, not by their address.
std::atomic<std::uint64_t> next_registry_id{1};
// Each thread's place in every registry's table of shards, taken on its first count.
std::atomic<std::size_t> next_thread_slot{0};

// One slot serves a thread in all registries and is not given back when the thread ends, so
// kMaxThreads limits the threads that ever counted, not those alive at once.
std::size_t thread_slot() {
  thread_local const std::size_t slot = next_thread_slot.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// Bytes on either side of a thread's cells, so that no other allocation shares their cache
// lines (a write there would stall every counting thread).
constexpr std::size_t kPadCells = 8;

std::string render_labels(Labels labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    out += escape_label_value(value);
    out += '"';
  }
  return out;
}

// Help text escaping: backslash and line feed.
std::string escape_help(std::string_view text) {
  std::string out;
  // Double quotes pass unchanged here, since help text is not written between quotes as label
  // values are.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void append_series(std::string& out, std::string_view name, std::string_view labels,
                   std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

// One thread's cells, padded on both sides.
struct Registry::Shard {
  // Atomics cannot be moved, so the vector gets its full size here and never grows. For 10 cells
  // it holds 26 zeroed elements, and cells 0 to 9 sit at indexes 8 to 17.
  explicit Shard(std::uint32_t cells) : storage(cells + 2 * kPadCells) {}
  std::atomic<std::uint64_t>* cells() { return storage.data() + kPadCells; }
  std::vector<std::atomic<std::uint64_t>> storage;
};

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Ids start at 1, so a thread's fresh Local, whose registry is 0, matches none and goes through
// find_local.
Registry::Registry() : id_(next_registry_id.fetch_add(1, std::memory_order_relaxed)) {}

// No thread may still be counting here. A Local cached by a thread keeps its pointer to the freed
// cells, but no later registry has that id, so it is not used again.
Registry::~Registry() {
  for (auto& shard : shards_) delete shard.load(std::memory_order_relaxed);
  delete overflow_.load(std::memory_order_relaxed);
}

Registry::Family& Registry::family(std::string_view name, std::string_view help, Type type) {
  // Handles hold cell numbers that a shard made before them would lack.
  if (counting_.load(std::memory_order_relaxed)) {
    throw std::logic_error("metrics: " + std::string(name) + " defined after counting began");
  }
  for (auto& f : families_) {
    if (f.name != name) continue;
    if (f.type != type) {
      throw std::logic_error("metrics: " + std::string(name) + " defined with two types");
    }
    return f;
  }
  // Growth may move the families, so a returned reference holds only until the next new name is
  // defined.
  families_.push_back(Family{std::string(name), std::string(help), type, nullptr, {}});
  return families_.back();
}

std::uint32_t Registry::take_cells(std::uint32_t n) {
  const std::uint32_t first = cells_;
  cells_ += n;
  return first;
}

Counter Registry::counter(std::string_view name, std::string_view help, Labels labels) {
  assert(name.size() > 6 && name.substr(name.size() - 6) == "_total");
  Family& f = family(name, help, Type::Counter);
  const std::uint32_t cell = take_cells(1);
  f.series.push_back(Series{render_labels(labels), cell});
  return Counter(this, cell);
}

Gauge Registry::gauge(std::string_view name, std::string_view help, Labels labels) {
  Family& f = family(name, help, Type::Gauge);
  const std::uint32_t cell = take_cells(1);
  f.series.push_back(Series{render_labels(labels), cell});
  return Gauge(this, cell);
}

Histogram Registry::histogram(std::string_view name, std::string_view help,
                              std::vector<double> bounds, Labels labels) {
  Family& f = family(name, help, Type::Histogram);
  if (!f.bounds) {
    f.bounds = std::make_unique<std::vector<double>>(std::move(bounds));
  } else if (*f.bounds != bounds) {
    throw std::logic_error("metrics: " + f.name + " defined with two sets of buckets");
  }
  // A cell per bound, one for +Inf, one for the sum in nanoseconds.
  const auto n = static_cast<std::uint32_t>(f.bounds->size() + 2);
  // With three bounds and cells_ at 4, the series takes cells 4 to 8: the bounds at 4 to 6, +Inf
  // at 7, the sum at 8.
  const std::uint32_t first = take_cells(n);
  f.series.push_back(Series{render_labels(labels), first});
  return Histogram(this, first, f.bounds.get());
}

Registry::Local Registry::find_local() {
  counting_.store(true, std::memory_order_relaxed);
  const std::size_t slot = thread_slot();
  if (slot < kMaxThreads) {
    // Only this thread ever fills its slot; the release pairs with the scrape's acquire.
    Shard* shard = shards_[slot].load(std::memory_order_relaxed);
    // A thread caches one registry's cells at a time, so one that alternates between two
    // registries comes back here and must find its earlier shard.
    if (!shard) {
      shard = new Shard(cells_);
      shards_[slot].store(shard, std::memory_order_release);
    }
    return Local{id_, shard->cells(), false};
  }
  Shard* shared = overflow_.load(std::memory_order_acquire);
  if (!shared) {
    auto* made = new Shard(cells_);
    // On success `shared` is still null and has to be set; on failure the exchange loads the
    // winner into it. Release publishes the zeroed cells, and acquire lets the loser see them.
    if (overflow_.compare_exchange_strong(shared, made, std::memory_order_acq_rel)) {
      shared = made;
    } else {
      delete made;  // another thread's shard won; `shared` now holds it
    }
  }
  return Local{id_, shared->cells(), true};
}

// The index fits every shard because no cells are added once the first shard is made. Before any
// count there are no shards and the total is 0.
std::uint64_t Registry::sum(std::uint32_t cell) const {
  std::uint64_t total = 0;
  for (const auto& slot : shards_) {
    if (Shard* shard = slot.load(std::memory_order_acquire)) {
      total += shard->cells()[cell].load(std::memory_order_relaxed);
    }
  }
  if (Shard* shared = overflow_.load(std::memory_order_acquire)) {
    total += shared->cells()[cell].load(std::memory_order_relaxed);
  }
  return total;
}

void Histogram::observe(std::chrono::nanoseconds duration) const {
  if (!registry_) return;
  const double seconds = std::chrono::duration<double>(duration).count();
  // Finds the first bound not below the value. With bounds 0.5 and 1, exactly 0.5 s falls in
  // bucket 0, 0.7 s in bucket 1, and 2 s in bucket 2, which is +Inf.
  std::uint32_t bucket = 0;
  while (bucket < bounds_->size() && seconds > (*bounds_)[bucket]) ++bucket;
  registry_->add_local(first_cell_ + bucket, 1);
  // A negative duration adds 0, as the cast would turn it into a huge unsigned number.
  const auto ns = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  registry_->add_local(first_cell_ + static_cast<std::uint32_t>(bounds_->size()) + 1, ns);
}

std::string Registry::exposition() const {
  std::string out;
  out.reserve(256 * families_.size());
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += escape_help(f.help);
    out += "\n# TYPE ";
    out += f.name;
    switch (f.type) {
      case Type::Counter: out += " counter\n"; break;
      case Type::Gauge: out += " gauge\n"; break;
      case Type::Histogram: out += " histogram\n"; break;
    }
    for (const auto& s : f.series) {
      if (f.type == Type::Counter) {
        append_series(out, f.name, s.labels, fmt::format("{}", sum(s.first_cell)));
        continue;
      }
      if (f.type == Type::Gauge) {
        // If one thread added 3 and another took away 5, the unsigned total is 2^64 - 2, which the
        // cast turns into -2.
        const auto value = static_cast<std::int64_t>(sum(s.first_cell));
        append_series(out, f.name, s.labels, fmt::format("{}", value));
        continue;
      }
      const std::string bucket_name = f.name + "_bucket";
      const std::string sep = s.labels.empty() ? "" : ",";
      std::uint64_t cumulative = 0;
      const auto& bounds = *f.bounds;
      // Cells hold separate counts while the format wants running totals: cells 2, 3, 1 are
      // written as 2, 5, 6. The extra pass beyond the last bound writes +Inf.
      for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += sum(s.first_cell + static_cast<std::uint32_t>(i));
        const std::string le = i < bounds.size() ? fmt::format("{}", bounds[i]) : "+Inf";
        append_series(out, bucket_name, s.labels + sep + "le=\"" + le + "\"",
                      fmt::format("{}", cumulative));
      }
      const std::uint64_t ns = sum(s.first_cell + static_cast<std::uint32_t>(bounds.size()) + 1);
      append_series(out, f.name + "_sum", s.labels,
                    fmt::format("{}", static_cast<double>(ns) / 1e9));
      // Reuses the running total instead of summing again, so the count equals the +Inf line even
      // while other threads count.
      append_series(out, f.name + "_count", s.labels, fmt::format("{}", cumulative));
    }
  }
  return out;
}

}  // namespace tollwick::metrics
