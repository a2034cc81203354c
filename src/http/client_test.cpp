#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <future>
#include <thread>

#include "http/testing/fake_server.h"
#include "http/testing/test_pki.h"

namespace tollwick::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::FakeResponse;
using testing::FakeServer;
using Kind = ClientError::Kind;

// What one exchange produced.
struct Outcome {
  std::optional<ClientError> error;
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::vector<std::string> chunks;  // the pieces as read_chunk returned them (streamed reads)
  bool got_head = false;
};

Headers json_headers() { return {{"content-type", "application/json"}}; }

asio::awaitable<Outcome> exchange(Client client, std::string url, Headers headers, std::string body,
                                  bool by_chunk) {
  Outcome out;
  auto response = co_await client.post(std::move(url), std::move(headers), std::move(body));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.got_head = true;
  out.status = response->status();
  out.reason = std::string(response->reason());
  out.headers = response->headers();
  if (!by_chunk) {
    auto all = co_await response->read_all();
    if (!all) {
      out.error = all.error();
    } else {
      out.body = std::move(*all);
    }
    co_return out;
  }
  for (;;) {
    auto chunk = co_await response->read_chunk();
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    if (chunk->empty()) co_return out;
    out.chunks.emplace_back(*chunk);
    out.body += *chunk;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    ioc_.restart();
    ioc_.run();
    return future.get();
  }

  Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  Outcome post(Client& client, const std::string& url, std::string body = "{}",
               bool by_chunk = false) {
    return run(exchange(client, url, json_headers(), std::move(body), by_chunk));
  }

  asio::io_context ioc_;
};

TEST(ParseUrl, ReadsSchemeHostPortAndTarget) {
  struct Case {
    const char* text;
    bool https;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"http://localhost:8081/v1/chat/completions", false, "localhost", 8081,
       "/v1/chat/completions"},
      {"https://API.Example.com/v1", true, "api.example.com", 443, "/v1"},
      {"HTTP://host", false, "host", 80, "/"},
      {"http://host?x=1", false, "host", 80, "/?x=1"},
      {"http://host:/p", false, "host", 80, "/p"},
      {"http://127.0.0.1:9/a/b?c=d#frag", false, "127.0.0.1", 9, "/a/b?c=d"},
      {"http://[::1]:8080/x", false, "::1", 8080, "/x"},
      {"http://host//v1/chat/completions", false, "host", 80, "//v1/chat/completions"},
      {"http://host/a b\r\n", false, "host", 80, "/a%20b"},
      {"http://host/p\r\nx: y", false, "host", 80, "/px:%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(ParseUrl, RefusesWhatCannotBeRequested) {
  const char* cases[] = {"",
                         "localhost:8081/v1",
                         "ftp://host/",
                         "http://",
                         "http:///x",
                         "http://host:99999",
                         "http://host:0",
                         "http://host:8a",
                         "http://u:p@host/",
                         "http://[::1/",
                         "http://[zz]/",
                         "http://ho st/"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().kind, Kind::InvalidUrl);
    EXPECT_EQ(url.error().message.rfind("invalid URL: ", 0), 0u) << url.error().message;
  }
}

TEST(CanonicalReason, NamesKnownStatuses) {
  EXPECT_EQ(canonical_reason(500), "Internal Server Error");
  EXPECT_EQ(canonical_reason(503), "Service Unavailable");
  EXPECT_EQ(canonical_reason(200), "OK");
  EXPECT_EQ(canonical_reason(599), "");
}

