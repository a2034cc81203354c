// The built binary, run as a process in a temporary working directory: command-line exits
// and texts, start-up failures, the start-up lines, colours and the daily log file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"

namespace tollwick {
namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

const char* const kBinary = TOLLWICK_BINARY_DIR "/tollwick";

struct Outcome {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::seconds>(t));
}

// Each test gets an empty working directory with its own HOME (so no per-user file is
// found), XDG_CONFIG_HOME and NO_COLOR unset, and TZ as the caller leaves it.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tollwick-app-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const fs::path& p, const std::string& text) const {
    const fs::path full = dir_ / p;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
  }

  // Starts the binary with `args` in the background, its output going where run() puts it;
  // stop() ends it.
  pid_t start(const std::vector<std::string>& args) const {
    return spawn(args, {{"NO_COLOR", "1"}}, kBinary);
  }
  // Waits until standard output holds `text` (log lines are written a batch at a time, within
  // a fraction of a second, without any further event); false after 10 s.
  bool wait_for_output(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_all(dir_ / ".out").find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Kills a binary started with start() (it has no orderly shutdown) and returns its output.
  Outcome stop(pid_t pid) const {
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return Outcome{128 + SIGKILL, read_all(dir_ / ".out"), read_all(dir_ / ".err")};
  }

  // Runs the binary with `args`; `env` entries set (a value) or unset (none) variables.
  Outcome run(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {},
              const char* binary = kBinary) const {
    const pid_t pid = spawn(args, env, binary);
    Outcome result;
    // Start-up failures end within seconds; a binary that starts serving is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &wstatus, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the binary did not exit";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_all(dir_ / ".out");
    result.err = read_all(dir_ / ".err");
    return result;
  }

  // Forks the binary in the test directory with its own HOME, no XDG_CONFIG_HOME and no
  // NO_COLOR, then `env` applied; its output goes to .out and .err there.
  pid_t spawn(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env,
              const char* binary) const {
    const fs::path out = dir_ / ".out";
    const fs::path err = dir_ / ".err";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(120);
      setenv("HOME", (dir_ / "home").c_str(), 1);
      unsetenv("XDG_CONFIG_HOME");
      unsetenv("NO_COLOR");
      for (const auto& [name, value] : env) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(121);
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary, argv.data());
      _exit(122);
    }
    return pid;
  }

  fs::path dir_;
};

// A configuration that makes start-up end right after the two start-up lines: the bind
// address is a host name, which the server refuses before binding anything.
std::string stopping_config(const std::string& more = "") {
  return "server:\n  bind: \"localhost:8080\"\n" + more;
}
const char* const kBadBind =
    "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n";

const std::regex kLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) ThreadId\(\d{2,}\) (tollwick[a-z:]*): (.*)$)");

// The messages of console lines, checking each line's layout.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> result;
  for (const auto& line : lines_of(out)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
    result.push_back(m.size() > 3 ? m[3].str() : line);
  }
  return result;
}

TEST_F(Binary, HelpShowsOptionsValueNamesDefaultAndAbout) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out,
                AllOf(HasSubstr("Local LLM preprocessor - guards the boundary between "
                                "workspace and remote inference APIs"),
                      HasSubstr("-c,--config CONFIG"), HasSubstr("tollwick.yaml"),
                      HasSubstr("Configuration file path"), HasSubstr("-l,--log-level LOG_LEVEL"),
                      HasSubstr("Log level (trace, debug, info, warn, error)"),
                      HasSubstr("-h,--help"), HasSubstr("-V,--version")));
  }
}

TEST_F(Binary, VersionPrintsNameAndVersionWithoutReadingConfiguration) {
  write("tollwick.yaml", "server: [broken\n");
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tollwick 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// The README's first command is scripts/run.sh, which builds a flavour into build/<flavour>
// with scripts/build.sh (the preset of that name) and then runs the binary by a path inside
// that tree. This build tree is one such flavour, so the same path inside it must be the binary.
TEST_F(Binary, RunScriptRunsTheBinaryWhereTheBuildPutsIt) {
  const std::string presets = read_all(TOLLWICK_SOURCE_DIR "/CMakePresets.json");
  ASSERT_THAT(presets, HasSubstr(R"("binaryDir": "${sourceDir}/build/${presetName}")"));
  std::optional<std::string> path;
  for (const auto& line : lines_of(read_all(TOLLWICK_SOURCE_DIR "/scripts/run.sh"))) {
    if (line.rfind("exec build/", 0) == 0) path = line.substr(5, line.find(' ', 5) - 5);
  }
  ASSERT_TRUE(path.has_value()) << "scripts/run.sh has no \"exec build/...\" line";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*path, m, std::regex("build/[a-z]+/(.+)"))) << *path;
  const std::string binary = std::string(TOLLWICK_BINARY_DIR) + "/" + m[1].str();
  auto r = run({"--version"}, {}, binary.c_str());
  EXPECT_EQ(r.status, 0) << binary;
  EXPECT_EQ(r.out, "tollwick 0.1.0\n");
}

