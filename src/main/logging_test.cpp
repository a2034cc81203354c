// Logging installation in-process: the filter, the console line layout and colours, and the
// daily file writer with its bounded queue.
#include "main/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "json/json.h"
#include "log/log.h"

namespace tollwick::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// The date goes through sys_days, which counts days from the Unix epoch in UTC, so the result
// doesn't depend on TZ. Tests that set TZ can therefore still use it for their expected times.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// A file that doesn't exist gives an empty string rather than an error: the unopened buffer
// inserts nothing. A test that polls for a line relies on this, and a missing file shows up as a
// failed content check.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline ends a line and doesn't start another: "a\nb\n" gives two elements and an empty text
// gives none. A last line without its newline still counts, so a test that cares about the final
// newline must look at the raw text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into old_ before set() runs, because the pointer from getenv may
  // dangle once the variable is changed. The name is kept as a bare pointer and must outlive the
  // object; the tests pass string literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  // Nullopt removes the variable, while an empty string sets it to nothing. The two are kept apart
  // so that the NO_COLOR test can try both and the destructor can restore a variable that was not
  // set before.
  void set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    // The C library caches the zone, so it is told to read TZ again after a change. This runs on
    // restoring too, which keeps one test's zone from leaking into the next.
    tzset();
  }
  const char* name_;
  std::optional<std::string> old_;
};

// One line of the "json" layout, read back with a JSON parser.
struct JsonLine {
  std::string timestamp;
  std::string level;
  std::string target;
  std::uint64_t thread = 0;
  std::string message;
};

// Parses `line` as one JSON object with exactly the five members, in their fixed order; fails
// the test (and gives nothing) otherwise.
std::optional<JsonLine> parse_json_line(const std::string& line) {
  // The parsed object is searched by key and can't show the order of its members, so the raw text
  // is checked first. The string patterns step over backslash pairs, so an escaped quote inside a
  // message doesn't end it early.
  static const std::regex order(
      R"(^\{"timestamp":"[^"]*","level":"[A-Z]+","target":"(?:[^"\\]|\\.)*","thread":\d+,"message":"(?:[^"\\]|\\.)*"\}$)");
  // A mismatch is recorded without returning, so the parser still gets to report its own error. A
  // line that is valid JSON with its members in another order fails the test here but still yields
  // a value.
  EXPECT_TRUE(std::regex_match(line, order)) << line;
  auto parsed = json::parse(line);
  if (!parsed) {
    ADD_FAILURE() << parsed.error() << ": " << line;
    return std::nullopt;
  }
  const auto* object = std::get_if<json::Object>(&parsed->storage());
  // Exactly five members here, together with the five lookups by name below, leaves no room for an
  // extra or misspelt one.
  if (object == nullptr || object->size() != 5) {
    ADD_FAILURE() << "not an object of five members: " << line;
    return std::nullopt;
  }
  JsonLine out;
  // Writes to `into` when the member exists and holds a string; a missing member and one of
  // another type both give false, so the caller reports them with one message.
  const auto text = [&](const char* key, std::string& into) {
    auto it = object->find(key);
    const auto* s = it == object->end() ? nullptr : std::get_if<std::string>(&it->second.storage());
    if (s == nullptr) return false;
    into = *s;
    return true;
  };
  // The number must be stored as an unsigned 64-bit integer. A thread written as a string, or held
  // by the parser as another number type, leaves this pointer null and fails below.
  const auto it = object->find("thread");
  const auto* thread =
      it == object->end() ? nullptr : std::get_if<std::uint64_t>(&it->second.storage());
  if (!text("timestamp", out.timestamp) || !text("level", out.level) ||
      !text("target", out.target) || !text("message", out.message) || thread == nullptr) {
    ADD_FAILURE() << "a member is missing or of the wrong type: " << line;
    return std::nullopt;
  }
  out.thread = *thread;
  return out;
}

// A temporary directory, and a file that captures console output.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array: mkdtemp replaces the six X characters in place, and the
    // resulting name is then copied into dir_.
    char pattern[] = "/tmp/tollwick-logging-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    console_path_ = dir_ / "console";
    // The console is an ordinary file, so what was written can be read back by path while the
    // descriptor stays open. It is opened without O_APPEND, so writes land at the descriptor's own
    // offset.
    console_fd_ = ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(console_fd_, 0);
  }
  void TearDown() override {
    // The sinks go before the descriptor is closed. Otherwise a late line could be written to a
    // closed descriptor, or to whatever file the next test opens under the same number.
    uninstall();
    ::close(console_fd_);
    // With an error code, remove_all reports a failed clean-up quietly instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Colours are set explicitly, so the NO_COLOR of the environment that runs the tests has no
  // effect. The clock and the 50 ms flush interval keep their defaults; tests about timing change
  // the interval on the returned value.
  InstallOptions options(bool colours) const {
    InstallOptions o;
    o.console_fd = console_fd_;
    o.colours = colours;
    o.directory = dir_;
    return o;
  }
  std::string console() const { return read_all(console_path_); }
  void clear_console() const {
    // Both steps are needed, since truncating doesn't move the offset. After 100 bytes of output,
    // a truncation alone would make the next 10-byte write produce a 110-byte file that starts
    // with 100 zero bytes.
    ASSERT_EQ(ftruncate(console_fd_, 0), 0);
    ASSERT_EQ(lseek(console_fd_, 0, SEEK_SET), 0);
  }

  fs::path dir_;
  fs::path console_path_;
  int console_fd_ = -1;
};

