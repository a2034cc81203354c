// The chat route end to end: a listener with the real service, a fake upstream and a fake
// local model on 127.0.0.1.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/testing/fake_model.h"
#include "http/testing/fake_server.h"
#include "http/testing/h2_client.h"
#include "http/testing/raw_client.h"
#include "http/testing/test_listener.h"
#include "log/testing/capture.h"
#include "server/chat_handler.h"
#include "server/service.h"

namespace tollwick::server {
namespace {

using http::testing::FakeResponse;
using http::testing::FakeServer;
using http::testing::RawClient;
using http::testing::RawResponse;
using http::testing::TestListener;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The credential whose way through the proxy is checked. The requests spell the same value out in
// their raw header lines, so a change here must be made there too, and in the search for
// "sk-secret" over the captured log lines.
constexpr std::string_view kSecret = "Bearer sk-secret-123";

// Builds a body with one user message. The text goes through append_json_string, so quotes and
// line breaks in it arrive escaped. Without `stream` the member is left out rather than written as
// false. The trailing "n" is a member the proxy does not know, so it is in the body sent but must
// be absent from the one that reaches the upstream.
std::string chat_body(std::string_view user_text, bool stream = false) {
  std::string body = R"({"model":"gpt-test","messages":[{"role":"user","content":)";
  append_json_string(body, user_text);
  body += "}]";
  if (stream) body += R"(,"stream":true)";
  body += R"(,"temperature":0.5,"n":3})";
  return body;
}

// Writes a raw HTTP/1.1 request. `extra` is inserted verbatim, so it must be empty or hold whole
// header lines that end in CRLF. Content-Length is counted from `body`, which keeps the framing
// right even when the body itself is broken JSON such as "{".
std::string post(std::string_view path, std::string_view body, std::string_view extra = {}) {
  std::string r = "POST ";
  r.append(path).append(" HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n");
  r.append(extra);
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.append(body);
  return r;
}

// A proxy in front of a fake upstream and a fake local model.
class ChatRoute : public ::testing::Test {
 protected:
  // Builds configuration, pipeline, client and state afresh and puts a new listener in place of
  // the previous one, so a test may call it repeatedly. The proxy's request counter then starts
  // again, while the two fake servers live on and keep adding up their counts; tests that loop
  // therefore compare with a count taken just before. A failed ASSERT leaves this function but
  // does not stop the test that called it.
  void start(std::string upstream_base = {}, std::uint64_t upstream_timeout_secs = 10,
             std::uint64_t model_timeout_secs = 5) {
    Config config;
    config.server.upstream_url = upstream_base.empty() ? upstream.url() : upstream_base;
    config.server.upstream_timeout_secs = upstream_timeout_secs;
    config.llm.endpoint = model.url("/v1/chat/completions");
    config.llm.timeout_secs = model_timeout_secs;
    config.llm.model = "local-model";
    // Runs after the fixture's settings, so a test can override them, the model's endpoint for
    // example, and before the pipeline and the state are built, so both see the changed values.
    if (configure) configure(config);
    auto pipeline = pipeline::Pipeline::create(config);
    ASSERT_TRUE(pipeline) << pipeline.error().debug();
    http::ClientOptions options;
    // The client's limit comes from the parameter, not from `config`. A test that needs a short
    // upstream limit must pass it to start(), because changing the setting in `configure` would
    // not reach this client.
    options.total_timeout = std::chrono::seconds(upstream_timeout_secs);
    auto client = http::Client::create(options);
    ASSERT_TRUE(client);
    auto state = std::make_shared<AppState>(
        AppState{config, std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
                 std::move(*client), std::make_shared<RequestCounter>(),
                 upstream_target(config.server.upstream_url), nullptr});
    // The test keeps its own share of the state, to read the request counter and the model's
    // limiter while the listener serves from the same object.
    state_ = state;
    listener_ = std::make_unique<TestListener>(make_service(state));
    ASSERT_NE(listener_->port(), 0);
  }

  // The model classifies every request as `intent` with `confidence`.
  void classify_as(std::string_view intent, double confidence = 0.95) {
    // Copied into a string because the responder runs later, when the text behind `intent` may be
    // gone.
    const std::string name(intent);
    // The same classification is given for whatever the model is asked. That fits tests in which
    // the model only classifies; those that also want an answer from it install a responder that
    // tells the two kinds of request apart.
    model.set_responder([name, confidence](const http::testing::ReceivedRequest&) {
      return http::testing::classification_reply(name, confidence);
    });
  }

  // Sends one request over a connection of its own and reads the whole answer. A missing answer is
  // recorded as a failure unless `expect` is false, and an empty RawResponse is returned in its
  // place. Answers that do not end, or whose client must leave early, need a RawClient of their
  // own.
  RawResponse exchange(const std::string& request, bool expect = true) {
    RawClient client(listener_->port());
    EXPECT_TRUE(client.send(request));
    auto response = client.read_response();
    if (expect) EXPECT_TRUE(response.has_value());
    return response.value_or(RawResponse{});
  }

  std::uint64_t count() const { return state_->request_count->read(); }

  // Answers streaming requests with a short event stream and the others with a JSON document.
  void upstream_answers_both_modes() {
    // The search runs on the body as the proxy wrote it, so it relies on compact JSON with no
    // space after the colon. A request without the member, or with it set to false, gets the plain
    // document.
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

  // Applied to the configuration by start(), after the fixture's own settings.
  std::function<void(Config&)> configure;
  FakeServer upstream;
  FakeServer model;
  std::shared_ptr<const AppState> state_;
  // Declared last and so destroyed first: the listener is gone before the state and the fake
  // servers it talks to.
  std::unique_ptr<TestListener> listener_;
};

// Follows one remote request in both directions. The two request ids show the asymmetry: the
// client's own is dropped on the way out, while the upstream's comes back under the proxy's header
// name and no longer under its own.
TEST_F(ChatRoute, RemoteRouteForwardsTheTypedRequestAndRelaysTheAnswer) {
  log::LogCapture logs;
  classify_as("EXPLORATION");
  upstream.enqueue([] {
    // The space after the closing brace is deliberate. It would be lost if the proxy parsed the
    // answer and wrote it again, so finding it in the response shows that the bytes were passed
    // through.
    FakeResponse r = FakeResponse::json(200, R"({"id":"up-1","choices":[]} )");
    r.headers.push_back({"x-request-id", "req-42"});
    r.headers.push_back({"set-cookie", "a=b"});
    return r;
  }());
  start();
  auto response = exchange(post("/v1/chat/completions", chat_body("where is main defined?"),
                                "Authorization: Bearer sk-secret-123\r\nX-Request-Id: mine\r\n"
                                "User-Agent: tester\r\nCookie: c=d\r\n"));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"id":"up-1","choices":[]} )");
  ASSERT_NE(response.header("content-type"), nullptr);
  EXPECT_EQ(*response.header("content-type"), "application/json");
  ASSERT_NE(response.header("x-tollwick-request-id"), nullptr);
  EXPECT_EQ(*response.header("x-tollwick-request-id"), "req-42");
  EXPECT_EQ(response.header("x-request-id"), nullptr);
  EXPECT_EQ(response.header("set-cookie"), nullptr);
  EXPECT_NE(response.header("access-control-allow-origin"), nullptr);