TEST_F(ClientTest, SendsThePostAndReadsTheWholeAnswer) {
  FakeServer server;
  FakeResponse answer = FakeResponse::json(201, R"({"ok":true})");
  answer.headers.push_back({"X-Request-Id", "abc"});
  server.enqueue(answer);
  Client client = make_client();
  Headers headers = json_headers();
  headers.push_back({"authorization", "Bearer k"});
  headers.push_back({"host", "spoofed"});  // the client's own
  Outcome out =
      run(exchange(client, server.url("/v1/chat/completions?x=1"), headers, "{\"a\":1}", false));

  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.status, 201u);
  EXPECT_EQ(out.reason, "Created");
  EXPECT_EQ(out.body, R"({"ok":true})");
  ASSERT_NE(find_header(out.headers, "x-request-id"), nullptr);
  EXPECT_EQ(*find_header(out.headers, "x-request-id"), "abc");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(r.body, "{\"a\":1}");
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(*r.header("authorization"), "Bearer k");
  EXPECT_EQ(*r.header("content-length"), "7");
  EXPECT_EQ(*r.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  // Nothing else is added: host, the caller's two headers, content-length.
  EXPECT_EQ(r.headers.size(), 4u);
}

// Any method: its name on the request line, a length only where a body is meant (a GET or a
// DELETE without one says nothing of it), the answer to HEAD a head only (its content-length
// names what a GET would get), and a method that is no HTTP token refused before anything is
// sent. The connection serves them all in turn.
TEST_F(ClientTest, SendsAnyMethod) {
  FakeServer server;
  Client client = make_client();
  struct Case {
    std::string method;
    std::string body;
    const char* length;  // the content-length sent, or nullptr for none
  };
  const Case cases[] = {
      {"GET", "", nullptr}, {"DELETE", "", nullptr}, {"PUT", "", "0"},
      {"PATCH", "{}", "2"}, {"DELETE", "{}", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    server.enqueue(FakeResponse::json(200, "{\"ok\":1}"));
    auto url = parse_url(server.url("/v1/responses/r1?x=1"));
    ASSERT_TRUE(url);
    Outcome out = run([&]() -> asio::awaitable<Outcome> {
      Outcome o;
      auto response = co_await client.send(c.method, *url, {}, c.body);
      if (!response) {
        o.error = response.error();
        co_return o;
      }
      o.status = response->status();
      auto all = co_await response->read_all();
      if (all) o.body = *all;
      co_return o;
    }());
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.body, "{\"ok\":1}");
    const auto r = server.requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/v1/responses/r1?x=1");
    EXPECT_EQ(r.body, c.body);
    if (c.length == nullptr) {
      EXPECT_EQ(r.header("content-length"), nullptr);
    } else {
      ASSERT_NE(r.header("content-length"), nullptr);
      EXPECT_EQ(*r.header("content-length"), c.length);
    }
  }

  FakeResponse head;
  head.action = FakeResponse::Action::Raw;
  head.raw = "HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n";
  server.enqueue(head);
  auto url = parse_url(server.url("/v1/models"));
  ASSERT_TRUE(url);
  const auto head_outcome = run([&]() -> asio::awaitable<std::pair<unsigned, std::string>> {
    auto response = co_await client.send("HEAD", *url, {}, "");
    if (!response) co_return std::pair<unsigned, std::string>{0, response.error().message};
    auto all = co_await response->read_all();
    co_return std::pair<unsigned, std::string>{response->status(), all ? *all : "failed"};
  }());
  EXPECT_EQ(head_outcome, (std::pair<unsigned, std::string>{200, ""}));

  const auto before = server.request_count();
  const auto refused = run([&]() -> asio::awaitable<std::optional<ClientError>> {
    auto response = co_await client.send("GET /x HTTP/1.1\r\n", *url, {}, "");
    if (response) co_return std::nullopt;
    co_return response.error();
  }());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Kind::InvalidRequest);
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(ClientTest, ReusesOneConnectionForSequentialRequests) {
  FakeServer server;
  Client client = make_client();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Outcome out = post(client, server.url("/"), "{}", i % 2 == 1);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.body, "{}");
  }
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(server.connections_accepted(), 1u);
  // A copy of the handle shares the pool.
  Client copy = client;
  EXPECT_FALSE(post(copy, server.url("/")).error);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(ClientTest, DoesNotPoolAConnectionThePeerWillClose) {
  FakeServer server;
  FakeResponse closing = FakeResponse::json(200, "{}");
  closing.close_after = true;
  server.enqueue(closing);
  Client client = make_client();
  EXPECT_FALSE(post(client, server.url("/")).error);
  EXPECT_FALSE(post(client, server.url("/")).error);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(ClientTest, ReplacesAPooledConnectionThePeerClosedWhileIdle) {
  FakeServer server;
  Client client = make_client();
  ASSERT_FALSE(post(client, server.url("/")).error);
  ASSERT_TRUE(server.wait_until([&] { return server.idle_connections() == 1; }));
  server.close_idle_connections();
  ASSERT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }));

  Outcome out = post(client, server.url("/"));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_EQ(server.request_count(), 2u);
}

