// The HTTP/1.1 side of the listener over real sockets.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.h"
#include "http/server_test_routes.h"
#include "http/testing/raw_client.h"
#include "http/testing/test_listener.h"
#include "log/testing/capture.h"

namespace tollwick::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Events;
using testing::eventually;
using testing::RawClient;
using testing::simple_request;
using testing::test_options;

// Run on a pool of single-threaded workers (2), as the server runs them.
class H1Test : public ::testing::TestWithParam<unsigned> {
 protected:
  static ListenerOptions options(Events* events) {
    auto o = test_options(events);
    o.worker_threads = GetParam();
    return o;
  }
  Events events;
  testing::TestListener server{options(&events)};
  unsigned short port() const { return server.port(); }
};

TEST_P(H1Test, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "FOO"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(c.send(simple_request(method, "/echo?x=1&y=/z", "X-Probe: Value\r\n")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, std::string(method) + " /echo complete|");
    EXPECT_EQ(*r->header("content-length"), std::to_string(r->body.size()));
    EXPECT_EQ(*r->header("x-common"), "yes");
    EXPECT_EQ(*r->header("x-probe-seen"), "Value");  // names lower-cased, value kept
    EXPECT_EQ(*r->header("x-headers"), "2");
    EXPECT_TRUE(r->header("date"));
    EXPECT_FALSE(r->header("connection"));
  }
  EXPECT_FALSE(c.closed_by_peer(50ms));
}

TEST_P(H1Test, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(port());
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += simple_request("GET", "/echo?n=" + std::to_string(i));
  batch += simple_request("POST", "/delay");  // a watched route between the others
  batch += "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
  ASSERT_TRUE(c.send(batch));
  for (int i = 0; i < 20; ++i) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /echo complete|");
  }
  auto delayed = c.read_response();
  ASSERT_TRUE(delayed);
  EXPECT_EQ(delayed->body, "delayed");
  auto last = c.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "POST /echo complete|hello");
}