  ASSERT_EQ(upstream.request_count(), 1u);
  const auto sent = upstream.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  // Unknown members ("n") are dropped; the float is written in its shortest form.
  EXPECT_EQ(
      sent.body,
      R"({"model":"gpt-test","messages":[{"role":"user","content":"where is main defined?"}],)"
      R"("temperature":0.5})");
  ASSERT_NE(sent.header("authorization"), nullptr);
  EXPECT_EQ(*sent.header("authorization"), kSecret);
  EXPECT_EQ(sent.header("x-request-id"), nullptr);
  EXPECT_EQ(sent.header("cookie"), nullptr);
  EXPECT_EQ(sent.header("user-agent"), nullptr);
  ASSERT_NE(sent.header("content-type"), nullptr);
  EXPECT_EQ(*sent.header("content-type"), "application/json");

  EXPECT_EQ(count(), 1u);
  const auto server_lines = logs.messages("tollwick::server");
  // Checked with ASSERT because the two lines after it index into the list. More lines may follow,
  // so only the first two are fixed: the request line, logged before the pipeline runs, then the
  // routing decision.
  ASSERT_GE(server_lines.size(), 2u);
  EXPECT_EQ(server_lines[0], "Chat completion request: model=gpt-test, messages=1, stream=false");
  EXPECT_EQ(server_lines[1], "Intent: EXPLORATION, Route: remote_only, Local: false");
  for (const auto& e : logs.events())
    EXPECT_THAT(e.message, ::testing::Not(HasSubstr("sk-secret")));
}

TEST_F(ChatRoute, ForwardingCompressesLongUserMessages) {
  classify_as("DEBUG", 0.9);  // local_then_remote
  start();
  std::string long_text;
  for (int i = 0; i < 25; ++i) long_text += "line " + std::to_string(i) + "\r\n";
  auto response = exchange(post("/v1/chat/completions", chat_body(long_text)));
  EXPECT_EQ(response.status, 200u);
  ASSERT_EQ(upstream.request_count(), 1u);
  std::string expected = "[Output truncated: 25 lines -> showing first 20]\n";
  for (int i = 0; i < 20; ++i) expected += "line " + std::to_string(i) + "\n";
  std::string expected_json;
  append_json_string(expected_json, expected);
  EXPECT_THAT(upstream.requests()[0].body, HasSubstr("\"content\":" + expected_json));
}

TEST_F(ChatRoute, UpstreamAddressIsTheBaseFollowedByTheChatPath) {
  struct Case {
    const char* suffix;
    const char* target;
  };
  // The base is joined as plain text. A base that already ends in /v1 gives the segment twice, and
  // one that ends in a slash gives two slashes in a row; both are expected here, so tidying the
  // address would fail this test.
  const Case cases[] = {{"", "/v1/chat/completions"},
                        {"/v1", "/v1/v1/chat/completions"},
                        {"/", "//v1/chat/completions"}};
  classify_as("EXPLORATION");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    // The address is fixed when the state is built, so each suffix needs a new start(). The fake
    // upstream is the same one throughout, hence the comparison with `before`.
    start(upstream.url() + c.suffix);
    const auto before = upstream.request_count();
    auto response = exchange(post("/v1/chat/completions", chat_body("explain this")));
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(upstream.request_count(), before + 1);
    EXPECT_EQ(upstream.requests().back().target, c.target);
  }
}

// A value with a byte outside the accepted range is dropped whole rather than cleaned, and the
// request is still sent and answered with 200. With two header lines the first one counts; they
// are not joined.
TEST_F(ChatRoute, AuthorizationIsForwardedOnlyWhenItIsVisibleAscii) {
  struct Case {
    const char* name;
    std::string header;  // the raw header line, or empty for none
    const char* forwarded;
  };
  const Case cases[] = {
      {"visible ascii with a tab", "Authorization: Bearer\tsk-1 x~\r\n", "Bearer\tsk-1 x~"},
      {"a byte outside visible ascii", "Authorization: Bearer sk-\xc3\xa9\r\n", nullptr},
      {"none", "", nullptr},
      {"the first of two values", "Authorization: first\r\nAuthorization: second\r\n", "first"},
  };
  classify_as("EXPLORATION");
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = upstream.request_count();
    auto response = exchange(post("/v1/chat/completions", chat_body("explain"), c.header));
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(upstream.request_count(), before + 1);
    // A copy of the request, because `sent` points into it and must stay valid for the checks
    // below.
    const auto last = upstream.requests().back();
    const auto* sent = last.header("authorization");
    if (c.forwarded) {
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(*sent, c.forwarded);
    } else {
      EXPECT_EQ(sent, nullptr);
    }
  }
}

// The answer is made in the proxy, so its text is known except for the creation time. The test
// cuts a fixed start and a fixed end off the body and reads what remains as a number. The model
// named is the configured local one, not the "gpt-test" of the request.
TEST_F(ChatRoute, LocalRouteAnswersWithTheLocalReplyAndNeverCallsTheUpstream) {
  log::LogCapture logs;
  classify_as("SHELL");
  start();
  // Taken around the exchange to bound the creation time. All values are cut to whole seconds, so
  // a request sent at 100.9 and answered at 101.2 may carry 100 or 101, and equality at either end
  // has to be allowed.
  const auto before = std::chrono::system_clock::now();
  auto response = exchange(post("/v1/chat/completions", chat_body("list the files in src")));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(*response.header("content-type"), "application/json");
  EXPECT_EQ(upstream.request_count(), 0u);
  const std::string prefix =
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by TOLLWICK.","role":"assistant"}}],"created":)";
  ASSERT_THAT(response.body, StartsWith(prefix));
  const std::string suffix =
      R"(,"id":"tollwick-local","model":"local-model","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})";
  ASSERT_THAT(response.body, ::testing::EndsWith(suffix));
  // Both ASSERTs above must hold before this: the lengths subtracted here are right only if the
  // body really starts and ends with these texts. Between them stand just the digits of "created".
  const auto created = std::stoll(
      response.body.substr(prefix.size(), response.body.size() - prefix.size() - suffix.size()));
  using std::chrono::system_clock;
  EXPECT_GE(created,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(created,
            std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  EXPECT_TRUE(logs.has(spdlog::level::info, "tollwick::server",
                       "Intent: SHELL, Route: local_only, Local: true"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "tollwick::server", "Pre-executing 1 local commands"));
}

// Calls the two functions directly and needs no listener. The quote in the model name `m"x` must
// come out escaped, which a document pasted together without JSON escaping would get wrong.
TEST_F(ChatRoute, CacheDocumentAndLocalReplyAreCompactAndAlphabetical) {
  EXPECT_EQ(
      cache_document(),
      R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})");
  EXPECT_EQ(
      local_reply_document("m\"x", 7),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by TOLLWICK.","role":"assistant"}}],"created":7,"id":"tollwick-local","model":"m\"x","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})");
}