TEST(LogFilter, ParsesLevelsAndDirectives) {
  using L = Level;
  struct Case {
    const char* text;
    L root, server, config, other;  // tollwick, tollwick::server, tollwick::config, hyper::x
  };
  // With "tollwick=warn,tollwick::server=debug" both directives cover tollwick::server and the
  // longer one gives debug; tollwick::config is covered by the first alone and gets warn; hyper::x
  // is named by neither and there is no bare level, so it is off. The next row swaps the two and
  // expects the same, so position matters just between directives for one target. Several rejected
  // rows begin with "off": had the good part been kept, the result would be off, not info.
  const Case cases[] = {
      {"info", L::info, L::info, L::info, L::info},
      {"trace", L::trace, L::trace, L::trace, L::trace},
      {"DEBUG", L::debug, L::debug, L::debug, L::debug},
      {"warn", L::warn, L::warn, L::warn, L::warn},
      {"error", L::err, L::err, L::err, L::err},
      {"off", L::off, L::off, L::off, L::off},
      {"tollwick=debug", L::debug, L::debug, L::debug, L::off},
      {"tollwick::server=trace", L::off, L::trace, L::off, L::off},
      {"tollwick=warn,tollwick::server=debug", L::warn, L::debug, L::warn, L::off},
      {"tollwick::server=debug,tollwick=warn", L::warn, L::debug, L::warn, L::off},
      {"error,tollwick::config=trace", L::err, L::err, L::trace, L::err},
      {"tollwick::serv=debug", L::off, L::off, L::off, L::off},           // whole segments only
      {"tollwick=debug,tollwick=error", L::err, L::err, L::err, L::off},  // the later wins
      {" warn , tollwick::server = trace ,", L::warn, L::trace, L::warn, L::warn},
      {"hyper=trace", L::off, L::off, L::off, L::trace},
      // Text that does not parse is exactly "info".
      {"verbose=wat", L::info, L::info, L::info, L::info},
      {"verbose", L::info, L::info, L::info, L::info},
      {"off,tollwick", L::info, L::info, L::info, L::info},
      {"off,=debug", L::info, L::info, L::info, L::info},
      {"off,tollwick[span]=debug", L::info, L::info, L::info, L::info},
      {"", L::info, L::info, L::info, L::info},
      {" , ", L::info, L::info, L::info, L::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = Filter::parse(c.text);
    EXPECT_EQ(f.level_for("tollwick"), c.root);
    EXPECT_EQ(f.level_for("tollwick::server"), c.server);
    EXPECT_EQ(f.level_for("tollwick::config"), c.config);
    EXPECT_EQ(f.level_for("hyper::x"), c.other);
  }
}

TEST(LogFilter, ColoursFollowNoColor) {
  struct Case {
    std::optional<std::string> value;
    bool colours;
  };
  // The content isn't read as yes or no: "no" turns colours off just as "1" does. Unset, empty and
  // invalid UTF-8 all leave them on.
  const Case cases[] = {{std::nullopt, true},
                        {"", true},
                        {"1", false},
                        {"no", false},
                        {"\xff\xfe", true}};  // not valid text: colours stay on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Lives for one pass of the loop, so the variable is back to its former state before the next
    // case is set.
    ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(colours_from_environment(), c.colours);
  }
}

