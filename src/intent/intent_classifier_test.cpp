/*
 * Exercises the classifier end to end and piece by piece: the prompt text, the reading of a
 * model's reply, the single model request, and the hand-over to the routing policy. Reply parsing
 * is checked from tables of raw strings, with no network involved. The ClassifyTest fixture
 * instead points a real client at a FakeServer, runs the coroutine to completion, and lets the
 * tests inspect both the returned result and the request the server recorded. A test queues its
 * reply on the server before it calls the fixture, because the call blocks until the exchange is
 * over.
 */
#include "intent/intent_classifier.h"

#include <gtest/gtest.h>

#include <cmath>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/testing/fake_model.h"
#include "http/testing/fake_server.h"
#include "json/json.h"

namespace tollwick::intent {
namespace {

namespace asio = boost::asio;
using http::testing::FakeResponse;
using http::testing::FakeServer;

// Returns the digest as lowercase hex, two characters a byte, so it compares directly with a
// literal. EVP_Digest sets size to the 32 bytes SHA-256 yields; the buffer is larger because it is
// dimensioned for the biggest digest.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < size; ++i) {
    // The high four bits come first, as hex is conventionally written: 0xAF gives "a" and then
    // "f".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

// Pins the prompt byte for byte, so an edit to its wording must come with a new size and digest
// here. The size and newline checks are weaker than the digest but give a more readable hint when
// something changed.
TEST(ClassificationPrompt, IsTheFixedText) {
  EXPECT_EQ(kClassificationPrompt.size(), 872u);
  // Fifteen newlines with none at the end make sixteen lines. The tail matters because the request
  // appends its own blank line after the prompt.
  EXPECT_EQ(std::count(kClassificationPrompt.begin(), kClassificationPrompt.end(), '\n'), 15);
  EXPECT_NE(kClassificationPrompt.back(), '\n');
  EXPECT_EQ(sha256_hex(kClassificationPrompt),
            "6e3e9acb79707819c8bcc5d5e4d1419fedcfd0404f31975ac7d1abe37860d811");
  EXPECT_EQ(kClassificationSystemPrompt,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
  EXPECT_EQ(kClassificationSystemPrompt.size(), 76u);
}

// The values a successful parse must give. The confidence is compared exactly, so each row writes
// the float literal the parsed number must round to.
struct Expected {
  Intent intent;
  float confidence;
  std::string reasoning;
  // Defaults to none, so that rows without a sub-intent can leave it out.
  std::optional<std::string> sub_intent = std::nullopt;
};

// Valid JSON of an unexpected shape is still a success: a missing or wrongly typed field takes its
// default, so {"confidence": "0.9"} gives 0.0 and a bare 42 gives Unknown. An error is left for
// text that is not JSON once a candidate has been cut out of the reply.
TEST(ParseClassificationResponse, ChoosesAndReadsTheJsonText) {
  const std::string fence = "```json";
  const std::string close = "```";
  struct Case {
    const char* name;
    std::string reply;
    std::optional<Expected> expected;  // none: the Intent error
  };
  // Confidence is passed on without clamping: 2 and -0.25 arrive as they are, and 1e300, too large
  // for a float, becomes infinity. Intent names ignore case and may lack the underscore, but a
  // blank in the name gives Unknown. Two objects in one reply are an error; neither is picked.
  const std::vector<Case> cases = {
      {"exact object", R"({"intent": "shell", "confidence": 0.95, "reasoning": "lists files"})",
       Expected{Intent::Shell, 0.95f, "lists files"}},
      {"fenced with prose around",
       "Sure!\n" + fence +
           "\n{\"intent\": \"DEBUG\", \"confidence\": 0.8, \"reasoning\": \"trace\"}\n" + close +
           "\nHope that helps.",
       Expected{Intent::Debug, 0.8f, "trace"}},
      {"fenced, a [ inside a string wins",
       fence + "\n{\"intent\": \"DEBUG\", \"confidence\": 0.8, \"reasoning\": \"see [1]\"}\n" +
           close,
       std::nullopt},
      {"fenced without a closing fence",
       fence + "\n{\"intent\": \"REVIEW\", \"confidence\": 0.5, \"reasoning\": \"r\"}  ",
       Expected{Intent::Review, 0.5f, "r"}},
      {"fence with no bracket after it: the object span",
       "{\"intent\": \"META\", \"confidence\": 1, \"reasoning\": \"m\"} " + fence + " done",
       Expected{Intent::Meta, 1.0f, "m"}},
      {"between two closing fences",
       close + "\n{\"intent\": \"VISION\", \"confidence\": 0.9}\n" + close,
       Expected{Intent::Vision, 0.9f, "No reasoning provided"}},
      {"prose around, no fence",
       "The answer is {\"intent\": \"ARCHITECTURE\", \"confidence\": 0.7} as asked.",
       Expected{Intent::Architecture, 0.7f, "No reasoning provided"}},
      {"two objects", "{\"intent\": \"SHELL\"} or maybe {\"intent\": \"DEBUG\"}", std::nullopt},
      {"bare word", "SHELL", std::nullopt},
      {"empty reply", "", std::nullopt},
      {"blank reply", " \n\t ", std::nullopt},
      {"truncated object", "{\"intent\": \"SHELL\", \"confidence\": 0.9", std::nullopt},
      {"array of numbers", "[1, 2, 3]", Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"array holding one object",
       "[{\"intent\": \"EXPLORATION\", \"confidence\": 0.6, \"reasoning\": \"x\"}]",
       Expected{Intent::Exploration, 0.6f, "x"}},
      {"empty object", "{}", Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"trimmed number", "  \xC2\xA0 42 \xE3\x80\x80\n",
       Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"string value", "\"SHELL\"", Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"confidence as a string", R"({"intent": "SHELL", "confidence": "0.9"})",
       Expected{Intent::Shell, 0.0f, "No reasoning provided"}},
      {"confidence 2", R"({"confidence": 2})",
       Expected{Intent::Unknown, 2.0f, "No reasoning provided"}},
      {"confidence 1", R"({"confidence": 1})",
       Expected{Intent::Unknown, 1.0f, "No reasoning provided"}},
      {"negative confidence kept", R"({"confidence": -0.25})",
       Expected{Intent::Unknown, -0.25f, "No reasoning provided"}},
      {"confidence beyond float", R"({"confidence": 1e300})",
       Expected{Intent::Unknown, INFINITY, "No reasoning provided"}},
      {"intent without underscore", R"({"intent": "simplecode"})",
       Expected{Intent::SimpleCode, 0.0f, "No reasoning provided"}},
      {"intent with a blank", R"({"intent": "simple code"})",
       Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"intent as a number", R"({"intent": 3})",
       Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"reasoning as a number", R"({"reasoning": 3})",
       Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"sub-intent", R"({"intent": "DEBUG", "sub_intent": "segfault"})",
       Expected{Intent::Debug, 0.0f, "No reasoning provided", "segfault"}},
      {"sub-intent null", R"({"sub_intent": null})",
       Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"sub-intent a number", R"({"sub_intent": 5})",
       Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      // Reversed spans go on with the next rule: "} ... {" falls to the array span, then to
      // the trimmed reply.
      {"reversed braces, array after", "} [\"a\"] {",
       Expected{Intent::Unknown, 0.0f, "No reasoning provided"}},
      {"reversed braces and brackets", " } ] x [ { ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = IntentClassifier::parse_classification_response(c.reply);
    if (!c.expected) {
      // ASSERT leaves the whole test function, so a failure here also skips the remaining rows; it
      // is needed because error() is read next.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::Intent);
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(
          result.error().payload_message().rfind("Failed to parse intent classification: ", 0), 0u)
          << result.error().payload_message();
      // The message must go on after the prefix, so that the reader's own description is not lost.
      EXPECT_GT(result.error().payload_message().size(),
                std::string("Failed to parse intent classification: ").size());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->intent, c.expected->intent);
    EXPECT_EQ(result->confidence, c.expected->confidence);
    EXPECT_EQ(result->reasoning, c.expected->reasoning);
    EXPECT_EQ(result->sub_intent, c.expected->sub_intent);
  }
}

// The expected detail is taken from json::parse at run time, so a change in the reader's wording
// does not break this test. "SHELL" holds no fence or bracket, so both parsers see the same text.
// The message() form puts the error kind's label before the payload.
TEST(ParseClassificationResponse, TheErrorCarriesTheReadersDescription) {
  auto result = IntentClassifier::parse_classification_response("SHELL");
  ASSERT_FALSE(result.has_value());
  auto reader = json::parse("SHELL");
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(
      result.error().message(),
      "Intent classification error: Failed to parse intent classification: " + reader.error());
}

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Gives each test a full classification against a local server, with a new client and classifier
// for every call.
class ClassifyTest : public ::testing::Test {
 protected:
  // Runs the coroutine on this thread and returns its result. The classifier is a local that
  // outlives the run, as it must, since the member coroutine uses it while suspended.
  Result<IntentClassification> classify(const FakeServer& server,
                                        std::vector<ChatMessage> messages) {
    LlmConfig config;
    config.endpoint = server.url("/v1/chat/completions");
    config.timeout_secs = 5;
    auto client = llm::LlmClient::create(config);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(client.has_value());
    IntentClassifier classifier(std::move(*client), RoutingConfig{});
    asio::io_context ioc;
    auto future = asio::co_spawn(ioc, classifier.classify(std::move(messages)), asio::use_future);
    // run() drives the coroutine and returns when no work is left, so the future is ready below.
    // Calling get() first would block this thread with nobody to do the work.
    ioc.run();
    return future.get();
  }
};

TEST_F(ClassifyTest, SendsTheLastUserMessageInThePromptAndReadsTheReply) {
  FakeServer server;
  server.enqueue(http::testing::model_reply(
      "```json\n{\"intent\": \"SHELL\", \"confidence\": 0.1, \"reasoning\": \"listing\"}\n```"));
  // An image between two texts shows that only the text parts reach the prompt, joined by a
  // newline.
  std::vector<ContentPart> parts = {
      ContentPart::make_text("list the files"),
      ContentPart::make_image(ImageUrl{"data:image/png;base64,AA", std::nullopt, {}}),
      ContentPart::make_text("in src")};
  // The chosen message is neither the first nor the last: the older question and the trailing
  // assistant message must both be passed over.
  auto result = classify(server, {message(MessageRole::User, "an older question"),
                                  message(MessageRole::Assistant, "an answer"),
                                  message(MessageRole::User, MessageContent(parts)),
                                  message(MessageRole::Assistant, "trailing")});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->intent, Intent::Shell);
  // A low confidence is returned as the model gave it; the threshold plays a part only when a
  // route is chosen.
  EXPECT_EQ(result->confidence, 0.1f);
  EXPECT_EQ(result->reasoning, "listing");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body.has_value());
  // std::get throws if the JSON value has another type, so a malformed request ends the test here
  // instead of slipping through.
  const auto& sent = std::get<json::Object>(body->storage());
  const auto& list = std::get<json::Array>(sent.at("messages").storage());
  ASSERT_EQ(list.size(), 2u);
  const auto& system = std::get<json::Object>(list[0].storage());
  EXPECT_EQ(std::get<std::string>(system.at("role").storage()), "system");
  EXPECT_EQ(std::get<std::string>(system.at("content").storage()), kClassificationSystemPrompt);
  const auto& prompt = std::get<json::Object>(list[1].storage());
  EXPECT_EQ(std::get<std::string>(prompt.at("role").storage()), "user");
  EXPECT_EQ(std::get<std::string>(prompt.at("content").storage()),
            std::string(kClassificationPrompt) + "\n\nUser request:\nlist the files\nin src");
}

// These cases succeed with a fixed Unknown result instead of failing, so a caller must not take
// success as proof that the model was asked.
TEST_F(ClassifyTest, NoUsableUserMessageAsksNoModel) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
  };
  // In the last two rows an earlier user message has text, yet it is not used: only the last user
  // message counts.
  const std::vector<Case> cases = {
      {"no messages", {}},
      {"system and assistant only",
       {message(MessageRole::System, "sys"), message(MessageRole::Assistant, "hello")}},
      {"last user message empty",
       {message(MessageRole::User, "list the files"), message(MessageRole::User, "")}},
      {"last user message an empty part list",
       {message(MessageRole::User, "x"),
        message(MessageRole::User, MessageContent(std::vector<ContentPart>{}))}},
  };
  // One server serves all rows and has no reply queued, so the final count of zero covers every
  // case together.
  FakeServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = classify(server, c.messages);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->intent, Intent::Unknown);
    EXPECT_EQ(result->confidence, 0.0f);
    EXPECT_EQ(result->reasoning, "No user message found");
    EXPECT_FALSE(result->sub_intent);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A message with an image part but no text is not empty, unlike the empty part list above, so the
// model is still asked once.
TEST_F(ClassifyTest, AnImageOnlyMessageIsSentWithAnEmptyText) {
  FakeServer server;
  server.enqueue(http::testing::classification_reply("VISION", 0.9));
  std::vector<ContentPart> parts = {
      ContentPart::make_image(ImageUrl{"http://x/a.png", std::nullopt, {}})};
  auto result = classify(server, {message(MessageRole::User, MessageContent(parts))});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->intent, Intent::Vision);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ClassifyTest, FailuresComeBackUnchanged) {
  struct Case {
    const char* name;
    FakeResponse response;
    ErrorKind kind;
    std::string message_start;
  };
  // The kind tells the stages apart: status 500 stays an Llm error, while a 200 reply without
  // choices or with mere prose becomes an Intent error from the parsing step.
  const std::vector<Case> cases = {
      {"server error", FakeResponse::json(500, "down"), ErrorKind::Llm,
       "Request failed with status 500"},
      {"no choices",
       FakeResponse::json(200,
                          R"({"id":"x","object":"o","created":1,"model":"m","choices":[],)"
                          R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"),
       ErrorKind::Intent, "Failed to parse intent classification: "},
      {"prose", http::testing::model_reply("I think it is a shell request."), ErrorKind::Intent,
       "Failed to parse intent classification: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps a queued reply from reaching another case.
    FakeServer server;
    server.enqueue(c.response);
    auto result = classify(server, {message(MessageRole::User, "list the files")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().payload_message().rfind(c.message_start, 0), 0u)
        << result.error().payload_message();
  }
}

TEST(MakeRoutingDecision, FollowsThePolicy) {
  LlmConfig config;
  auto client = llm::LlmClient::create(config);
  ASSERT_TRUE(client.has_value());
  RoutingConfig policy;
  // With SHELL off the local list, the confidence decides: 0.9 reaches the local route, 0.5 falls
  // back to remote. ARCHITECTURE is remote either way.
  policy.local_only_intents.clear();
  IntentClassifier classifier(std::move(*client), policy);
  EXPECT_EQ(classifier.make_routing_decision({Intent::Shell, 0.9f, "r", std::nullopt}),
            Route::LocalOnly);
  EXPECT_EQ(classifier.make_routing_decision({Intent::Shell, 0.5f, "r", std::nullopt}),
            Route::RemoteOnly);
  EXPECT_EQ(classifier.make_routing_decision({Intent::Architecture, 1.0f, "r", std::nullopt}),
            Route::RemoteOnly);
}

}  // namespace
}  // namespace tollwick::intent
