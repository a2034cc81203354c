#include "main/logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "base/ascii.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "error/error.h"
#include "log/log.h"

namespace tollwick::logging {

namespace {

// ---------------------------------------------------------------------------------------
// Filter helpers

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> level_named(std::string_view s) {
  const std::string lower = ascii_lowered(s);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `target` equals `prefix` or lies below it ("tollwick::server" below "tollwick").
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// ---------------------------------------------------------------------------------------
// Line layout. Both layouts are written by hand rather than through spdlog's pattern
// formatter: a line is formatted on the thread that logs it, for every event at the level,
// and the pattern formatter took about ten times the instructions.

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

// A small sequential number per thread, in the order threads first log. Keyed by the OS
// thread id the event carries (not thread_local), so it names the emitting thread even if
// another thread formats the line.
unsigned thread_number(std::size_t os_id) {
  thread_local std::size_t cached_id = 0;
  thread_local unsigned cached_number = 0;
  if (cached_number != 0 && cached_id == os_id) return cached_number;
  static std::mutex mutex;
  static auto* numbers = new std::unordered_map<std::size_t, unsigned>();  // never destroyed
  static unsigned next = 1;
  unsigned number = 0;
  {
    std::lock_guard lock(mutex);
    auto [it, inserted] = numbers->try_emplace(os_id, next);
    if (inserted) ++next;
    number = it->second;
  }
  cached_id = os_id;
  cached_number = number;
  return number;
}

// Builds the start of a line in a fixed array, so that a line costs a few appends to the
// output buffer rather than one per part.
class Head {
 public:
  static constexpr std::size_t kCapacity = 192;
  // The callers keep within the capacity (the parts of a head are short and fixed, and a
  // long target goes to the line directly); what would not fit is left out.
  void put(std::string_view text) {
    if (text.size() > kCapacity - size_) return;
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void put(char c) {
    if (size_ < kCapacity) data_[size_++] = c;
  }
  // `value` in decimal, zero-padded to at least `width` digits.
  void put_decimal(std::uint64_t value, std::size_t width) {
    char digits[20];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (; n < width && n < sizeof digits; ++n) digits[n] = '0';
    while (n > 0) put(digits[--n]);
  }
  std::size_t room() const { return kCapacity - size_; }
  void move_to(spdlog::memory_buf_t& dest) {
    dest.append(data_, data_ + size_);
    size_ = 0;
  }

 private:
  char data_[kCapacity];
  std::size_t size_ = 0;
};

// "2025-01-31T13:45:07.123456" in UTC; the part up to the seconds is formatted once per
// second (a formatter serves one thread).
class StampWriter {
 public:
  void put(Head& head, std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    if (seconds != cached_second_ || cached_text_.empty()) {
      const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
      std::tm tm{};
      gmtime_r(&t, &tm);
      cached_text_ = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached_second_ = seconds;
    }
    head.put(cached_text_);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time - seconds).count();
    head.put_decimal(static_cast<std::uint64_t>(micros), 6);
  }

 private:
  std::chrono::system_clock::time_point cached_second_{};
  std::string cached_text_;
};

// The "pretty" layout:
//   2025-01-31T13:45:07.123456Z  INFO ThreadId(01) tollwick: Starting TOLLWICK v0.1.0
// the level in capitals right-aligned to five and coloured by severity, the target dimmed;
// the file's lines leave out the thread.
class PrettyFormatter final : public spdlog::formatter {
 public:
  PrettyFormatter(bool colour, bool with_thread) : colour_(colour), with_thread_(with_thread) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    Head head;
    stamp_.put(head, msg.time);
    head.put("Z ");
    std::string_view text;
    std::string_view colour;
    switch (msg.level) {
      case Level::trace: text = "TRACE", colour = "\x1b[35m"; break;
      case Level::debug: text = "DEBUG", colour = "\x1b[34m"; break;
      case Level::info: text = " INFO", colour = "\x1b[32m"; break;
      case Level::warn: text = " WARN", colour = "\x1b[33m"; break;
      default: text = "ERROR", colour = "\x1b[31m"; break;
    }
    if (colour_) head.put(colour);
    head.put(text);
    if (colour_) head.put(kReset);
    head.put(' ');
    if (with_thread_) {
      head.put("ThreadId(");
      head.put_decimal(thread_number(msg.thread_id), 2);
      head.put(") ");
    }
    if (colour_) head.put(kDim);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // What follows the target (a colon, a colour reset, a blank) must fit behind it too.
    if (target.size() + 8 > head.room()) {
      head.move_to(dest);
      append(dest, target);
    } else {
      head.put(target);
    }
    head.put(':');
    if (colour_) head.put(kReset);
    head.put(' ');
    head.move_to(dest);
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PrettyFormatter>(colour_, with_thread_);
  }

 private:
  bool colour_;
  bool with_thread_;
  StampWriter stamp_;
};

// The "json" layout: one object per line, members in a fixed order,
//   {"timestamp":"2025-01-31T13:45:07.123456Z","level":"INFO","target":"tollwick",
//    "thread":1,"message":"Starting TOLLWICK v0.1.0"}
// the same on the console and in the file (thread included), never coloured. Texts are
// escaped as JSON strings; bytes that are not UTF-8 become U+FFFD, so that every line is
// valid JSON whatever a message carries.
class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    line_.clear();
    Head head;
    head.put("{\"timestamp\":\"");
    stamp_.put(head, msg.time);
    head.put("Z\",\"level\":\"");
    head.put(level_text(msg.level));
    head.put("\",\"target\":");
    head.move_to(dest);
    append_text(msg.logger_name);
    line_ += ",\"thread\":";
    append(dest, line_);
    line_.clear();
    head.put_decimal(thread_number(msg.thread_id), 1);
    head.put(",\"message\":");
    head.move_to(dest);
    append_text(msg.payload);
    line_ += "}\n";
    append(dest, line_);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JsonFormatter>();
  }