TEST_F(LoggingTest, ConsoleLinesHaveTheLayoutInUtc) {
  // POSIX counts TZ offsets as positive to the west, so the minus sign puts local time ahead of
  // UTC.
  ScopedEnv tz("TZ", "XXX-14");  // local time 14 hours ahead: a local clock would show
  LoggingConfig config;
  auto guard = install(config, "trace", options(false));
  ASSERT_TRUE(guard) << guard.error();
  const auto before = system_clock::now();
  log::root().trace("t {}", 1);
  log::config().debug("d");
  log::server().info("i");
  log::pipeline().warn("w");
  log::llm().error("e with \"quotes\"");
  // The join makes sure the line has been logged before the flush, which hands over just what has
  // been logged by then.
  std::thread([] { log::intent().info("from another thread"); }).join();
  guard->flush();

  const auto lines = lines_of(console());
  ASSERT_EQ(lines.size(), 6u) << console();
  // Groups 1 to 6 are the date and time, 7 the level padded to five characters, 8 the thread
  // number with at least two digits, 9 the whole target and 11 the message. Group 10 is the inner
  // "::name" part, which is why the checks below skip it.
  const std::regex layout(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) ThreadId\((\d{2,})\) (tollwick(::[a-z]+)?): (.*)$)");
  const char* expected[][3] = {{"TRACE", "tollwick", "t 1"},
                               {"DEBUG", "tollwick::config", "d"},
                               {" INFO", "tollwick::server", "i"},
                               {" WARN", "tollwick::pipeline", "w"},
                               {"ERROR", "tollwick::llm", "e with \"quotes\""},
                               {" INFO", "tollwick::intent", "from another thread"}};
  std::vector<std::string> threads;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, layout));
    EXPECT_EQ(m[7], expected[i][0]);
    EXPECT_EQ(m[9], expected[i][1]);
    EXPECT_EQ(m[11], expected[i][2]);
    threads.push_back(m[8]);
    // The stamp is UTC: within a minute of the UTC clock, far from the TZ's local time.
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2025-01 becomes 125 and 0.
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC. mktime would apply the TZ set above and so hide a stamp
    // written in local time.
    const auto stamp = system_clock::from_time_t(timegm(&tm));
    // The fraction was dropped, so the stamp can lie up to a second before `before`; hence the
    // absolute difference. A local stamp would be 14 hours off and fail clearly.
    EXPECT_LT(std::chrono::abs(stamp - before), 1min);
  }
  EXPECT_EQ(threads[0], threads[4]);  // one thread, one number
  EXPECT_NE(threads[0], threads[5]);  // another thread, another number
}

TEST_F(LoggingTest, DisabledLevelsWriteNothing) {
  LoggingConfig config;
  // No bare level is given, so each target used here gets its level from a directive:
  // tollwick::llm from its own, the root and tollwick::server from "tollwick=info".
  auto guard = install(config, "tollwick=info,tollwick::llm=error", options(false));
  ASSERT_TRUE(guard);
  log::root().debug("hidden");
  log::llm().warn("hidden");
  log::llm().error("shown");
  log::server().info("shown too");
  guard->flush();
  EXPECT_THAT(lines_of(console()),
              testing::ElementsAre(testing::EndsWith("tollwick::llm: shown"),
                                   testing::EndsWith("tollwick::server: shown too")));
  // The logger itself turns the level down, so a disabled call stops before it reaches a sink.
  EXPECT_FALSE(log::root().should_log(Level::debug));
}

TEST_F(LoggingTest, ColoursOnConsoleAndFile) {
  for (bool colours : {true, false}) {
    SCOPED_TRACE(colours ? "colours" : "plain");
    ASSERT_EQ(ftruncate(console_fd_, 0), 0);
    LoggingConfig config;
    // Both passes run on the same day and the daily file is opened for appending. With one shared
    // name, the plain pass would find the escape codes of the coloured pass and fail.
    config.file = colours ? "c.log" : "p.log";
    auto guard = install(config, "info", options(colours));
    ASSERT_TRUE(guard) << guard.error();
    log::root().info("hello");
    log::server().error("bad");
    // The path is taken while the guard still holds the writer; the empty guard assigned next has
    // none to ask.
    const fs::path file = guard->writer()->current_file();
    *guard = LogGuard();  // drain the file
    const std::string out = console();
    const std::string in_file = read_all(file);
    if (colours) {
      // Code 32 is green, 31 red, 2 dim and 0 the reset. The padding space of " INFO" lies inside
      // the coloured part. The console has the thread right after the level, whereas the file goes
      // straight on to the dimmed target.
      EXPECT_THAT(out, testing::HasSubstr("\x1b[32m INFO\x1b[0m ThreadId("));
      EXPECT_THAT(in_file,
                  testing::HasSubstr("\x1b[32m INFO\x1b[0m \x1b[2mtollwick:\x1b[0m hello"));
      for (const auto& text : {out, in_file}) {
        EXPECT_THAT(text, testing::HasSubstr("\x1b[2mtollwick:\x1b[0m hello"));
        EXPECT_THAT(text, testing::HasSubstr("\x1b[31mERROR\x1b[0m"));
        EXPECT_THAT(text, testing::HasSubstr("\x1b[2mtollwick::server:\x1b[0m bad"));
      }
    } else {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
      EXPECT_EQ(in_file.find('\x1b'), std::string::npos) << in_file;
    }
  }
}

