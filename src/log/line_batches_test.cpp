// The batches behind the log sinks: what an output receives, from which thread, and when.
#include "log/line_batches.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tollwick::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Records every call of an output: the calling thread and copies of the batches.
struct Recorder {
  struct Call {
    std::thread::id thread;
    std::vector<LineBatch> batches;
  };
  std::mutex mutex;
  std::vector<Call> calls;

  LineBatches::Output output() {
    return [this](std::span<const LineBatch* const> batches) {
      Call call{std::this_thread::get_id(), {}};
      // The batches are copied, not their pointers, so a record does not depend on what happens to
      // a batch after the output returns.
      for (const LineBatch* b : batches) call.batches.push_back(*b);
      // Taken only once the copy is complete; it guards `calls` between the thread that delivers
      // and the test thread in text() and count().
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    };
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& call : calls) {
      for (const auto& batch : call.batches) all += batch.text;
    }
    return all;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// An interval of 1h keeps the background thread's timer out of a test, so that flush(), stop() or
// the byte limit must cause each delivery; a few milliseconds puts that timer itself under test.
LineBatches::Options held_for(std::chrono::milliseconds interval,
                              std::size_t limit = std::size_t{1} << 20) {
  LineBatches::Options o;
  o.interval = interval;
  o.thread_limit = limit;
  return o;
}

TEST(LineBatches, RunsSplitWhereTheTagChanges) {
  Recorder console;
  Recorder file;
  LineBatches batches({console.output(), file.output()}, held_for(1h));
  const auto t0 = system_clock::now();
  batches.append(1, 10, t0, "a\n");
  batches.append(1, 10, t0 + 1s, "b\n");
  batches.append(1, 11, t0 + 2s, "c\n");
  batches.append(1, 10, t0 + 3s, "late\n");  // a tag seen before still starts a new run
  batches.append(0, 0, t0, "console\n");
  batches.flush();
  ASSERT_EQ(file.count(), 1u);
  const LineBatch& b = file.calls[0].batches.at(0);
  EXPECT_EQ(b.text, "a\nb\nc\nlate\n");
  ASSERT_EQ(b.runs.size(), 3u);
  EXPECT_EQ(b.runs[0].tag, 10);
  EXPECT_EQ(b.runs[0].first, t0);
  // Ends are byte offsets into the whole text: "a\nb\n" makes 4, "c\n" brings it to 6 and "late\n"
  // to 11. A run keeps the time of its first line, so the line at t0 + 1s leaves `first` at t0.
  EXPECT_EQ(b.runs[0].end, 4u);
  EXPECT_EQ(b.runs[0].lines, 2u);
  EXPECT_EQ(b.runs[1].tag, 11);
  EXPECT_EQ(b.runs[1].first, t0 + 2s);
  EXPECT_EQ(b.runs[1].end, 6u);
  EXPECT_EQ(b.runs[2].tag, 10);
  EXPECT_EQ(b.runs[2].lines, 1u);
  EXPECT_EQ(console.text(), "console\n");
}

TEST(LineBatches, EveryThreadsBatchGoesOutInOneCall) {
  Recorder out;
  LineBatches batches({out.output()}, held_for(1h));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&batches, t] {
      for (int i = 0; i < 5; ++i) batches.append(0, 0, {}, fmt::format("{} {}\n", t, i));
    });
  }
  for (auto& thread : threads) thread.join();  // the threads ended: their lines still count
  batches.flush();
  ASSERT_EQ(out.count(), 1u);
  // One batch for each appending thread, all in a single call, although those threads ended before
  // the flush.
  EXPECT_EQ(out.calls[0].batches.size(), 3u);
  // Three threads, five lines each, four bytes a line: a digit, a space, a digit and the line
  // feed, 60 in all.
  EXPECT_EQ(out.text().size(), 3u * 5u * 4u);
  batches.flush();  // nothing new: the output is not called
  EXPECT_EQ(out.count(), 1u);
}

TEST(LineBatches, AThreadPastItsLimitWritesItself) {
  Recorder out;
  LineBatches batches({out.output()}, held_for(1h, 10));
  batches.append(0, 0, {}, "12345\n");
  // Six bytes are within the limit of 10 and the interval is an hour, so the line stays held.
  EXPECT_EQ(out.count(), 0u);
  batches.append(0, 0, {}, "67890\n");  // 12 bytes held: over the limit of 10
  ASSERT_EQ(out.count(), 1u);
  EXPECT_EQ(out.calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(out.text(), "12345\n67890\n");
}

TEST(LineBatches, TheBackgroundThreadWritesAfterAnIdleSpell) {
  Recorder out;
  LineBatches batches({out.output()}, held_for(5ms));
  // The second round matters most: its line arrives after the writer has run out of work, so the
  // append has to get it going again.
  for (const char* line : {"one\n", "two\n"}) {
    batches.append(0, 0, {}, line);
    // Polling up to a generous deadline lets a slow machine pass, while a fast one leaves the loop
    // as soon as the line shows up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.text().find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_THAT(out.text(), testing::HasSubstr(line));
    ASSERT_GE(out.count(), 1u);
    // Four bytes are far below the default limit, so append() has no reason to deliver on the
    // test's own thread.
    EXPECT_NE(out.calls.back().thread, std::this_thread::get_id());
    std::this_thread::sleep_for(50ms);  // the writer finds nothing and waits for a line
  }
}

TEST(LineBatches, StopWritesWhatIsHeldThenEachLineAtOnce) {
  Recorder out;
  LineBatches batches({out.output()}, held_for(1h));
  batches.append(0, 0, {}, "held\n");
  batches.stop();
  // With an hour's interval, only stop() can have delivered this line.
  EXPECT_EQ(out.text(), "held\n");
  batches.append(0, 0, {}, "after\n");
  EXPECT_EQ(out.text(), "held\nafter\n");
  batches.stop();  // again: nothing changes
  // One call came from the first stop() and one from the append after it; the second stop() held
  // nothing to hand over.
  EXPECT_EQ(out.count(), 2u);
}

}  // namespace
}  // namespace tollwick::log
