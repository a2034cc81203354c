// The secret gate end to end: a listener with the real service, a fake upstream and a fake
// local model on 127.0.0.1; requests with synthetic secrets of every built-in rule in every
// place a client writes text, streaming and not, in each mode.
#include "server/secret_gate.h"

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/testing/fake_model.h"
#include "http/testing/fake_server.h"
#include "http/testing/raw_client.h"
#include "http/testing/test_listener.h"
#include "log/testing/capture.h"
#include "secrets/testing/requests.h"
#include "secrets/testing/synthetic.h"
#include "server/chat_handler.h"
#include "server/service.h"

namespace tollwick::server {
namespace {

using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::RawClient;
using http::testing::RawResponse;
using http::testing::TestListener;
using secrets::testing::Place;
using ::testing::HasSubstr;

std::string post(std::string_view body, std::string_view extra = {}) {
  std::string r =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n";
  r.append(extra);
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.append(body);
  return r;
}

// One sample of each built-in rule (its first form), drawn once.
const std::vector<secrets::testing::Sample>& one_per_rule() {
  static const auto samples = [] {
    std::mt19937_64 rng(23);
    std::vector<secrets::testing::Sample> out;
    for (auto& s : secrets::testing::samples(rng)) {
      if (out.empty() || out.back().rule != s.rule) out.push_back(std::move(s));
    }
    return out;
  }();
  return samples;
}

class SecretGateRoute : public ::testing::Test {
 protected:
  void start(std::string mode) {
    Config config;
    config.server.upstream_url = upstream.url();
    config.server.forward_unknown_members = true;
    config.llm.endpoint = model.url("/v1/chat/completions");
    config.llm.model = "local-model";
    // Long enough for every sample: what is cut is not what this test is about.
    config.text_compression.max_files_in_listing = 10000;
    config.secrets.mode = std::move(mode);
    auto pipeline = pipeline::Pipeline::create(config);
    ASSERT_TRUE(pipeline) << pipeline.error().debug();
    auto client = http::Client::create({});
    ASSERT_TRUE(client);
    auto gate = make_secret_gate(config.secrets);
    ASSERT_TRUE(gate) << gate.error().debug();
    auto state = std::make_shared<AppState>(
        AppState{config, std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
                 std::move(*client), std::make_shared<RequestCounter>(),
                 upstream_target(config.server.upstream_url), std::move(*gate)});
    state_ = state;
    listener_ = std::make_unique<TestListener>(make_service(state));
    ASSERT_NE(listener_->port(), 0);
  }

  void classify_as(std::string_view intent) {
    const std::string name(intent);
    model.set_responder([name](const http::testing::ReceivedRequest&) {
      return http::testing::classification_reply(name, 0.95);
    });
  }

  // Streaming requests get a short event stream, the others a JSON document.
  void upstream_answers_both_modes() {
    upstream.set_responder([](const http::testing::ReceivedRequest& r) {
      if (r.body.find("\"stream\":true") != std::string::npos) {
        FakeResponse s;
        s.headers.push_back({"content-type", "text/event-stream"});
        s.chunks = {"data: {\"id\":\"up\"}\n\n", "data: [DONE]\n\n"};
        return s;
      }
      return FakeResponse::json(200, R"({"id":"up"})");
    });
  }

  RawResponse exchange(const std::string& request) {
    RawClient client(listener_->port());
    EXPECT_TRUE(client.send(request));
    auto response = client.read_response();
    EXPECT_TRUE(response.has_value());
    return response.value_or(RawResponse{});
  }

  // The body the upstream received for `body`, or "" when nothing reached it.
  std::string sent_upstream(const std::string& body, std::string_view extra = {}) {
    const auto before = upstream.request_count();
    last = exchange(post(body, extra));
    if (upstream.request_count() == before) return "";
    return upstream.requests().back().body;
  }

