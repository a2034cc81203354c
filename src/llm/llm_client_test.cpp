#include "llm/llm_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "http/testing/fake_model.h"
#include "http/testing/fake_server.h"
#include "log/testing/capture.h"
#include "secrets/checks.h"

namespace tollwick::llm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::testing::FakeResponse;
using http::testing::FakeServer;
using spdlog::level::err;

ChatMessage user(std::string text) {
  ChatMessage m;
  m.role = MessageRole::User;
  m.content = MessageContent(std::move(text));
  return m;
}

class LlmClientTest : public ::testing::Test {
 protected:
  LlmConfig config_for(const FakeServer& server) {
    LlmConfig config;
    config.endpoint = server.url("/v1/chat/completions");
    config.model = "qwen-test";
    config.temperature = 0.1f;
    config.top_p = 0.9f;
    config.top_k = 7;
    config.max_context = 99;
    config.repeat_penalty = 1.5f;
    config.timeout_secs = 5;
    return config;
  }

  Result<ChatCompletionResponse> call(const LlmConfig& config, std::vector<ChatMessage> messages,
                                      std::optional<std::string> system_prompt) {
    auto client = LlmClient::create(config);
    EXPECT_TRUE(client.has_value());
    asio::io_context ioc;
    auto future =
        asio::co_spawn(ioc, client->chat_completion(std::move(messages), std::move(system_prompt)),
                       asio::use_future);
    ioc.run();
    return future.get();
  }
};

TEST_F(LlmClientTest, SendsTheConfiguredRequestAndReturnsTheReply) {
  FakeServer server;
  server.enqueue(http::testing::model_reply("hello"));
  server.enqueue(http::testing::model_reply("again"));
  LlmConfig config = config_for(server);

  auto reply = call(config, {user("classify \"this\"")}, std::string("be brief"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_EQ(reply->choices.size(), 1u);
  EXPECT_EQ(reply->choices[0].message.content.text_content(), "hello");
  EXPECT_EQ(reply->usage.total_tokens, 15u);

  auto again = call(config, {user("a"), user("b")}, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().message();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // Model, messages (system prompt first), temperature, top_p, stream; nothing of top-k,
  // max-context or repeat-penalty.
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"qwen-test","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"classify \"this\""}],"temperature":0.1,"top_p":0.9,"stream":false})");
  EXPECT_EQ(
      requests[1].body,
      R"({"model":"qwen-test","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}],)"
      R"("temperature":0.1,"top_p":0.9,"stream":false})");
  ASSERT_NE(requests[0].header("content-type"), nullptr);
  EXPECT_EQ(*requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), nullptr);
}

// A request written once but for the end of its user message is byte for byte the one
// chat_completion() writes, whatever that end holds; and it is posted and answered the same.
TEST_F(LlmClientTest, ATemplateWritesTheSameRequestAsAWholeCall) {
  FakeServer server;
  LlmConfig plain = config_for(server);
  LlmConfig other = config_for(server);
  other.model = "a \"quoted\" model";
  other.temperature = 0.0f;
  other.top_p = 1.0f;
  const std::string prefix = "Classify \"this\":\n\ttab \\ \x01 caf\xC3\xA9\n\nUser request:\n";
  const std::string system = "You answer in \"JSON\".\n";
  const std::string texts[] = {
      "",
      "Write a one-line hello world in C++.",
      "quotes \" and backslashes \\ and a line\nbreak\r\n\t\b\f",
      std::string("control \x00\x1f and DEL \x7f", 18),
      "caf\xC3\xA9 \xF0\x9F\x98\x80 and a lone byte \xFF",
      "TollwickTemplateTextGoesHere",  // whatever marks the text while the template is written
  };
  for (const LlmConfig* config : {&plain, &other}) {
    auto client = LlmClient::create(*config);
    ASSERT_TRUE(client.has_value());
    const LlmClient::RequestTemplate request = client->request_template(system, prefix);
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      server.enqueue(http::testing::model_reply("ok"));
      ASSERT_TRUE(call(*config, {user(prefix + text)}, system).has_value());
      EXPECT_EQ(request.body_for(text), server.requests().back().body);
    }
  }

  auto client = LlmClient::create(plain);
  ASSERT_TRUE(client.has_value());
  server.enqueue(http::testing::model_reply("from the template"));
  asio::io_context ioc;
  auto future = asio::co_spawn(
      ioc, client->chat_completion_body(client->request_template(system, prefix).body_for("x")),
      asio::use_future);
  ioc.run();
  auto reply = future.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->choices.at(0).message.content.text_content(), "from the template");
  EXPECT_EQ(server.requests().back().body, client->request_template(system, prefix).body_for("x"));
}

