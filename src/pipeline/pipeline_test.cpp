/*
 * Runs the whole pipeline against a fake model server and checks both what it returns and what it
 * logs. Each test fills a configuration with config_for, builds a pipeline with make, queues the
 * model's answers and then drives one coroutine to its end with run; the last test spreads many
 * coroutines over two threads instead. Where compression or keyword classification matters, the
 * expected values come from calling those same classes directly, so the tests check how the
 * pipeline wires its stages together, not the rules inside them. Log captures start before the run
 * whose lines they count.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "http/testing/fake_model.h"
#include "http/testing/fake_server.h"
#include "intent/fast_classifier.h"
#include "log/testing/capture.h"

namespace tollwick::pipeline {
namespace {

namespace asio = boost::asio;
using http::testing::FakeResponse;
using http::testing::FakeServer;
using spdlog::level::info;
using spdlog::level::warn;

// Log target of the pipeline's own lines. The line counts below rely on filtering by it, because
// the model client logs under another target.
const std::string kPipeline = "tollwick::pipeline";

ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}

// Holds two user messages on purpose: only the last one may reach the classifier, so "earlier"
// turning up in a request or deciding an intent would be a failure.
std::vector<ChatMessage> conversation(std::string last_user_text) {
  return {message(MessageRole::System, "You are helpful."), message(MessageRole::User, "earlier"),
          message(MessageRole::Assistant, "ok"),
          message(MessageRole::User, std::move(last_user_text))};
}

// Sections not set here keep their defaults, the compression limit among them. Tests change the
// returned copy before they pass it to make, since the pipeline takes its own copy.
Config config_for(const std::string& endpoint) {
  Config config;
  config.llm.endpoint = endpoint;
  config.llm.model = "classifier-model";
  config.llm.timeout_secs = 5;
  return config;
}

// The context is local and has no other work, so ioc.run() returns once the coroutine is done and
// future.get() does not wait. An exception thrown inside the coroutine comes out of get(). The
// pipeline is only referenced, which is enough because the run ends before this function returns.
Result<PipelineResult> run(const Pipeline& pipeline, ProcessRequest request) {
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, pipeline.process(std::move(request)), asio::use_future);
  ioc.run();
  return future.get();
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
// function that returns one. No metric handles are passed, so these pipelines count nothing.
Pipeline make(const Config& config) {
  auto pipeline = Pipeline::create(config);
  EXPECT_TRUE(pipeline.has_value());
  return std::move(*pipeline);
}

// The elapsed time differs from run to run, so it is matched as any digits; regex_match must cover
// the whole line. The names go into the pattern unescaped, which works as long as they hold no
// regex characters, as in "SHELL" or "local_only".
bool is_completion_line(const std::string& line, std::string_view intent, std::string_view route) {
  std::regex pattern("Pipeline completed in [0-9]+ms, intent=" + std::string(intent) +
                     ", route=" + std::string(route));
  return std::regex_match(line, pattern);
}

TEST(PipelineTest, ModelClassificationDecidesTheRoute) {
  struct Case {
    const char* name;
    FakeResponse reply;
    Intent intent;
    float confidence;
    Route route;
  };
  // The cases reach three different routes, so both branches on the messages are taken: passed
  // through for LocalOnly, compressed for the other two.
  const std::vector<Case> cases = {
      {"local route", http::testing::classification_reply("SHELL", 0.95, "listing"), Intent::Shell,
       0.95f, Route::LocalOnly},
      {"fenced reply, confident debug",
       http::testing::model_reply(
           "Here:\n```json\n{\"intent\": \"DEBUG\", \"confidence\": 0.9, \"reasoning\": "
           "\"listing\"}\n```"),
       Intent::Debug, 0.9f, Route::LocalThenRemote},
      // An unconfident model answer is used as it is, not replaced by the keyword classifier.
      {"low confidence kept", http::testing::classification_reply("SIMPLE_CODE", 0.1, "listing"),
       Intent::SimpleCode, 0.1f, Route::RemoteOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer model;
    model.enqueue(c.reply);
    Config config = config_for(model.url("/v1/chat/completions"));
    Pipeline pipeline = make(config);
    // One line plus 25 appended ones makes 26 lines: 25 line feeds, and one more line because the
    // text does not end in a feed. This has to stay above the default max_files_in_listing, or
    // nothing is cut and the check that the messages changed fails.
    std::string listing = "list the files in this directory";
    for (int i = 0; i < 25; ++i) listing += "\nfile" + std::to_string(i);
    std::vector<ChatMessage> messages = conversation(listing);
    log::LogCapture capture;
    // The request gets a copy of the messages, because process consumes its request and the
    // originals are compared with the result below.
    auto result = run(pipeline, ProcessRequest{messages, {}, std::nullopt});
    ASSERT_TRUE(result.has_value()) << result.error().message();

    EXPECT_EQ(result->classification.intent, c.intent);
    EXPECT_EQ(result->classification.confidence, c.confidence);
    EXPECT_EQ(result->classification.reasoning, "listing");
    EXPECT_EQ(result->route, c.route);
    EXPECT_EQ(result->handled_locally, c.route == Route::LocalOnly);
    EXPECT_TRUE(result->image_results.empty());

    auto lines = capture.messages(kPipeline);
    // A local route skips compression, so even this overlong listing comes back unchanged and only
    // the first and the completion line are logged. The other routes add the compression line,
    // which makes three.
    if (c.route == Route::LocalOnly) {
      EXPECT_EQ(result->messages, messages);
      ASSERT_EQ(lines.size(), 2u);
    } else {
      EXPECT_EQ(result->messages,
                ContextCompressor(config.text_compression).compress_messages(messages));
      EXPECT_NE(result->messages, messages);  // the long user message was cut
      EXPECT_TRUE(result->local_commands.empty());
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1], "Stage 2-4: Context Compression & Prompt Engineering");
    }
    EXPECT_EQ(lines.front(), "Stage 1: Intent Classification");
    EXPECT_TRUE(is_completion_line(lines.back(), intent_name(c.intent), route_name(c.route)))
        << lines.back();
    EXPECT_TRUE(capture.has(info, kPipeline, lines.back()));
    EXPECT_EQ(model.request_count(), 1u);
  }
}

// The body is compared as one exact string, so the order of the members and the way numbers are
// printed are part of what is checked.
TEST(PipelineTest, SendsTheClassificationRequest) {
  FakeServer model;
  model.enqueue(http::testing::classification_reply("SHELL", 0.9));
  Config config = config_for(model.url("/v1/chat/completions"));
  // 0.25 and 0.5 are exact in binary, so the floats print as these short decimals with no rounding
  // digits.
  config.llm.temperature = 0.25f;
  config.llm.top_p = 0.5f;
  Pipeline pipeline = make(config);
  ASSERT_TRUE(run(pipeline, ProcessRequest{conversation("list \"the\" files"), {}, std::nullopt})
                  .has_value());

  std::string expected = R"({"model":"classifier-model","messages":[{"role":"system","content":)";
  append_json_string(expected, intent::kClassificationSystemPrompt);
  expected += R"(},{"role":"user","content":)";
  // Only the last user message follows the prompt; the system text and the earlier turns must not
  // appear. The quotes around "the" show that user text is escaped.
  append_json_string(expected, std::string(intent::kClassificationPrompt) +
                                   "\n\nUser request:\nlist \"the\" files");
  expected += R"(}],"temperature":0.25,"top_p":0.5,"stream":false})";
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, expected);
  EXPECT_EQ(requests[0].header("authorization"), nullptr);
}

// Every failure of the model ends in the keyword classification, after one warning.
TEST(PipelineTest, FallsBackToTheKeywordClassifier) {
  // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
  // block, which leaves a port number where a connection is refused.
  std::uint16_t closed_port = 0;
  {
    asio::io_context ioc;
    asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  FakeResponse error500 = FakeResponse::json(500, "boom");
  error500.headers = {{"content-type", "text/plain"}};
  struct Case {
    const char* name;
    std::optional<FakeResponse> reply;  // none: nothing listens
    std::string warning;                // the error's text inside the WARN line
    // True when the text is only the start of the error, because a parser message or the port
    // number follows. False demands equality, which is how the status 500 case proves that the
    // body "boom" is not repeated in the warning.
    bool warning_prefix;
    // Whether the model client logs its own error before the pipeline warns: expected for a
    // failure status, a refused connection and a timeout, not for a 200 reply that cannot be used.
    bool llm_error_line;
    // Lowered to 1 for the server that never answers, so that case waits one second, not five.
    std::uint64_t timeout_secs = 5;
  };
  // The three replies with status 200 fail one step later each time: the body is not JSON, the
  // JSON is no full completion, and the completion's text holds no classification. The last has a
  // different error prefix for that reason.
  const std::vector<Case> cases = {
      // The error body is shown once, in the local model client's line, not again here.
      {"status 500", error500,
       "LLM inference error: Request failed with status 500 Internal Server Error", false, true},
      {"not JSON", FakeResponse::json(200, "not json"),
       "LLM inference error: Failed to parse LLM response: ", true, false},
      {"no usage",
       FakeResponse::json(200, R"({"id":"x","object":"o","created":1,"model":"m","choices":[]})"),
       "LLM inference error: Failed to parse LLM response: missing field `usage`", true, false},
      {"prose", http::testing::model_reply("It is a shell request."),
       "Intent classification error: Failed to parse intent classification: ", true, false},
      {"refused", std::nullopt, "HTTP request error: failed to connect to 127.0.0.1:", true, true},
      {"never answers", FakeResponse::hang(), "HTTP request error: operation timed out", false,
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer model;
    if (c.reply) model.enqueue(*c.reply);
    Config config = config_for(c.reply ? model.url("/v1/chat/completions")
                                       : "http://127.0.0.1:" + std::to_string(closed_port) +
                                             "/v1/chat/completions");
    config.llm.timeout_secs = c.timeout_secs;
    Pipeline pipeline = make(config);
    std::vector<ChatMessage> messages = conversation("list the files please");
    log::LogCapture capture;
    auto result = run(pipeline, ProcessRequest{messages, {}, std::nullopt});
    ASSERT_TRUE(result.has_value()) << result.error().message();

    IntentClassification keyword = intent::FastClassifier::classify_fast(messages);
    EXPECT_EQ(result->classification.intent, keyword.intent);
    // Pins the intent itself, so the comparison with the keyword classifier cannot pass merely
    // because both found nothing.
    EXPECT_EQ(result->classification.intent, Intent::Shell);
    EXPECT_EQ(result->classification.confidence, keyword.confidence);
    EXPECT_EQ(result->classification.reasoning, keyword.reasoning);
    EXPECT_EQ(result->route, Route::LocalOnly);

    auto events = capture.events();
    std::vector<std::string> sequence;  // "target level" of the events that matter, in order
    std::string warning;
    for (const auto& e : events) {
      if (e.target == "tollwick::llm" && e.level == spdlog::level::err)
        sequence.push_back("llm error");
      if (e.target == kPipeline && e.level == warn) {
        sequence.push_back("pipeline warn");
        warning = e.message;
      }
    }
    // The whole sequence is compared, so a second warning, or a client error logged after the
    // warning, fails the case.
    std::vector<std::string> expected_sequence;
    if (c.llm_error_line) expected_sequence.push_back("llm error");
    expected_sequence.push_back("pipeline warn");
    EXPECT_EQ(sequence, expected_sequence);

    const std::string head = "LLM classification failed: ";
    const std::string tail = ", falling back to fast classifier";
    // Guards the substr arithmetic below: the sizes are unsigned, and a shorter or missing warning
    // would make the subtractions wrap around.
    ASSERT_GT(warning.size(), head.size() + tail.size());
    EXPECT_EQ(warning.substr(0, head.size()), head);
    EXPECT_EQ(warning.substr(warning.size() - tail.size()), tail);
    std::string inner = warning.substr(head.size(), warning.size() - head.size() - tail.size());
    if (c.warning_prefix) {
      // rfind with position 0 can match only at the start, so this is a "starts with" test.
      EXPECT_EQ(inner.rfind(c.warning, 0), 0u) << inner;
    } else {
      EXPECT_EQ(inner, c.warning);
    }
    auto lines = capture.messages(kPipeline);
    EXPECT_TRUE(is_completion_line(lines.back(), "SHELL", "local_only")) << lines.back();
  }
}

TEST(PipelineTest, NoUserMessageIsUnknownWithoutAModelCall) {
  FakeServer model;
  Pipeline pipeline = make(config_for(model.url("/v1/chat/completions")));
  log::LogCapture capture;
  auto result =
      run(pipeline,
          ProcessRequest{{message(MessageRole::System, "s"), message(MessageRole::Assistant, "a")},
                         {},
                         std::nullopt});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->classification.intent, Intent::Unknown);
  EXPECT_EQ(result->classification.confidence, 0.0f);
  EXPECT_EQ(result->classification.reasoning, "No user message found");
  EXPECT_EQ(result->route, Route::RemoteOnly);
  EXPECT_EQ(model.request_count(), 0u);
  auto lines = capture.messages(kPipeline);
  // The classifier answers by itself here, without an error: a fallback would have added a warning
  // to the first, compression and completion lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(is_completion_line(lines[2], "UNKNOWN", "remote_only")) << lines[2];
}

TEST(PipelineTest, ImagesAreHandledOnlyWhenEnabledAndGiven) {
  struct Case {
    const char* name;
    bool enabled;
    std::vector<ImageInput> images;
    bool stage_line;
  };
  const std::vector<Case> cases = {
      {"enabled with images",
       true,
       {{"https://x/diagram.png", std::nullopt}, {"/tmp/shot.jpg", "high"}},
       true},
      {"disabled with images", false, {{"https://x/diagram.png", std::nullopt}}, false},
      {"enabled without images", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer model;
    // A responder is used because the test does not depend on how many replies are queued. The
    // ARCHITECTURE answer leads to a route that compresses, so three lines are the base count and
    // the image line makes four.
    model.set_responder([](const http::testing::ReceivedRequest&) {
      return http::testing::classification_reply("ARCHITECTURE", 0.9);
    });
    Config config = config_for(model.url("/v1/chat/completions"));
    config.image_pipeline.enabled = c.enabled;
    Pipeline pipeline = make(config);
    log::LogCapture capture;
    auto result =
        run(pipeline, ProcessRequest{conversation("design a cache"), c.images, std::nullopt});
    ASSERT_TRUE(result.has_value());
    auto lines = capture.messages(kPipeline);
    bool has_line = std::find(lines.begin(), lines.end(),
                              "Stage 5-8: Image Processing (" + std::to_string(c.images.size()) +
                                  " images)") != lines.end();
    EXPECT_EQ(has_line, c.stage_line);
    if (c.stage_line) {
      // Each image yields one result, dropped ones included, so the sizes must agree.
      EXPECT_EQ(result->image_results.size(), c.images.size());
      // The image line comes after the context line and before the completion line.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[2].rfind("Stage 5-8", 0), 0u);
    } else {
      EXPECT_TRUE(result->image_results.empty());
      EXPECT_EQ(lines.size(), 3u);
    }
  }
}

// Many runs share one pipeline (and its one HTTP client) from two threads.
TEST(PipelineTest, ConcurrentRunsAreAllAnswered) {
  // Requests are not kept, but request_count() still counts them, as the last check needs.
  FakeServer model({}, {.record = false});
  model.set_responder([](const http::testing::ReceivedRequest& request) {
    // Echo which request this was in the reasoning, so answers cannot be mixed up unseen.
    auto marker = request.body.find("request #");
    // "request #" is 9 characters long, so the number starts at marker + 9 and runs to the quote
    // that closes the JSON string. For request #42 that quote is at marker + 11, which gives a
    // length of 2 and the id "42".
    std::string id = request.body.substr(marker + 9, request.body.find('"', marker) - marker - 9);
    return http::testing::classification_reply("DEBUG", 0.9, id);
  });
  Pipeline pipeline = make(config_for(model.url("/v1/chat/completions")));
  asio::io_context ioc;
  constexpr int kRuns = 200;
  std::vector<std::future<Result<PipelineResult>>> futures;
  for (int i = 0; i < kRuns; ++i) {
    ProcessRequest request{conversation("request #" + std::to_string(i)), {}, std::nullopt};
    // Two threads run the context, so each coroutine gets a strand of its own: its steps never
    // overlap, while different runs may proceed in parallel inside the shared pipeline.
    futures.push_back(asio::co_spawn(asio::make_strand(ioc), pipeline.process(std::move(request)),
                                     asio::use_future));
  }
  // All runs are spawned before either thread enters run(), so neither returns early for want of
  // work. After the join every future is ready.
  std::thread second([&ioc] { ioc.run(); });
  ioc.run();
  second.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    auto result = futures[i].get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->classification.intent, Intent::Debug);
    // The id came back through the model's reply, so a match shows that each run received the
    // answer to its own request.
    EXPECT_EQ(result->classification.reasoning, std::to_string(i));
  }
  EXPECT_EQ(model.request_count(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace tollwick::pipeline