// The upstream's status passes through, but the content type does not: even the text/plain answer
// reaches the client as application/json. None of the answers carries a request id, so the proxy's
// id header must be absent instead of empty.
TEST_F(ChatRoute, UpstreamAnswersAreRelayedWhateverTheirStatusOrType) {
  struct Case {
    const char* name;
    FakeResponse upstream_answer;
    unsigned status;
  };
  FakeResponse unauthorized = FakeResponse::json(401, R"({"error":{"message":"bad key"}})");
  FakeResponse plain;
  plain.status = 200;
  plain.headers.push_back({"content-type", "text/plain"});
  plain.body = "just text";
  FakeResponse chunked;
  chunked.status = 503;
  // Sent in two pieces without a declared length. The client must receive them joined as
  // "partial"; the comparison at the end of the loop relies on there being exactly two.
  chunked.chunks = {"par", "tial"};
  const Case cases[] = {{"401 json", unauthorized, 401},
                        {"200 text/plain", plain, 200},
                        {"503 chunked", chunked, 503}};
  classify_as("EXPLORATION");
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.enqueue(c.upstream_answer);
    auto response = exchange(post("/v1/chat/completions", chat_body("explain")));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(*response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("x-tollwick-request-id"), nullptr);
    const auto& a = c.upstream_answer;
    EXPECT_EQ(response.body, a.chunks.empty() ? a.body : a.chunks[0] + a.chunks[1]);
  }
}

// The error text depends on how far the upstream got: without a response head the call failed,
// after one the reading failed. Only the start of the message is compared, since what follows it
// describes the particular transport error.
TEST_F(ChatRoute, UpstreamFailuresBecome502WithTheirTexts) {
  struct Case {
    const char* name;
    FakeResponse upstream_answer;
    const char* message_prefix;
  };
  FakeResponse cut;
  cut.action = FakeResponse::Action::Raw;
  // Promises 100 bytes and delivers the 7 of "partial". The missing end must be reported as an
  // error, not passed on as a short answer.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  FakeResponse stalled;
  stalled.chunks = {"{\"a\":"};
  stalled.end = FakeResponse::End::Hang;
  const Case cases[] = {
      {"closed before the head", FakeResponse::close(),
       "Upstream error: Failed to call upstream: "},
      {"no head in time", FakeResponse::hang(), "Upstream error: Failed to call upstream: "},
      {"cut in the body", cut, "Upstream error: Failed to read upstream response: "},
      {"stalled in the body", stalled, "Upstream error: Failed to read upstream response: "},
  };
  classify_as("EXPLORATION");
  // One second is enough for a local upstream and keeps the two cases that hang short, as each of
  // them has to wait for the limit to pass.
  start({}, /*upstream_timeout_secs=*/1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.enqueue(c.upstream_answer);
    auto response = exchange(post("/v1/chat/completions", chat_body("explain")));
    EXPECT_EQ(response.status, 502u);
    EXPECT_EQ(*response.header("content-type"), "application/json");
    EXPECT_THAT(response.body,
                StartsWith(std::string(R"({"error":{"code":"UPSTREAM_ERROR","message":")") +
                           c.message_prefix));
  }
}

// server.upstream-max-body-bytes: an answer of exactly the limit is relayed; one byte more,
// declared or not, ends as the 502 that names the limit, and the upstream connection is
// closed (an endless answer stops at the limit instead of filling the memory).
TEST_F(ChatRoute, UpstreamAnswerLongerThanTheLimitGives502) {
  constexpr std::size_t kLimit = 100000;
  // The frame around the letters takes 9 bytes, 7 before them and 2 after, so the document is
  // exactly 100000 bytes long. One added space makes it 100001 and still valid JSON, which leaves
  // the length as the only ground for refusal.
  const std::string at_limit = R"({"id":")" + std::string(kLimit - 9, 'a') + R"("})";
  ASSERT_EQ(at_limit.size(), kLimit);
  FakeResponse endless;
  endless.chunks = {std::string(64 * 1024, 'x')};
  endless.repeat = 16 * 1024;  // 1 GiB
  FakeResponse declared_over = FakeResponse::json(200, at_limit + " ");
  FakeResponse chunked_over;
  // The pieces are 50000, 50000 and 1 bytes long and no total is announced, so the excess shows
  // only when the last one is read. With a declared length it can be known from the head.
  chunked_over.chunks = {at_limit.substr(0, 50000), at_limit.substr(50000), " "};
  struct Case {
    const char* name;
    FakeResponse answer;
    bool stream;  // the request asks for a stream (the upstream refuses it whole)
    bool refused;
  };
  // A stream request that the upstream refuses is answered with a whole document, so the body
  // limit has to hold on that path too.
  FakeResponse refused_stream = FakeResponse::json(400, at_limit + " ");
  const Case cases[] = {
      {"declared, at the limit", FakeResponse::json(200, at_limit), false, false},
      {"declared, one byte over", declared_over, false, true},
      {"chunked, one byte over", chunked_over, false, true},
      {"endless", endless, false, true},
      {"a stream request refused with a long body", refused_stream, true, true},
  };
  classify_as("EXPLORATION");
  configure = [](Config& c) { c.server.upstream_max_body_bytes = kLimit; };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per case because the servers outlive the loop. The refused cases must add exactly
    // one closed connection; the answer at the limit is not checked for it.
    const auto closed_before = upstream.connections_closed_by_peer();
    upstream.enqueue(c.answer);
    auto response = exchange(post("/v1/chat/completions", chat_body("explain", c.stream)));
    if (!c.refused) {
      EXPECT_EQ(response.status, 200u);
      // Compared inside EXPECT_TRUE so that a failure does not print two texts of 100000
      // characters.
      EXPECT_TRUE(response.body == at_limit);
      continue;
    }
    EXPECT_EQ(response.status, 502u);
    // The last piece of this text needs the delimiter x, because the message itself contains a
    // closing parenthesis followed by a quote, which would end an ordinary raw string.
    EXPECT_EQ(response.body,
              R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read )"
              R"(upstream response: response body longer than the limit of 100000 bytes )"
              R"x((server.upstream_max_body_bytes)"}})x");
    // The client may have its 502 before the upstream notices the close, so the test waits for the
    // count instead of reading it once.
    EXPECT_TRUE(upstream.wait_until(
        [&] { return upstream.connections_closed_by_peer() == closed_before + 1; }));
  }
  // Socket buffers let the upstream send more than the 100000 bytes that count, so the bound is
  // generous. At 64 MiB it is still a sixteenth of the 1 GiB that the endless answer would amount
  // to.
  EXPECT_LT(upstream.chunk_bytes_sent(), 64u << 20);
}