TEST_F(LlmClientTest, AnEmptyChoiceListIsASuccess) {
  FakeServer server;
  server.enqueue(FakeResponse::json(
      200, R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[],)"
           R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"));
  auto reply = call(config_for(server), {user("hi")}, std::nullopt);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(reply->choices.empty());
}

TEST_F(LlmClientTest, EachFailureHasItsKindTextAndLogLine) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context ioc;
    asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  FakeResponse plain500;
  plain500.status = 500;
  plain500.reason = "Oops";  // the standard phrase is reported, not the peer's
  plain500.headers = {{"content-type", "text/plain"}};
  plain500.body = "model not loaded";
  FakeResponse latin1 = plain500;
  latin1.status = 503;
  latin1.headers = {{"content-type", "text/plain; charset=ISO-8859-1"}};
  latin1.body = "caf\xE9";
  FakeResponse forged = plain500;
  forged.body = "oops\n2025-01-31T00:00:00.000000Z  INFO forged\x1b[2J";
  // 255 bytes, then a character of two that would straddle the cut.
  FakeResponse long_error = plain500;
  long_error.body = std::string(255, 'e') + "\xC3\xA9" + std::string(43, 'e');
  FakeResponse big_error = plain500;
  big_error.body = std::string(kMaxModelAnswerBytes + 1, 'e');

  struct Case {
    const char* name;
    std::optional<FakeResponse> response;  // none: nothing listens
    std::string endpoint;                  // empty: the fake server's
    ErrorKind kind;
    std::string message;  // the error's own text, or its start when `prefix`
    bool prefix;
    std::string log;  // the ERROR line on tollwick::llm, or "" for none
    bool log_prefix;
    Failure failure;  // what failure_of reads from the error (the cause a fallback counts)
  };
  const std::vector<Case> cases = {
      // The error body is shown once, in the log line; the error itself names the status.
      {"status 500", plain500, "", ErrorKind::Llm,
       "Request failed with status 500 Internal Server Error", false,
       "LLM request failed: 500 Internal Server Error - model not loaded", false, Failure::Status},
      {"charset of the error body", latin1, "", ErrorKind::Llm,
       "Request failed with status 503 Service Unavailable", false,
       "LLM request failed: 503 Service Unavailable - caf\xC3\xA9", false, Failure::Status},
      // The log line shows the body's control characters escaped.
      {"control characters in the body", forged, "", ErrorKind::Llm,
       "Request failed with status 500 Internal Server Error", false,
       "LLM request failed: 500 Internal Server Error - oops\\n2025-01-31T00:00:00.000000Z  INFO "
       "forged\\u{1b}[2J",
       false, Failure::Status},
      // Only the start of a long error body is shown.
      {"error body of 300 bytes", long_error, "", ErrorKind::Llm,
       "Request failed with status 500 Internal Server Error", false,
       "LLM request failed: 500 Internal Server Error - " + std::string(255, 'e') + "...", false,
       Failure::Status},
      // An error body beyond the limit is not read: the text is empty.
      {"error body over 4 MiB", big_error, "", ErrorKind::Llm,
       "Request failed with status 500 Internal Server Error", false,
       "LLM request failed: 500 Internal Server Error - ", false, Failure::Status},
      {"answer over 4 MiB", FakeResponse::json(200, std::string(kMaxModelAnswerBytes + 1, ' ')), "",
       ErrorKind::Llm,
       "Failed to parse LLM response: response body longer than the limit of 4194304 bytes", false,
       "", false, Failure::InvalidReply},
      {"not JSON", FakeResponse::json(200, "<html>"), "", ErrorKind::Llm,
       "Failed to parse LLM response: ", true, "", false, Failure::InvalidReply},
      {"no usage",
       FakeResponse::json(200, R"({"id":"x","object":"o","created":1,"model":"m","choices":[]})"),
       "", ErrorKind::Llm, "Failed to parse LLM response: missing field `usage`", true, "", false,
       Failure::InvalidReply},
      {"refused", std::nullopt,
       "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/chat/completions", ErrorKind::Http,
       "failed to connect to 127.0.0.1:", true,
       "LLM request error: failed to connect to 127.0.0.1:", true, Failure::Unreachable},
      {"unusable endpoint", std::nullopt, "localhost:8081/v1", ErrorKind::Http,
       "invalid URL: relative URL without a base", false,
       "LLM request error: invalid URL: relative URL without a base", false, Failure::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    if (c.response) server.enqueue(*c.response);
    LlmConfig config = config_for(server);
    if (!c.endpoint.empty()) config.endpoint = c.endpoint;
    log::LogCapture capture;
    auto reply = call(config, {user("hi")}, std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), c.kind);
    EXPECT_EQ(failure_of(reply.error()), c.failure);
    if (c.prefix) {
      EXPECT_EQ(reply.error().payload_message().rfind(c.message, 0), 0u)
          << reply.error().payload_message();
    } else {
      EXPECT_EQ(reply.error().payload_message(), c.message);
    }
    auto lines = capture.messages("tollwick::llm");
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      if (c.log_prefix) {
        EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
      } else {
        EXPECT_EQ(lines[0], c.log);
      }
      EXPECT_TRUE(capture.has(err, "tollwick::llm", lines[0]));
    }
  }
}

