// Reading and writing a 2 MiB chat completion request, next to a plain RapidJSON DOM parse
// and write of the same bytes. Target: read + write <= 10 ms median, <= 1.5x the DOM round
// trip, with unknown members dropped (the default) and kept (server.forward-unknown-members).
// Two bodies: "plain" (pasted code and logs, one unknown member) and "agent" (the same with
// what tool-using clients add: assistant tool calls, null refusals, strict functions,
// stream_options and other request members tollwick does not know).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "error/error.h"
#include "types/chat_json.h"

namespace {

using namespace tollwick;

// A deterministic stand-in for a code assistant's conversation: source files, diffs and
// logs pasted into messages (quotes, backslashes, tabs, line feeds, some non-ASCII), a few
// image parts, and tool declarations with JSON schema parameters.
std::string make_body(std::size_t target, bool agent) {
  // A fixed non-zero seed gives the same bodies on each run. Zero would not work: shifts and xors
  // of zero stay zero, so each draw would repeat the same choice.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const char* const kLines[] = {
      "fn main() {\n",
      "    let path = std::env::args().nth(1).expect(\"usage: tool <path>\");\n",
      "\tif (err != nil) { return fmt.Errorf(\"open %s: %w\", name, err) }\n",
      "    printf(\"%s\\n\", buffer);  // C:\\\\temp\\\\out.txt\n",
      "Traceback (most recent call last):\n  File \"/srv/app/main.py\", line 42, in <module>\n",
      "    résumé = naïve.décode(\"utf-8\")  # ünïcödé → 文字列\n",
      ("@@ -10,7 +10,9 @@ class Parser:\n-        return None\n+        raise ValueError(f\"bad "
       "token {tok!r}\")\n"),
      "2024-05-01T12:00:00Z ERROR worker{id=7}: connection reset by peer (os error 104)\n",
      "    for (auto& [key, value] : map) { std::cout << key << '=' << value << '\\n'; }\n",
      "SELECT id, name FROM users WHERE email LIKE '%@example.com' ORDER BY id;\n",
  };
  constexpr std::size_t kLineCount = sizeof kLines / sizeof kLines[0];

  // The tools are written before the messages because the message loop needs the length of what
  // follows. The leading comma joins them to the closed messages array.
  std::string tools = R"(,"tools":[)";
  for (int t = 0; t < 24; ++t) {
    if (t > 0) tools += ',';
    // The parameters object closes itself. The last piece then closes the function and the tool
    // around it, with the strict member slipped in before those two braces for the agent body.
    tools +=
        R"({"type":"function","function":{"name":"tool_)" + std::to_string(t) +
        R"(","description":"Runs a workspace operation and returns its output as text.",)"
        R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"A path relative to the workspace root"},)"
        R"("recursive":{"type":"boolean","default":false},"max_results":{"type":"integer","minimum":1,"maximum":1000},)"
        R"("pattern":{"type":"string"},"weights":{"type":"array","items":{"type":"number"},"default":[0.5,1.25,1e-3]}},)"
        R"("required":["path","pattern"],"additionalProperties":false})" +
        (agent ? R"(,"strict":true}})" : "}}");
  }
  tools += ']';
  // Either branch ends with the brace that closes the whole request, so nothing but white space
  // may follow the tail.
  const std::string tail =
      tools +
      R"(,"tool_choice":"auto","temperature":0.7,"top_p":0.95,"max_tokens":4096,"stream":false,)"
      R"("stop":["\n\nHuman:","<|end|>"],"user":"bench")" +
      (agent ? R"(,"stream_options":{"include_usage":true},"parallel_tool_calls":true,)"
               R"("max_completion_tokens":8192,"seed":42,"reasoning_effort":"medium"})"
             : "}");

  // The system message comes first without a comma, which lets each later message start with one.
  std::string body =
      R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a careful coding assistant."})";
  int index = 0;
  // The 9000 bytes leave room for one more message: up to 7499 bytes of text plus the rest of its
  // last line, then escapes and wrapping. Adding on the left instead of subtracting from target
  // keeps the unsigned arithmetic from wrapping when target is small.
  while (body.size() + tail.size() + 9000 < target) {
    const bool user = index % 2 == 0;
    body += user ? R"(,{"role":"user","content":)" : R"(,{"role":"assistant","content":)";
    std::string text;
    // The length falls between 1500 and 7499. Whole lines are appended until it is reached, so the
    // text may run over by part of a line but no multi-byte character is split.
    const std::size_t length = 1500 + next() % 6000;
    while (text.size() < length) text += kLines[next() % kLineCount];
    std::string quoted;
    append_json_string(quoted, text);
    // Indexes 4, 14, 24 and so on are all even, so one user message in five becomes an array of a
    // text part and an image part. The other messages carry a plain string.
    if (user && index % 10 == 4) {
      body += R"([{"type":"text","text":)" + quoted +
              R"(},{"type":"image_url","image_url":{"url":"https://example.com/screenshots/)" +
              std::to_string(index) + R"(.png","detail":"high"}}])";
    } else {
      body += quoted;
    }
    // Odd indexes with remainder 1 modulo 7 are 1, 15, 29 and so on: one message in fourteen. 8
    // and 22 also have that remainder but belong to the user.
    if (!user && index % 7 == 1) body += R"(,"name":"helper")";
    if (!user && agent) {
      // The arguments are a JSON document inside a JSON string. Backslashes are literal in a raw
      // string, so the body really holds the escaped quotes that the reader has to undo.
      body += R"(,"refusal":null,"tool_calls":[{"id":"call_)" + std::to_string(index) +
              R"(","type":"function","function":{"name":"tool_3","arguments":)"
              R"("{\"path\":\"src/main.rs\",\"pattern\":\"fn main\"}"}}])";
    }
    body += '}';
    ++index;
  }
  body += ']';
  body += tail;
  // White space after the root value is valid JSON, so both bodies reach the same size without
  // gaining content.
  if (body.size() < target) body.append(target - body.size(), ' ');  // trailing white space
  return body;
}