TEST_F(Binary, UsageErrorsExitTwoOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-x"}, {"-c"}, {"--log-level"}, {"positional"}, {"-c", "a", "extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

TEST_F(Binary, MissingConfigurationEndsWithNotFound) {
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // nothing is logged
  EXPECT_EQ(r.err,
            "Error: NotFound(\"Configuration file not found: \\\"tollwick.yaml\\\". Create one "
            "from config/default.yaml\")\n");
  auto named = run({"--config", "other/place.yaml"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "");
  EXPECT_THAT(named.err, StartsWith("Error: NotFound(\"Configuration file not found: "
                                    "\\\"other/place.yaml\\\". Create"));
  EXPECT_TRUE(fs::is_empty(dir_ / "home"));
}

TEST_F(Binary, BadConfigurationEndsWithItsDebugForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string err_start;
  };
  const Case cases[] = {
      {"validation", "image-pipeline:\n  jpeg-quality: 0\n",
       "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n"},
      {"parse", "server:\nserver:\n",
       "Error: Parse(Error(\"duplicate key \\\"server\\\"\", "
       "line: 2, column: 1))\n"},
      {"file read", "", "Error: FileRead(Os { code: 21, kind: IsADirectory"},
      {"log format", "logging:\n  format: text\n",
       "Error: Validation(\"logging.format must be \\\"pretty\\\" or \\\"json\\\"\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_ / "c.yaml", ec);
    if (c.text.empty()) {
      fs::create_directories(dir_ / "c.yaml");
    } else {
      write("c.yaml", c.text);
    }
    auto r = run({"-c", "c.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.err_start));
  }
}

TEST_F(Binary, StartupLinesNameTheGivenPathEvenForAFallback) {
  // The fallback file is read, but the lines name the path that was asked for, and the
  // loader's note about the fallback is never shown (logging did not exist yet).
  write("config/default.yaml", stopping_config());
  auto r = run({}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kBadBind);
  EXPECT_THAT(messages(r.out), ElementsAre("Starting TOLLWICK v0.1.0",
                                           "Configuration loaded from: \"tollwick.yaml\""));
  EXPECT_THAT(lines_of(r.out),
              ElementsAre(HasSubstr(" INFO ThreadId("), HasSubstr(" INFO ThreadId(")));
}

TEST_F(Binary, CommandLineLevelWinsOverTheLevelKey) {
  write("t.yaml", stopping_config("logging:\n  level: warn\n"));
  auto quiet = run({"-c", "t.yaml"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");  // INFO is below warn
  auto loud = run({"-c", "t.yaml", "-l", "debug"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(loud.status, 1);
  EXPECT_THAT(messages(loud.out),
              ElementsAre("Starting TOLLWICK v0.1.0", "Configuration loaded from: \"t.yaml\""));
  // Text that is no filter means info; it is not an error.
  auto odd = run({"-c", "t.yaml", "--log-level", "verbose=wat"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, kBadBind);
  EXPECT_EQ(messages(odd.out).size(), 2u);
}

TEST_F(Binary, TimestampsAreUtcWhateverTheTimeZone) {
  write("t.yaml", stopping_config());
  const auto before = std::chrono::system_clock::now();
  auto r = run({"-c", "t.yaml"}, {{"NO_COLOR", "1"}, {"TZ", "XXX-14"}});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 1);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The minute of the stamp is the UTC minute of the run (14 hours from the local one).
  const std::string stamp = lines[0].substr(0, 16);
  const auto floor_min = [](auto t) { return std::chrono::floor<std::chrono::minutes>(t); };
  EXPECT_THAT(stamp, testing::AnyOf(fmt::format("{:%Y-%m-%dT%H:%M}", floor_min(before)),
                                    fmt::format("{:%Y-%m-%dT%H:%M}", floor_min(after))));
}

TEST_F(Binary, NoColorControlsEscapesOnConsoleAndFile) {
  write("t.yaml", stopping_config("logging:\n  file: t.log\n"));
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool colours;
  };
  const Case cases[] = {{"unset", std::nullopt, true}, {"empty", "", true}, {"set", "1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("t.log.")) fs::remove(entry.path());
    }
    const auto day = utc_date(std::chrono::system_clock::now());
    auto r = run({"-c", "t.yaml"}, {{"NO_COLOR", c.value}});
    ASSERT_EQ(r.status, 1) << r.err;
    std::string file;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("t.log.")) file += read_all(entry.path());
    }
    ASSERT_EQ(lines_of(file).size(), 2u) << file << " (" << day << ")";
    if (c.colours) {
      EXPECT_THAT(r.out, HasSubstr("\x1b[32m INFO\x1b[0m ThreadId("));
      EXPECT_THAT(r.out, HasSubstr("\x1b[2mtollwick:\x1b[0m Starting TOLLWICK v0.1.0"));
      EXPECT_THAT(file, HasSubstr("\x1b[32m INFO\x1b[0m \x1b[2mtollwick:\x1b[0m Starting"));
    } else {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
      EXPECT_EQ(file.find('\x1b'), std::string::npos);
    }
  }
}

TEST_F(Binary, JsonLogLinesOnConsoleAndFileParseOneByOne) {
  write("t.yaml", stopping_config("logging:\n  format: json\n  file: j.log\n"));
  const auto day = utc_date(std::chrono::system_clock::now());
  auto r = run({"-c", "t.yaml"});  // NO_COLOR unset: the pretty layout would be coloured
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, kBadBind);
  std::string file;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("j.log.")) file += read_all(entry.path());
  }
  const auto console_lines = lines_of(r.out);
  EXPECT_EQ(lines_of(file), console_lines) << " (" << day << ")";
  const std::vector<std::string> expected = {"Starting TOLLWICK v0.1.0",
                                             "Configuration loaded from: \"t.yaml\""};
  ASSERT_EQ(console_lines.size(), expected.size()) << r.out;
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)");
  for (size_t i = 0; i < console_lines.size(); ++i) {
    SCOPED_TRACE(console_lines[i]);
    EXPECT_THAT(console_lines[i], StartsWith("{\"timestamp\":\""));
    auto parsed = json::parse(console_lines[i]);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto* object = std::get_if<json::Object>(&parsed->storage());
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->size(), 5u);
    const auto text = [&](const char* key) {
      auto it = object->find(key);
      const auto* s =
          it == object->end() ? nullptr : std::get_if<std::string>(&it->second.storage());
      return s == nullptr ? std::string("(missing)") : *s;
    };
    EXPECT_TRUE(std::regex_match(text("timestamp"), stamp)) << text("timestamp");
    EXPECT_EQ(text("level"), "INFO");
    EXPECT_EQ(text("target"), "tollwick");
    EXPECT_EQ(text("message"), expected[i]);
    ASSERT_TRUE(object->count("thread"));
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(object->at("thread").storage()));
  }
}