 private:
  static std::string_view level_text(Level level) {
    switch (level) {
      case Level::trace: return "TRACE";
      case Level::debug: return "DEBUG";
      case Level::info: return "INFO";
      case Level::warn: return "WARN";
      default: return "ERROR";
    }
  }

  // Into line_, as a JSON string.
  void append_text(spdlog::string_view_t text) {
    const std::string_view view(text.data(), text.size());
    for (const char c : view) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::string valid;
        append_utf8_lossy(valid, view);
        append_json_string(line_, valid);
        return;
      }
    }
    append_json_string(line_, view);
  }

  std::string line_;  // reused: a formatter serves one thread
  StampWriter stamp_;
};

std::unique_ptr<spdlog::formatter> make_formatter(const LoggingConfig& config, bool colour,
                                                  bool with_thread) {
  if (config.format == "json") return std::make_unique<JsonFormatter>();
  return std::make_unique<PrettyFormatter>(colour, with_thread);
}

// A buffer grown past this by a burst of lines is given back once they are written.
constexpr std::size_t kKeepBytes = 256 * 1024;

// Writes all of `data`, retrying short writes; gives up silently on an error (a lost line
// must not stop the server).
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes the batches of every thread with one system call (for up to 64 threads), retrying
// short writes; gives up silently on an error, as write_all does.
void write_batches(int fd, std::span<const log::LineBatch* const> batches) {
  std::array<iovec, 64> iov;
  std::size_t next = 0;
  while (next < batches.size()) {
    std::size_t count = 0;
    for (; next < batches.size() && count < iov.size(); ++next) {
      iov[count++] =
          iovec{const_cast<char*>(batches[next]->text.data()), batches[next]->text.size()};
    }
    iovec* part = iov.data();
    while (count > 0) {
      const ssize_t n = ::writev(fd, part, static_cast<int>(count));
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= part->iov_len) {
        left -= part->iov_len;
        ++part;
        --count;
      }
      if (count > 0) {
        part->iov_base = static_cast<char*>(part->iov_base) + left;
        part->iov_len -= left;
      }
    }
  }
}