TEST_F(ChatRoute, NothingListeningAtTheUpstreamGives502) {
  classify_as("EXPLORATION");
  std::string dead;
  {
    // Started just to obtain an address and destroyed at the end of this block, which must close
    // before start(): from then on nothing listens on that port.
    FakeServer gone;
    dead = gone.url();
  }
  start(dead);
  auto response = exchange(post("/v1/chat/completions", chat_body("explain")));
  EXPECT_EQ(response.status, 502u);
  EXPECT_THAT(
      response.body,
      StartsWith(
          R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"));
  // Accepted requests are counted before they are forwarded, so a failed one counts as well.
  EXPECT_EQ(count(), 1u);
}

// A failing model must not fail the request. Classification goes on by keywords, and the answer is
// the same local reply that a SHELL verdict from the model would have led to.
TEST_F(ChatRoute, ModelFailureFallsBackToKeywordsAndStillAnswers) {
  log::LogCapture logs;
  model.set_responder(
      [](const http::testing::ReceivedRequest&) { return FakeResponse::json(500, "down"); });
  start();
  // Keyword classification: "list the" is SHELL, which is routed locally.
  auto response = exchange(post("/v1/chat/completions", chat_body("list the files")));
  EXPECT_EQ(response.status, 200u);
  EXPECT_THAT(response.body, HasSubstr("Task handled locally by TOLLWICK."));
  EXPECT_EQ(upstream.request_count(), 0u);
}

// The role "User" with a capital letter is not a known role, so the body is refused with 422
// before the handler runs. That is why neither the counter, the log, the model nor the upstream
// sees anything of it.
TEST_F(ChatRoute, RejectedBodiesAreNeitherCountedNorLogged) {
  log::LogCapture logs;
  classify_as("EXPLORATION");
  start();
  auto bad_role = exchange(
      post("/v1/chat/completions", R"({"model":"m","messages":[{"role":"User","content":"x"}]})"));
  EXPECT_EQ(bad_role.status, 422u);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(logs.messages("tollwick::server").empty());
  EXPECT_EQ(upstream.request_count(), 0u);
  EXPECT_EQ(model.request_count(), 0u);
}

// Five requests are made and two are counted, the plain and the streaming completion. The OPTIONS
// request, the broken body and the stats request itself do not reach the counting code.
TEST_F(ChatRoute, StatsCountsEveryAcceptedRequestStreamingOrNot) {
  classify_as("EXPLORATION");
  upstream.set_responder([](const http::testing::ReceivedRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      FakeResponse s;
      s.headers.push_back({"content-type", "text/event-stream"});
      s.chunks = {"data: 1\n\n", "data: [DONE]\n\n"};
      return s;
    }
    return FakeResponse::json(200, "{}");
  });
  start();
  exchange(post("/v1/chat/completions", chat_body("explain")));
  exchange(post("/v1/chat/completions", chat_body("explain", true)));
  exchange("OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: t\r\n\r\n");
  exchange(post("/v1/chat/completions", "{"));
  auto stats = exchange("GET /stats HTTP/1.1\r\nHost: t\r\n\r\n");
  // The comma is part of the search so that a count such as 20 would not match.
  EXPECT_THAT(stats.body, HasSubstr("\"requests_processed\":2,"));
}

// --- what code assistants send ---

// The second request of a tool loop: the model asked for a tool, the client ran it and sends
// the assistant's tool-call message (content null) and the tool's answer.
const std::string kToolCalls =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
    R"("function":{"name":"read_file","arguments":"{\"path\":\"notes.txt\"}"}}]})";
// Answers the call with the id "call_1" in kToolCalls. Both texts are compared byte for byte with
// what the proxy writes, so their members must stay in the order in which it writes them.
const std::string kToolAnswer = R"({"role":"tool","content":"buy milk","tool_call_id":"call_1"})";

// Puts ready JSON pieces together. `messages` holds one or more message objects separated by
// commas, and `tail` is empty or starts with a comma. Unlike chat_body, it writes "stream" even
// when false, because the result also serves as the expected upstream body and the proxy passes an
// explicit false on.
std::string request_body(std::string_view messages, bool stream, std::string_view tail = {}) {
  std::string body = R"({"model":"gpt-test","messages":[)";
  body.append(messages);
  body += stream ? R"(],"stream":true)" : R"(],"stream":false)";
  body.append(tail);
  body += '}';
  return body;
}

// Covers three shapes that are easily lost when a request is parsed and written again: content
// that is null, content that is absent, and a tool without parameters. A null must stay a null and
// an absent member must stay absent.
TEST_F(ChatRoute, ToolLoopsAndParameterlessToolsReachTheUpstreamIntact) {
  struct Case {
    const char* name;
    std::string messages;
    std::string tail;
    std::string must_arrive;  // verbatim in the upstream's body
  };
  const std::string user = R"({"role":"user","content":"What is in notes.txt?"})";
  const std::string parameterless =
      R"({"type":"function","function":{"name":"list_todos","description":"Lists the todos"}})";
  const std::vector<Case> cases = {
      {"tool calls and their answer", user + "," + kToolCalls + "," + kToolAnswer,
       R"(,"tools":[{"type":"function","function":{"name":"read_file","description":"Reads",)"
       R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}}])",
       kToolCalls + "," + kToolAnswer},
      {"tool calls without content",
       user + R"(,{"role":"assistant","tool_calls":[{"id":"c"}]},)" +
           R"({"role":"tool","content":"x","tool_call_id":"c"})",
       "", R"({"role":"assistant","tool_calls":[{"id":"c"}]},)"},
      {"a tool without parameters", user, R"(,"tools":[)" + parameterless + "]", parameterless},
  };
  // DEBUG is routed local_then_remote: the pipeline rewrites the user messages on the way.
  classify_as("DEBUG", 0.9);
  upstream_answers_both_modes();
  start();
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streaming" : ""));
      const auto before = upstream.request_count();
      auto response =
          exchange(post("/v1/chat/completions", request_body(c.messages, stream, c.tail)));
      EXPECT_EQ(response.status, 200u) << response.body;
      ASSERT_EQ(upstream.request_count(), before + 1);
      const std::string sent = upstream.requests().back().body;
      EXPECT_THAT(sent, HasSubstr(c.must_arrive));
      // The whole body has to be unchanged. This holds on the DEBUG route too because the user
      // message is a single short line, which the compression leaves as it is. The narrower check
      // before it names the lost part when something breaks.
      EXPECT_EQ(sent, request_body(c.messages, stream, c.tail));
    }
  }
}