TEST_F(LoggingTest, FileLinesFollowTheConsoleWithoutTheThread) {
  LoggingConfig config;
  // Neither folder exists in the fresh directory, so this also needs the writer to create the
  // whole chain of parents.
  config.file = "logs/deep/tollwick.log";
  auto guard = install(config, "info", options(false));
  ASSERT_TRUE(guard) << guard.error();
  log::root().info("Starting");
  log::config().info("second");
  log::config().debug("not shown");
  const fs::path file = guard->writer()->current_file();
  *guard = LogGuard();
  EXPECT_EQ(file.parent_path(), dir_ / "logs/deep");
  const auto console_lines = lines_of(console());
  const auto file_lines = lines_of(read_all(file));
  ASSERT_EQ(console_lines.size(), 2u);
  ASSERT_EQ(file_lines.size(), 2u);
  // The leading space belongs to the match, so removing "ThreadId(01)" from " INFO ThreadId(01)
  // tollwick:" leaves a single space before the target, as in the file.
  const std::regex thread_part(R"( ThreadId\(\d+\))");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::regex_replace(console_lines[i], thread_part, ""), file_lines[i]);
  }
  // Of the two spaces after the Z, one separates the fields and one pads INFO to five characters.
  EXPECT_THAT(file_lines[0], testing::MatchesRegex(R"(.*Z  INFO tollwick: Starting)"));
}

TEST_F(LoggingTest, FirstFileFailureIsReported) {
  // The temporary stream is destroyed at the end of this statement, so the file is on disk before
  // install() runs. A regular file in a folder's place blocks the path whatever the user's
  // permissions are, so the failure also occurs when the tests run as root.
  std::ofstream(dir_ / "blocker") << "a regular file where a folder should be";
  LoggingConfig config;
  config.file = "blocker/tollwick.log";
  auto guard = install(config, "info", options(false));
  ASSERT_FALSE(guard);
  EXPECT_THAT(guard.error(), testing::StartsWith("initializing rolling file appender failed: "));
  EXPECT_THAT(guard.error(), testing::HasSubstr("blocker"));
}

TEST_F(LoggingTest, JsonLinesOnConsoleAndFileParseOneByOne) {
  ScopedEnv tz("TZ", "XXX-14");  // a local clock would be 14 hours off
  LoggingConfig config;
  config.format = "json";
  config.file = "logs/j.log";
  // Colours asked for: the JSON layout has none, whatever NO_COLOR says.
  auto guard = install(config, "trace", options(true));
  ASSERT_TRUE(guard) << guard.error();
  struct Case {
    const char* name;
    spdlog::logger* logger;
    Level level;
    std::string text;  // logged as "{}" with this argument
    const char* level_text;
    const char* target;
    std::string message;  // as read back
  };
  // The text and the message read back differ in one row, the bytes that are not UTF-8. There \xff
  // becomes one replacement character, and so does \xc3, which opens a two-byte sequence that "("
  // can't continue; the "(" itself stays. The control-character row passes its length, 12, because
  // the zero byte would otherwise end the string after "nul", and splits the literal so that the
  // "e" of "esc" isn't read as part of the hex escape.
  const Case cases[] = {
      {"plain", &log::root(), Level::info, "Starting TOLLWICK v0.1.0", "INFO", "tollwick",
       "Starting TOLLWICK v0.1.0"},
      {"quotes and backslashes", &log::config(), Level::debug, R"(path "C:\x" \" end)", "DEBUG",
       "tollwick::config", R"(path "C:\x" \" end)"},
      {"line breaks stay inside the line", &log::server(), Level::trace, "a\nb\r\nc\td", "TRACE",
       "tollwick::server", "a\nb\r\nc\td"},
      {"control characters", &log::pipeline(), Level::warn,
       std::string("nul\0bel\x07"
                   "esc\x1b",
                   12),
       "WARN", "tollwick::pipeline",
       std::string("nul\0bel\x07"
                   "esc\x1b",
                   12)},
      {"UTF-8 kept", &log::intent(), Level::err, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "ERROR", "tollwick::intent", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bytes that are not UTF-8", &log::llm(), Level::info, "bad \xff\xc3( byte", "INFO",
       "tollwick::llm", "bad \xef\xbf\xbd\xef\xbf\xbd( byte"},
      {"empty", &log::root(), Level::info, "", "INFO", "tollwick", ""},
      {"braces and a JSON look-alike", &log::root(), Level::info, R"({"level":"x"} {})", "INFO",
       "tollwick", R"({"level":"x"} {})"},
  };
  const auto before = system_clock::now();
  // The text goes in as an argument, not as the format, so the braces in the last row are data and
  // not placeholders.
  for (const auto& c : cases) c.logger->log(c.level, "{}", c.text);
  std::thread([] { log::server().info("from another thread"); }).join();
  const fs::path file = guard->writer()->current_file();
  *guard = LogGuard();  // drain the file

  const auto console_lines = lines_of(console());
  const auto file_lines = lines_of(read_all(file));
  ASSERT_EQ(console_lines.size(), std::size(cases) + 1) << console();
  // Unlike the pretty layout, JSON keeps the thread in the file, so the two outputs can be
  // compared directly.
  EXPECT_EQ(file_lines, console_lines);  // the same lines, thread included
  // One message contains an escape byte, so this shows two things: no colours were added, and the
  // control character was written as a JSON escape and not raw.
  EXPECT_EQ(console().find('\x1b'), std::string::npos);

  const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z$)");
  std::vector<std::uint64_t> threads;
  for (size_t i = 0; i < console_lines.size(); ++i) {
    SCOPED_TRACE(i < std::size(cases) ? cases[i].name : "another thread");
    auto line = parse_json_line(console_lines[i]);
    ASSERT_TRUE(line);
    threads.push_back(line->thread);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line->timestamp, m, stamp)) << line->timestamp;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    EXPECT_LT(std::chrono::abs(system_clock::from_time_t(timegm(&tm)) - before), 1min);
    // The extra line from the other thread has no row in `cases`, so it is checked here, and the
    // continue keeps the index below within the array.
    if (i == std::size(cases)) {
      EXPECT_EQ(line->level, "INFO");
      EXPECT_EQ(line->target, "tollwick::server");
      EXPECT_EQ(line->message, "from another thread");
      continue;
    }
    EXPECT_EQ(line->level, cases[i].level_text);
    EXPECT_EQ(line->target, cases[i].target);
    EXPECT_EQ(line->message, cases[i].message);
  }
  EXPECT_GE(threads.front(), 1u);
  EXPECT_EQ(threads.front(), threads[std::size(cases) - 1]);  // one thread, one number
  EXPECT_NE(threads.front(), threads.back());                 // another thread, another
}

