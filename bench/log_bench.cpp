// The cost of logging on the emitting thread: a disabled debug event (one level comparison,
// nothing formatted) and an enabled INFO line (formatted for the console, written to
// /dev/null, formatted again for the daily file and queued for its writer thread), in the
// "pretty" and the "json" layouts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "log/log.h"
#include "main/logging.h"

namespace {

using namespace tollwick;

struct Installed {
  int null_fd = ::open("/dev/null", O_WRONLY);
  std::filesystem::path dir;
  logging::LogGuard guard;

  Installed(const char* level, bool with_file, const char* format = "pretty") {
    char pattern[] = "/tmp/tollwick-log-bench-XXXXXX";
    dir = mkdtemp(pattern);
    LoggingConfig config;
    config.format = format;
    if (with_file) config.file = "bench.log";
    logging::InstallOptions options;
    options.console_fd = null_fd;
    options.colours = true;  // the default when NO_COLOR is not set
    options.directory = dir;
    guard = std::move(logging::install(config, level, options).value());
  }
  ~Installed() {
    guard = logging::LogGuard();
    logging::uninstall();
    ::close(null_fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_DisabledDebugEvent(benchmark::State& state) {
  Installed installed("info", true);
  auto& logger = log::server();
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.debug("Routing: {} -> {} (n={})", "SHELL", "LOCAL_ONLY", ++i);
  }
}
BENCHMARK(BM_DisabledDebugEvent);

void BM_InfoLine(benchmark::State& state) {
  const bool with_file = state.range(0) != 0;
  Installed installed("info", with_file, state.range(1) != 0 ? "json" : "pretty");
  auto& logger = log::server();
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.info("Chat completion request: model={}, messages={}, stream={}", "gpt-4o", ++i, false);
  }
  if (with_file) {
    // Lines the writer could not keep up with are dropped, not waited for: say how many.
    state.counters["dropped"] = static_cast<double>(installed.guard.writer()->dropped());
  }
}
BENCHMARK(BM_InfoLine)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"file", "json"});

// Several threads logging at once (the console sink writes one line at a time).
void BM_InfoLineThreads(benchmark::State& state) {
  static Installed* installed = nullptr;
  if (state.thread_index() == 0) installed = new Installed("info", true);
  auto& logger = log::server();
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.info("Chat completion request: model={}, messages={}, stream={}", "gpt-4o", ++i, false);
  }
  if (state.thread_index() == 0) {
    delete installed;
    installed = nullptr;
  }
}
BENCHMARK(BM_InfoLineThreads)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