// With server.forward-unknown-members on, members tollwick does not know reach the upstream as
// the client wrote them, at every level, streaming or not; off, they are dropped.
TEST_F(ChatRoute, UnknownMembersAreForwardedOnlyWhenConfigured) {
  struct Case {
    const char* level;
    std::string messages;
    std::string tail;
    std::string messages_dropped;
    std::string tail_dropped;
  };
  const std::string user = R"({"role":"user","content":"explain"})";
  const std::vector<Case> cases = {
      {"request", user,
       R"(,"stream_options":{"include_usage":true},"max_completion_tokens":1024,)"
       R"("parallel_tool_calls":false,"response_format":{"type":"json_object"},"seed":4.20e1,)"
       R"("reasoning_effort":"low","user":"u-\u00e9","n":1)",
       user, ""},
      {"message",
       R"({"role":"system","content":"be brief","x":[1]},)"
       R"({"role":"user","content":"explain","metadata":{"k":"v"}},)"
       R"({"role":"assistant","content":"ok","refusal":null})",
       "",
       R"({"role":"system","content":"be brief"},{"role":"user","content":"explain"},)"
       R"({"role":"assistant","content":"ok"})",
       ""},
      {"content part and image url",
       R"({"role":"system","content":[{"type":"text","text":"be brief","cache_control":)"
       R"({"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"https://x/y.png",)"
       R"("detail":"low","format":"png"}}]},)" +
           user,
       "",
       R"({"role":"system","content":[{"type":"text","text":"be brief"},{"type":"image_url",)"
       R"("image_url":{"url":"https://x/y.png","detail":"low"}}]},)" +
           user,
       ""},
      {"tool and function", user,
       R"(,"tools":[{"type":"function","function":{"name":"f","description":"d",)"
       R"("parameters":{"type":"object"},"strict":true},"x_tool":1}])",
       user,
       R"(,"tools":[{"type":"function","function":{"name":"f","description":"d",)"
       R"("parameters":{"type":"object"}}}])"},
  };
  classify_as("EXPLORATION");
  upstream_answers_both_modes();
  for (const bool forward : {true, false}) {
    // The setting is part of the configuration a listener is built with, so this must be set
    // before the start() that follows. `forward` is captured by value.
    configure = [forward](Config& c) { c.server.forward_unknown_members = forward; };
    start();
    for (const bool stream : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.level) + (stream ? ", streaming" : "") +
                     (forward ? ", forwarded" : ", dropped"));
        const auto before = upstream.request_count();
        auto response =
            exchange(post("/v1/chat/completions", request_body(c.messages, stream, c.tail)));
        EXPECT_EQ(response.status, 200u) << response.body;
        ASSERT_EQ(upstream.request_count(), before + 1);
        // Compares complete bodies, which catches a member that is lost, duplicated or moved to
        // another level as well as one that should have been dropped.
        EXPECT_EQ(upstream.requests().back().body,
                  forward ? request_body(c.messages, stream, c.tail)
                          : request_body(c.messages_dropped, stream, c.tail_dropped));
      }
    }
  }
}

// routing.local-reply: model. The local model answers a local_only request itself.
TEST_F(ChatRoute, LocalModelAnswersLocalRoutesWhenConfigured) {
  const std::string answer = http::testing::chat_completion_body("src holds main.cpp");
  // The model gets two kinds of request here and tells them apart by a phrase from the
  // classification prompt. If the wording of that prompt changes, this search must follow, or the
  // classification request would be answered with the chat completion.
  model.set_responder([answer](const http::testing::ReceivedRequest& r) {
    if (r.body.find("JSON-only response bot") != std::string::npos)
      return http::testing::classification_reply("SHELL", 0.95);
    FakeResponse reply = FakeResponse::json(200, answer);
    // The assignment replaces the JSON content type set by FakeResponse::json. The client must
    // still be told application/json, so the type is not taken over from the model.
    reply.headers = {{"content-type", "text/plain"}};
    return reply;
  });
  const std::string messages = R"({"role":"user","content":"list the files in src"})";
  const std::string tail = R"(,"seed":7)";
  for (const bool forward : {false, true}) {
    SCOPED_TRACE(forward ? "unknown members forwarded" : "unknown members dropped");
    // One capture per round, created before start(), so that the checks below see the lines of
    // this round and not those of the one before.
    log::LogCapture logs;
    configure = [forward](Config& c) {
      c.routing.local_reply = "model";
      c.server.forward_unknown_members = forward;
    };
    start();
    const auto before = model.request_count();
    auto response = exchange(post("/v1/chat/completions", request_body(messages, false, tail),
                                  "Authorization: Bearer sk-secret-123\r\n"));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(*response.header("content-type"), "application/json");
    EXPECT_EQ(response.body, answer);
    EXPECT_EQ(upstream.request_count(), 0u);
    // Also guards the back() below, which must be the reply request and not the classification.
    ASSERT_EQ(model.request_count(), before + 2);  // the classification, then the reply
    const auto asked = model.requests().back();
    // The request as the client sent it, named for the local model; the upstream's
    // credential stays home.
    std::string expected = R"({"model":"local-model","messages":[)" + messages +
                           R"(],"stream":false)" + (forward ? tail : "") + "}";
    // The order of members is kept and the model name is the one change to what was sent. "seed"
    // is present or absent according to the forwarding setting, so that setting applies to the
    // local model just as it does to the upstream.
    EXPECT_EQ(asked.body, expected);
    EXPECT_EQ(asked.target, "/v1/chat/completions");
    EXPECT_EQ(asked.header("authorization"), nullptr);
    EXPECT_TRUE(
        logs.has(spdlog::level::info, "tollwick::server", "Pre-executing 1 local commands"));
    // A warning would mean that some step fell back, even if the answer looked right.
    for (const auto& e : logs.events()) EXPECT_NE(e.level, spdlog::level::warn) << e.message;
  }
}