TEST_F(LoggingTest, JsonTimestampsAreUtcWithMicroseconds) {
  ScopedEnv tz("TZ", "XXX-14");
  LoggingConfig config;
  config.format = "json";
  auto guard = install(config, "info", options(false));
  ASSERT_TRUE(guard) << guard.error();
  // Events stamped by hand, handed to the console sink: the same second twice, then the
  // next one, then an earlier one (the part up to the seconds is cached per second).
  struct Case {
    system_clock::time_point time;
    const char* expected;
  };
  // The fourth stamp is earlier than the third, so a cache that refreshed just for later seconds
  // would print the wrong date. The last one, 1500 ns, must give .000001: the fraction is cut to
  // whole microseconds, not rounded to 2.
  const Case cases[] = {
      {utc(2025, 1, 31, 13, 45, 7) + 123456us, "2025-01-31T13:45:07.123456Z"},
      {utc(2025, 1, 31, 13, 45, 7) + 999999us, "2025-01-31T13:45:07.999999Z"},
      {utc(2025, 1, 31, 13, 45, 8), "2025-01-31T13:45:08.000000Z"},
      {utc(2024, 2, 29, 23, 59, 59) + 1us, "2024-02-29T23:59:59.000001Z"},
      {utc(2025, 1, 1) + 1500ns, "2025-01-01T00:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    // The message is built with an explicit time and given straight to the sink, since a call
    // through the logger would stamp it with the current time.
    const spdlog::details::log_msg msg(c.time, spdlog::source_loc{}, "tollwick", Level::info,
                                       "stamped");
    log::root().sinks().front()->log(msg);
  }
  guard->flush();
  const auto lines = lines_of(console());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].expected);
    auto line = parse_json_line(lines[i]);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->timestamp, cases[i].expected);
    EXPECT_EQ(line->message, "stamped");
  }
}

