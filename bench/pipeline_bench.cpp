// Throughput of the pipeline and of the outgoing HTTP client against in-process fake servers
// on 127.0.0.1:
//   1. Pipeline::process runs per second, many concurrent runs on one pipeline (one HTTP
//      client), against a fake local model that answers a classification at once.
//   2. The client's sequential request rate over one keep-alive connection (post + whole body).
//   3. The client's streamed read rate (read_chunk) of a long chunked body.
//
//   tollwick_pipeline_bench [seconds per run = 5] [concurrent runs = 64] [threads = 2]
//                           [pipeline|client|stream|all = all]
//
// Logging is not installed, so the pipeline's log lines cost one level check each.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.h"
#include "http/testing/fake_model.h"
#include "http/testing/fake_server.h"
#include "pipeline/pipeline.h"

namespace asio = boost::asio;
using namespace tollwick;
using Clock = std::chrono::steady_clock;

namespace {

struct Counters {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> bytes{0};
};

std::vector<ChatMessage> sample_conversation() {
  auto msg = [](MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = MessageContent(std::move(text));
    return m;
  };
  return {msg(MessageRole::System, "You are a coding assistant working in a C++ repository."),
          msg(MessageRole::User, "Why does the build fail?"),
          msg(MessageRole::Assistant, "Please paste the compiler output."),
          msg(MessageRole::User,
              "Here is the error: src/http/client.cpp:42: undefined reference to `foo()`; the "
              "stack trace "
              "shows the linker stopping at libtollwick_http.a. How do I fix this error?")};
}

// `pipeline` and `counters` live in main for the whole run.
asio::awaitable<void> pipeline_worker(const pipeline::Pipeline& pipeline, Counters& counters) {
  const std::vector<ChatMessage> conversation = sample_conversation();
  while (!counters.stop.load(std::memory_order_relaxed)) {
    ProcessRequest request{conversation, {}, std::nullopt};
    auto result = co_await pipeline.process(std::move(request));
    // A keyword fallback would mean the model call failed.
    if (result && result->classification.reasoning == "bench") {
      counters.done.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters.failed.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// `client`, `url` and `counters` live in main for the whole run.
asio::awaitable<void> client_worker(const http::Client& client, const http::Url& url,
                                    Counters& counters) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})";
  while (!counters.stop.load(std::memory_order_relaxed)) {
    http::Headers headers{{"content-type", "application/json"}};
    auto response = co_await client.post(url, std::move(headers), body);
    if (!response) {
      counters.failed.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto all = co_await response->read_all();
    if (all && response->status() == 200) {
      counters.done.fetch_add(1, std::memory_order_relaxed);
      counters.bytes.fetch_add(all->size(), std::memory_order_relaxed);
    } else {
      counters.failed.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Reads one long chunked body piece by piece.
asio::awaitable<void> stream_reader(const http::Client& client, std::string url,
                                    Counters& counters) {
  http::Headers headers{{"content-type", "application/json"}};
  auto response = co_await client.post(std::move(url), std::move(headers), "{}");
  if (!response) {
    counters.failed.fetch_add(1);
    co_return;
  }
  for (;;) {
    auto chunk = co_await response->read_chunk();
    if (!chunk) {
      counters.failed.fetch_add(1);
      co_return;
    }
    if (chunk->empty()) break;
    counters.bytes.fetch_add(chunk->size(), std::memory_order_relaxed);
  }
  counters.done.fetch_add(1);
}

// Runs `ioc` on `threads` threads for `seconds`, then stops the workers and drains.
double run_for(asio::io_context& ioc, Counters& counters, int threads, double seconds) {
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counters.stop = true;
  });
  ioc.run();
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stopper.join();
  for (auto& t : pool) t.join();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int concurrency = argc > 2 ? std::atoi(argv[2]) : 64;
  int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  std::string only = argc > 4 ? argv[4] : "all";
  auto wanted = [&only](const char* part) { return only == "all" || only == part; };

  // 1. The pipeline against an instant fake model (its own thread).
  if (wanted("pipeline")) {
    http::testing::FakeServerOptions options;
    options.record = false;
    const http::testing::FakeResponse reply =
        http::testing::classification_reply("DEBUG", 0.9, "bench");
    http::testing::FakeServer model(
        [&reply](const http::testing::ReceivedRequest&) { return reply; }, options);
    Config config;
    config.llm.endpoint = model.url("/v1/chat/completions");
    auto pipeline = pipeline::Pipeline::create(config);
    if (!pipeline) {
      std::fprintf(stderr, "pipeline: %s\n", pipeline.error().message().c_str());
      return 1;
    }
    asio::io_context ioc(threads);
    Counters counters;
    for (int i = 0; i < concurrency; ++i) {
      asio::co_spawn(asio::make_strand(ioc), pipeline_worker(*pipeline, counters), asio::detached);
    }
    double elapsed = run_for(ioc, counters, threads, seconds);
    std::printf(
        "pipeline: %.0f runs/s (%llu runs, %llu failed, %d concurrent, %d threads, %zu model "
        "connections)\n",
        counters.done / elapsed, static_cast<unsigned long long>(counters.done.load()),
        static_cast<unsigned long long>(counters.failed.load()), concurrency, threads,
        model.connections_accepted());
  }

  // 2. One keep-alive connection, one request at a time.
  if (wanted("client")) {
    http::testing::FakeServerOptions options;
    options.record = false;
    const http::testing::FakeResponse reply = http::testing::model_reply("ok");
    http::testing::FakeServer server(
        [&reply](const http::testing::ReceivedRequest&) { return reply; }, options);
    auto client = http::Client::create({});
    auto url = http::parse_url(server.url("/v1/chat/completions"));
    asio::io_context ioc(1);
    Counters counters;
    asio::co_spawn(ioc, client_worker(*client, *url, counters), asio::detached);
    double elapsed = run_for(ioc, counters, 1, seconds);
    std::printf(
        "client: %.0f requests/s over %zu connection(s) (%llu requests, %llu failed, %.0f body "
        "bytes each)\n",
        counters.done / elapsed, server.connections_accepted(),
        static_cast<unsigned long long>(counters.done.load()),
        static_cast<unsigned long long>(counters.failed.load()),
        counters.done ? static_cast<double>(counters.bytes) / counters.done : 0.0);
  }

  // 3. A 256 MiB chunked body read piece by piece.
  if (wanted("stream")) {
    http::testing::FakeServerOptions options;
    options.record = false;
    http::testing::FakeResponse stream;
    stream.chunks = {std::string(16 * 1024, 'x')};
    stream.repeat = 16 * 1024;
    http::testing::FakeServer server(
        [&stream](const http::testing::ReceivedRequest&) { return stream; }, options);
    auto client = http::Client::create({});
    asio::io_context ioc(1);
    Counters counters;
    asio::co_spawn(ioc, stream_reader(*client, server.url("/"), counters), asio::detached);
    auto start = Clock::now();
    ioc.run();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("stream: %.0f MiB/s read_chunk (%llu MiB in %.2fs, %llu failed)\n",
                counters.bytes / elapsed / (1024 * 1024),
                static_cast<unsigned long long>(counters.bytes / (1024 * 1024)), elapsed,
                static_cast<unsigned long long>(counters.failed.load()));
  }
  return 0;
}