// When the local model cannot answer, the upstream does, with the request as the client sent
// it, and one warning says why.
TEST_F(ChatRoute, LocalReplyFallsBackToTheUpstreamWhenTheModelFails) {
  struct Case {
    const char* name;
    FakeResponse reply;  // the model's answer to the reply request
    // Null where the reason comes from the transport and its wording is not fixed here; then the
    // warning's start and end are checked and the middle is left open.
    const char* reason;  // the warning's reason, when it is known exactly
  };
  FakeResponse unavailable = FakeResponse::json(503, R"({"error":"loading"})");
  FakeResponse cut;
  cut.action = FakeResponse::Action::Raw;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\"";
  const Case cases[] = {
      {"failure status", unavailable, "status 503 Service Unavailable"},
      {"connection closed", FakeResponse::close(), nullptr},
      {"body cut short", cut, nullptr},
      {"no answer within llm.timeout-secs", FakeResponse::hang(), nullptr},
  };
  // "seed" is unknown to the proxy and forwarding of such members is off in this test, so the body
  // expected at the upstream is the same one without it.
  const std::string body = request_body(
      R"({"role":"user","content":"Run the tests and fix what fails"})", false, R"(,"seed":7)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is copied into the responder, which replaces the one from the case before.
    model.set_responder([reply = c.reply](const http::testing::ReceivedRequest& r) {
      if (r.body.find("JSON-only response bot") != std::string::npos)
        return http::testing::classification_reply("SHELL", 0.95);
      return reply;
    });
    upstream.enqueue([] {
      FakeResponse r = FakeResponse::json(200, R"({"id":"from-upstream"})");
      // Given so that its absence from the client's response means something: on this path the id
      // is dropped, unlike on the normal remote route.
      r.headers.push_back({"x-request-id", "req-1"});
      return r;
    }());
    log::LogCapture logs;
    configure = [](Config& c) { c.routing.local_reply = "model"; };
    // The model gets one second so that the hanging case ends soon. The upstream keeps its 10
    // seconds and has to answer after that wait.
    start({}, 10, /*model_timeout_secs=*/1);
    const auto before = upstream.request_count();
    auto response = exchange(post("/v1/chat/completions", body, "Authorization: Bearer k\r\n"));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"id":"from-upstream"})");
    // As after a pipeline failure: no request id relayed.
    EXPECT_EQ(response.header("x-tollwick-request-id"), nullptr);
    ASSERT_EQ(upstream.request_count(), before + 1);
    const auto sent = upstream.requests().back();
    EXPECT_EQ(
        sent.body,
        request_body(R"({"role":"user","content":"Run the tests and fix what fails"})", false));
    ASSERT_NE(sent.header("authorization"), nullptr);
    EXPECT_EQ(*sent.header("authorization"), "Bearer k");
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) {
      // Collected from all targets, with the target in front, so an unexpected warning from
      // another part, such as a failed classification, would also break the count of one.
      if (e.level == spdlog::level::warn) warnings.push_back(e.target + ": " + e.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith("tollwick::server: Local model could not answer ("));
    EXPECT_THAT(warnings[0], ::testing::EndsWith("), forwarding to the upstream"));
    if (c.reason) EXPECT_THAT(warnings[0], HasSubstr(std::string("(") + c.reason + ")"));
  }
}

// The case that started it: no local model at all. The keyword fallback routes a SHELL prompt
// local_only, and the answer must come from the upstream rather than the fixed document.
TEST_F(ChatRoute, LocalReplyWithoutAnyLocalModelIsAnsweredUpstream) {
  std::string dead;
  {
    FakeServer gone;
    dead = gone.url("/v1/chat/completions");
  }
  // Overrides the endpoint that start() set to the fake model. Classification and reply both meet
  // a closed port, so the keyword fallback decides the route and the upstream supplies the answer.
  configure = [dead](Config& c) {
    c.routing.local_reply = "model";
    c.llm.endpoint = dead;
  };
  upstream.enqueue(FakeResponse::json(200, R"({"id":"from-upstream"})"));
  log::LogCapture logs;
  start();
  auto response = exchange(post(
      "/v1/chat/completions", request_body(R"({"role":"user","content":"Run the tests"})", false)));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"id":"from-upstream"})");
  EXPECT_EQ(upstream.request_count(), 1u);
  EXPECT_TRUE(logs.has(spdlog::level::info, "tollwick::server",
                       "Intent: SHELL, Route: local_only, Local: true"));
  const auto lines = logs.messages("tollwick::server");
  // Looks at this one target because the failed classification leaves its own message under
  // tollwick::pipeline. The reply must be attempted and given up once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) {
                            return m.rfind("Local model could not answer (", 0) == 0;
                          }),
            1);
}

// --- the streaming relay ---