  FakeServer upstream;
  FakeServer model;
  RawResponse last;
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<TestListener> listener_;
};

// Every rule, every place, both paths: the upstream receives what it would have received had
// the client written the marker in place of the secret; one WARN line names the rule; no log
// line at any level holds the secret.
TEST_F(SecretGateRoute, EveryRuleInEveryPlaceIsRedactedOnBothPaths) {
  classify_as("EXPLORATION");  // remote_only: forwarded after the pipeline
  upstream_answers_both_modes();
  start("redact");
  for (const auto& s : one_per_rule()) {
    for (const auto& p : secrets::testing::kPlaces) {
      for (bool stream : {false, true}) {
        SCOPED_TRACE(s.rule + " in the " + p.name + (stream ? ", streaming" : ""));
        const std::string& rule = s.rule;
        const std::string marked =
            s.text.substr(0, s.begin) + "[REDACTED:" + rule + "]" + s.text.substr(s.end);
        log::LogCapture logs;
        const std::string sent =
            sent_upstream(secrets::testing::request_with(p.place, s.text, stream));
        EXPECT_EQ(last.status, 200u);
        EXPECT_EQ(last.body,
                  stream ? "data: {\"id\":\"up\"}\n\ndata: [DONE]\n\n" : R"({"id":"up"})");
        const auto warnings = logs.messages("tollwick::secrets");
        // A forwarded user message goes out as text: its image parts never leave.
        const bool dropped = p.place == Place::ImageUrl && !stream;
        EXPECT_EQ(warnings, dropped ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          "Secrets found: " + rule + "=" +
                                          std::to_string(secrets::testing::occurrences(p.place)) +
                                          "; request redacted"});
        for (const auto& e : logs.events()) {
          EXPECT_EQ(e.message.find(s.secret()), std::string::npos) << e.target << ": " << e.message;
        }
        EXPECT_EQ(sent, sent_upstream(secrets::testing::request_with(p.place, marked, stream)));
        EXPECT_EQ(sent.find(s.secret()), std::string::npos);
      }
    }
  }
}

// The four modes on both paths, with three findings of two rules and a credential in the
// authorization header that is itself token-shaped (never scanned, never touched).
TEST_F(SecretGateRoute, EachModeDoesWhatItSays) {
  std::mt19937_64 rng(5);
  std::map<std::string, secrets::testing::Sample> by_rule;
  for (auto& s : secrets::testing::samples(rng)) by_rule.emplace(s.rule, s);
  const std::string npm = by_rule.at("npm-token").secret();
  const std::string jwt = by_rule.at("jwt").secret();
  const std::string credential = "Bearer " + by_rule.at("github-token").secret();
  const std::string text =
      "NPM_TOKEN=" + npm + "\nretry with " + npm + "\nAuthorization: Bearer " + jwt + " done";
  const std::string redacted =
      "NPM_TOKEN=[REDACTED:npm-token]\nretry with [REDACTED:npm-token]\nAuthorization: Bearer "
      "[REDACTED:jwt] done";
  const std::string counts = "jwt=1, npm-token=2";
  const std::string blocked =
      "{\"error\":{\"code\":\"SECRET_DETECTED\",\"message\":\"Request blocked: it contains "
      "secrets (jwt, npm-token)\"}}";

  struct Case {
    const char* mode;
    bool forwarded;
    std::string upstream_text;  // the content the upstream receives
    std::string warning;        // the WARN line, or "" for none
  };
  const Case cases[] = {
      {"off", true, text, ""},
      {"audit", true, text, "Secrets found: " + counts + "; request forwarded unchanged"},
      {"redact", true, redacted, "Secrets found: " + counts + "; request redacted"},
      {"block", false, "", "Secrets found: " + counts + "; request blocked"},
  };
  classify_as("EXPLORATION");
  upstream_answers_both_modes();
  for (const auto& c : cases) {
    start(c.mode);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + (stream ? ", streaming" : ""));
      log::LogCapture logs;
      const auto count_before = state_->request_count->read();
      const std::string sent =
          sent_upstream(secrets::testing::request_with(Place::Content, text, stream),
                        "Authorization: " + credential + "\r\n");
      EXPECT_EQ(state_->request_count->read(), count_before + 1);
      EXPECT_TRUE(logs.has(spdlog::level::info, "tollwick::server",
                           "Chat completion request: model=gpt-test, messages=4, stream=" +
                               std::string(stream ? "true" : "false")));
      EXPECT_EQ(logs.messages("tollwick::secrets"), c.warning.empty()
                                                        ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.warning});
      if (!c.forwarded) {
        EXPECT_EQ(sent, "");
        EXPECT_EQ(last.status, 400u);
        ASSERT_NE(last.header("content-type"), nullptr);
        EXPECT_EQ(*last.header("content-type"), "application/json");
        EXPECT_EQ(last.body, blocked);
        continue;
      }
      EXPECT_EQ(last.status, 200u);
      const auto request = upstream.requests().back();
      ASSERT_NE(request.header("authorization"), nullptr);
      EXPECT_EQ(*request.header("authorization"), credential);
      std::string content;
      append_json_string(content, c.upstream_text);
      EXPECT_THAT(sent, HasSubstr("\"content\":" + content));
    }
  }
}