// A peer that sends something unasked on an idle kept-alive connection (some servers send a
// 408 before they close one): reused, that connection would hand the stray answer to the next
// request. The connection is dropped and the request goes on a fresh one, whether the event
// loop saw the bytes arrive while the connection sat in the pool or only a direct look at the
// socket finds them.
TEST_F(ClientTest, IdleConnectionThatReceivedBytesIsNotReused) {
  struct Case {
    const char* name;
    bool loop_runs_while_idle;
    std::chrono::milliseconds ask_idle_after;
  };
  const Case cases[] = {
      {"the event loop saw the bytes", true, std::chrono::hours(1)},
      {"a direct look finds them", false, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context server_ioc;
    asio::ip::tcp::acceptor acceptor(server_ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::promise<void> first_done;
    std::promise<void> stray_sent;
    std::thread server([&] {
      auto read_request = [](asio::ip::tcp::socket& s) {
        std::string got;
        char buf[1024];
        boost::system::error_code ec;
        while (got.find("\r\n\r\n{}") == std::string::npos) {
          const std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) return;
          got.append(buf, n);
        }
      };
      boost::system::error_code ec;
      asio::ip::tcp::socket first(server_ioc);
      acceptor.accept(first, ec);
      read_request(first);
      asio::write(
          first,
          asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfirst")), ec);
      first_done.get_future().wait();
      asio::write(first,
                  asio::buffer(std::string_view(
                      "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\n\r\n")),
                  ec);
      stray_sent.set_value();
      asio::ip::tcp::socket second(server_ioc);
      acceptor.accept(second, ec);
      read_request(second);
      asio::write(
          second,
          asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nsecond")), ec);
      first.close(ec);
    });

    ClientOptions options;
    options.ask_idle_after = c.ask_idle_after;
    options.total_timeout = std::chrono::seconds(5);
    Client client = make_client(options);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    Outcome one = post(client, url);
    EXPECT_EQ(one.body, "first");
    first_done.set_value();
    stray_sent.get_future().wait();
    if (c.loop_runs_while_idle) {
      // The client's context runs for a moment with the connection idle in the pool.
      asio::steady_timer pause(ioc_, std::chrono::milliseconds(100));
      pause.async_wait([](boost::system::error_code) {});
      ioc_.restart();
      ioc_.run();
    }
    Outcome two = post(client, url);
    EXPECT_FALSE(two.error) << two.error->message;
    EXPECT_EQ(two.status, 200u);
    EXPECT_EQ(two.body, "second");
    // Wakes the server thread should it still wait for the second connection.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    server.join();
  }
}

// The peer closes a reused connection on receipt, without a byte of answer (the race of an
// idle close): the request goes once more on a fresh connection. On a fresh connection the
// same failure is final: nothing is retried.
TEST_F(ClientTest, ReplacesAReusedConnectionClosedBeforeAnswering) {
  FakeServer server;
  Client client = make_client();
  ASSERT_FALSE(post(client, server.url("/")).error);
  server.enqueue(FakeResponse::close());
  Outcome out = post(client, server.url("/"), "second");
  ASSERT_FALSE(out.error) << out.error->message;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, 1u);
  EXPECT_EQ(requests[2].connection, 2u);
  EXPECT_EQ(requests[2].body, "second");
}

TEST_F(ClientTest, NeverRetriesOnAFreshConnection) {
  FakeServer server;
  server.enqueue(FakeResponse::close());
  Client client = make_client();
  Outcome out = post(client, server.url("/"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, Kind::Closed);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ClientTest, NeverRetriesAfterPartOfTheAnswer) {
  FakeServer server;
  Client client = make_client();
  ASSERT_FALSE(post(client, server.url("/")).error);
  FakeResponse cut;
  cut.action = FakeResponse::Action::Raw;
  cut.raw = "HTTP/1.1 200 OK\r\ncontent-le";
  server.enqueue(cut);
  Outcome out = post(client, server.url("/"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, Kind::Closed) << out.error->message;
  EXPECT_EQ(server.request_count(), 2u);
}

// Each piece is handed over as soon as it arrives: the server sends the next chunk only after
// the client has read the previous one (each chunk waits behind a gate the reader opens).
TEST_F(ClientTest, DeliversChunksInOrderAsTheyAreSent) {
  FakeServer server;
  FakeResponse stream;
  stream.headers.push_back({"content-type", "text/event-stream"});
  stream.chunks = {"data: 1\n\n", "data: two\n\n", "data: [DONE]\n\n"};
  std::vector<std::shared_ptr<testing::Gate>> gates = {nullptr, server.make_gate(),
                                                       server.make_gate()};
  stream.chunk_gates = gates;
  server.enqueue(stream);
  ClientOptions options;
  options.total_timeout = std::chrono::seconds(5);  // a client that waits for more ends here
  Client client = make_client(options);

  auto task = [](Client c, std::string url, std::vector<std::shared_ptr<testing::Gate>> g)
      -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto response = co_await c.post(url, json_headers(), "{}");
    EXPECT_TRUE(response.has_value());
    if (!response) co_return seen;
    for (std::size_t i = 0;; ++i) {
      auto chunk = co_await response->read_chunk();
      EXPECT_TRUE(chunk.has_value());
      if (!chunk || chunk->empty()) break;
      seen.emplace_back(*chunk);
      if (i + 1 < g.size()) g[i + 1]->open();  // only now may the server send the next one
    }
    co_return seen;
  };
  auto started = task(client, server.url("/"), gates);
  EXPECT_EQ(run(std::move(started)), stream.chunks);
}

// While the consumer does not ask for the next piece nothing more is read: the sender stalls
// once the socket buffers are full, and each piece is bounded.
TEST_F(ClientTest, ReadsTheNextPieceOnlyWhenAsked) {
  FakeServer server;
  FakeResponse stream;
  stream.chunks = {std::string(64 * 1024, 'x')};
  stream.repeat = 512;  // 32 MiB
  server.enqueue(stream);
  Client client = make_client();

  struct Seen {
    std::size_t sent_while_stalled = 0;
    std::size_t largest_piece = 0;
    std::size_t total = 0;
    std::optional<ClientError> error;
  };
  auto task = [](Client c, std::string url, FakeServer* s) -> asio::awaitable<Seen> {
    Seen seen;
    auto response = co_await c.post(url, json_headers(), "{}");
    if (!response) {
      seen.error = response.error();
      co_return seen;
    }
    auto first = co_await response->read_chunk();
    if (!first) {
      seen.error = first.error();
      co_return seen;
    }
    seen.total += first->size();
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    seen.sent_while_stalled = s->chunk_bytes_sent();
    for (;;) {
      auto chunk = co_await response->read_chunk();
      if (!chunk) {
        seen.error = chunk.error();
        co_return seen;
      }
      if (chunk->empty()) break;
      seen.largest_piece = std::max(seen.largest_piece, chunk->size());
      seen.total += chunk->size();
    }
    co_return seen;
  };
  Seen seen = run(task(client, server.url("/"), &server));
  ASSERT_FALSE(seen.error) << seen.error->message;
  EXPECT_EQ(seen.total, 32u * 1024 * 1024);
  EXPECT_LT(seen.sent_while_stalled, 16u * 1024 * 1024);
  EXPECT_LE(seen.largest_piece, 16u * 1024);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Races the post (and, when `read_first`, the first body piece and then the rest) against a
// short timer, which wins: the request is abandoned mid-flight.
asio::awaitable<bool> abandon(Client client, std::string url, bool read_first) {
  auto call = [](Client c, std::string u, bool first) -> asio::awaitable<bool> {
    auto response = co_await c.post(u, json_headers(), "{}");
    if (!response) co_return false;
    if (first) {
      auto chunk = co_await response->read_chunk();
      if (!chunk) co_return false;
      auto rest = co_await response->read_all();
      co_return rest.has_value();
    }
    co_return true;
  };
  auto racing = call(client, url, read_first);
  auto result = co_await (std::move(racing) || sleep_for(200ms));
  co_return result.index() == 1;  // the timer won
}

TEST_F(ClientTest, AbandonedRequestClosesItsConnection) {
  struct Case {
    const char* name;
    FakeResponse response;
    bool read_first;
  };
  FakeResponse stalled;
  stalled.chunks = {"first"};
  stalled.end = FakeResponse::End::Hang;
  const Case cases[] = {{"waiting for the head", FakeResponse::hang(), false},
                        {"in the middle of the body", stalled, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.enqueue(c.response);
    Client client = make_client();
    EXPECT_TRUE(run(abandon(client, server.url("/"), c.read_first)));
    EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
    // Nothing went back to the pool: the next request needs a new connection.
    EXPECT_FALSE(post(client, server.url("/")).error);
    EXPECT_EQ(server.connections_accepted(), 2u);
  }
}

// A caller that leaves while its connection is being made (a client that resets its stream at
// once) sends nothing, and the connection serves the next request instead of being closed
// unused: a client resetting stream after stream does not make a connection per stream.
TEST_F(ClientTest, ACallerThatLeavesWhileConnectingSendsNothingAndLeavesTheConnectionPooled) {
  FakeServer server;
  Client client = make_client();
  const auto url = parse_url(server.url("/"));
  ASSERT_TRUE(url.has_value());
  asio::io_context ioc;
  asio::cancellation_signal leave;
  std::optional<ClientError> error;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto response = co_await client.post(*url, json_headers(), "{}");
        if (!response) error = response.error();
      },
      asio::bind_cancellation_slot(leave.slot(), asio::detached));
  // Runs once the call has started its connect.
  asio::post(ioc, [&] { leave.emit(asio::cancellation_type::terminal); });
  ioc.run();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, Kind::Cancelled);
  EXPECT_EQ(server.request_count(), 0u);
  // The next request on the same thread finds the connection in the pool.
  std::optional<unsigned> status;
  ioc.restart();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto response = co_await client.post(*url, json_headers(), "{}");
        if (!response) co_return;
        if (co_await response->read_all()) status = response->status();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(ClientTest, DroppingAResponseBeforeItsEndClosesTheConnection) {
  FakeServer server;
  FakeResponse stream;
  stream.chunks = {"a", "b"};
  stream.chunk_delay = 50ms;
  server.enqueue(stream);
  Client client = make_client();
  auto task = [](Client c, std::string url) -> asio::awaitable<bool> {
    auto response = co_await c.post(url, json_headers(), "{}");
    co_return response.has_value();  // dropped here, body unread
  };
  EXPECT_TRUE(run(task(client, server.url("/"))));
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
  EXPECT_FALSE(post(client, server.url("/")).error);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(ClientTest, TotalTimeLimitCoversHeadAndWholeBody) {
  FakeResponse endless;
  endless.chunks = {"tick\n"};
  endless.repeat = 1000;
  endless.chunk_delay = 20ms;
  struct Case {
    const char* name;
    FakeResponse response;
    bool by_chunk;
    bool head_expected;
  };
  const Case cases[] = {{"silent server", FakeResponse::hang(), false, false},
                        {"long body read whole", endless, false, true},
                        {"long body read in pieces", endless, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.enqueue(c.response);
    ClientOptions options;
    options.total_timeout = 300ms;
    Client client = make_client(options);
    Outcome out = post(client, server.url("/"), "{}", c.by_chunk);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, Kind::Timeout);
    EXPECT_EQ(out.error->message, "operation timed out");
    EXPECT_EQ(out.got_head, c.head_expected);
    if (c.by_chunk) EXPECT_FALSE(out.chunks.empty());
    // The timed-out connection is closed, never pooled.
    EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
  }
}

// Some limit of its own for one exchange replaces the client's.
TEST_F(ClientTest, AnExchangeMayHaveATimeLimitOfItsOwn) {
  FakeServer server;
  server.enqueue(FakeResponse::hang());
  ClientOptions options;
  options.total_timeout = std::chrono::hours(1);
  Client client = make_client(options);
  auto task = [](Client c, Url url) -> asio::awaitable<std::optional<ClientError>> {
    auto response = co_await c.post(std::move(url), json_headers(), "{}", 200ms);
    if (response) co_return std::nullopt;
    co_return response.error();
  };
  auto url = parse_url(server.url("/"));
  ASSERT_TRUE(url);
  auto error = run(task(client, *url));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::Timeout);
}

// Bytes that tell where they were in the body, so that a body put together from pieces in the
// wrong order or with a gap does not compare equal.
std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// read_all's limit: a body of exactly the limit is taken whole, one byte more is refused, however
// the peer tells the body's length (declared, chunked, up to the close); a refused body's
// connection is closed and never pooled.
TEST_F(ClientTest, ReadAllTakesABodyUpToItsLimitAndRefusesOneByteMore) {
  constexpr std::size_t kLimit = 300000;  // beyond the first pieces of an undeclared body
  auto declared = [](std::size_t n) { return FakeResponse::json(200, patterned(n)); };
  auto chunked = [](std::size_t n) {
    FakeResponse r;
    const std::string body = patterned(n);
    for (std::size_t at = 0; at < n; at += 70000) r.chunks.push_back(body.substr(at, 70000));
    return r;
  };
  auto until_close = [](std::size_t n) {
    FakeResponse r;
    r.action = FakeResponse::Action::Raw;
    r.raw = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + patterned(n);
    return r;
  };
  struct Case {
    const char* name;
    FakeResponse response;
    std::uint64_t limit;
    std::size_t body_size;  // of the body sent, taken whole when not refused
    bool refused;
  };
  const std::vector<Case> cases = {
      {"declared, at the limit", declared(kLimit), kLimit, kLimit, false},
      {"declared, one byte over", declared(kLimit + 1), kLimit, kLimit + 1, true},
      {"chunked, at the limit", chunked(kLimit), kLimit, kLimit, false},
      {"chunked, one byte over", chunked(kLimit + 1), kLimit, kLimit + 1, true},
      {"up to the close, at the limit", until_close(kLimit), kLimit, kLimit, false},
      {"up to the close, one byte over", until_close(kLimit + 1), kLimit, kLimit + 1, true},
      {"empty body, limit 1", declared(0), 1, 0, false},
      // Longer than the part sized from the declared length in advance: the rest is joined on.
      {"declared 9 MiB, no limit", declared(9 << 20), 0, 9 << 20, false},
      {"chunked 3 MiB, no limit", chunked(3 << 20), 0, 3 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.enqueue(c.response);
    Client client = make_client();
    auto task = [](Client cl, std::string url, std::uint64_t limit) -> asio::awaitable<Outcome> {
      Outcome out;
      auto response = co_await cl.post(std::move(url), json_headers(), "{}");
      if (!response) {
        out.error = response.error();
        co_return out;
      }
      auto body = co_await response->read_all(limit);
      if (body) {
        out.body = std::move(*body);
      } else {
        out.error = body.error();
      }
      co_return out;
    };
    Outcome out = run(task(client, server.url("/"), c.limit));
    if (c.refused) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->kind, Kind::TooLarge);
      EXPECT_EQ(out.error->message,
                "response body longer than the limit of " + std::to_string(c.limit) + " bytes");
      // (A body up to the close ends with the peer's own close.)
      if (c.response.action != FakeResponse::Action::Raw) {
        EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
      }
    } else {
      ASSERT_FALSE(out.error) << out.error->message;
      EXPECT_EQ(out.body.size(), c.body_size);
      EXPECT_TRUE(out.body == patterned(c.body_size));
    }
  }
}

// An upstream that sends without end: the read stops one byte past the limit and closes the
// connection, so the peer cannot make it hold more (the sender sees its writes fail once the
// socket buffers are full).
TEST_F(ClientTest, ReadAllStopsAnEndlessBodyAtTheLimit) {
  constexpr std::uint64_t kLimit = 1 << 20;
  FakeServer server;
  FakeResponse endless;
  endless.chunks = {std::string(64 * 1024, 'x')};
  endless.repeat = 16 * 1024;  // 1 GiB
  server.enqueue(endless);
  Client client = make_client();
  auto task = [](Client c, std::string url) -> asio::awaitable<std::optional<ClientError>> {
    auto response = co_await c.post(std::move(url), json_headers(), "{}");
    if (!response) co_return response.error();
    auto body = co_await response->read_all(kLimit);
    if (body) co_return std::nullopt;
    co_return body.error();
  };
  auto error = run(task(client, server.url("/")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Kind::TooLarge);
  ASSERT_TRUE(server.wait_until([&] { return server.connections_closed_by_peer() == 1; }));
  // What got through: the limit and what the two socket buffers held, far from the 1 GiB.
  EXPECT_LT(server.chunk_bytes_sent(), 64u << 20);
}

TEST_F(ClientTest, ReportsTransportFailuresInPlainWords) {
  // A port that nothing listens on: bind one, note it, close it.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  FakeServer server;
  FakeResponse garbage;
  garbage.action = FakeResponse::Action::Raw;
  garbage.raw = "SMTP ready\r\n\r\n";
  server.enqueue(garbage);

  struct Case {
    std::string name;
    std::string url;
    Headers headers;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", json_headers(),
       Kind::Connect, "Connection refused"},
      {"unresolvable", "http://no-such-host.invalid/", json_headers(), Kind::Resolve,
       "failed to resolve"},
      {"malformed answer", server.url("/"), json_headers(), Kind::Protocol, "malformed response"},
      {"bad url", "ftp://x/", json_headers(), Kind::InvalidUrl, "unsupported scheme"},
      {"header with a line break",
       server.url("/"),
       {{"x-a", "1\r\nx-b: 2"}},
       Kind::InvalidRequest,
       "invalid value of header `x-a`"},
  };
  Client client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(exchange(client, c.url, c.headers, "{}", false));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, c.kind);
    EXPECT_NE(out.error->message.find(c.text), std::string::npos) << out.error->message;
  }
}