TEST_F(ChatRoute, StreamIsRelayedByteForByteWithEventStreamHeaders) {
  log::LogCapture logs;
  classify_as("SHELL");  // the pipeline must not run for a stream
  FakeResponse sse;
  sse.headers.push_back({"content-type", "text/event-stream"});
  sse.headers.push_back({"x-request-id", "req-9"});
  for (int i = 0; i < 50; ++i) sse.chunks.push_back("data: {\"i\":" + std::to_string(i) + "}\n\n");
  sse.chunks.push_back("data: [DONE]\n\n");
  std::string expected;
  for (const auto& c : sse.chunks) expected += c;
  upstream.enqueue(sse);
  start();
  auto response = exchange(post("/v1/chat/completions", chat_body("list the files", true),
                                "Authorization: Bearer sk-secret-123\r\n"));
  EXPECT_EQ(response.status, 200u);
  // The body ended properly, with the final chunk of the chunked encoding. Without this check a
  // stream that broke off after the last event would pass.
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(response.body, expected);
  EXPECT_EQ(*response.header("content-type"), "text/event-stream");
  EXPECT_EQ(*response.header("cache-control"), "no-cache");
  EXPECT_EQ(*response.header("x-accel-buffering"), "no");
  EXPECT_EQ(response.header("x-tollwick-request-id"), nullptr);
  EXPECT_EQ(response.header("x-request-id"), nullptr);
  EXPECT_EQ(response.header("content-length"), nullptr);
  EXPECT_NE(response.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(model.request_count(), 0u);
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_THAT(upstream.requests()[0].body, HasSubstr("\"stream\":true"));
  EXPECT_EQ(*upstream.requests()[0].header("authorization"), kSecret);
  // Compares the complete list: the request line is logged, and no line about intent or route may
  // follow.
  EXPECT_EQ(
      logs.messages("tollwick::server"),
      std::vector<std::string>{"Chat completion request: model=gpt-test, messages=1, stream=true"});
}

// The stream never ends, so read_response() would not return a complete answer. The test looks at
// the raw bytes received so far, which proves that the relay does not collect the stream before
// passing it on.
TEST_F(ChatRoute, FirstEventReachesTheClientWhileTheUpstreamStillStreams) {
  FakeResponse sse;
  sse.chunks = {"data: first\n\n"};
  sse.end = FakeResponse::End::Hang;  // the second event never comes
  upstream.enqueue(sse);
  start();
  RawClient client(listener_->port());
  ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("hi", true))));
  while (client.pending().find("data: first\n\n") == std::string::npos) {
    ASSERT_TRUE(client.fill()) << "the first event did not arrive: " << client.pending();
  }
  EXPECT_THAT(client.pending(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Once the 200 has gone out the status can no longer turn into an error. The one signal left is to
// close the connection without the final chunk, so that the client can tell a broken stream from a
// finished one.
TEST_F(ChatRoute, StreamFailuresTearTheConnectionDownWithoutACleanEnd) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string body_start;  // what the client must have received of the body
  };
  FakeResponse cut;
  cut.chunks = {"data: 1\n\n", "data: 2\n\n"};
  cut.end = FakeResponse::End::Close;
  FakeResponse too_long;  // still streaming when the 1 s limit passes
  // One hundred events 100 ms apart take about 10 seconds, so the limit of 1 second strikes in the
  // middle of the stream. It covers the whole transfer, not the pause between events.
  too_long.chunks = {"data: tick\n\n"};
  too_long.repeat = 100;
  too_long.chunk_delay = 100ms;
  // The head arrives together with the start of the body, then the upstream breaks off: the
  // client's head, held back to go out with the first event, must still reach the client.
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  // The chunk size 9 is the length of "data: 1" and its two line breaks. The chunk is complete, so
  // the client must receive all of it although the upstream closes right after.
  FakeResponse cut_after_first;
  cut_after_first.action = FakeResponse::Action::Raw;
  cut_after_first.raw = head + "9\r\ndata: 1\n\n\r\n";
  // Announces a chunk of 9 bytes and closes before the first of them. There is no event to carry
  // the client's head along, yet the head must still be sent, with an empty body behind it.
  FakeResponse cut_in_first;
  cut_in_first.action = FakeResponse::Action::Raw;
  cut_in_first.raw = head + "9\r\n";
  const Case cases[] = {
      {"upstream cut mid-stream", cut, "data: "},
      {"time limit mid-stream", too_long, "data: "},
      {"cut after a first event that came with the head", cut_after_first, "data: 1\n\n"},
      {"cut before the first event's bytes", cut_in_first, ""}};
  start({}, /*upstream_timeout_secs=*/1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.enqueue(c.answer);
    RawClient client(listener_->port());
    ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("hi", true))));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_TRUE(response->chunked);
    EXPECT_FALSE(response->complete) << "the client must not see a proper end";
    EXPECT_THAT(response->body, StartsWith(c.body_start));
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// A head that comes alone is passed on at once: the client learns that its stream started
// while the upstream still holds the first event back.
TEST_F(ChatRoute, HeadReachesTheClientBeforeTheFirstEvent) {
  FakeResponse sse;
  sse.chunks = {"data: first\n\n"};
  // The gate holds the first chunk back until it is opened, which makes the order certain where a
  // delay would merely make it likely.
  auto gate = upstream.make_gate();
  sse.chunk_gates = {gate};
  upstream.enqueue(sse);
  start();
  RawClient client(listener_->port());
  ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("hi", true))));
  while (client.pending().find("\r\n\r\n") == std::string::npos) {
    ASSERT_TRUE(client.fill()) << "the head did not arrive: " << client.pending();
  }
  EXPECT_THAT(client.pending(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Must stand before the gate is opened; afterwards the event could have arrived already and the
  // check would prove nothing.
  EXPECT_EQ(client.pending().find("data: first"), std::string::npos);
  gate->open();
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->complete);
  EXPECT_EQ(response->body, "data: first\n\n");
}

// Nothing has been sent to the client when the upstream's head arrives, so its refusal can still
// be passed on with its own status and as JSON instead of as an event stream.
TEST_F(ChatRoute, StreamRefusedByTheUpstreamIsReportedWithItsStatus) {
  upstream.enqueue(FakeResponse::json(401, R"({"error":{"message":"Incorrect API key"}})"));
  start();
  auto response = exchange(post("/v1/chat/completions", chat_body("hi", true)));
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(*response.header("content-type"), "application/json");
  EXPECT_EQ(response.body, R"({"error":{"message":"Incorrect API key"}})");
}

// The connection fails before any byte went to the client, so the relay returns an Error and the
// caller sends it as a regular 502.
TEST_F(ChatRoute, StreamToAnUnreachableUpstreamGives502) {
  std::string dead;
  {
    FakeServer gone;
    dead = gone.url();
  }
  start(dead);
  auto response = exchange(post("/v1/chat/completions", chat_body("hi", true)));
  EXPECT_EQ(response.status, 502u);
  EXPECT_THAT(response.body, HasSubstr("Upstream error: Failed to call upstream: "));
}

// The upstream's status decides that the answer is relayed as a stream; its content type is not
// consulted. The client is told text/event-stream even though the body is one JSON document.
TEST_F(ChatRoute, SingleJsonDocumentToAStreamRequestIsRelayedAsAnEventStream) {
  upstream.enqueue(FakeResponse::json(200, R"({"id":"x"})"));
  start();
  auto response = exchange(post("/v1/chat/completions", chat_body("hi", true)));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(*response.header("content-type"), "text/event-stream");
  EXPECT_EQ(response.body, R"({"id":"x"})");
}

TEST_F(ChatRoute, ClientLeavingMidStreamClosesTheUpstreamConnection) {
  FakeResponse endless;
  endless.chunks = {"data: tick\n\n"};
  // At 10 ms apart these events would last about 1000 seconds, so the upstream is still sending
  // when the client leaves.
  endless.repeat = 100000;
  endless.chunk_delay = 10ms;
  upstream.enqueue(endless);
  start();
  {
    RawClient client(listener_->port());
    ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("hi", true))));
    while (client.pending().find("data: tick") == std::string::npos) ASSERT_TRUE(client.fill());
  }  // the client goes away
  EXPECT_TRUE(upstream.wait_until([&] { return upstream.connections_closed_by_peer() >= 1; }));
}

TEST_F(ChatRoute, ClientLeavingDuringAForwardCancelsTheUpstreamCall) {
  classify_as("EXPLORATION");
  upstream.enqueue(FakeResponse::hang());
  start();
  {
    RawClient client(listener_->port());
    ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("explain"))));
    // The client may leave only after the request has reached the upstream. Leaving earlier could
    // cancel the work before there was a call to cancel, and the closed connection waited for
    // below would not appear.
    ASSERT_TRUE(upstream.wait_until([&] { return upstream.request_count() == 1; }));
  }
  EXPECT_TRUE(upstream.wait_until([&] { return upstream.connections_closed_by_peer() >= 1; }));
}

