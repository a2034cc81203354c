// The relays of the other inference APIs over real sockets: a listener with the real service,
// a fake upstream that stands for each API on 127.0.0.1, clients over HTTP/1.1 and h2c.
#include "server/relay.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_string.h"
#include "http/testing/fake_server.h"
#include "http/testing/h2_client.h"
#include "http/testing/raw_client.h"
#include "http/testing/test_listener.h"
#include "log/testing/capture.h"
#include "secrets/testing/synthetic.h"
#include "server/secret_gate.h"
#include "server/service.h"

namespace tollwick::server {
namespace {

using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::H2Client;
using http::testing::RawClient;
using http::testing::RawResponse;
using http::testing::TestListener;
using ::testing::HasSubstr;

std::string request(std::string_view method, std::string_view target, std::string_view headers,
                    std::string_view body) {
  std::string r(method);
  r.append(" ").append(target).append(" HTTP/1.1\r\nHost: tollwick.test\r\n");
  r.append(headers);
  if (!body.empty() || method == "POST") {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r.append(body);
  return r;
}

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// A synthetic secret of the npm rule (checksum and all), drawn once.
const std::string& npm_token() {
  static const std::string token = [] {
    std::mt19937_64 rng(9);
    for (const auto& s : secrets::testing::samples(rng)) {
      if (s.rule == "npm-token") return s.secret();
    }
    return std::string();
  }();
  return token;
}

class RelayRoute : public ::testing::Test {
 protected:
  // The three relays aimed at the fake upstream (Responses through server.upstream-url).
  void start(const std::function<void(Config&)>& adjust = {}) {
    // The old listener goes first, while the state whose metrics its connections count into
    // is still held.
    listener_.reset();
    Config config;
    config.server.upstream_url = upstream.url();
    config.relay.anthropic_url = upstream.url();
    config.relay.gemini_url = upstream.url();
    config.server.metrics = true;
    if (adjust) adjust(config);
    auto pipeline = pipeline::Pipeline::create(config);
    ASSERT_TRUE(pipeline) << pipeline.error().debug();
    http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
    auto client = http::Client::create(options);
    ASSERT_TRUE(client);
    auto gate = make_secret_gate(config.secrets);
    ASSERT_TRUE(gate) << gate.error().debug();
    auto state = std::make_shared<AppState>(
        AppState{config, std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
                 std::move(*client), std::make_shared<RequestCounter>(),
                 upstream_target(config.server.upstream_url), std::move(*gate),
                 ServerMetrics::create(config.server.metrics)});
    state_ = state;
    listener_ = std::make_unique<TestListener>(make_service(state));
    ASSERT_NE(listener_->port(), 0);
  }

  RawResponse exchange(const std::string& bytes) {
    RawClient client(listener_->port());
    EXPECT_TRUE(client.send(bytes));
    auto response = client.read_response();
    EXPECT_TRUE(response.has_value());
    return response.value_or(RawResponse{});
  }

  std::string metrics() { return exchange(request("GET", "/metrics", "", "")).body; }

  FakeServer upstream;
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<TestListener> listener_;
};

// Each API's request as its SDK sends it: the method, path and query kept, every end-to-end
// header forwarded (the credential in whichever header the API uses), the hop-by-hop ones and
// the client's host left behind, the body byte for byte with the gate off. The answer comes
// back with its status and end-to-end headers, and one INFO line tells the API, model and
// stream flag.
TEST_F(RelayRoute, RequestsAndAnswersPassAsTheySent) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;  // path and query, as sent and as the upstream must see them
    std::string headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> forwarded;  // must arrive as they are
    std::string log;
    std::string api;
  };
  const std::string messages_body =
      R"({"model":"claude-sonnet-4-5","max_tokens":64,"stream":true,"messages":[{"role":"user",)"
      R"("content":"caf\u00e9 \/ \"hi\""}],  "metadata" : {"user_id":"u\n1"}})";
  const std::string responses_body =
      R"({"model":"gpt-5-codex","input":[{"type":"function_call_output","call_id":"c1",)"
      R"("output":"done"}],"stream":false,"store":false})";
  const std::string gemini_body = R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})";
  const Case cases[] = {
      {"messages",
       "POST",
       "/v1/messages?beta=true",
       "x-api-key: sk-ant-test\r\nanthropic-version: 2023-06-01\r\n"
       "anthropic-beta: interleaved-thinking-2025-05-14\r\nContent-Type: application/json\r\n"
       "Connection: keep-alive, X-Hop\r\nX-Hop: dropped\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Authorization: Basic eA==\r\nTE: trailers\r\nUpgrade: h2c\r\n"
       "X-Stainless-Lang: js\r\n",
       messages_body,
       {{"x-api-key", "sk-ant-test"},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "interleaved-thinking-2025-05-14"},
        {"content-type", "application/json"},
        {"x-stainless-lang", "js"}},
       "Relay request: api=messages, model=claude-sonnet-4-5, stream=true",
       "messages"},
      {"count tokens",
       "POST",
       "/v1/messages/count_tokens",
       "x-api-key: k\r\n",
       messages_body,
       {{"x-api-key", "k"}},
       "Relay request: api=messages, model=claude-sonnet-4-5, stream=true",
       "messages"},
      {"responses",
       "POST",
       "/v1/responses",
       "Authorization: Bearer sk-test\r\n",
       responses_body,
       {{"authorization", "Bearer sk-test"}},
       "Relay request: api=responses, model=gpt-5-codex, stream=false",
       "responses"},
      {"responses by id",
       "GET",
       "/v1/responses/resp_1?include=x",
       "Authorization: Bearer t\r\n",
       "",
       {{"authorization", "Bearer t"}},
       "Relay request: api=responses, model=, stream=false",
       "responses"},
      {"responses delete",
       "DELETE",
       "/v1/responses/resp_1",
       "",
       "",
       {},
       "Relay request: api=responses, model=, stream=false",
       "responses"},
      {"gemini stream",
       "POST",
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
       "x-goog-api-key: AIza-test\r\nx-goog-api-client: genai-js\r\n",
       gemini_body,
       {{"x-goog-api-key", "AIza-test"}, {"x-goog-api-client", "genai-js"}},
       "Relay request: api=gemini, model=gemini-2.5-pro, stream=true",
       "gemini"},
      {"gemini with the key in the query",
       "POST",
       "/v1beta/models/gemini-2.5-flash:generateContent?key=AIza-q",
       "",
       gemini_body,
       {},
       "Relay request: api=gemini, model=gemini-2.5-flash, stream=false",
       "gemini"},
      {"gemini models",
       "GET",
       "/v1beta/models",
       "x-goog-api-key: k\r\n",
       "",
       {{"x-goog-api-key", "k"}},
       "Relay request: api=gemini, model=, stream=false",
       "gemini"},
  };
  upstream.set_responder([](const http::testing::ReceivedRequest&) {
    FakeResponse r = FakeResponse::json(429, R"({"type":"error","error":{"type":"rate_limit"}})");
    r.headers.push_back({"request-id", "req_123"});
    r.headers.push_back({"retry-after", "7"});
    r.headers.push_back({"anthropic-ratelimit-requests-remaining", "0"});
    r.headers.push_back({"keep-alive", "timeout=5"});
    r.headers.push_back({"x-hop-back", "dropped"});
    r.headers.push_back({"connection", "x-hop-back"});
    return r;
  });
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture logs;
    const auto before = upstream.request_count();
    const RawResponse answer = exchange(request(c.method, c.target, c.headers, c.body));
    ASSERT_EQ(upstream.request_count(), before + 1);
    const auto got = upstream.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    for (const auto& [name, value] : c.forwarded) {
      ASSERT_NE(got.header(name), nullptr) << name;
      EXPECT_EQ(*got.header(name), value) << name;
    }
    for (const char* name : {"connection", "x-hop", "keep-alive", "proxy-authorization", "te",
                             "upgrade", "transfer-encoding"}) {
      EXPECT_EQ(got.header(name), nullptr) << name;
    }
    ASSERT_NE(got.header("host"), nullptr);
    EXPECT_EQ(*got.header("host"), "127.0.0.1:" + std::to_string(upstream.port()));
    if (c.body.empty()) {
      EXPECT_EQ(got.header("content-length"), nullptr);
    } else {
      ASSERT_NE(got.header("content-length"), nullptr);
      EXPECT_EQ(*got.header("content-length"), std::to_string(c.body.size()));
    }

    EXPECT_EQ(answer.status, 429u);
    EXPECT_EQ(answer.body, R"({"type":"error","error":{"type":"rate_limit"}})");
    for (const char* name :
         {"request-id", "retry-after", "anthropic-ratelimit-requests-remaining", "content-type"}) {
      EXPECT_NE(answer.header(name), nullptr) << name;
    }
    EXPECT_EQ(answer.header("x-hop-back"), nullptr);
    EXPECT_EQ(answer.header("keep-alive"), nullptr);
    EXPECT_EQ(answer.count("date"), 1u);
    EXPECT_EQ(logs.messages("tollwick::server"), std::vector<std::string>{c.log});
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.message.find("sk-"), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("AIza"), std::string::npos) << e.message;
    }
  }
  const std::string m = metrics();
  EXPECT_THAT(m, HasSubstr("tollwick_relay_requests_total{api=\"messages\"} 2"));
  EXPECT_THAT(m, HasSubstr("tollwick_relay_requests_total{api=\"responses\"} 3"));
  EXPECT_THAT(m, HasSubstr("tollwick_relay_requests_total{api=\"gemini\"} 3"));
  EXPECT_THAT(m, HasSubstr("tollwick_upstream_calls_total{outcome=\"error_status\"} 8"));
}