// A server that accepts and never answers: the client's own limit (armed first) ends the call,
// so the outcome is the transport failure, not the outer time-out.
TEST_F(LlmClientTest, ASilentServerEndsOnTheClientsOwnLimit) {
  FakeServer server;
  server.enqueue(FakeResponse::hang());
  LlmConfig config = config_for(server);
  config.timeout_secs = 1;
  log::LogCapture capture;
  auto reply = call(config, {user("hi")}, std::nullopt);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Http);
  EXPECT_EQ(reply.error().message(), "HTTP request error: operation timed out");
  EXPECT_EQ(failure_of(reply.error()), Failure::Timeout);
  EXPECT_EQ(capture.messages("tollwick::llm"),
            std::vector<std::string>{"LLM request error: operation timed out"});
}

// An answer of exactly the 4 MiB limit is taken like any other.
TEST_F(LlmClientTest, AnAnswerOfExactlyTheLimitIsTaken) {
  const std::string empty = http::testing::chat_completion_body("");
  ASSERT_LT(empty.size(), kMaxModelAnswerBytes);
  const std::string content(kMaxModelAnswerBytes - empty.size(), 'a');
  FakeServer server;
  auto reply = http::testing::model_reply(content);
  ASSERT_EQ(reply.body.size(), kMaxModelAnswerBytes);
  server.enqueue(reply);
  auto answer = call(config_for(server), {user("hi")}, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->choices.at(0).message.content.text_content(), content);
}

// Calls from two serving threads (a context each) share one limit: the model never sees more
// requests at once than the limit, the calls beyond it wait and all are answered, and every
// slot is free again at the end.
TEST_F(LlmClientTest, CallsBeyondTheLimitWaitForAFreeSlotAcrossThreads) {
  FakeServer server([](const http::testing::ReceivedRequest&) {
    auto reply = http::testing::model_reply("ok");
    reply.delay = std::chrono::milliseconds(50);
    return reply;
  });
  LlmConfig config = config_for(server);
  config.max_concurrent_requests = 3;
  auto client = LlmClient::create(config);
  ASSERT_TRUE(client.has_value());

  constexpr int kPerThread = 8;
  std::atomic<int> answered{0};
  auto serve = [&] {
    asio::io_context ioc;
    std::vector<std::future<Result<ChatCompletionResponse>>> calls;
    for (int i = 0; i < kPerThread; ++i) {
      calls.push_back(asio::co_spawn(ioc, client->chat_completion({user("hi")}, std::nullopt),
                                     asio::use_future));
    }
    ioc.run();
    for (auto& f : calls) {
      auto reply = f.get();
      EXPECT_TRUE(reply.has_value()) << reply.error().message();
      if (reply) ++answered;
    }
  };
  std::thread other(serve);
  serve();
  other.join();
  EXPECT_EQ(answered, 2 * kPerThread);
  EXPECT_EQ(server.request_count(), 2u * kPerThread);
  EXPECT_EQ(server.most_requests_in_progress(), 3u);
  EXPECT_EQ(client->limiter().in_flight(), 0u);
  EXPECT_EQ(client->limiter().waiting(), 0u);
}