// Here the request is abandoned one step earlier, while the model is being asked. The work must
// stop there: going on with the keyword fallback would send a request to the upstream for a client
// that has left.
TEST_F(ChatRoute, ClientLeavingDuringClassificationCancelsTheModelCall) {
  log::LogCapture logs;
  model.set_responder([](const http::testing::ReceivedRequest&) { return FakeResponse::hang(); });
  start();
  {
    RawClient client(listener_->port());
    ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("explain"))));
    ASSERT_TRUE(model.wait_until([&] { return model.request_count() == 1; }));
  }
  EXPECT_TRUE(model.wait_until([&] { return model.connections_closed_by_peer() >= 1; }));
  EXPECT_EQ(upstream.request_count(), 0u);
  // The abandoned call is not a failure of the model: no fallback warning.
  const bool warned = model.wait_until(
      [&] {
        // The check for an empty list has to come first, since back() on an empty vector is
        // undefined.
        return !logs.messages("tollwick::pipeline").empty() &&
               logs.messages("tollwick::pipeline").back().rfind("LLM classification failed", 0) ==
                   0;
      },
      std::chrono::milliseconds(500));
  // The wait is used the other way round here: it gives a wrong warning half a second to appear,
  // and running out of time is the result wanted.
  EXPECT_FALSE(warned);
}

// Streams an h2c client resets before their model call was sent are cancelled unsent: with one
// call allowed toward the model and that one busy, the reset streams wait for the slot and
// leave the queue when reset; neither the model nor the upstream ever hears of them.
TEST_F(ChatRoute, StreamsResetBeforeTheirCallWasSentNeverReachTheModel) {
  model.set_responder([](const http::testing::ReceivedRequest&) { return FakeResponse::hang(); });
  configure = [](Config& c) { c.llm.max_concurrent_requests = 1; };
  start();
  // Taken after start(), which creates the state. Through it the test can see calls that are
  // queued inside the proxy and so are invisible to the fake model.
  const auto& limiter = state_->pipeline->local_model().limiter();
  const std::vector<std::pair<std::string, std::string>> json = {
      {"content-type", "application/json"}};
  http::testing::H2Client client(listener_->port());
  const auto first = client.submit("POST", "/v1/chat/completions", json, chat_body("explain"));
  // The first call has to hold the single slot before the others are submitted, or one of them
  // might take it.
  ASSERT_TRUE(client.run_until([&] { return model.request_count() == 1; }));
  std::vector<std::int32_t> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(client.submit("POST", "/v1/chat/completions", json, chat_body("explain")));
  }
  ASSERT_TRUE(client.run_until([&] { return limiter.waiting() == 20; }));
  // The waiting streams are reset while the first still holds the slot. In the other order the
  // freed slot would go to one of them and the model would receive a second request.
  for (const auto id : waiting) client.reset_stream(id);
  EXPECT_TRUE(client.run_until([&] { return limiter.waiting() == 0; }));
  client.reset_stream(first);
  EXPECT_TRUE(model.wait_until([&] { return model.connections_closed_by_peer() == 1; }));
  // The slot must be given back when its call is cancelled; otherwise, with a limit of one, the
  // next request would wait for a slot that does not come free.
  EXPECT_TRUE(client.run_until([&] { return limiter.in_flight() == 0; }));
  EXPECT_EQ(model.request_count(), 1u);
  EXPECT_EQ(model.connections_accepted(), 1u);
  EXPECT_EQ(upstream.request_count(), 0u);
}

// The relay must read from the upstream no faster than the client takes the data. The upstream's
// sent bytes are the measure: they may grow while the buffers fill and must then stand still.
TEST_F(ChatRoute, SlowReaderHoldsTheUpstreamBack) {
  FakeResponse endless;
  endless.chunks = {std::string(64 * 1024, 'x')};
  endless.repeat = 100000;  // 6.4 GB if nothing held it back
  upstream.enqueue(endless);
  start();
  RawClient client(listener_->port());
  ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("hi", true))));
  ASSERT_TRUE(client.fill());
  // The client reads nothing more; the relay may only run ahead by what the sockets buffer.
  std::this_thread::sleep_for(1500ms);
  const auto sent_early = upstream.chunk_bytes_sent();
  // Two equal readings half a second apart show that the flow has stopped. Both sleeps together
  // take 2 seconds, well inside the 10 seconds the upstream call may last; a shorter limit could
  // stop the count for the wrong reason.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(upstream.chunk_bytes_sent(), sent_early) << "the relay kept reading";
  EXPECT_LT(sent_early, 64u * 1024 * 1024);
}

// Holding the upstream back must not last for ever. After one second without progress in sending,
// both connections are given up, the client's and the upstream's.
TEST_F(ChatRoute, AClientThatStopsReadingIsCutAndTheUpstreamConnectionClosed) {
  FakeResponse endless;
  endless.chunks = {std::string(64 * 1024, 'x')};
  endless.repeat = 100000;
  upstream.enqueue(endless);
  configure = [](Config& c) { c.server.send_timeout_secs = 1; };
  start();
  RawClient client(listener_->port());
  ASSERT_TRUE(client.send(post("/v1/chat/completions", chat_body("hi", true))));
  ASSERT_TRUE(client.fill());
  // Nothing more is read: once the sockets are full, the relay waits past the send limit.
  EXPECT_TRUE(upstream.wait_until([&] { return upstream.connections_closed_by_peer() >= 1; }));
  EXPECT_TRUE(client.closed_by_peer(10s));
}

TEST_F(ChatRoute, StreamOverH2cIsRelayedByteForByte) {
  // The exit status is that of grep, so the test is skipped both when curl is missing and when it
  // was built without HTTP/2.
  if (std::system("curl --version 2>/dev/null | grep -q HTTP2") != 0)
    GTEST_SKIP() << "curl without HTTP/2";
  FakeResponse sse;
  for (int i = 0; i < 20; ++i) sse.chunks.push_back("data: " + std::to_string(i) + "\n\n");
  std::string expected;
  for (const auto& c : sse.chunks) expected += c;
  upstream.enqueue(sse);
  start();
  // The body travels in a file, which spares the JSON any quoting for the shell.
  const std::string body_file = ::testing::TempDir() + "/h2c_body.json";
  {
    FILE* f = std::fopen(body_file.c_str(), "w");
    const auto body = chat_body("hi", true);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  // Prior knowledge makes curl speak HTTP/2 at once on the plain connection, without an upgrade.
  // "-D -" writes the response head to the same output as the body, and --data-binary sends the
  // file unchanged.
  const std::string cmd =
      "curl -s --http2-prior-knowledge -H 'content-type: application/json' "
      "--data-binary @" +
      body_file + " -D - http://127.0.0.1:" + std::to_string(listener_->port()) +
      "/v1/chat/completions";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // Zero means that curl saw the stream end properly; a reset would give another exit status.
  EXPECT_EQ(pclose(p), 0);
  // The first blank line ends the head. The events contain bare LF pairs and no CRLF, so they
  // cannot be mistaken for it, and skipping its 4 bytes leaves exactly the body.
  const auto split = out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << out;
  EXPECT_THAT(out.substr(0, split), HasSubstr("HTTP/2 200"));
  EXPECT_THAT(out.substr(0, split), HasSubstr("content-type: text/event-stream"));
  EXPECT_EQ(out.substr(split + 4), expected);
}

}  // namespace
}  // namespace tollwick::server