// An event stream goes to the client as the upstream writes it: the first event arrives while
// the upstream still holds back the second, and the bytes are the upstream's, byte for byte.
TEST_F(RelayRoute, EventStreamsAreRelayedAsTheyArrive) {
  const std::vector<std::string> events = {
      "event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"caf\xC3\xA9\"}}\n\n",
      ": keep-alive comment\r\n\r\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
  };
  auto second = upstream.make_gate();
  upstream.set_responder([&](const http::testing::ReceivedRequest&) {
    FakeResponse r;
    r.headers.push_back({"content-type", "text/event-stream; charset=utf-8"});
    r.headers.push_back({"request-id", "req_sse"});
    r.chunks = events;
    r.chunk_gates = {nullptr, second};
    return r;
  });
  start();
  std::string all;
  for (const auto& e : events) all += e;

  RawClient client(listener_->port());
  ASSERT_TRUE(client.send(request("POST", "/v1/messages", "x-api-key: k\r\n",
                                  R"({"model":"m","stream":true,"messages":[]})")));
  // The first event comes through while the second is held back upstream.
  const auto first_seen = [&] {
    return client.pending().find("message_start") != std::string::npos;
  };
  while (!first_seen() && client.fill()) {
  }
  EXPECT_TRUE(first_seen());
  EXPECT_EQ(client.pending().find("content_block_delta"), std::string::npos);
  second->open();
  auto answer = client.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u);
  EXPECT_TRUE(answer->complete);
  EXPECT_EQ(answer->body, all);
  ASSERT_NE(answer->header("request-id"), nullptr);
  EXPECT_EQ(*answer->header("content-type"), "text/event-stream; charset=utf-8");

  // The same over h2c, for the Responses and Gemini relays.
  second->open();
  H2Client h2(listener_->port());
  const int32_t a = h2.submit("POST", "/v1/responses", {{"authorization", "Bearer k"}},
                              R"({"model":"m","stream":true,"input":"hi"})");
  const int32_t b = h2.submit("POST", "/v1beta/models/g:streamGenerateContent?alt=sse",
                              {{"x-goog-api-key", "k"}}, R"({"contents":[]})");
  ASSERT_TRUE(h2.wait_all_closed());
  for (int32_t id : {a, b}) {
    EXPECT_EQ(h2.result(id).status, 200u);
    EXPECT_EQ(h2.result(id).error_code, 0u);
    EXPECT_EQ(h2.result(id).body, all);
    ASSERT_NE(h2.result(id).header("request-id"), nullptr);
  }
  EXPECT_EQ(upstream.requests().back().target, "/v1beta/models/g:streamGenerateContent?alt=sse");
  // The client sees the end a moment before the relay's own frame is gone.
  EXPECT_TRUE(upstream.wait_until(
      [&] { return metrics().find("tollwick_streams_in_flight 0") != std::string::npos; }));
}

