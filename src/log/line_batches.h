#pragma once
// Log lines gathered per thread and written in batches by one background thread, so that a
// serving thread pays for formatting a line and copying it, not for a system call per line.
//
//   LineBatches batches({write_console, write_file});
//   batches.append(0, 0, msg.time, line);   // from any thread
//   batches.stop();                          // everything written; later lines go out at once
//
// Guarantees:
// - The lines of one thread reach each output in the order they were appended; lines of
//   different threads may interleave in any order.
// - A line is handed to its output within about `interval` of being appended (plus the time
//   the write itself takes), whatever the thread does next: the background thread writes it.
// - flush() and stop() hand over everything appended before they were called; after stop()
//   every line is handed over before append() returns.
// - One thread holding more than `thread_limit` bytes for an output hands its lines over
//   itself, so a stuck output slows the threads that log instead of growing memory.
// Outputs are called by one thread at a time, so they need no lock of their own.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tollwick::log {

// Consecutive lines of one thread that share a tag (the daily file: their UTC day).
struct LineRun {
  std::int64_t tag = 0;
  std::chrono::system_clock::time_point first;  // the time of its first line
  std::size_t end = 0;                          // its text is [previous run's end, end)
  std::size_t lines = 0;
};

// The lines one thread appended to one output since its last batch was handed over.
struct LineBatch {
  std::string text;  // whole lines, each with its line feed
  std::vector<LineRun> runs;

  bool empty() const { return text.empty(); }
  void add(std::int64_t tag, std::chrono::system_clock::time_point time, std::string_view line);
  // Empties the batch; a buffer grown past `keep` bytes is given back to the allocator.
  void clear(std::size_t keep);
};

class LineBatches {
 public:
  static constexpr std::size_t kMaxOutputs = 2;

  // Called with the batches of every thread that had lines for this output, oldest thread
  // first; each batch's lines are in the order its thread appended them.
  using Output = std::function<void(std::span<const LineBatch* const> batches)>;

  struct Options {
    std::chrono::milliseconds interval{50};
    std::size_t thread_limit = std::size_t{1} << 20;
  };

  // Starts the background thread ("tollwick-log"). At most kMaxOutputs outputs.
  explicit LineBatches(std::vector<Output> outputs, Options options);
  explicit LineBatches(std::vector<Output> outputs) : LineBatches(std::move(outputs), Options{}) {}
  ~LineBatches();  // stop()
  LineBatches(const LineBatches&) = delete;
  LineBatches& operator=(const LineBatches&) = delete;

  // Adds one whole line (with its line feed) for `output`, stamped with its event time.
  void append(std::size_t output, std::int64_t tag, std::chrono::system_clock::time_point time,
              std::string_view line);

  // Hands over every line appended so far, on the calling thread.
  void flush();

  // Hands over every line appended so far and stops the background thread; from then on
  // append() hands each line over itself. Idempotent.
  void stop();

  struct ThreadState;

 private:
  ThreadState& state_of_this_thread();
  // Hands over what `threads` hold; deliver_all() what every thread holds. The caller holds
  // deliver_mutex_.
  void deliver(std::span<ThreadState* const> threads);
  void deliver_all();
  bool any_pending();
  void run();

  const std::uint64_t id_;  // tells this instance's per-thread states from earlier ones
  const std::vector<Output> outputs_;
  const Options options_;

  std::mutex deliver_mutex_;  // one deliverer at a time: keeps each thread's batches in order
  std::vector<const LineBatch*> ready_;  // guarded by deliver_mutex_
  std::mutex threads_mutex_;
  std::vector<std::shared_ptr<ThreadState>> threads_;  // guarded by threads_mutex_
  std::atomic<bool> stopped_{false};

  std::mutex flusher_mutex_;
  std::condition_variable flusher_wake_;
  bool wake_ = false;              // guarded by flusher_mutex_
  bool stopping_ = false;          // guarded by flusher_mutex_
  std::atomic<bool> idle_{false};  // the flusher waits for a first line: appenders wake it
  std::thread flusher_;
};

}  // namespace tollwick::log
