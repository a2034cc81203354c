// The secret gate's cost: building the scanner at start-up, scanning a 2 MiB request of
// ordinary code with every rule enabled (as one text, and as 256 texts of 8 KiB), small
// texts, a request full of secrets, the throughput over the false-positive corpus (every
// file under /usr/include and the Python standard library, each scanned as one text), and the
// walk over whole bodies of different shapes (many tiny strings, one long string, arguments
// nested four deep, an assistant's request), alone and next to the reading and writing that
// every chat request pays anyway.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_string.h"
#include "secrets/body.h"
#include "secrets/report.h"
#include "secrets/scanner.h"
#include "secrets/testing/synthetic.h"
#include "types/chat_json.h"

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

// A 2 MiB agent conversation built from the same code: user messages pasting files, assistant
// turns whose tool calls write files (the file as a JSON string inside the arguments, which
// are JSON in a JSON string), tool results, a text part, tools with descriptions, and members
// tollwick does not know (kept, as with server.forward-unknown-members).
const tollwick::ChatCompletionRequest& agent_request() {
  static const tollwick::ChatCompletionRequest request = [] {
    const std::string_view source = code();
    constexpr std::size_t kTurn = 10000;
    std::string body = R"({"model":"gpt-4o","stream_options":{"include_usage":true},"messages":[)"
                       R"({"role":"system","content":"You are a careful coding assistant."})";
    int turn = 0;
    // The JSON escaping of the arguments roughly doubles what a file takes; stop short of the
    // chat route's 2 MiB limit.
    for (std::size_t at = 0; body.size() + 3 * kTurn < kRequest; at += kTurn, ++turn) {
      const std::string file(source.substr(at % (source.size() - kTurn), kTurn));
      std::string quoted;
      tollwick::append_json_string(quoted, file);
      const std::string id = "call_" + std::to_string(turn);
      switch (turn % 3) {
        case 0:
          body += turn % 9 == 0
                      ? R"(,{"role":"user","content":[{"type":"text","text":)" + quoted + "}]}"
                      : R"(,{"role":"user","content":)" + quoted + "}";
          break;
        case 1: {
          std::string arguments;
          tollwick::append_json_string(arguments, R"({"path":"src/file_)" + std::to_string(turn) +
                                                      R"(.h","content":)" + quoted + "}");
          body += R"(,{"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":")" +
                  id + R"(","type":"function","function":{"name":"write_file","arguments":)" +
                  arguments + "}}]}";
          break;
        }
        default:
          body += R"(,{"role":"tool","tool_call_id":"call_)" + std::to_string(turn - 1) +
                  R"(","content":)" + quoted + "}";
      }
    }
    body += R"(],"tools":[{"type":"function","function":{"name":"write_file","description":)"
            R"("Writes a file of the workspace.","parameters":{"type":"object"},"strict":true}}],)"
            R"("parallel_tool_calls":true,"stream":false})";
    auto parsed = tollwick::parse_chat_request(body, tollwick::UnknownMembers::Keep);
    if (!parsed) std::abort();
    return std::move(*parsed);
  }();
  return request;
}

std::string json_quoted(std::string_view text) {
  std::string out;
  tollwick::append_json_string(out, text);
  return out;
}

// Bodies of one size and different shapes, for the gate's walk. Its cost must follow the
// size, not the shape.
enum class Shape { TinyStrings, OneString, NestedArguments, Agent, AgentChat, SpacedStrings };

// 2 MiB in one tool call's arguments made of ~300,000 strings of two letters.
std::string tiny_strings_body() {
  std::string items = R"({"items":[)";
  // Each item of five bytes takes seven once the arguments are a JSON string.
  for (std::size_t i = 0; items.size() * 7 < kRequest * 5; ++i) {
    if (i > 0) items += ',';
    items += '"';
    items += static_cast<char>('a' + i % 26);
    items += static_cast<char>('a' + i / 26 % 26);
    items += '"';
  }
  items += "]}";
  return R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[)"
         R"({"id":"call_1","type":"function","function":{"name":"put","arguments":)" +
         json_quoted(items) + "}}]}]}";
}

// 2 MiB of code as one user message.
std::string one_string_body() {
  return R"({"model":"m","messages":[{"role":"user","content":)" +
         json_quoted(code().substr(0, kRequest - 100)) + "}]}";
}

// Code four levels deep: arguments holding JSON whose string holds JSON, and so on (every
// level escapes the one inside again), about 2 MiB in all.
std::string nested_body() {
  const auto wrap = [](std::string_view inner_text) {
    return R"({"path":"a.json","content":)" + json_quoted(inner_text) + "}";
  };
  std::size_t size = kRequest;
  for (;;) {
    std::string doc = wrap(code().substr(0, size));
    for (int level = 1; level < 4; ++level) doc = wrap(doc);
    std::string body =
        R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[)"
        R"({"id":"call_1","type":"function","function":{"name":"put","arguments":)" +
        json_quoted(doc) + "}}]}]}";
    if (body.size() <= kRequest) return body;
    size = size * 19 / 20;
  }
}

