// The served routes over real sockets: operator documents, routing, CORS, the chat route's
// body intake, both protocols on one port, and many idle connections.
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/testing/h2_client.h"
#include "http/testing/raw_client.h"
#include "log/testing/capture.h"
#include "server/server.h"
#include "server/service.h"

namespace tollwick::server {
namespace {

namespace asio = boost::asio;
using http::testing::H2Client;
using http::testing::RawClient;
using http::testing::RawResponse;
using http::testing::simple_request;
using ::testing::HasSubstr;

// The version is written out, so a change of kVersion has to be repeated here.
constexpr std::string_view kHealth =
    R"({"service":"tollwick","status":"healthy","version":"0.1.0"})";
// The whole list is one header value and is compared as a single string, so order and spacing
// count.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// A server on 127.0.0.1 at an ephemeral port, served by two threads.
class RunningServer {
 public:
  // Replaces the caller's bind address with port 0, so tests running side by side do not fight
  // over a port. A constructor cannot use the ASSERT macros, so a failure is recorded and leaves
  // port_ at 0 with no threads started.
  explicit RunningServer(Config config) {
    config.server.bind = "127.0.0.1:0";
    auto server = Server::create(std::move(config));
    if (!server) {
      ADD_FAILURE() << server.error().debug();
      return;
    }
    // The Server itself is a local and ends with this constructor. Keeping its state lets a test
    // reach the request counter that the router's copy shares.
    state_ = server->state();
    auto listener = server->bind(ioc_);
    if (!listener) {
      ADD_FAILURE() << listener.error().debug();
      return;
    }
    port_ = listener->local_endpoint.port();
    // Spawned before the threads start, so that ioc_.run() finds work; on an empty context it
    // would return at once and nobody would serve.
    asio::co_spawn(ioc_, std::move(listener->serve), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RunningServer() {
    // Stopping comes first because the serving loop would otherwise keep run() busy and the joins
    // would hang. The joins must end before the members are destroyed, as the threads use ioc_.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  asio::io_context ioc_;
  std::shared_ptr<AppState> state_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

Config test_config() {
  Config config;
  // The quotes in the name make the tests notice a model that is not escaped as JSON.
  config.llm.model = "qwen \"local\"";
  config.llm.endpoint = "http://127.0.0.1:11434/v1/chat/completions";
  config.server.upstream_url = "https://api.example.com";
  // The two switches get opposite values, so a stats document that mixed them up would not match.
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = true;
  return config;
}

// Runs a shell command; returns its standard output (empty when it failed to start).
std::string run(const std::string& command) {
  // popen goes through the shell, so quoting and redirections in the command work. Standard error
  // is not collected unless the command itself redirects it with 2>&1.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  // Output is appended by the count fread returns, not as a C string, so it may be longer than the
  // buffer or contain zero bytes.
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The presence of a header is asserted before its value is dereferenced. A failed ASSERT leaves
// just this helper, and the calling test carries on.
void expect_cors(const RawResponse& r) {
  ASSERT_TRUE(r.header("access-control-allow-origin"));
  EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
  // Exactly one is expected; a second copy would appear if a route or the preflight set the header
  // besides the listener.
  EXPECT_EQ(r.count("access-control-allow-origin"), 1u);
  ASSERT_TRUE(r.header("vary"));
  EXPECT_EQ(*r.header("vary"), kVary);
  EXPECT_FALSE(r.header("access-control-allow-credentials"));
  EXPECT_FALSE(r.header("access-control-max-age"));
  EXPECT_FALSE(r.header("access-control-expose-headers"));
}

// GoogleTest makes a new fixture for each test, so each one starts with its own server and a
// counter at zero.
class ServiceTest : public ::testing::Test {
 protected:
  RunningServer server{test_config()};

  // Opens a new connection per call. `head` must be true for a HEAD request, whose answer has no
  // body even when its content-length is not zero.
  RawResponse request(const std::string& bytes, bool head = false) {
    RawClient c(server.port());
    EXPECT_TRUE(c.send(bytes));
    auto r = c.read_response(head);
    EXPECT_TRUE(r);
    // After a failed read the caller gets an empty response to compare, so the test reports
    // failures instead of dereferencing nothing.
    return r.value_or(RawResponse{});
  }
};

TEST_F(ServiceTest, OperatorDocumentsAreExactForEveryMethod) {
  // Whole documents are compared byte for byte, so member order and the absence of blanks are part
  // of what is fixed here.
  const std::string models =
      R"({"data":[{"created":1700000000,"id":"qwen \"local\"","object":"model","owned_by":"tollwick"}],"object":"list"})";
  const std::string stats =
      R"({"image_pipeline_enabled":false,"local_llm":"http://127.0.0.1:11434/v1/chat/completions","requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.example.com"})";
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {{"/health", std::string(kHealth)},
                        {"/v1/models", models},
                        {"/stats", stats},
                        {"/health?verbose=1", std::string(kHealth)}};
  // One connection carries all 20 requests, four paths by five methods. This also shows that
  // connections are kept alive between them.
  RawClient c(server.port());
  for (const auto& doc : cases) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      SCOPED_TRACE(std::string(method) + " " + doc.path);
      // The routes ignore this body, but its bytes still have to be taken off the connection, or
      // the next request would be parsed out of them.
      const std::string body = "{\"ignored\":true}";
      ASSERT_TRUE(c.send(std::string(method) + " " + doc.path +
                         " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
      auto r = c.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, doc.body);
      EXPECT_EQ(*r->header("content-type"), "application/json");
      expect_cors(*r);
    }
  }
}

TEST_F(ServiceTest, DefaultConfigurationListsTheDefaultModel) {
  // A second server beside the fixture's, because this test needs an untouched Config. The
  // expected name comes from default_model(), so changing the default does not break the test.
  RunningServer defaults{Config{}};
  RawClient c(defaults.port());
  ASSERT_TRUE(c.send(simple_request("GET", "/v1/models")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"data":[{"created":1700000000,"id":")" + default_model() +
                         R"(","object":"model","owned_by":"tollwick"}],"object":"list"})");
}

TEST_F(ServiceTest, StatsReadsTheSharedCounter) {
  auto count = [&] {
    const auto r = request(simple_request("GET", "/stats"));
    const auto at = r.body.find("\"requests_processed\":");
    // 21 is the length of "requests_processed": with its quotes and colon. The slice then runs up
    // to the next comma, so a body containing "requests_processed":2, gives "2".
    return r.body.substr(at + 21, r.body.find(',', at) - at - 21);
  };
  EXPECT_EQ(count(), "0");
  // The router holds its own copy of the state; the counter is the same one.
  server.state()->request_count->increment();
  server.state()->request_count->increment();
  // The increments went through the Server's state while /stats reads the router's, so "2" proves
  // that both point at one counter.
  EXPECT_EQ(count(), "2");
}

// The paths are near misses: a trailing slash, another case, a further segment, a bare prefix and
// a longer word. Matching by prefix or ignoring case would let some of them through.
TEST_F(ServiceTest, OtherPathsGet404WithAnEmptyBody) {
  for (const char* path : {"/", "/health/", "/Health", "/v1/models/", "/v1/models/x", "/stats/",
                           "/v1/chat/completions/", "/v1", "/healthz"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      const auto r = request(simple_request(method, path));
      EXPECT_EQ(r.status, 404u);
      EXPECT_EQ(r.body, "");
      // An explicit zero length tells a client on a kept-alive connection that the answer is
      // complete.
      EXPECT_EQ(*r.header("content-length"), "0");
      expect_cors(r);
    }
  }
}

TEST_F(ServiceTest, OptionsIsAPreflightAnsweredByTheCorsLayer) {
  // "/unknown" is in the list because the preflight is answered before routing, so it gets 200 and
  // not 404.
  for (const char* path : {"/health", "/v1/models", "/stats", "/v1/chat/completions", "/unknown"}) {
    for (const char* headers :
         {"",
          "Origin: https://app.example\r\n"
          "Access-Control-Request-Method: POST\r\n"
          "Access-Control-Request-Headers: content-type, authorization\r\n"}) {
      SCOPED_TRACE(std::string(path) + (*headers ? " with origin" : ""));
      // Both variants must give the same answer: the request's origin and requested headers are
      // not echoed back.
      const auto r = request(simple_request("OPTIONS", path, headers));
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(*r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
      EXPECT_EQ(*r.header("access-control-allow-headers"), "*");
      // The preflight is a bare response and is not built by json_response, so no content type may
      // appear.
      EXPECT_FALSE(r.header("content-type"));
      expect_cors(r);
    }
  }
  // Preflights never reach the chat handler, so nothing was counted.
  EXPECT_THAT(request(simple_request("GET", "/stats")).body,
              HasSubstr("\"requests_processed\":0,"));
}

// The answers come from different places: a fixed document, the 404, the chat route and the
// rejection of a malformed request. The last has no route at all, so its headers have to come from
// the listener's common headers.
TEST_F(ServiceTest, CorsHeadersOnEveryKindOfAnswer) {
  const std::string with_origin = "Origin: https://app.example\r\n";
  for (const auto& extra : {std::string(), with_origin}) {
    SCOPED_TRACE(extra.empty() ? "no origin" : "origin");
    expect_cors(request(simple_request("GET", "/health", extra)));
    expect_cors(request(simple_request("GET", "/missing", extra)));
    expect_cors(request(simple_request("POST", "/v1/chat/completions", extra)));  // 415
    expect_cors(request("GARBAGE\r\n\r\n"));                                      // 400
    expect_cors(request(simple_request("HEAD", "/health", extra), true));
  }
}

TEST_F(ServiceTest, ChatRouteRejectsBodiesItCannotTake) {
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
  };
  // An empty content type leaves the header out altogether, which is a different case from sending
  // one with an empty value.
  auto post = [](std::string_view content_type, std::string_view body) {
    std::string r = "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\n";
    if (!content_type.empty()) r.append("Content-Type: ").append(content_type).append("\r\n");
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    r.append(body);
    return r;
  };
  const Case cases[] = {
      {"no content type", post("", "{}"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"GET without a body", simple_request("GET", "/v1/chat/completions"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text", post("text/plain", "{}"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"empty json", post("application/json", ""), 400, ""},
      {"wrong shape", post("application/json; charset=utf-8", R"({"model":"m"})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `messages`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
    // Only the start of the body is compared, so the parser may add detail after it. For "empty
    // json" the expected prefix is empty and matches whatever text comes back; that case checks
    // the status and headers.
    EXPECT_THAT(r.body, ::testing::StartsWith(c.body));
    expect_cors(r);
  }
  // A malformed chunked body cannot be received.
  const auto broken = request(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n");
  // "zz" is no hexadecimal chunk size, so the body fails while it is being read, before its JSON
  // is looked at. This gives 400 and not 422.
  EXPECT_EQ(broken.status, 400u);
  EXPECT_THAT(broken.body, ::testing::StartsWith("Failed to buffer the request body: "));
}

TEST_F(ServiceTest, ChatBodyLimitIsTwoMebibytes) {
  // Exactly at the limit: read (the body is valid JSON padded with blanks).
  std::string body = R"({"model":"m","messages":[]})";
  // Blanks after a JSON value are allowed, so the padding changes the size and leaves the document
  // valid.
  body.resize(kChatBodyLimit, ' ');
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: ";
  auto at_limit = request(head + std::to_string(body.size()) + "\r\n\r\n" + body);
  // Rules out the rejections for size, syntax and shape. What the chat handler answers once it has
  // the request is left open, since that depends on the upstream.
  EXPECT_NE(at_limit.status, 413u);
  EXPECT_NE(at_limit.status, 400u);
  EXPECT_NE(at_limit.status, 422u);

  // One more blank makes the body a single byte too long, which pins the limit as inclusive.
  body.push_back(' ');
  auto over = request(head + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(*over.header("content-type"), "text/plain; charset=utf-8");
  expect_cors(over);
}

TEST_F(ServiceTest, CurlGetsTheDocumentsOverBothProtocols) {
  // Curl writes the body to standard output and then the status and protocol version behind bars,
  // so one string compares all three: a health answer ends in |200|1.1.
  const std::string format = " -s -o - -w '|%{http_code}|%{http_version}' ";
  EXPECT_EQ(run("curl" + format + server.url("/health")), std::string(kHealth) + "|200|1.1");
  // Prior knowledge makes curl speak HTTP/2 from its first byte, without an upgrade request, so
  // the server has to recognise the protocol on the plain port by itself.
  EXPECT_EQ(run("curl --http2-prior-knowledge" + format + server.url("/health")),
            std::string(kHealth) + "|200|2");
  // A large chat body with Expect: 100-continue, as curl sends it, over both protocols.
  std::string body(kChatBodyLimit + 1, ' ');
  // The body goes through a file because two mebibytes would not fit on a command line.
  const std::string file = ::testing::TempDir() + "/tollwick_big_body.json";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    // A failure here would otherwise hand a null stream to fwrite.
    ASSERT_TRUE(f);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  // With --data-binary curl sends the file unchanged, so the length stays exactly one byte over
  // the limit.
  const std::string post = " -H 'Content-Type: application/json' --data-binary @" + file + " ";
  // The client must still receive the full error text although its upload is refused, and not just
  // see the connection drop.
  EXPECT_EQ(run("curl" + format + post + server.url("/v1/chat/completions")),
            "Failed to buffer the request body: length limit exceeded|413|1.1");
  EXPECT_EQ(
      run("curl --http2-prior-knowledge" + format + post + server.url("/v1/chat/completions")),
      "Failed to buffer the request body: length limit exceeded|413|2");
  std::remove(file.c_str());
}

TEST_F(ServiceTest, NghttpRunsConcurrentStreamsOnOneConnection) {
  // -n throws the downloaded bodies away, so the output holds the statistics, and 2>&1 brings
  // error messages into the same text for the check for "ERROR" below.
  const std::string out =
      run("nghttp -n -s " + server.url("/health") + " " + server.url("/v1/models") + " " +
          server.url("/stats") + " " + server.url("/nope") + " 2>&1");
  // -s prints one line per stream; all four shared one connection.
  EXPECT_THAT(out, HasSubstr("/health"));
  EXPECT_THAT(out, HasSubstr("/v1/models"));
  EXPECT_THAT(out, HasSubstr("/stats"));
  EXPECT_THAT(out, HasSubstr("/nope"));
  // "/nope" is the one path of the four that has no route, so this status belongs to its stream.
  EXPECT_THAT(out, HasSubstr(" 404 "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("ERROR")));
  // Without -n nghttp prints the body itself, which must be the bare document.
  EXPECT_EQ(run("nghttp " + server.url("/health")), kHealth);
}

TEST_F(ServiceTest, H2cAndHttp11ShareThePort) {
  // Both clients are created once and stay connected through the rounds, so the later rounds also
  // show that neither protocol's connection is closed after use.
  H2Client h2(server.port());
  RawClient h1(server.port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // submit only starts a stream and returns a handle to it. Four streams are started before a
    // result is read, with an HTTP/1.1 request sent while they may still be open.
    const auto health = h2.submit("GET", "/health", {{"origin", "https://x"}});
    const auto preflight = h2.submit("OPTIONS", "/v1/chat/completions");
    const auto chat =
        h2.submit("POST", "/v1/chat/completions", {{"content-type", "text/plain"}}, "{}");
    const auto missing = h2.submit("GET", "/nope");
    ASSERT_TRUE(h1.send(simple_request("GET", "/health")));
    // The streams may finish in any order, so the results are read only once all of them have
    // closed.
    ASSERT_TRUE(h2.wait_all_closed());
    auto r = h1.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kHealth);

    EXPECT_EQ(h2.result(health).body, kHealth);
    EXPECT_EQ(*h2.result(health).header("content-type"), "application/json");
    EXPECT_EQ(*h2.result(health).header("access-control-allow-origin"), "*");
    EXPECT_EQ(*h2.result(health).header("vary"), kVary);
    EXPECT_EQ(h2.result(preflight).status, 200u);
    EXPECT_EQ(*h2.result(preflight).header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(*h2.result(preflight).header("access-control-allow-headers"), "*");
    // text/plain is refused by the chat route, so the 415 shows that HTTP/2 requests go through
    // the same intake as HTTP/1.1 ones.
    EXPECT_EQ(h2.result(chat).status, 415u);
    EXPECT_EQ(*h2.result(chat).header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*h2.result(chat).header("access-control-allow-origin"), "*");
    EXPECT_EQ(h2.result(missing).status, 404u);
    EXPECT_EQ(h2.result(missing).body, "");
    EXPECT_EQ(*h2.result(missing).header("access-control-allow-origin"), "*");
  }
}

TEST_F(ServiceTest, GarbageOnOneConnectionDoesNotDisturbAnother) {
  // Opened and used before the bad input arrives, so the checks below concern a connection that
  // already existed and not merely a new one.
  RawClient good(server.port());
  ASSERT_TRUE(good.send(simple_request("GET", "/health")));
  ASSERT_TRUE(good.read_response());
  for (const std::string& bad :
       {std::string("\x00\x01\x02garbage\r\n\r\n", 14),
        "GET /health HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
        std::string("GET /heal")}) {
    // The three inputs are binary bytes, a header of 70000 characters and a request line cut
    // short. The first is given its length, 3 + 7 + 4 = 14, because a C string would end at its
    // leading zero byte.
    RawClient c(server.port());
    ASSERT_TRUE(c.send(bad));
    // Closing the sending side tells the server that nothing more will come. Without it the
    // cut-off request line would leave the server waiting for the rest.
    c.shutdown_write();
    EXPECT_TRUE(c.closed_by_peer());
    // Asked after each bad input, so a failure points at the input that caused it.
    ASSERT_TRUE(good.send(simple_request("GET", "/health")));
    auto r = good.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kHealth);
  }
}

TEST_F(ServiceTest, ThousandsOfIdleKeepAliveConnectionsStayOpen) {
  // Client and server sockets live in this one process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // 2000 connections take two descriptors each in this process, 4000 in all; 4500 leaves room for
  // the listener, logs and other files. A machine with a lower hard limit skips the test.
  if (limit.rlim_max < 4500) GTEST_SKIP() << "open-file hard limit too low: " << limit.rlim_max;
  // A process may raise its soft limit up to the hard one without special rights.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  constexpr int kIdle = 2000;
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.reserve(kIdle);
  // Requests are sent here and their answers are not read until the next loop, so the server has
  // to handle many connections at once and not one after another.
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(c->connected()) << i;
    ASSERT_TRUE(c->send(simple_request("GET", "/health")));
    idle.push_back(std::move(c));
  }
  // Reading the answer to the end leaves the connection idle, which is the state this test is
  // about.
  for (auto& c : idle) {
    auto r = c->read_response();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u);
  }
  // All of them stay open, and a newcomer is still answered.
  RawClient fresh(server.port());
  ASSERT_TRUE(fresh.send(simple_request("GET", "/health")));
  auto r = fresh.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kHealth);
  // A sample is enough to show that old connections still work: steps of 97 touch indices 0, 97
  // and so on up to 1940, 21 connections in all.
  for (int i = 0; i < kIdle; i += 97) {
    ASSERT_TRUE(idle[i]->send(simple_request("GET", "/stats")));
    auto again = idle[i]->read_response();
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->status, 200u);
  }
}

TEST(ServerRun, LogsTheConfiguredAddressBeforeBindingAndReportsBindErrors) {
  // Must exist before bind is called, or the start line would be logged without being captured.
  tollwick::log::LogCapture capture;
  asio::io_context ioc;
  // Something already listens on the port.
  asio::ip::tcp::acceptor taken(ioc,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The system picked a free port for the acceptor, which keeps listening until the test ends. The
  // server is then pointed at that same port.
  const auto port = taken.local_endpoint().port();

  Config config;
  config.server.bind = "127.0.0.1:" + std::to_string(port);
  auto server = Server::create(config);
  ASSERT_TRUE(server);
  // create has succeeded with the occupied port because it binds nothing; the conflict shows up
  // here first.
  auto listener = server->bind(ioc);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().kind(), ErrorKind::Io);
  // 98 is the Linux number for EADDRINUSE, so the text compared here is tied to that platform.
  EXPECT_EQ(listener.error().debug(),
            R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
  EXPECT_TRUE(capture.has(spdlog::level::info, "tollwick::server",
                          "Starting TOLLWICK proxy server on 127.0.0.1:" + std::to_string(port)));

  // Port 0: the line names the configured port, not the one the system picks.
  config.server.bind = "[::1]:0";
  auto v6 = Server::create(config);
  ASSERT_TRUE(v6);
  auto bound = v6->bind(ioc);
  // A machine without IPv6 cannot bind this address, so the port is checked only on success. The
  // start line is expected in both cases, since it is logged before the attempt.
  if (bound) EXPECT_NE(bound->local_endpoint.port(), 0);
  EXPECT_TRUE(capture.has(spdlog::level::info, "tollwick::server",
                          "Starting TOLLWICK proxy server on [::1]:0"));

  // run() returns the bind error.
  config.server.bind = "127.0.0.1:" + std::to_string(port);
  auto again = Server::create(config);
  ASSERT_TRUE(again);
  // The coroutine does not start until the context runs. `again` has to outlive it, because run
  // works on the Server's members.
  auto result = asio::co_spawn(ioc, again->run(ioc), asio::use_future);
  ioc.run();
  // The context has finished its work by now, so the future already holds the Result and get does
  // not wait.
  auto value = result.get();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace tollwick::server