// A port nothing listens on at the moment.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Sends `request` to 127.0.0.1:`port` once it accepts (within 30 s) and reads until the peer
// closes or 30 s pass; false when nothing could connect.
bool exchange_with(int port, const std::string& request) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval timeout{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      close(fd);
      return true;
    }
    close(fd);
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A client's model name holding a line feed and terminal escapes is logged on the request's
// one line with them escaped, in both layouts: no forged second line, no raw escape reaches the
// console.
TEST_F(Binary, AClientsModelNameCannotForgeALogLine) {
  // JSON escapes: the name the server reads holds a real line feed and a real ESC.
  const std::string forged =
      "x\\n2025-01-31T00:00:00.000000Z  INFO tollwick::server: forged\\u001b[2J";
  const std::string body =
      R"({"model":")" + forged + R"(","messages":[{"role":"user","content":"hi"}]})";
  const std::string expected =
      "Chat completion request: model=x\\n2025-01-31T00:00:00.000000Z  INFO tollwick::server: "
      "forged\\u{1b}[2J, messages=1, stream=false";
  for (const char* format : {"pretty", "json"}) {
    SCOPED_TRACE(format);
    const int port = free_port();
    // Neither the local model nor the upstream answers: the request ends as a 502.
    write("t.yaml", fmt::format("server:\n  bind: \"127.0.0.1:{}\"\n  upstream-url: "
                                "\"http://127.0.0.1:1\"\nllm:\n  endpoint: "
                                "\"http://127.0.0.1:1/v1/chat/completions\"\nlogging:\n  "
                                "format: {}\n",
                                port, format));
    const pid_t pid = start({"-c", "t.yaml"});
    const bool sent = exchange_with(
        port, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nhost: t\r\ncontent-type: "
                          "application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
                          body.size(), body));
    // Killed, the binary writes nothing more: its lines must be out before.
    EXPECT_TRUE(wait_for_output("Chat completion request"));
    const Outcome r = stop(pid);
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    std::vector<std::string> requests;
    for (const auto& line : lines_of(r.out)) {
      SCOPED_TRACE(line);
      std::string message;
      if (std::string_view(format) == "pretty") {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine));
        message = m[3].str();
      } else {
        auto parsed = json::parse(line);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto* object = std::get_if<json::Object>(&parsed->storage());
        ASSERT_NE(object, nullptr);
        const auto* text = std::get_if<std::string>(&object->at("message").storage());
        ASSERT_NE(text, nullptr);
        message = *text;
      }
      if (message.starts_with("Chat completion request:")) requests.push_back(message);
    }
    EXPECT_EQ(requests, std::vector<std::string>{expected}) << r.out;
  }
}