// tollwick's own failures reach the client in its API's error shape, with the status that
// says what happened.
TEST_F(RelayRoute, FailuresComeInEachApisOwnShape) {
  const std::string secret = npm_token();
  struct Case {
    const char* name;
    std::function<void(Config&)> adjust;
    std::string body;
    unsigned status;
    std::string messages;  // the answer to the Messages relay; the others follow from it
    std::string responses;
    std::string gemini;
  };
  const std::string blocked = "Request blocked: it contains secrets (npm-token)";
  const std::string not_json =
      "Request refused: its body is not JSON, and the secret gate sends nothing it cannot read";
  const Case cases[] = {
      {"body too large", [](Config& c) { c.relay.max_body_bytes = 16; },
       R"({"model":"m","messages":[]})", 413,
       R"j({"type":"error","error":{"type":"request_too_large","message":"Request body is longer than the limit of 16 bytes (relay.max_body_bytes)"}})j",
       R"j({"error":{"message":"Request body is longer than the limit of 16 bytes (relay.max_body_bytes)","type":"invalid_request_error","code":"request_too_large"}})j",
       R"j({"error":{"code":413,"message":"Request body is longer than the limit of 16 bytes (relay.max_body_bytes)","status":"INVALID_ARGUMENT"}})j"},
      {"secrets in mode block", [](Config& c) { c.secrets.mode = "block"; },
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":" + json_text(secret) + "}]}",
       400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":")" + blocked +
           R"("}})",
       R"({"error":{"message":")" + blocked +
           R"(","type":"invalid_request_error","code":"SECRET_DETECTED"}})",
       R"({"error":{"code":400,"message":")" + blocked + R"(","status":"INVALID_ARGUMENT"}})"},
      {"not JSON in mode redact", [](Config& c) { c.secrets.mode = "redact"; }, "token=" + secret,
       400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":")" + not_json +
           R"("}})",
       R"({"error":{"message":")" + not_json +
           R"(","type":"invalid_request_error","code":"invalid_json"}})",
       R"({"error":{"code":400,"message":")" + not_json + R"(","status":"INVALID_ARGUMENT"}})"},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"messages", "/v1/messages"},
      {"responses", "/v1/responses"},
      {"gemini", "/v1beta/models/g:generateContent"},
  };
  for (const auto& c : cases) {
    start(c.adjust);
    const auto before = upstream.request_count();
    for (const auto& [api, path] : routes) {
      SCOPED_TRACE(std::string(c.name) + ", " + api);
      const RawResponse answer = exchange(request("POST", path, "", c.body));
      EXPECT_EQ(answer.status, c.status);
      ASSERT_NE(answer.header("content-type"), nullptr);
      EXPECT_EQ(*answer.header("content-type"), "application/json");
      EXPECT_EQ(answer.body, api == "messages"    ? c.messages
                             : api == "responses" ? c.responses
                                                  : c.gemini);
    }
    EXPECT_EQ(upstream.request_count(), before) << c.name;
  }

  // Unreachable: the Messages relay aimed at a port where nothing listens. Out of time: an
  // upstream that never answers.
  const auto closed_port = [] {
    FakeServer gone;
    return gone.url();
  }();
  // Whoever runs tollwick sees why in the log, as on the chat route.
  const auto logged_error = [](const log::LogCapture& logs, const std::string& api) {
    for (const auto& e : logs.events()) {
      if (e.level == spdlog::level::err && e.target == "tollwick::server" &&
          e.message.starts_with("Relay error: api=" + api + ", Failed to call upstream: "))
        return true;
    }
    return false;
  };
  start([&](Config& c) { c.relay.anthropic_url = closed_port; });
  log::LogCapture logs;
  RawResponse answer = exchange(request("POST", "/v1/messages", "", "{}"));
  EXPECT_EQ(answer.status, 502u);
  EXPECT_THAT(
      answer.body,
      HasSubstr(
          R"({"type":"error","error":{"type":"api_error","message":"Failed to call upstream: )"));
  EXPECT_TRUE(logged_error(logs, "messages"));

  upstream.set_responder(
      [](const http::testing::ReceivedRequest&) { return FakeResponse::hang(); });
  start([](Config& c) { c.server.upstream_timeout_secs = 1; });
  logs.clear();
  answer = exchange(request("POST", "/v1beta/models/g:generateContent", "", "{}"));
  EXPECT_EQ(answer.status, 504u);
  EXPECT_TRUE(logged_error(logs, "gemini"));
  EXPECT_EQ(
      answer.body,
      R"({"error":{"code":504,"message":"Failed to call upstream: operation timed out","status":"DEADLINE_EXCEEDED"}})");
  answer = exchange(request("POST", "/v1/responses", "", "{}"));
  EXPECT_EQ(answer.status, 504u);
  EXPECT_EQ(
      answer.body,
      R"({"error":{"message":"Failed to call upstream: operation timed out","type":"server_error","code":"upstream_timeout"}})");
}