// A pooled connection must not outlive the execution context it was made on.
TEST(ClientPool, SurvivesTheContextThatFilledIt) {
  FakeServer server;
  auto client = Client::create({});
  ASSERT_TRUE(client.has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ioc;
    auto future = asio::co_spawn(
        ioc, exchange(*client, server.url("/"), json_headers(), "{}", false), asio::use_future);
    ioc.run();
    Outcome out = future.get();
    EXPECT_FALSE(out.error);
  }
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// Pooled connections left unused for the idle limit are closed by their own context, whether
// or not a request comes to reuse them; a context gone meanwhile is simply skipped.
TEST(ClientPool, ClosesConnectionsLeftIdle) {
  FakeServer server;
  FakeResponse slow = FakeResponse::json(200, "{}");
  slow.delay = 100ms;  // so that the two first requests need two connections
  server.enqueue(slow);
  server.enqueue(slow);
  ClientOptions options;
  options.idle_timeout = 500ms;
  auto client = Client::create(options);
  ASSERT_TRUE(client.has_value());

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread serving([&ioc] { ioc.run(); });
  auto call = [&] {
    return asio::co_spawn(ioc, exchange(*client, server.url("/"), json_headers(), "{}", false),
                          asio::use_future);
  };
  auto first = call();
  auto second = call();
  EXPECT_FALSE(first.get().error);
  EXPECT_FALSE(second.get().error);
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_EQ(server.open_connections(), 2u);  // pooled, not yet expired

  EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(server.connections_closed_by_peer(), 2u);
  // The next request needs a connection of its own, which expires in turn.
  EXPECT_FALSE(call().get().error);
  EXPECT_EQ(server.connections_accepted(), 3u);
  EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }));
  work.reset();
  serving.join();

  // The pool's context is destroyed before the connection expires: the connection goes with
  // it, and the reaper, waking later, finds nothing of that context to sweep.
  {
    asio::io_context gone;
    auto f = asio::co_spawn(gone, exchange(*client, server.url("/"), json_headers(), "{}", false),
                            asio::use_future);
    gone.run();
    EXPECT_FALSE(f.get().error);
  }
  EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }));
  std::this_thread::sleep_for(options.idle_timeout + 300ms);
  EXPECT_EQ(server.connections_accepted(), 4u);
}