// Days since 1970-01-01 (UTC) of a time point, rounding towards the past.
std::int64_t utc_day(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Formats each event on the thread that logs it, as it happens (the line carries the event's
// own time), and hands the line to its output's batches: the console and the daily file are
// written by the batches' thread, a batch of lines at a time.
class BatchedSink final : public spdlog::sinks::sink {
 public:
  BatchedSink(std::shared_ptr<log::LineBatches> batches, std::size_t output,
              std::unique_ptr<spdlog::formatter> formatter)
      : batches_(std::move(batches)), output_(output), prototype_(std::move(formatter)) {}

  void log(const spdlog::details::log_msg& msg) override {
    Local& local = local_state();
    local.line.clear();
    local.formatter->format(msg, local.line);
    batches_->append(output_, utc_day(msg.time), msg.time,
                     std::string_view(local.line.data(), local.line.size()));
  }
  void flush() override { batches_->flush(); }
  // The layout is the configured one; ignore attempts to change it.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Each thread formats with a formatter of its own (formatters keep state between lines),
  // into a buffer it reuses.
  struct Local {
    std::uint64_t sink = 0;
    std::unique_ptr<spdlog::formatter> formatter;
    spdlog::memory_buf_t line;
  };
  Local& local_state() const {
    thread_local std::vector<std::unique_ptr<Local>> locals;
    for (auto& local : locals) {
      if (local->sink == id_) return *local;
    }
    // Those of sinks installed before (tests install logging again and again) go first.
    if (locals.size() >= 8) locals.erase(locals.begin());
    auto local = std::make_unique<Local>();
    local->sink = id_;
    local->formatter = prototype_->clone();
    locals.push_back(std::move(local));
    return *locals.back();
  }

  static inline std::atomic<std::uint64_t> next_id_{1};
  const std::uint64_t id_ = next_id_.fetch_add(1);
  std::shared_ptr<log::LineBatches> batches_;
  std::size_t output_;
  std::unique_ptr<spdlog::formatter> prototype_;
};

std::string date_text(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Creates the folders of `path` and opens it for appending; the cause on failure.
tl::expected<int, std::string> open_append(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return tl::unexpected(fmt::format("cannot create the folder {}: {}",
                                        debug_quote(path.parent_path().string()), ec.message()));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return tl::unexpected(
        fmt::format("cannot open {}: {}", debug_quote(path.string()), std::strerror(errno)));
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Filter

Filter Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    any = true;
    const size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = level_named(directive);
      if (!level) return parse("info");
      filter.fallback_ = *level;
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    auto level = level_named(trim(directive.substr(eq + 1)));
    if (!level || !valid_target(target)) return parse("info");
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
    filter.directives_.push_back({std::string(target), *level});
  }
  if (!any) return parse("info");
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  if (best != nullptr) return best->level;
  return fallback_.value_or(Level::off);
}

bool colours_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  if (v == nullptr || *v == '\0') return true;
  return !is_valid_utf8(v);
}

// ---------------------------------------------------------------------------------------
// DailyFileWriter

struct DailyFileWriter::State {
  struct Entry {
    std::chrono::system_clock::time_point time;  // of its first line
    std::string lines;
    std::size_t count;
  };

  Options options;
  // Guarded by mutex: the queue and the flags.
  mutable std::mutex mutex;
  std::condition_variable wake;      // lines arrived, resume, or stop
  std::condition_variable finished;  // the writer thread ended
  std::deque<Entry> queue;
  std::size_t queued_lines = 0;
  bool held = false;
  bool stopping = false;
  bool done = false;
  bool writer_waiting = false;    // only then does a new line need a wake-up (a system call)
  std::filesystem::path current;  // also read by current_file()

  std::atomic<std::uint64_t> dropped{0};

  // Touched only by the writer thread after start.
  int fd = -1;
  std::int64_t day = 0;  // the UTC day of the open file; a line from a later day rotates

  void run();
  void rotate_to(std::int64_t new_day);
};

void DailyFileWriter::State::rotate_to(std::int64_t new_day) {
  const auto path =
      file_for(options, std::chrono::system_clock::time_point(std::chrono::days{new_day}));
  auto opened = open_append(path);
  // Whatever happened, this day is settled: no retry on every line of it.
  day = new_day;
  if (!opened) {
    const std::string message = "Couldn't create writer for logs: " + opened.error() + "\n";
    write_all(2, message.data(), message.size());
    return;  // keep writing into the previous file
  }
  ::close(fd);
  fd = *opened;
  std::lock_guard lock(mutex);
  current = path;
}

void DailyFileWriter::State::run() {
  std::string buffer;
  for (;;) {
    std::deque<Entry> batch;
    {
      std::unique_lock lock(mutex);
      while (!stopping && (held || queue.empty())) {
        writer_waiting = true;
        wake.wait(lock);
        writer_waiting = false;
      }
      if (queue.empty()) break;  // stopping, and nothing left
      batch.swap(queue);
      queued_lines = 0;
    }
    // One write per run of lines for the same file.
    for (auto& entry : batch) {
      const auto entry_day = utc_day(entry.time);
      if (entry_day > day) {
        write_all(fd, buffer.data(), buffer.size());
        buffer.clear();
        rotate_to(entry_day);
      }
      buffer += entry.lines;
    }
    write_all(fd, buffer.data(), buffer.size());
    buffer.clear();
    // A burst does not keep its largest buffer.
    if (buffer.capacity() > kKeepBytes) std::string().swap(buffer);
  }
  ::close(fd);
  fd = -1;
  std::lock_guard lock(mutex);
  done = true;
  finished.notify_all();
}

std::filesystem::path DailyFileWriter::file_for(const Options& options,
                                                std::chrono::system_clock::time_point time) {
  const std::string date = date_text(utc_day(time));
  return options.directory / (options.prefix.empty() ? date : options.prefix + "." + date);
}

tl::expected<std::shared_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(Options options) {
  auto state = std::make_shared<State>();
  const auto now = options.clock();
  state->day = utc_day(now);
  state->current = file_for(options, now);
  auto fd = open_append(state->current);
  if (!fd) return tl::unexpected(fd.error());
  state->fd = *fd;
  state->held = options.start_held;
  state->options = std::move(options);
  try {
    std::thread thread([state] { state->run(); });
    pthread_setname_np(thread.native_handle(), "tollwick-log");
    // The thread keeps its own reference to the state; shutdown() waits for it through
    // `finished`, so it can be detached here and may outlive the writer if it is slow.
    thread.detach();
  } catch (const std::system_error& e) {
    ::close(state->fd);
    return tl::unexpected(std::string("cannot start the log writer thread: ") + e.what());
  }
  return std::shared_ptr<DailyFileWriter>(new DailyFileWriter(std::move(state)));
}

DailyFileWriter::~DailyFileWriter() { shutdown(); }

bool DailyFileWriter::offer(std::chrono::system_clock::time_point time, std::string lines,
                            std::size_t count) {
  bool wake_writer = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->queued_lines + count > state_->options.capacity) {
      state_->dropped.fetch_add(count, std::memory_order_relaxed);
      return false;
    }
    state_->queue.push_back({time, std::move(lines), count});
    state_->queued_lines += count;
    wake_writer = state_->writer_waiting && !state_->held;
  }
  // A busy writer takes this line with its next batch; waking it would cost a system call.
  if (wake_writer) state_->wake.notify_one();
  return true;
}

