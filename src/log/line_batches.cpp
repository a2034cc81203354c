#include "log/line_batches.h"

#include <pthread.h>

#include <algorithm>

namespace tollwick::log {

namespace {

// A batch buffer that grew past this is given back after it was written: a burst of lines
// does not keep its largest size for the life of the thread.
constexpr std::size_t kKeepBytes = 64 * 1024;
constexpr std::size_t kKeepRuns = 64;

std::atomic<std::uint64_t> next_instance{1};

}  // namespace

void LineBatch::add(std::int64_t tag, std::chrono::system_clock::time_point time,
                    std::string_view line) {
  if (runs.empty() || runs.back().tag != tag) runs.push_back(LineRun{tag, time, text.size(), 0});
  text.append(line);
  runs.back().end = text.size();
  ++runs.back().lines;
}

void LineBatch::clear(std::size_t keep) {
  text.clear();
  runs.clear();
  if (text.capacity() > keep) std::string().swap(text);
  if (runs.capacity() > kKeepRuns) std::vector<LineRun>().swap(runs);
}

struct LineBatches::ThreadState {
  std::mutex mutex;
  std::array<LineBatch, kMaxOutputs> pending;  // guarded by mutex
  bool gone = false;                           // guarded by mutex: the thread has ended

  // What the deliverer took from `pending`; touched only under deliver_mutex_.
  std::array<LineBatch, kMaxOutputs> taken;

  bool has_pending() const {
    return std::any_of(pending.begin(), pending.end(), [](const auto& b) { return !b.empty(); });
  }
};

namespace {

// The per-thread states this thread registered, one per LineBatches instance it logged to.
// When the thread ends, each is marked gone; the instance forgets it once it is written out.
struct Registration {
  std::uint64_t instance;
  std::shared_ptr<LineBatches::ThreadState> state;
};
struct ThreadRegistrations {
  std::vector<Registration> entries;
  ~ThreadRegistrations() {
    for (auto& entry : entries) {
      std::lock_guard lock(entry.state->mutex);
      entry.state->gone = true;
    }
  }
};
thread_local ThreadRegistrations registrations;

}  // namespace

LineBatches::LineBatches(std::vector<Output> outputs, Options options)
    : id_(next_instance.fetch_add(1)), outputs_(std::move(outputs)), options_(options) {
  flusher_ = std::thread([this] { run(); });
}

LineBatches::~LineBatches() { stop(); }

LineBatches::ThreadState& LineBatches::state_of_this_thread() {
  auto& entries = registrations.entries;
  for (auto& entry : entries) {
    if (entry.instance == id_) return *entry.state;
  }
  // States held only here belong to instances that are gone (tests install logging anew).
  std::erase_if(entries, [](const Registration& e) { return e.state.use_count() == 1; });
  auto state = std::make_shared<ThreadState>();
  {
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(state);
  }
  entries.push_back(Registration{id_, state});
  return *state;
}

void LineBatches::append(std::size_t output, std::int64_t tag,
                         std::chrono::system_clock::time_point time, std::string_view line) {
  ThreadState& state = state_of_this_thread();
  bool first = false;
  bool over_limit = false;
  {
    std::unique_lock lock(state.mutex);
    if (!stopped_.load(std::memory_order_acquire)) {
      auto& batch = state.pending[output];
      first = batch.empty();
      batch.add(tag, time, line);
      over_limit = batch.text.size() > options_.thread_limit;
    } else {
      // Stopped: nothing writes batches any more, so this line goes out now. Whatever this
      // thread appended before was handed over by stop() (it set the flag, then took every
      // thread's lines under that thread's lock).
      lock.unlock();
      LineBatch one;
      one.add(tag, time, line);
      const LineBatch* batches[] = {&one};
      std::lock_guard deliver_lock(deliver_mutex_);
      outputs_[output](batches);
      return;
    }
  }
  if (over_limit) {
    std::lock_guard deliver_lock(deliver_mutex_);
    ThreadState* one[] = {&state};
    deliver(one);
    return;
  }
  // The flusher sleeps only after it found every thread empty while `idle_` was already
  // set: either it saw this line, or this load sees the flag.
  if (first && idle_.load()) {
    std::lock_guard lock(flusher_mutex_);
    wake_ = true;
    flusher_wake_.notify_one();
  }
}

void LineBatches::deliver(std::span<ThreadState* const> threads) {
  for (ThreadState* state : threads) {
    std::lock_guard lock(state->mutex);
    for (std::size_t o = 0; o < outputs_.size(); ++o) std::swap(state->pending[o], state->taken[o]);
  }
  for (std::size_t o = 0; o < outputs_.size(); ++o) {
    ready_.clear();
    for (ThreadState* state : threads) {
      if (!state->taken[o].empty()) ready_.push_back(&state->taken[o]);
    }
    if (!ready_.empty()) outputs_[o](ready_);
  }
  for (ThreadState* state : threads) {
    for (std::size_t o = 0; o < outputs_.size(); ++o) state->taken[o].clear(kKeepBytes);
  }
}

void LineBatches::deliver_all() {
  std::vector<ThreadState*> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Threads that ended and were written out are forgotten.
    std::erase_if(threads_, [](const std::shared_ptr<ThreadState>& state) {
      std::lock_guard state_lock(state->mutex);
      return state->gone && !state->has_pending();
    });
    threads.reserve(threads_.size());
    for (const auto& state : threads_) threads.push_back(state.get());
  }
  // The states stay alive: only this function removes them from threads_, under
  // deliver_mutex_, which the caller holds.
  deliver(threads);
}

bool LineBatches::any_pending() {
  std::lock_guard lock(threads_mutex_);
  return std::any_of(threads_.begin(), threads_.end(), [](const auto& state) {
    std::lock_guard state_lock(state->mutex);
    return state->has_pending();
  });
}

void LineBatches::flush() {
  std::lock_guard lock(deliver_mutex_);
  deliver_all();
}

void LineBatches::stop() {
  {
    std::lock_guard lock(flusher_mutex_);
    stopping_ = true;
  }
  flusher_wake_.notify_one();
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  std::lock_guard lock(deliver_mutex_);
  stopped_.store(true, std::memory_order_release);
  deliver_all();
}

void LineBatches::run() {
  pthread_setname_np(pthread_self(), "tollwick-lines");
  std::unique_lock lock(flusher_mutex_);
  for (;;) {
    if (!wake_ && !stopping_) {
      idle_.store(true);
      lock.unlock();
      const bool pending = any_pending();
      lock.lock();
      if (!pending) flusher_wake_.wait(lock, [&] { return wake_ || stopping_; });
      idle_.store(false);
    }
    wake_ = false;
    // Let the lines of the next `interval` gather, then write them all at once.
    if (flusher_wake_.wait_for(lock, options_.interval, [&] { return stopping_; })) return;
    lock.unlock();
    {
      std::lock_guard deliver_lock(deliver_mutex_);
      deliver_all();
    }
    lock.lock();
  }
}

}  // namespace tollwick::log