// In mode redact a secret is replaced wherever it stands in each API's body (a tool's result,
// a function call's output, a function response, a system block, an object key), and every
// other byte leaves as the client wrote it. In mode audit a body that is not JSON leaves with
// a WARN line.
TEST_F(RelayRoute, TheGateRedactsEachApisBodiesInPlace) {
  const std::string secret = npm_token();
  const std::string marker = "[REDACTED:npm-token]";
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // with {S} where the secret stands
  };
  const Case cases[] = {
      {"a Messages tool result", "/v1/messages",
       R"({"model":"claude","system":[{"type":"text","text":"be brief"}],"messages":[)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"read",)"
       R"("input":{"path":".npmrc"}}]},{"role":"user","content":[{"type":"tool_result",)"
       R"("tool_use_id":"toolu_1","content":"//registry.npmjs.org/:_authToken={S}\n"}]}],)"
       R"( "stream" : true })"},
      {"a Messages system block", "/v1/messages",
       R"({"model":"claude","system":[{"type":"text","text":"token {S}"}],"messages":[]})"},
      {"a Responses function call output", "/v1/responses",
       R"({"model":"gpt-5","input":[{"type":"function_call","call_id":"c1","name":"sh",)"
       R"("arguments":"{\"cmd\":\"cat .npmrc\"}"},{"type":"function_call_output","call_id":"c1",)"
       R"("output":"{S}"}]})"},
      {"a Gemini function response", "/v1beta/models/g:generateContent",
       R"({"contents":[{"role":"user","parts":[{"functionResponse":{"name":"read",)"
       R"("response":{"content":"NPM_TOKEN={S}","note":"kept as written\u000a"}}}]}]})"},
      {"an object key", "/v1/messages",
       R"({"model":"claude","metadata":{"{S}":true},"messages":[]})"},
  };
  start([](Config& c) { c.secrets.mode = "redact"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    std::string expected = c.body;
    body.replace(body.find("{S}"), 3, secret);
    expected.replace(expected.find("{S}"), 3, marker);
    log::LogCapture logs;
    const RawResponse answer = exchange(request("POST", c.path, "", body));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(upstream.requests().back().body, expected);
    EXPECT_EQ(logs.messages("tollwick::secrets"),
              std::vector<std::string>{"Secrets found: npm-token=1; request redacted"});
  }

  start([](Config& c) { c.secrets.mode = "audit"; });
  log::LogCapture logs;
  const std::string text = "token=" + secret;
  EXPECT_EQ(exchange(request("POST", "/v1/messages", "", text)).status, 200u);
  EXPECT_EQ(upstream.requests().back().body, text);
  EXPECT_EQ(logs.messages("tollwick::secrets"),
            std::vector<std::string>{"Request body is not JSON; forwarded unscanned"});
}