class TlsTest : public ClientTest {
 protected:
  static testing::FakeServerOptions tls_options(const testing::TestPki& pki) {
    testing::FakeServerOptions options;
    options.tls_cert_file = pki.cert_file();
    options.tls_key_file = pki.key_file();
    return options;
  }
};

TEST_F(TlsTest, TrustedCertificateWorksAndTheConnectionIsReused) {
  testing::TestPki pki;
  FakeServer server({}, tls_options(pki));
  ClientOptions options;
  options.extra_ca_file = pki.ca_file();
  Client client = make_client(options);
  for (const std::string host : {"localhost", "127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Outcome out = post(client, "https://" + host + ":" + std::to_string(server.port()) + "/v1");
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.body, "{}");
  }
  // One connection per host name: localhost, then 127.0.0.1; localhost again reuses its own.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(TlsTest, UntrustedOrMisnamedCertificateIsRefused) {
  testing::TestPki trusted({"other.example"});
  testing::TestPki stranger;
  struct Case {
    const char* name;
    const testing::TestPki* server_pki;
    std::string url_host;
    const char* text;
  };
  const Case cases[] = {
      {"unknown authority", &stranger, "localhost", "certificate verify failed"},
      {"wrong host name", &trusted, "localhost", "hostname mismatch"},
      {"wrong address", &trusted, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({}, tls_options(*c.server_pki));
    ClientOptions options;
    options.extra_ca_file = trusted.ca_file();
    Client client = make_client(options);
    Outcome out = post(client, "https://" + c.url_host + ":" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, Kind::Tls);
    EXPECT_NE(out.error->message.find(c.text), std::string::npos) << out.error->message;
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST(ClientCreate, FailsWithTheTlsErrorWhenTheCaFileIsUnreadable) {
  ClientOptions options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  auto client = Client::create(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().rfind("failed to set up TLS: ", 0), 0u) << client.error();
}

}  // namespace
}  // namespace tollwick::http