TEST_F(Binary, DailyFileIsNamedByUtcDateAndAppendsAcrossRuns) {
  struct Case {
    std::string prefix;
    std::string name;  // before the date
  };
  const Case cases[] = {
      {"tollwick.log", "tollwick.log."}, {"logs/a/b.log", "logs/a/b.log."}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    write("t.yaml", stopping_config("logging:\n  file: \"" + c.prefix + "\"\n"));
    const auto before = std::chrono::system_clock::now();
    auto first = run({"-c", "t.yaml"}, {{"NO_COLOR", "1"}, {"TZ", "XXX+12"}});
    auto second = run({"-c", "t.yaml"}, {{"NO_COLOR", "1"}, {"TZ", "XXX+12"}});
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(first.status, 1) << first.err;
    ASSERT_EQ(second.status, 1) << second.err;
    if (utc_date(before) != utc_date(after)) GTEST_SKIP() << "ran across midnight UTC";
    const fs::path file = dir_ / (c.name + utc_date(before));
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    const std::regex file_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tollwick: (.*)$)");
    std::vector<std::string> seen;
    for (const auto& line : lines_of(read_all(file))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, file_line)) << line;
      seen.push_back(m[1]);
    }
    EXPECT_THAT(seen,
                ElementsAre("Starting TOLLWICK v0.1.0", "Configuration loaded from: \"t.yaml\"",
                            "Starting TOLLWICK v0.1.0", "Configuration loaded from: \"t.yaml\""));
    fs::remove(file);
  }
}

TEST_F(Binary, FirstLogFileFailureStopsStartup) {
  write("blocker", "a regular file in the way of a folder");
  write("t.yaml", stopping_config("logging:\n  file: blocker/t.log\n"));
  auto r = run({"-c", "t.yaml"}, {{"NO_COLOR", "1"}});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, StartsWith("initializing rolling file appender failed"));
  EXPECT_EQ(r.out, "");
}

TEST_F(Binary, BusyPortEndsAfterTheServerLine) {
  // Hold a port so that binding it fails.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  write("t.yaml", fmt::format("server:\n  bind: \"127.0.0.1:{}\"\n", port));
  auto r = run({"-c", "t.yaml"}, {{"NO_COLOR", "1"}});
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: Io(Os { code: 98, kind: AddrInUse"));
  const auto lines = messages(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "Starting TOLLWICK v0.1.0");
  EXPECT_EQ(lines[1], "Configuration loaded from: \"t.yaml\"");
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 2, lines.end()),
      testing::Contains(fmt::format("Starting TOLLWICK proxy server on 127.0.0.1:{}", port)));
}

}  // namespace
}  // namespace tollwick
