#pragma once
// Installing the process-wide logging: the level filter, the line layout ("pretty" with
// colours, or one JSON object per line), and the optional daily log file written by one
// background thread. Lines are formatted when they are logged and written a batch at a time
// (log/line_batches.h): each reaches the console and the file within about 50 ms.
//
//   auto guard = logging::install(config.logging, level_text);   // once, at start-up
//   ... log::root().info("...") ...
//   // guard released at the end of start-up's main body: the file writer drains its queue.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <tl/expected.hpp>

#include "config/config.h"
#include "log/line_batches.h"

namespace tollwick::logging {

using Level = spdlog::level::level_enum;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A level filter: a bare level for every target, and/or target=level directives. A directive
// also covers the targets below it ("tollwick" covers "tollwick::server"); the most specific
// one wins; a target that no directive names is off unless a bare level was given.
class Filter {
 public:
  // Levels: trace, debug, info, warn, error, off (any letter case). Directives are separated
  // by commas; blanks around them and empty directives are ignored. Any other text (an unknown
  // level, a target without a level, an empty text) gives exactly the filter "info".
  static Filter parse(std::string_view text);

  Level level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::optional<Level> fallback_;
  std::vector<Directive> directives_;
};

// Colours are on unless NO_COLOR is set to a non-empty value that is valid UTF-8 text.
bool colours_from_environment();

// Appends log lines to daily files named <prefix>.<YYYY-MM-DD> (UTC; the date alone for an
// empty prefix). A bounded queue feeds one writer thread; when the queue is full, new lines
// are dropped, so offering a line never waits for the disk.
class DailyFileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  struct Options {
    std::string prefix;
    std::filesystem::path directory = ".";                          // the working directory
    Clock clock = [] { return std::chrono::system_clock::now(); };  // picks the first day
    std::size_t capacity = kDefaultCapacity;
    bool start_held = false;  // for tests: the writer takes nothing until resume()
  };

  // Creates the folders and opens (appends to) today's file, then starts the writer thread.
  // Fails with the cause when the file cannot be created.
  static tl::expected<std::shared_ptr<DailyFileWriter>, std::string> open(Options options);

  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Queues `count` formatted lines of one UTC day, stamped with the time of the first; lines
  // whose time is on a later UTC day than the open file go to that day's file. False when the
  // lines were dropped (the queue would hold more than its capacity of lines, or the writer
  // stopped).
  bool offer(std::chrono::system_clock::time_point time, std::string lines, std::size_t count = 1);

  // For tests: hold the writer back (lines pile up in the queue) and let it go again.
  void hold();
  void resume();

  // Stops taking lines, lets the writer write everything queued, and waits up to `wait` for
  // it. Idempotent. A writer that is still busy after `wait` finishes on its own.
  void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(1));

  std::uint64_t dropped() const;
  // The file lines currently go to.
  std::filesystem::path current_file() const;

  // The file name for `time`: <directory>/<prefix>.<YYYY-MM-DD> in UTC.
  static std::filesystem::path file_for(const Options& options,
                                        std::chrono::system_clock::time_point time);

  struct State;

 private:
  explicit DailyFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // shared with the writer thread, which may outlive us
};

// Held by start-up until its main body ends. Releasing it writes every line logged so far to
// the console and stops the file writer after it has written what is queued (waiting
// briefly); lines logged later go to the console at once, each with its own write.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(std::shared_ptr<log::LineBatches> batches, std::shared_ptr<DailyFileWriter> writer);
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;

  const std::shared_ptr<DailyFileWriter>& writer() const { return writer_; }
  // Hands every line logged so far to the console and the file writer, now.
  void flush() const;

 private:
  void release();
  std::shared_ptr<log::LineBatches> batches_;
  std::shared_ptr<DailyFileWriter> writer_;
};

struct InstallOptions {
  int console_fd = 1;                     // standard output
  std::optional<bool> colours;            // default: from NO_COLOR
  std::filesystem::path directory = ".";  // where the log files go
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // The lines of a thread are written together, at most this long after the first of them.
  std::chrono::milliseconds flush_interval{50};
};

// Sets every target's sinks and level. The console gets every passing event; when `file` is
// set, the daily file gets it too, in the same layout (`format`: "json", or else "pretty",
// whose file lines leave out the thread). Fails with the whole message to print
// ("initializing rolling file appender failed: ...") when the first file cannot be created.
// Start-up calls this once; tests may call it again to replace the previous installation.
[[nodiscard]] tl::expected<LogGuard, std::string> install(const LoggingConfig& config,
                                                          std::string_view level_text,
                                                          InstallOptions options = {});

// Removes every sink and turns every target off (for tests).
void uninstall();

}  // namespace tollwick::logging
