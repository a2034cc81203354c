// The secret gate's cost: building the scanner at start-up, scanning a 2 MiB request of
// ordinary code with every rule enabled (as one text, and as 256 texts of 8 KiB), small
// texts, a request full of secrets, and the throughput over the false-positive corpus (every
// file under /usr/include and the Python standard library, each scanned as one text).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "secrets/report.h"
#include "secrets/scanner.h"
#include "secrets/testing/synthetic.h"

namespace {

namespace fs = std::filesystem;
using tollwick::secrets::Options;
using tollwick::secrets::Scanner;

constexpr std::size_t kRequest = 2 * 1024 * 1024;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 2 MiB of C++: the C++ library's headers, in a fixed order, cut to size.
const std::string& code() {
  static const std::string text = [] {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator("/usr/include/c++")) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files) {
      if (out.size() >= kRequest) break;
      out += read(f);
    }
    out.resize(kRequest);
    return out;
  }();
  return text;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator("/usr/include")) {
      if (e.is_regular_file()) out.push_back(read(e.path()));
    }
    for (const auto& lib : fs::directory_iterator("/usr/lib")) {
      if (!lib.path().filename().string().starts_with("python3.")) continue;
      for (auto it = fs::recursive_directory_iterator(lib.path());
           it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (path.find("-packages") != std::string::npos) {
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".py") {
          out.push_back(read(it->path()));
        }
      }
    }
    return out;
  }();
  return texts;
}

const Scanner& scanner() {
  static const Scanner s = Scanner::create({}).value();
  return s;
}

void BM_CreateScanner(benchmark::State& state) {
  for (auto _ : state) {
    auto s = Scanner::create({});
    benchmark::DoNotOptimize(s);
  }
  const auto footprint = scanner().footprint();
  state.counters["database_bytes"] = static_cast<double>(footprint.database_bytes);
  state.counters["scratch_bytes"] = static_cast<double>(footprint.scratch_bytes);
  state.counters["rules"] = static_cast<double>(scanner().rule_names().size());
}

void BM_Scan2MiBCodeOneText(benchmark::State& state) {
  const std::string& text = code();
  if (!scanner().scan(text).empty()) state.SkipWithError("a finding in ordinary code");
  for (auto _ : state) benchmark::DoNotOptimize(scanner().scan(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same 2 MiB as 256 texts of 8 KiB: a request of many messages.
void BM_Scan2MiBCode256Texts(benchmark::State& state) {
  const std::string_view text = code();
  constexpr std::size_t kPart = kRequest / 256;
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kPart) {
      benchmark::DoNotOptimize(scanner().scan(text.substr(at, kPart)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A 100-byte text: the fixed cost of one scan call (a message name, a short answer).
void BM_ScanSmallText(benchmark::State& state) {
  const std::string text =
      "Please rename the variable `count` to `total` in src/main.cpp and run the tests again.";
  for (auto _ : state) benchmark::DoNotOptimize(scanner().scan(text));
}

// 2 MiB of code with a synthetic secret of some rule every 16 KiB (128 secrets), then redacted:
// the confirming checks and the redaction at work.
void BM_Scan2MiBWithSecretsAndRedact(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const auto samples = tollwick::secrets::testing::samples(rng);
  std::string text;
  const std::string_view base = code();
  for (std::size_t at = 0, i = 0; at < base.size(); at += 16384, ++i) {
    text.append(base.substr(at, 16384));
    text += "\n" + samples[i % samples.size()].text + "\n";
  }
  const auto expected = scanner().scan(text).size();
  if (expected < 128) state.SkipWithError("secrets missed");
  for (auto _ : state) {
    const auto found = scanner().scan(text);
    benchmark::DoNotOptimize(tollwick::secrets::redact(text, found));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["findings"] = static_cast<double>(expected);
}

void BM_ScanCorpus(benchmark::State& state) {
  const auto& texts = corpus();
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& t : texts) found += scanner().scan(t).size();
    if (found != 0) state.SkipWithError("a finding in the corpus");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(texts.size());
  state.counters["corpus_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_CreateScanner)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Scan2MiBCodeOneText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan2MiBCode256Texts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanSmallText)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Scan2MiBWithSecretsAndRedact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanCorpus)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