// Requests answered here are not scanned, nor is the classification call to the local model:
// both stay on the machine.
TEST_F(SecretGateRoute, LocalAnswersAndTheClassificationCallAreNotScanned) {
  std::mt19937_64 rng(6);
  std::string npm;
  for (const auto& s : secrets::testing::samples(rng)) {
    if (s.rule == "npm-token") npm = s.secret();
  }
  const std::string body =
      secrets::testing::request_with(Place::Content, "list the files; token " + npm);

  classify_as("SHELL");  // local_only: the fixed local reply
  start("block");
  {
    log::LogCapture logs;
    EXPECT_EQ(sent_upstream(body), "");
    EXPECT_EQ(last.status, 200u);
    EXPECT_THAT(last.body, HasSubstr("Task handled locally by TOLLWICK."));
    EXPECT_TRUE(logs.messages("tollwick::secrets").empty());
  }

  classify_as("EXPLORATION");
  start("redact");
  const auto asked = model.request_count();
  const std::string sent = sent_upstream(body);
  EXPECT_THAT(sent, HasSubstr("token [REDACTED:npm-token]"));
  ASSERT_EQ(model.request_count(), asked + 1);
  EXPECT_THAT(model.requests().back().body, HasSubstr(npm));
}

// A secret whose characters are escaped in the body is found once decoded, on both paths, and
// leaves in neither form.
TEST_F(SecretGateRoute, SecretsWrittenWithEscapesAreRedactedOnBothPaths) {
  std::mt19937_64 rng(12);
  const std::string key =
      "AKIA" + secrets::testing::random_text(rng, "ABCDEFGHJKLMNPQRSTUVWXYZ", 16);
  const std::string escaped = "\\u0041" + key.substr(1, 9) + "\\u00" +
                              fmt::format("{:02x}", static_cast<unsigned>(key[10])) +
                              key.substr(11);
  classify_as("EXPLORATION");
  upstream_answers_both_modes();
  start("redact");
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "not streaming");
    std::string body =
        "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":"
        "\"caf\\u00e9 key=" +
        escaped + "\\/end\"}]";
    body += stream ? ",\"stream\":true}" : "}";
    const std::string sent = sent_upstream(body);
    EXPECT_THAT(sent,
                HasSubstr("\"content\":\"caf\xC3\xA9 key=[REDACTED:aws-access-key-id]/end\""));
    EXPECT_EQ(sent.find(key), std::string::npos);
    EXPECT_EQ(sent.find(key.substr(1)), std::string::npos);
  }
}

TEST(SecretGate, OffBuildsNothingAndBadSectionsFailAsTheValidationDoes) {
  SecretsConfig config;
  auto off = make_secret_gate(config);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);

  config.mode = "redact";
  auto on = make_secret_gate(config);
  ASSERT_TRUE(on);
  ASSERT_NE(*on, nullptr);
  EXPECT_EQ((*on)->mode, secrets::Mode::Redact);

  config.disabled_rules = {"no-such-rule"};
  auto bad = make_secret_gate(config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().debug(),
      R"(Config(Validation("secrets.disabled_rules names an unknown rule: \"no-such-rule\"")))");
}

}  // namespace
}  // namespace tollwick::server