// A client that goes away while the upstream works cancels the call: its connection upstream
// is closed, not left to finish.
TEST_F(RelayRoute, AClientThatGoesAwayCancelsTheUpstreamCall) {
  upstream.set_responder(
      [](const http::testing::ReceivedRequest&) { return FakeResponse::hang(); });
  start();
  for (const std::string path : {"/v1/messages", "/v1/responses", "/v1beta/models/g:x"}) {
    SCOPED_TRACE(path);
    const auto closed = upstream.connections_closed_by_peer();
    const auto before = upstream.request_count();
    {
      RawClient client(listener_->port());
      ASSERT_TRUE(client.send(request("POST", path, "", "{}")));
      ASSERT_TRUE(upstream.wait_until([&] { return upstream.request_count() > before; }));
    }
    EXPECT_TRUE(
        upstream.wait_until([&] { return upstream.connections_closed_by_peer() > closed; }));
  }
  EXPECT_THAT(metrics(), HasSubstr("tollwick_upstream_calls_total{outcome=\"cancelled\"} 3"));
}

// A relay turned off leaves its paths unknown, as before relays existed; the other routes
// are untouched.
TEST_F(RelayRoute, ARelayThatIsOffAnswers404) {
  start([](Config& c) {
    c.relay.anthropic_url = "";
    c.relay.responses = false;
    c.relay.gemini_url = "";
  });
  for (const std::string path :
       {"/v1/messages", "/v1/messages/count_tokens", "/v1/responses", "/v1beta/models"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(exchange(request("POST", path, "", "{}")).status, 404u);
  }
  start();
  // Neighbours of the relayed paths are not relayed.
  for (const std::string path : {"/v1/messagesx", "/v1/responses-old", "/v1beta", "/v1/models/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(exchange(request("POST", path, "", "{}")).status, 404u);
  }
  EXPECT_EQ(upstream.request_count(), 0u);
}

}  // namespace
}  // namespace tollwick::server