TEST_F(LoggingTest, TargetsLongerThanALineHeadAreWrittenWhole) {
  // The start of a line is built in a fixed array; a target that would not fit goes around it,
  // and so does one that fits but leaves no room for the colon and colour reset after it (130
  // characters, with colours).
  for (const char* format : {"pretty", "json"}) {
    for (bool colours : {false, true}) {
      SCOPED_TRACE(std::string(format) + (colours ? ", colours" : ""));
      // The passes share one console file, so without this the count of three lines would fail
      // from the second pass on.
      clear_console();
      LoggingConfig config;
      config.format = format;
      auto guard = install(config, "info", options(colours));
      ASSERT_TRUE(guard) << guard.error();
      for (const std::size_t length : {130u, 180u, 300u}) {
        // "tollwick::" has 10 characters, so a length of 130 means 120 times "x". The string must
        // live until the sink returns, because the message refers to its text and doesn't copy it.
        const std::string target = "tollwick::" + std::string(length - 10, 'x');
        const spdlog::details::log_msg msg(system_clock::now(), spdlog::source_loc{}, target,
                                           Level::warn, "after the target");
        log::root().sinks().front()->log(msg);
      }
      guard->flush();
      const auto lines = lines_of(console());
      ASSERT_EQ(lines.size(), 3u) << console();
      for (size_t i = 0; i < lines.size(); ++i) {
        // The same three lengths in the order they were logged, so that the expected target can be
        // rebuilt for each line.
        const std::size_t length = i == 0 ? 130 : i == 1 ? 180 : 300;
        const std::string target = "tollwick::" + std::string(length - 10, 'x');
        if (std::string_view(format) == "json") {
          auto line = parse_json_line(lines[i]);
          ASSERT_TRUE(line);
          EXPECT_EQ(line->target, target);
          EXPECT_EQ(line->message, "after the target");
        } else {
          const std::string dim_end = colours ? "\x1b[0m" : "";
          // Matching from the target to the end of the line catches a cut-off target as well as a
          // colon, colour reset or message that was lost or misplaced.
          EXPECT_THAT(lines[i], testing::EndsWith(target + ":" + dim_end + " after the target"));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Lines are written in batches: order, event times, and when they reach the outputs.

// The pretty layout's stamp of `line` (microseconds, UTC).
system_clock::time_point stamp_of(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  // Seven is the number of fields converted. The fraction has exactly six digits, so it is the
  // count of microseconds as it stands: ".000150" gives 150.
  EXPECT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros),
            7)
      << line;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

TEST_F(LoggingTest, EachThreadsLinesKeepTheirOrderOnConsoleAndFile) {
  LoggingConfig config;
  config.file = "order.log";
  auto o = options(false);
  o.flush_interval = 1ms;  // many small batches, written while the threads log
  auto guard = install(config, "info", o);
  ASSERT_TRUE(guard) << guard.error();
  const fs::path file = guard->writer()->current_file();
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while earlier
    // threads are still running.
    threads.emplace_back([t] {
      // Every seventh line is longer than the formatter's inline buffer.
      const std::string tail(400, 'x');
      for (int i = 0; i < kLines; ++i) {
        log::server().info("line {} {} {}", t, i, i % 7 == 0 ? std::string_view(tail) : "");
      }
    });
  }
  // The threads must finish before the guard is released: the file writer stops then, and a line
  // logged later would be missing from the file.
  for (auto& thread : threads) thread.join();
  *guard = LogGuard();  // everything written

  for (const auto& [name, text] : {std::pair{"console", console()}, {"file", read_all(file)}}) {
    SCOPED_TRACE(name);
    // Holds the next line number expected from each thread. Lines of different threads may mix
    // freely, but a lost, repeated or swapped line fails where it appears, and the total below
    // catches lines missing at the end.
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    for (const auto& line : lines_of(text)) {
      int t = -1;
      int i = -1;
      const auto at = line.find("tollwick::server: line ");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + at, "tollwick::server: line %d %d", &t, &i), 2) << line;
      // Checked before `t` is used as an index, so a garbled line ends the test instead of reading
      // outside `next`.
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order: " << line;
      ++next[t];
      ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
  }
}

TEST_F(LoggingTest, StampsAreTakenWhenTheEventHappensNotWhenWritten) {
  auto o = options(false);
  o.flush_interval = 1h;  // nothing is written until the flush below
  LoggingConfig config;
  auto guard = install(config, "info", o);
  ASSERT_TRUE(guard) << guard.error();
  std::vector<std::pair<system_clock::time_point, system_clock::time_point>> around;
  for (int i = 0; i < 3; ++i) {
    // Rounded down to the precision of the stamps. Otherwise a reading of 10.1234561 s and an
    // event stamped 10.123456 s within the same microsecond would look as if the event came first.
    const auto before = std::chrono::floor<std::chrono::microseconds>(system_clock::now());
    log::root().info("event {}", i);
    around.emplace_back(before, system_clock::now());
    // The pause keeps the windows apart. A stamp taken at the flush would lie at least 30 ms after
    // the end of the last window, and one stamp shared by the batch could fit at most one of the
    // three.
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(console(), "");  // held in the thread's batch
  guard->flush();
  const auto lines = lines_of(console());
  ASSERT_EQ(lines.size(), 3u) << console();
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_THAT(lines[i], testing::EndsWith(fmt::format("event {}", i)));
    const auto stamp = stamp_of(lines[i]);
    EXPECT_GE(stamp, around[i].first);
    EXPECT_LE(stamp, around[i].second);
  }
}

TEST_F(LoggingTest, LinesReachConsoleAndFileWithoutAnotherEvent) {
  LoggingConfig config;
  config.file = "soon.log";
  auto guard = install(config, "info", options(false));  // the default interval
  ASSERT_TRUE(guard) << guard.error();
  const fs::path file = guard->writer()->current_file();
  log::root().info("alone");
  // Nothing else is logged or flushed: the background thread writes the line by itself.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loop ends as soon as both outputs have the line. If the deadline passes first, the checks
  // below fail and show what was written. The steady clock keeps a change of the system time from
  // cutting the wait short.
  while ((console().find("alone") == std::string::npos ||
          read_all(file).find("alone") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(console(), testing::EndsWith("tollwick: alone\n"));
  EXPECT_THAT(read_all(file), testing::EndsWith("tollwick: alone\n"));
}

TEST_F(LoggingTest, ReleasingTheGuardWritesEveryLineAndLaterLinesGoOutAtOnce) {
  for (const char* format : {"pretty", "json"}) {
    SCOPED_TRACE(format);
    clear_console();
    LoggingConfig config;
    config.format = format;
    config.file = std::string(format) + ".log";
    auto o = options(false);
    // Far longer than the test, so lines that appear after the release were written by the release
    // and not by the timer.
    o.flush_interval = 1h;
    auto guard = install(config, "info", o);
    ASSERT_TRUE(guard) << guard.error();
    const fs::path file = guard->writer()->current_file();
    log::root().info("first");
    // The thread is gone before the guard is released, so its pending line has to outlive the
    // thread that logged it.
    std::thread([] { log::server().info("from a thread that ended"); }).join();
    log::root().info("last");
    EXPECT_EQ(console(), "");
    *guard = LogGuard();
    // This thread's lines in their order; the other thread's anywhere around them.
    const std::string written = console();
    EXPECT_EQ(lines_of(written).size(), 3u) << written;
    // If "first" is missing, find gives the largest value and this fails. If "last" is missing,
    // this would pass, which is why the next check is needed.
    EXPECT_LT(written.find("first"), written.find("last"));
    EXPECT_NE(written.find("last"), std::string::npos);
    EXPECT_THAT(written, testing::HasSubstr("from a thread that ended"));
    EXPECT_EQ(lines_of(read_all(file)).size(), 3u) << read_all(file);
    // Lines logged after the release (worker threads still finishing) are not held back.
    log::root().info("after the release");
    // Nothing is flushed and the interval is still an hour, so finding the line straight away
    // means that the logging call wrote it itself.
    EXPECT_THAT(console(), testing::HasSubstr("after the release"));
  }
}

// ---------------------------------------------------------------------------------------
// The writer itself, with an injected clock.

DailyFileWriter::Options writer_options(const fs::path& dir, std::string prefix,
                                        system_clock::time_point now) {
  DailyFileWriter::Options o;
  o.prefix = std::move(prefix);
  o.directory = dir;
  // A fixed clock, which decides the first file. Later changes of day come from the times passed
  // to offer(), so a test can cross midnight without waiting or altering the clock.
  o.clock = [now] { return now; };
  return o;
}

TEST_F(LoggingTest, FileNamesUseThePrefixAndTheUtcDate) {
  ScopedEnv tz("TZ", "XXX-14");  // 23:30 UTC is already the next day there
  const auto now = utc(2025, 1, 31, 23, 30);
  struct Case {
    std::string prefix;
    fs::path expected;
  };
  // An empty prefix leaves out the dot as well, and a prefix may contain folders, which are
  // created below the directory.
  const Case cases[] = {{"tollwick.log", "tollwick.log.2025-01-31"},
                        {"", "2025-01-31"},
                        {"a/b/app", "a/b/app.2025-01-31"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto w = DailyFileWriter::open(writer_options(dir_, c.prefix, now));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->current_file(), dir_ / c.expected);
    // The file exists as soon as open() returns, before a line is offered.
    EXPECT_TRUE(fs::is_regular_file(dir_ / c.expected));
  }
  // The clock in these options stands at the epoch, so a 1999 name shows that the date comes from
  // the time argument and not from the clock.
  EXPECT_EQ(DailyFileWriter::file_for(writer_options(dir_, "x", {}), utc(1999, 12, 31, 23, 59, 59)),
            dir_ / "x.1999-12-31");
}

TEST_F(LoggingTest, RestartsAppendAndMidnightRotates) {
  const auto day1 = utc(2025, 1, 31, 12);
  // Each pass opens and shuts down its own writer on the same day, like two runs of the program;
  // truncating on open would lose the first run's line.
  for (const char* text : {"first run\n", "second run\n"}) {
    auto w = DailyFileWriter::open(writer_options(dir_, "t.log", day1));
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE((*w)->offer(day1, text));
    (*w)->shutdown();
  }
  EXPECT_EQ(read_all(dir_ / "t.log.2025-01-31"), "first run\nsecond run\n");

  auto w = DailyFileWriter::open(writer_options(dir_, "t.log", day1));
  ASSERT_TRUE(w);
  (*w)->offer(utc(2025, 1, 31, 23, 59, 59) + 999ms, "last of the day\n");
  (*w)->offer(utc(2025, 2, 1), "first of the next\n");
  (*w)->offer(utc(2025, 1, 31, 23, 59, 59), "late straggler\n");  // no rotation backwards
  (*w)->offer(utc(2025, 2, 3, 1), "two days later\n");
  (*w)->shutdown();
  EXPECT_EQ(read_all(dir_ / "t.log.2025-01-31"), "first run\nsecond run\nlast of the day\n");
  // The straggler belongs to January 31 but arrives after the switch, so it stays in the file that
  // is open: rotation goes forward only.
  EXPECT_EQ(read_all(dir_ / "t.log.2025-02-01"), "first of the next\nlate straggler\n");
  EXPECT_EQ(read_all(dir_ / "t.log.2025-02-03"), "two days later\n");
}

TEST_F(LoggingTest, LaterDayFailureKeepsThePreviousFile) {
  const auto day1 = utc(2025, 3, 1, 8);
  // Opening a folder for writing fails whatever the permissions are, so just the switch to March 2
  // goes wrong, while the first file and the one for March 3 can be created.
  fs::create_directories(dir_ / "t.log.2025-03-02");  // a folder in the way of the next file
  auto w = DailyFileWriter::open(writer_options(dir_, "t.log", day1));
  ASSERT_TRUE(w);
  // Capturing starts before the first line is offered, because the complaint comes from the writer
  // thread at a moment the test doesn't control. It is read after the shutdown, when that thread
  // has written the queue.
  testing::internal::CaptureStderr();
  (*w)->offer(day1, "one\n");
  (*w)->offer(utc(2025, 3, 2, 0, 0, 1), "two\n");
  (*w)->offer(utc(2025, 3, 2, 5), "three\n");  // no second complaint on the same day
  (*w)->offer(utc(2025, 3, 3, 0), "four\n");   // the next day works again
  (*w)->shutdown();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(lines_of(err),
              testing::ElementsAre(testing::StartsWith("Couldn't create writer for logs: ")));
  // "two" and "three" carry March 2 but land here: when the new file can't be opened, the writer
  // goes on with the old one rather than lose the lines.
  EXPECT_EQ(read_all(dir_ / "t.log.2025-03-01"), "one\ntwo\nthree\n");
  EXPECT_EQ(read_all(dir_ / "t.log.2025-03-03"), "four\n");
}

TEST_F(LoggingTest, FullQueueDropsNewLinesWithoutBlocking) {
  auto options = writer_options(dir_, "q.log", utc(2025, 5, 5, 5));
  // Held from the start, the writer takes nothing out of the queue, which makes the number of
  // accepted lines exact and not a matter of thread timing.
  options.start_held = true;
  auto w = DailyFileWriter::open(options);
  ASSERT_TRUE(w);
  const auto now = utc(2025, 5, 5, 5);
  constexpr int kOffered = 130'000;
  int accepted = 0;
  // The writer takes nothing while held: if offering blocked on a full queue, this loop
  // would never end.
  for (int i = 0; i < kOffered; ++i) accepted += (*w)->offer(now, fmt::format("{}\n", i)) ? 1 : 0;
  // Of the 130,000 lines offered one at a time, the first 128,000 fill the default capacity and
  // the other 2,000 are refused and counted as dropped.
  EXPECT_EQ(accepted, 128'000);
  EXPECT_EQ((*w)->dropped(), 2'000u);
  (*w)->resume();
  (*w)->shutdown(std::chrono::seconds(30));
  const auto lines = lines_of(read_all(dir_ / "q.log.2025-05-05"));
  ASSERT_EQ(lines.size(), 128'000u);
  // The file must hold 0 to 127,999 in order, which shows that a full queue refuses the newest
  // lines and doesn't push out the oldest. Comparing by hand and stopping at the first difference
  // avoids thousands of failure messages.
  for (int i = 0; i < 128'000; ++i) {
    if (lines[i] != std::to_string(i)) {
      FAIL() << "line " << i << " is " << lines[i];
    }
  }
  // There is room in the queue again by now, so this refusal comes from the shutdown and not from
  // the capacity.
  EXPECT_FALSE((*w)->offer(now, "after shutdown\n"));
}

TEST_F(LoggingTest, ShutdownWritesWhatIsQueued) {
  auto options = writer_options(dir_, "s.log", utc(2025, 6, 6));
  // Keeps the 1,000 lines in the queue until shutdown() is called; otherwise the writer might have
  // written them beforehand and the test would prove nothing about draining.
  options.start_held = true;
  auto w = DailyFileWriter::open(options);
  ASSERT_TRUE(w);
  for (int i = 0; i < 1000; ++i) (*w)->offer(utc(2025, 6, 6), "x\n");
  (*w)->shutdown(std::chrono::seconds(30));  // releases the hold and drains
  EXPECT_EQ(lines_of(read_all(dir_ / "s.log.2025-06-06")).size(), 1000u);
}

}  // namespace
}  // namespace tollwick::logging