void DailyFileWriter::hold() {
  std::lock_guard lock(state_->mutex);
  state_->held = true;
}

void DailyFileWriter::resume() {
  {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
  }
  state_->wake.notify_one();
}

void DailyFileWriter::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->held = false;  // what is queued is written even if a test held the writer
  state_->wake.notify_one();
  state_->finished.wait_for(lock, wait, [&] { return state_->done; });
}

std::uint64_t DailyFileWriter::dropped() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

std::filesystem::path DailyFileWriter::current_file() const {
  std::lock_guard lock(state_->mutex);
  return state_->current;
}

// ---------------------------------------------------------------------------------------
// LogGuard and installation

LogGuard::LogGuard(std::shared_ptr<log::LineBatches> batches,
                   std::shared_ptr<DailyFileWriter> writer)
    : batches_(std::move(batches)), writer_(std::move(writer)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    batches_ = std::move(other.batches_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::flush() const {
  if (batches_) batches_->flush();
}

void LogGuard::release() {
  // The batches hand their last lines to the console and the file writer, which then writes
  // what it holds.
  if (batches_) batches_->stop();
  if (writer_) writer_->shutdown();
  batches_.reset();
  writer_.reset();
}

tl::expected<LogGuard, std::string> install(const LoggingConfig& config,
                                            std::string_view level_text, InstallOptions options) {
  const Filter filter = Filter::parse(level_text);
  const bool colour = options.colours.value_or(colours_from_environment());

  std::shared_ptr<DailyFileWriter> writer;
  if (config.file) {
    DailyFileWriter::Options file_options;
    file_options.prefix = *config.file;
    file_options.directory = options.directory;
    file_options.clock = options.clock;
    auto opened = DailyFileWriter::open(std::move(file_options));
    if (!opened) {
      return tl::unexpected("initializing rolling file appender failed: " + opened.error());
    }
    writer = std::move(*opened);
  }

  // Output 0 is the console; output 1 the daily file, one queue entry per run of lines of a
  // day.
  std::vector<log::LineBatches::Output> outputs;
  outputs.emplace_back([fd = options.console_fd](std::span<const log::LineBatch* const> batches) {
    write_batches(fd, batches);
  });
  if (writer) {
    outputs.emplace_back([writer](std::span<const log::LineBatch* const> batches) {
      for (const log::LineBatch* batch : batches) {
        std::size_t start = 0;
        for (const log::LineRun& run : batch->runs) {
          writer->offer(run.first, batch->text.substr(start, run.end - start), run.lines);
          start = run.end;
        }
      }
    });
  }
  log::LineBatches::Options batch_options;
  batch_options.interval = options.flush_interval;
  auto batches = std::make_shared<log::LineBatches>(std::move(outputs), batch_options);

  std::vector<spdlog::sink_ptr> sinks{std::make_shared<BatchedSink>(
      batches, 0, make_formatter(config, colour, /*with_thread=*/true))};
  if (writer) {
    sinks.push_back(std::make_shared<BatchedSink>(
        batches, 1, make_formatter(config, colour, /*with_thread=*/false)));
  }

  for (auto target : log::kAllTargets) {
    auto& logger = log::get(target);
    logger.sinks() = sinks;
    logger.set_level(filter.level_for(log::target_name(target)));
  }
  return LogGuard(std::move(batches), std::move(writer));
}

void uninstall() {
  for (auto target : log::kAllTargets) {
    auto& logger = log::get(target);
    logger.set_level(Level::off);
    logger.sinks().clear();
  }
}

}  // namespace tollwick::logging