enum class Body { Plain, Agent };

// Both bodies are built once, on the first call that reaches them, and live until exit, so callers
// may keep the reference. The benchmarks first call this ahead of their timed loops, which keeps
// the generation out of the measurements.
const std::string& body(Body which = Body::Plain) {
  // Just under the chat route's limit (2 MiB), the largest body it takes.
  static const std::string plain = make_body(2097152 - 64, false);
  static const std::string agent = make_body(2097152 - 64, true);
  return which == Body::Plain ? plain : agent;
}

// Unlike assert, this also works in builds with NDEBUG. It stops the run before a failed parse is
// dereferenced or timed as a fast one.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

void BM_Tollwick_ReadWrite(benchmark::State& state, Body which, UnknownMembers unknown) {
  const std::string& b = body(which);
  std::size_t messages = 0;
  for (auto _ : state) {
    auto request = parse_chat_request(b, unknown);
    check(request.has_value(), "read");
    messages = request->messages.size();
    // The request and the output string are destroyed at the end of each iteration, so releasing
    // their memory is part of the measured round trip.
    std::string out = to_json(*request);
    benchmark::DoNotOptimize(out.data());
  }
  // The body is counted once per iteration although it is read and written, so the rate is that of
  // whole round trips.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.size()));
  state.counters["body_bytes"] = static_cast<double>(b.size());
  state.counters["messages"] = static_cast<double>(messages);
}

// Uses the plain body and the parser's default for unknown members, so its time belongs beside the
// plain_drop round trip.
void BM_Tollwick_Read(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    auto request = parse_chat_request(b);
    check(request.has_value(), "read");
    benchmark::DoNotOptimize(request->messages.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.size()));
}

void BM_Tollwick_Write(benchmark::State& state) {
  // Parsed once outside the loop, leaving the writing alone to be timed.
  const auto request = parse_chat_request(body());
  check(request.has_value(), "read");
  for (auto _ : state) {
    std::string out = to_json(*request);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input's size, not the output's, so the rate shares its base with BM_Tollwick_Read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body().size()));
}

// The reference: RapidJSON's DOM, default flags, parse then write.
void BM_RapidJsonDom_ReadWrite(benchmark::State& state, Body which) {
  const std::string& b = body(which);
  for (auto _ : state) {
    // A new document per iteration makes the DOM pay for its allocations each time, as the other
    // side does.
    rapidjson::Document document;
    // Parse, unlike ParseInsitu, leaves its input untouched, which matters because the same body
    // is read again in the next iteration.
    document.Parse(b.c_str(), b.size());
    check(!document.HasParseError(), "dom parse");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.size()));
}

// Each capture binds the arguments after the state and adds its label to the name. Both bodies get
// a drop, a keep and a DOM run, the three figures the target ratio needs.
BENCHMARK_CAPTURE(BM_Tollwick_ReadWrite, plain_drop, Body::Plain, UnknownMembers::Drop)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tollwick_ReadWrite, plain_keep, Body::Plain, UnknownMembers::Keep)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RapidJsonDom_ReadWrite, plain, Body::Plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tollwick_ReadWrite, agent_drop, Body::Agent, UnknownMembers::Drop)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tollwick_ReadWrite, agent_keep, Body::Agent, UnknownMembers::Keep)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RapidJsonDom_ReadWrite, agent, Body::Agent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tollwick_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tollwick_Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