// A call still waiting for a slot when its time limit runs out fails as a time-out, with the
// time-out's log line; it never reaches the model.
TEST_F(LlmClientTest, ACallWhoseLimitRunsOutWhileWaitingIsATimeout) {
  FakeServer server;
  server.enqueue(http::testing::model_reply("never asked"));
  LlmConfig config = config_for(server);
  config.max_concurrent_requests = 1;
  config.timeout_secs = 1;
  auto client = LlmClient::create(config);
  ASSERT_TRUE(client.has_value());
  asio::io_context ioc;
  // The only slot is held here for longer than the call's limit.
  auto held = asio::co_spawn(ioc, client->limiter().acquire(CallLimiter::Clock::now() + 1h),
                             asio::use_future);
  ioc.run();
  auto slot = held.get();
  ASSERT_TRUE(slot.has_value());
  log::LogCapture capture;
  auto call =
      asio::co_spawn(ioc, client->chat_completion({user("hi")}, std::nullopt), asio::use_future);
  ioc.restart();
  ioc.run();
  auto reply = call.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(reply.error().message(), "Timeout error: LLM request timed out after 1s");
  EXPECT_EQ(capture.messages("tollwick::llm"),
            std::vector<std::string>{"LLM request timeout after 1s"});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(client->limiter().waiting(), 0u);
  *slot = CallLimiter::Slot();  // given back
  EXPECT_EQ(client->limiter().in_flight(), 0u);
}

asio::awaitable<void> short_sleep() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The caller goes away (its coroutine is cancelled): the model request is dropped with its
// connection, and nothing is reported as a failure of the model server.
asio::awaitable<bool> abandon_call(LlmClient client) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto call = client.chat_completion({user("hi")}, std::nullopt);
  auto result = co_await (std::move(call) || short_sleep());
  co_return result.index() == 1;
}

TEST_F(LlmClientTest, AnAbandonedCallClosesItsConnectionQuietly) {
  FakeServer server;
  server.enqueue(FakeResponse::hang());
  auto client = LlmClient::create(config_for(server));
  ASSERT_TRUE(client.has_value());
  log::LogCapture capture;
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, abandon_call(std::move(*client)), asio::use_future);
  ioc.run();
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
  EXPECT_TRUE(capture.messages("tollwick::llm").empty());
}

TEST(DecodeBodyText, DecodesByTheNamedCharsetAndReplacesBadBytes) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no content type", "plain", std::nullopt, "plain"},
      {"utf-8 kept", "caf\xC3\xA9", std::string("text/plain; charset=utf-8"), "caf\xC3\xA9"},
      {"invalid byte",
       "a\xFF"
       "b",
       std::string("text/plain"),
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "a\xE2\x82", std::nullopt, "a\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin-1", "caf\xE9", std::string("text/html; Charset=\"ISO-8859-1\""), "caf\xC3\xA9"},
      {"unknown charset", "x\xC3\xA9", std::string("text/plain; charset=no-such"), "x\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.body, c.content_type ? &*c.content_type : nullptr), c.expected);
  }
}

// What a log line shows of an error body: with the gate's scanner, no piece of a secret, even
// one that straddles the cut; without it, the start of the text as it is.
TEST(LoggableErrorText, RedactsBeforeItCuts) {
  static const auto scanner = secrets::Scanner::create({}).value();
  // An npm token's shape with a valid checksum is what the scanner needs; a GitHub classic
  // token is the same and easier to write: ghp_ + 30 characters + their CRC32 in base 62.
  const std::string body30 = "abcdefghijklmnopqrstuvwxyzABCD";
  const std::string token = "ghp_" + body30 + secrets::base62(secrets::crc32(body30), 6);
  ASSERT_EQ(scanner.scan(token).size(), 1u);
  struct Case {
    const char* name;
    std::string text;
    bool with_scanner;
    std::string shown;
  };
  const Case cases[] = {
      {"short, no secret", "model not loaded", true, "model not loaded"},
      {"a secret", "echo: " + token + " end", true, "echo: [REDACTED:github-token] end"},
      {"a secret across the cut", std::string(240, 'x') + " " + token, true,
       std::string(240, 'x') + " [REDACTED:githu..."},
      {"no scanner", "echo: " + token, false, "echo: " + token},
      {"long, no scanner", std::string(1000, 'y'), false, std::string(256, 'y') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = loggable_error_text(c.text, c.with_scanner ? &scanner : nullptr);
    EXPECT_EQ(shown, c.shown);
    if (c.with_scanner) EXPECT_EQ(shown.find(token.substr(0, 12)), std::string::npos);
  }
}

}  // namespace
}  // namespace tollwick::llm