// 200 KiB shaped like a code assistant's request: system blocks, twelve tool schemas with
// long descriptions, and a conversation of file reads and their results.
std::string agent_body() {
  const std::string_view source = code();
  std::string body = R"({"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,"system":[)";
  body += R"({"type":"text","text":"You are a coding agent."},{"type":"text","text":)" +
          json_quoted(source.substr(0, 12000)) +
          R"(,"cache_control":{"type":"ephemeral"}}],"tools":[)";
  for (int t = 0; t < 12; ++t) {
    if (t > 0) body += ',';
    body += R"({"name":"tool_)" + std::to_string(t) + R"(","description":)" +
            json_quoted(source.substr(20000 + t * 3000, 2500)) +
            R"(,"input_schema":{"type":"object","properties":{"path":{"type":"string",)"
            R"("description":"The file to read"},"offset":{"type":"integer"},"mode":{"enum":)"
            R"(["read","write","append"],"default":"read"}},"required":["path"]}})";
  }
  body += R"(],"messages":[{"role":"user","content":"Fix the failing test."})";
  for (int turn = 0; body.size() < 200 * 1024 - 9000; ++turn) {
    const std::string id = "toolu_" + std::to_string(turn);
    body += R"(,{"role":"assistant","content":[{"type":"text","text":"Reading it."},)"
            R"({"type":"tool_use","id":")" +
            id + R"(","name":"tool_0","input":{"path":"src/f)" + std::to_string(turn) +
            R"(.h"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
            R"(","content":)" + json_quoted(source.substr(60000 + turn * 8000, 8000)) + "}]}";
  }
  body += "]}";
  return body;
}

// 2 MiB of ~300,000 short strings of the body itself that start the way a document held in a
// string may (white space, a bracket) and are none: each is a candidate, and what is looked
// for ahead of one must serve the next.
std::string spaced_strings_body() {
  std::string body = R"({"model":"m","stop":[)";
  for (std::size_t i = 0; body.size() < kRequest - 16; ++i) {
    if (i > 0) body += ',';
    body += i % 2 == 0 ? R"(" a")" : R"("[b")";
  }
  body += "]}";
  return body;
}

const std::string& body_of(Shape shape) {
  static const std::string bodies[] = {tiny_strings_body(),
                                       one_string_body(),
                                       nested_body(),
                                       agent_body(),
                                       tollwick::to_json(agent_request()),
                                       spaced_strings_body()};
  return bodies[static_cast<int>(shape)];
}

// The gate's walk over one body in mode redact, nothing found (nothing is rewritten): the
// decoded copy, the one scan over it, the thread's buffers reused.
void BM_GateBody(benchmark::State& state, Shape shape) {
  std::string body = body_of(shape);
  for (auto _ : state) {
    tollwick::secrets::Tally tally;
    const auto found =
        tollwick::secrets::inspect_body(scanner(), tollwick::secrets::Mode::Redact, body, tally);
    if (found != 0u) state.SkipWithError("not read, or a finding in ordinary code");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// What a forwarded chat request costs without the gate (read, write) and with it (read,
// write, walk over the written bytes): the difference is the gate's share of a request's own
// work.
void BM_ReadWriteAgentRequest2MiB(benchmark::State& state, bool gate) {
  const std::string body = tollwick::to_json(agent_request());
  for (auto _ : state) {
    auto request = tollwick::parse_chat_request(body, tollwick::UnknownMembers::Keep);
    std::string out = tollwick::to_json(*request);
    if (gate) {
      tollwick::secrets::Tally tally;
      (void)tollwick::secrets::inspect_body(scanner(), tollwick::secrets::Mode::Redact, out, tally);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_CreateScanner)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Scan2MiBCodeOneText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan2MiBCode256Texts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanSmallText)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Scan2MiBWithSecretsAndRedact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanCorpus)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_GateBody, tiny_strings_2MiB, Shape::TinyStrings)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateBody, one_string_2MiB, Shape::OneString)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateBody, nested_arguments_2MiB, Shape::NestedArguments)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateBody, agent_request_200KiB, Shape::Agent)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateBody, agent_chat_request_2MiB, Shape::AgentChat)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GateBody, spaced_strings_2MiB, Shape::SpacedStrings)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWriteAgentRequest2MiB, without_gate, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadWriteAgentRequest2MiB, with_gate, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