TEST_P(H1Test, BodiesArriveWithLengthOrChunks) {
  RawClient c(port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.send(" world"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo complete|hello world");

  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n"));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo complete|hello world");
}

TEST_P(H1Test, IgnoredBodiesAreReadAndDroppedKeepingTheConnection) {
  RawClient c(port());
  const std::string big(300000, 'x');
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(big.size()) + "\r\n\r\n" + big));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /ignore complete|");
  ASSERT_TRUE(c.send(simple_request("GET", "/echo")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo complete|");
}

TEST_P(H1Test, BodyOverTheLimitReachesTheHandlerAsTooLargeThenTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"announced length",
       "POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n"
       "01234567890123456"},
      {"chunks",
       "POST /limited HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.substr(0, 24), "POST /limited too-large|");
    EXPECT_EQ(*r->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
  // Exactly at the limit is fine.
  RawClient client(port());
  ASSERT_TRUE(
      client.send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n"
                  "0123456789012345"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /limited complete|0123456789012345");
}

TEST_P(H1Test, TooLargeAnswerIsReadableWhileTheClientStillSends) {
  // The client writes its whole (large) body before reading: the answer must not be lost
  // to a reset.
  RawClient client(port());
  std::string request = "POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n";
  request += std::string(1000000, 'y');
  std::thread writer([&] { client.send(request); });
  auto r = client.read_response();
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "POST /limited too-large|");
}

TEST_P(H1Test, MalformedChunksReachTheHandlerAsFailed) {
  RawClient c(port());
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "zz\r\nhello\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, ::testing::StartsWith("POST /echo failed ("));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_P(H1Test, ExpectContinueIsAnsweredBeforeTheBody) {
  RawClient c(port());
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo complete|hello");

  // Over the limit: no 100, the final answer at once.
  ASSERT_TRUE(
      c.send("POST /limited HTTP/1.1\r\nHost: t\r\nContent-Length: 500\r\n"
             "Expect: 100-continue\r\n\r\n"));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "POST /limited too-large|");
}

TEST_P(H1Test, HeadAnswersCarryTheLengthButNoBody) {
  RawClient c(port());
  ASSERT_TRUE(c.send(simple_request("HEAD", "/echo")));
  auto r = c.read_response(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->header("content-length"), "20");  // "HEAD /echo complete|"
  ASSERT_TRUE(c.send(simple_request("GET", "/echo")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo complete|");  // nothing of a HEAD body in between
}

TEST_P(H1Test, Http10ClosesUnlessAskedToKeepAlive) {
  RawClient a(port());
  ASSERT_TRUE(a.send("GET /echo HTTP/1.0\r\n\r\n"));
  auto r = a.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo complete|");
  EXPECT_EQ(*r->header("connection"), "close");
  EXPECT_TRUE(a.closed_by_peer());

  RawClient b(port());
  ASSERT_TRUE(b.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = b.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->header("connection"), "keep-alive");
  ASSERT_TRUE(b.send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(b.read_response());

  RawClient c(port());
  ASSERT_TRUE(c.send(simple_request("GET", "/echo", "Connection: close\r\n")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_P(H1Test, StreamedBodiesUseChunksAndAbortClosesWithoutTheLastChunk) {
  RawClient c(port());
  ASSERT_TRUE(c.send(simple_request("GET", "/stream")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(*r->header("content-type"), "text/event-stream");
  EXPECT_EQ(*r->header("x-common"), "yes");
  EXPECT_FALSE(r->header("content-length"));

  ASSERT_TRUE(c.send(simple_request("GET", "/abort")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->body.substr(r->body.size() - 7), "partial");
  EXPECT_TRUE(c.closed_by_peer());

  // HTTP/1.0 has no chunks: the body ends with the connection.
  RawClient d(port());
  ASSERT_TRUE(d.send("GET /stream HTTP/1.0\r\n\r\n"));
  const std::string all = d.read_to_close();
  EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\nhello world"));
  EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("chunked")));
}

TEST_P(H1Test, ClientLeavingCancelsAWatchedHandler) {
  {
    RawClient c(port());
    ASSERT_TRUE(c.send(simple_request("GET", "/slow")));
    ASSERT_TRUE(eventually([&] { return events.slow_started == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return events.slow_cancelled == 1; }));
  {
    RawClient c(port());
    ASSERT_TRUE(c.send(simple_request("GET", "/slow")));
    ASSERT_TRUE(eventually([&] { return events.slow_started == 2; }));
    c.reset();
  }
  EXPECT_TRUE(eventually([&] { return events.slow_cancelled == 2; }));
  EXPECT_EQ(events.slow_finished, 0);
}

TEST_P(H1Test, HandlerFaultsGiveA500) {
  tollwick::log::LogCapture capture;
  for (const char* path : {"/throw", "/nothing"}) {
    SCOPED_TRACE(path);
    RawClient c(port());
    ASSERT_TRUE(c.send(simple_request("GET", path)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500u);
    ASSERT_TRUE(c.send(simple_request("GET", "/echo")));
    EXPECT_TRUE(c.read_response());
  }
  EXPECT_TRUE(capture.has(spdlog::level::err, "tollwick::server", "request handler failed: boom"));
}

TEST_P(H1Test, HeadersThatWouldBreakTheFramingAreNotWritten) {
  RawClient c(port());
  ASSERT_TRUE(c.send(simple_request("GET", "/bad-header")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(*r->header("content-length"), "2");
  EXPECT_EQ(r->count("content-length"), 1u);
  EXPECT_TRUE(r->header("x-ok"));
  EXPECT_FALSE(r->header("x-evil"));
  EXPECT_FALSE(r->header("x-injected"));
}

TEST_P(H1Test, BadInputLosesOnlyItsOwnConnection) {
  RawClient bystander(port());
  ASSERT_TRUE(bystander.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(bystander.read_response());

  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n", 23),
       400},
      {"bad request line", "GET\r\n\r\n", 400},
      {"oversized head", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       431},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"truncated head", "GET /echo HTTP/1.1\r\nHost: t\r\n", 0},
      {"truncated body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.bytes));
    if (c.status != 0) {
      auto r = client.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(*r->header("x-common"), "yes");
      EXPECT_EQ(*r->header("connection"), "close");
      EXPECT_TRUE(client.closed_by_peer());
    } else {
      client.shutdown_write();
      EXPECT_TRUE(client.closed_by_peer());
      EXPECT_EQ(client.pending(), "");
    }
    ASSERT_TRUE(bystander.send(simple_request("GET", "/echo")));
    auto r = bystander.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
}

TEST_P(H1Test, LargeBodiesArriveWholeWhetherWatchedOrNot) {
  RawClient c(port());
  for (const char* path : {"/big", "/big-watched", "/big", "/big-watched"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.send(simple_request("GET", path)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->header("content-length"), "300000");
    EXPECT_TRUE(r->body == testing::big_body());
  }
  // HEAD: the length, no body, and the connection stays in step.
  ASSERT_TRUE(c.send(simple_request("HEAD", "/big-watched") + simple_request("GET", "/echo")));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->header("content-length"), "300000");
  auto after = c.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /echo complete|");
}

TEST_P(H1Test, PathDropsQueryAndAbsoluteForm) {
  RawClient c(port());
  ASSERT_TRUE(c.send(simple_request("GET", "http://example.com:80/echo?q")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo complete|");
  ASSERT_TRUE(c.send(simple_request("GET", "/echo/")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
}

TEST_P(H1Test, BodyFramingAndHostMustBeUnambiguous) {
  // After each head comes what a smuggled request would look like: it must never be answered.
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string head_fields;
    const char* version;
    unsigned status;
  };
  const Case cases[] = {
      {"final coding gzip", "Host: t\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1", 400},
      {"final coding identity", "Host: t\r\nTransfer-Encoding: identity\r\n", "HTTP/1.1", 400},
      {"chunked not last", "Host: t\r\nTransfer-Encoding: chunked, identity\r\n", "HTTP/1.1", 400},
      {"chunked then another field",
       "Host: t\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: gzip\r\n",
       "HTTP/1.1", 400},
      {"empty coding", "Host: t\r\nTransfer-Encoding: \r\n", "HTTP/1.1", 400},
      {"no host", "Content-Length: 0\r\n", "HTTP/1.1", 400},
      {"two hosts", "Host: a\r\nHost: b\r\nContent-Length: 0\r\n", "HTTP/1.1", 400},
      {"two hosts in HTTP/1.0", "Host: a\r\nHost: b\r\nContent-Length: 0\r\n", "HTTP/1.0", 400},
      // Accepted: chunked last, in one field or over two, in any case; HTTP/1.0 needs no Host.
      {"gzip then chunked", "Host: t\r\nTransfer-Encoding: gzip, Chunked\r\n", "HTTP/1.1", 200},
      {"chunked in a second field",
       "Host: t\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n",
       "HTTP/1.1", 200},
      {"HTTP/1.0 without host", "Content-Length: 0\r\n", "HTTP/1.0", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    const bool chunked = c.status == 200 && c.head_fields.find("hunked") != std::string::npos;
    ASSERT_TRUE(client.send(std::string("POST /echo ") + c.version + "\r\n" + c.head_fields +
                            "\r\n" + (chunked ? "0\r\n\r\n" : "") + smuggled));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(*r->header("connection"), "close");
      EXPECT_TRUE(client.closed_by_peer());
      EXPECT_EQ(client.pending(), "");  // nothing answered the bytes after the head
    } else {
      EXPECT_EQ(r->body, "POST /echo complete|");
    }
  }
}

// ---- connection limits, one second each, over real sockets

using Clock = std::chrono::steady_clock;

ConnectionLimits one_second_each() {
  ConnectionLimits limits;
  limits.header_timeout = limits.idle_timeout = limits.body_timeout = limits.send_timeout = 1s;
  return limits;
}

ListenerOptions limited(Events* events, ConnectionLimits limits, unsigned threads = 2) {
  auto o = test_options(events);
  o.worker_threads = threads;
  o.limits = limits;
  return o;
}

// Seconds since `start`.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Closed near a one-second limit: not before it, and within a generous bound after it.
constexpr double kNotBefore = 0.95;
constexpr double kWithin = 3.0;

TEST(H1Limits, SlowHeadsGet408CountedFromTheirFirstByte) {
  Events events;
  testing::TestListener server{limited(&events, one_second_each())};
  // A new connection that drips its head, each piece well inside the limit.
  RawClient drip(server.port());
  const auto start = Clock::now();
  ASSERT_TRUE(drip.send("GET /echo HTTP/1.1\r\n"));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(drip.send("X-Drip: 1\r\n"));
  }
  auto r = drip.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408u);
  EXPECT_EQ(*r->header("connection"), "close");
  EXPECT_TRUE(drip.closed_by_peer());
  EXPECT_GE(since(start), kNotBefore);
  EXPECT_LE(since(start), kWithin);

  // On a kept-alive connection the head's limit starts with its first byte, not with the
  // end of the previous answer.
  RawClient kept(server.port());
  ASSERT_TRUE(kept.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(kept.read_response());
  std::this_thread::sleep_for(600ms);
  const auto begun = Clock::now();
  ASSERT_TRUE(kept.send("GET /echo HTTP/1.1\r\n"));
  r = kept.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408u);
  EXPECT_GE(since(begun), kNotBefore);
  EXPECT_LE(since(begun), kWithin);
}

TEST(H1Limits, IdleKeptAliveConnectionsCloseWithoutAnAnswer) {
  Events events;
  testing::TestListener server{limited(&events, one_second_each())};
  RawClient c(server.port());
  ASSERT_TRUE(c.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(c.read_response());
  const auto start = Clock::now();
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_GE(since(start), kNotBefore);
  EXPECT_LE(since(start), kWithin);
  EXPECT_EQ(c.pending(), "");  // closed silently: the client asked for nothing
}

TEST(H1Limits, BodyLimitIsTheWaitBetweenTwoReads) {
  Events events;
  testing::TestListener server{limited(&events, one_second_each())};
  RawClient c(server.port());
  // Slower in total than the limit, but never a second between two pieces.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n"));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(c.send("x"));
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo complete|xxxxx");

  // A body that stops coming.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab"));
  const auto start = Clock::now();
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408u);
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_GE(since(start), kNotBefore);
  EXPECT_LE(since(start), kWithin);
}

TEST(H1Limits, AReaderThatStopsIsCutAndItsHandlerEnds) {
  Events events;
  testing::TestListener server{limited(&events, one_second_each())};
  RawClient c(server.port());
  ASSERT_TRUE(c.send(simple_request("GET", "/flood")));
  ASSERT_TRUE(c.fill());  // the stream began; from here on nothing is read
  EXPECT_TRUE(eventually([&] { return events.flood_ended == 1; }, 10s));
  EXPECT_TRUE(c.closed_by_peer(10s));
}

TEST(H1Limits, WithoutLimitsNothingIsCut) {
  Events events;
  testing::TestListener server{limited(&events, ConnectionLimits{})};
  RawClient c(server.port());
  ASSERT_TRUE(c.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(c.read_response());
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n"));
  EXPECT_FALSE(c.closed_by_peer(1500ms));
  ASSERT_TRUE(c.send("Host: t\r\n\r\n"));
  EXPECT_TRUE(c.read_response());
}

TEST(H1Limits, AtTheConnectionLimitTheLongestIdleMakesRoomThenNewOnesAreRefused) {
  tollwick::log::LogCapture capture;
  Events events;
  ConnectionLimits limits;
  limits.max_connections = 2;
  testing::TestListener server{limited(&events, limits, 1)};
  RawClient a(server.port());
  ASSERT_TRUE(a.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(a.read_response());
  RawClient b(server.port());
  ASSERT_TRUE(b.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(b.read_response());

  // Both idle: the one idle the longest goes.
  RawClient c(server.port());
  ASSERT_TRUE(c.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(c.read_response());
  EXPECT_TRUE(a.closed_by_peer(2s));
  EXPECT_EQ(a.pending(), "");
  ASSERT_TRUE(b.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(b.read_response());

  // Neither idle (each has begun a head): a new connection is refused.
  ASSERT_TRUE(b.send("GET /echo HTTP/1.1\r\n"));
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  {
    RawClient d(server.port());
    d.send(simple_request("GET", "/echo"));
    EXPECT_TRUE(d.closed_by_peer(2s));
    EXPECT_EQ(d.pending(), "");
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : capture.messages("tollwick::server")) {
      if (m.rfind("connection limit of 2 reached, no connection idle:", 0) == 0) return true;
    }
    return false;
  }));
  // Once one leaves there is room again, and the busy one was not touched.
  c.close();
  EXPECT_TRUE(eventually([&] {
    RawClient e(server.port(), 500ms);
    return e.send(simple_request("GET", "/echo")) && e.read_response().has_value();
  }));
  ASSERT_TRUE(b.send("Host: t\r\n\r\n"));
  EXPECT_TRUE(b.read_response());
}

TEST(H1Limits, AnIdleConnectionOnAnotherThreadMakesRoomToo) {
  Events events;
  ConnectionLimits limits;
  limits.max_connections = 2;
  testing::TestListener server{limited(&events, limits, 2)};
  // Connections spread over both threads as the kernel deals them: over a few rounds the
  // new one lands beside no idle connection at least once (a chance of 1 - 2^-8 otherwise).
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    RawClient a(server.port());
    ASSERT_TRUE(a.send(simple_request("GET", "/echo")));
    ASSERT_TRUE(a.read_response());
    RawClient b(server.port());
    ASSERT_TRUE(b.send(simple_request("GET", "/echo")));
    ASSERT_TRUE(b.read_response());
    RawClient c(server.port());
    ASSERT_TRUE(c.send(simple_request("GET", "/echo")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    // Exactly one of the idle two made room.
    const bool a_closed = a.closed_by_peer(2s);
    const bool b_closed = b.closed_by_peer(a_closed ? 200ms : 2s);
    EXPECT_NE(a_closed, b_closed);
    c.close();
    a.close();
    b.close();
    // The server sees the three go before the next round.
    std::this_thread::sleep_for(200ms);
  }
}

// Sockets of the listener on `port` that the server holds right now: accepted and not yet
// closed (a connection still waiting to be accepted, or one the server closed, has no inode).
// Asked of the kernel through sock_diag, filtered on the port there. Each thread keeps its
// netlink socket, whose large reads let the kernel answer a sample in one walk of its table
// (a walk resumed over several reads could count a socket twice).
std::size_t sockets_held(unsigned short port) {
  struct Diag {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    std::vector<char> buffer = std::vector<char>(1 << 17);
    ~Diag() { ::close(fd); }
  };
  static thread_local Diag diag;
  if (diag.fd < 0) throw std::runtime_error("no sock_diag socket");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~(1u << TCP_LISTEN);
  ask.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    throw std::runtime_error("sock_diag request failed");
  }
  std::size_t held = 0;
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(diag.fd, diag.buffer.data(), diag.buffer.size(), 0);
    if (n <= 0) break;
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= static_cast<std::size_t>(n)) {
      nlmsghdr header;
      std::memcpy(&header, diag.buffer.data() + at, sizeof header);
      if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > static_cast<std::size_t>(n)) {
        break;
      }
      if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      inet_diag_msg socket;
      std::memcpy(&socket, diag.buffer.data() + at + NLMSG_HDRLEN, sizeof socket);
      if (socket.id.idiag_sport == htons(port) && socket.idiag_inode != 0) ++held;
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  return held;
}

// A burst of new connections at the limit, while the thread that holds every idle connection is
// busy: the other thread must wait for it to make room instead of taking the whole burst.
TEST(H1Limits, ABurstAtTheLimitStaysWithinItAndClosesNoMoreIdleThanItAdmits) {
  constexpr std::size_t kMax = 40;
  constexpr std::size_t kBurst = kMax / 2;
  constexpr std::size_t kThreads = 2;
  Events events;
  ConnectionLimits limits;
  limits.max_connections = kMax;
  testing::TestListener server{limited(&events, limits, kThreads)};
  ASSERT_EQ(sockets_held(server.port()), 0u);

  // kMax kept-alive connections, all served by the same thread; those the other thread took
  // are closed again.
  std::vector<std::unique_ptr<RawClient>> held;
  std::string thread;
  for (int tries = 0; held.size() < kMax && tries < 1000; ++tries) {
    auto c = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(c->send(simple_request("GET", "/thread")));
    auto r = c->read_response();
    ASSERT_TRUE(r);
    if (thread.empty()) thread = r->body;
    if (r->body == thread) held.push_back(std::move(c));
    c.reset();
    ASSERT_TRUE(eventually([&] { return sockets_held(server.port()) == held.size(); }));
  }
  ASSERT_EQ(held.size(), kMax);

  // That thread is kept busy while the burst comes; one connection is then not idle.
  ASSERT_TRUE(held.front()->send(simple_request("GET", "/block")));
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> sampling{true};
  std::size_t most = 0;
  std::thread sampler([&] {
    // A count stands only when the next walk confirms it: a walk of the kernel's table runs
    // bucket by bucket while the threads close and accept, so one walk may see a socket closed
    // a moment before another was accepted, and under a slow build more than one. What a
    // thread holds beyond its share lasts as long as the burst's requests (100 ms), many
    // walks.
    std::size_t last = sockets_held(server.port());
    while (sampling) {
      std::this_thread::sleep_for(1ms);
      const std::size_t now = sockets_held(server.port());
      most = std::max(most, std::min(last, now));
      last = now;
    }
  });
  std::vector<std::unique_ptr<RawClient>> burst;
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<RawClient>(server.port()));
    // Busy a while once admitted, so that a thread cannot make room by closing its own.
    EXPECT_TRUE(burst.back()->send(simple_request("GET", "/delay")));
  }
  std::size_t admitted = 0;
  for (auto& c : burst) {
    auto r = c->read_response();
    if (r && r->status == 200) ++admitted;
  }
  auto blocked = held.front()->read_response();
  sampling = false;
  sampler.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->body, "blocked");

  // At most one connection per thread beyond the limit at any moment (one more is allowed
  // for two walks that each counted a socket twice). A thread that takes the burst without
  // waiting shows ten more.
  EXPECT_LE(most, kMax + kThreads + 1);
  // Idle connections were there to make room for each: none was refused.
  EXPECT_EQ(admitted, kBurst);
  std::size_t closed = 0;
  for (auto& c : held) closed += c->closed_by_peer(100ms) ? 1 : 0;
  EXPECT_LE(closed, admitted);
  EXPECT_LE(sockets_held(server.port()), kMax);
}

TEST(Listener, AcceptErrorsAreLoggedAndAcceptingResumes) {
  tollwick::log::LogCapture capture;
  Events events;
  testing::TestListener server{test_options(&events)};
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(simple_request("GET", "/echo")));
  auto first = client.read_response();
  ASSERT_TRUE(first);

  // No descriptor left for the next accepted connection: the kernel completes the connection
  // and, once its request arrived, hands it over; accepting it fails with "Too many open
  // files".

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket is made first; then the limit drops to the lowest free descriptor
  // number, the one accepting would take.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int lowest_free = ::dup(fd);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request = simple_request("GET", "/echo");
  const bool sent = connected && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(request.size());
  const bool logged = eventually([&] {
    for (const auto& m : capture.messages("tollwick::server")) {
      if (m == "accept error: Too many open files") return true;
    }
    return false;
  });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(
      capture.has(spdlog::level::err, "tollwick::server", "accept error: Too many open files"));

  // After the pause the same connection is accepted and its request answered.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  // The connection open before the failure was not disturbed.
  ASSERT_TRUE(client.send(simple_request("GET", "/echo")));
  EXPECT_TRUE(client.read_response());
}

TEST(Listener, EveryServingThreadAcceptsItsShareOfConnections) {
  // Each thread accepts on a socket of its own; the kernel deals connections out over them.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  ListenerOptions options;
  options.worker_threads = 2;
  options.handler = [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    static const Response kOk{200, {}, "ok"};
    co_await w.send(kOk);
  };
  testing::TestListener server{std::move(options)};
  // Connections from different ports spread over both sockets: 64 all on one would mean one
  // thread never accepts (a chance of 2^-63 otherwise).
  for (int i = 0; i < 64; ++i) {
    RawClient c(server.port());
    ASSERT_TRUE(c.send(simple_request("GET", "/")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 2u);
}

TEST(Listener, AnAddressInUseIsRefused) {
  // The serving threads share their address with each other, never with another listener.
  asio::io_context ioc;
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto first = listen(ioc, any, ListenerOptions{});
  ASSERT_TRUE(first) << first.error().message();
  auto second = listen(ioc, first->local_endpoint, ListenerOptions{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().payload_message(), "Address already in use");
}

// A stop closes idle connections at once, lets the request in hand finish on a connection
// that then closes, and refuses new connections.
TEST(ListenerStop, IdleConnectionsCloseAndRequestsInFlightFinish) {
  Events events;
  testing::TestListener server{test_options(&events)};
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send(simple_request("GET", "/echo")));
  ASSERT_TRUE(idle.read_response());
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send(simple_request("POST", "/slow")));
  ASSERT_TRUE(eventually([&] { return events.slow_started == 1; }));
  // The slow route answers after 10 s: a grace of 20 s leaves it time.
  std::future<std::size_t> cut = std::async(std::launch::async, [&] { return server.stop(20s); });
  EXPECT_TRUE(idle.closed_by_peer(2s));
  EXPECT_TRUE(eventually([&] { return !RawClient(server.port()).connected(); }));
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(*r->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer(2s));
  EXPECT_EQ(cut.get(), 0u);
}

TEST(ListenerStop, WhatOutlivesTheGraceIsCutAndCounted) {
  Events events;
  testing::TestListener server{test_options(&events)};
  RawClient first(server.port());
  RawClient second(server.port());
  ASSERT_TRUE(first.send(simple_request("POST", "/slow")));
  ASSERT_TRUE(second.send(simple_request("POST", "/slow")));
  ASSERT_TRUE(eventually([&] { return events.slow_started == 2; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(300ms), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(first.closed_by_peer(2s));
  EXPECT_TRUE(second.closed_by_peer(2s));
  // The handlers were cancelled, not left waiting for their 10 s.
  EXPECT_TRUE(eventually([&] { return events.slow_cancelled == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Threads, H1Test, ::testing::Values(2u),
                         [](const ::testing::TestParamInfo<unsigned>&) {
                           return std::string("Workers");
                         });

}  // namespace
}  // namespace tollwick::http
