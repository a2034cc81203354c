// The clear-text HTTP/2 side of the listener over real sockets.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "http/server_test_routes.h"
#include "http/testing/h2_client.h"
#include "http/testing/raw_client.h"
#include "http/testing/test_listener.h"
#include "log/testing/capture.h"

namespace tollwick::http {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::eventually;
using testing::H2Client;
using testing::RawClient;
using testing::simple_request;
using testing::test_options;

// Run on a pool of single-threaded workers (2), as the server runs them.
class H2Test : public ::testing::TestWithParam<unsigned> {
 protected:
  // Static because it runs inside the initializer of server, and GetParam is static in googletest,
  // so no finished fixture is needed. The pointer passed on is to this fixture's own events
  // member.
  static ListenerOptions options(Events* events) {
    auto o = test_options(events);
    o.worker_threads = GetParam();
    return o;
  }
  Events events;
  // Must stay below events. Members are built in declaration order and destroyed in reverse, so
  // the counters exist before the listener gets their address and outlive it.
  testing::TestListener server{options(&events)};
  unsigned short port() const { return server.port(); }
};

TEST_P(H2Test, AnswersRequestsWithBodiesAndHeaders) {
  // All four requests are submitted before any wait, so they share the connection. Each result is
  // then looked up by the stream id that submit returned, whatever order the answers came in.
  H2Client c(port());
  ASSERT_TRUE(c.connected());
  const auto get = c.submit("GET", "/echo?q=1", {{"x-probe", "v"}});
  const auto post = c.submit("POST", "/echo", {{"content-type", "text/plain"}}, "hello h2");
  const auto head = c.submit("HEAD", "/echo");
  const auto missing = c.submit("GET", "/nope");
  ASSERT_TRUE(c.wait_all_closed());

  const auto& g = c.result(get);
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(g.body, "GET /echo complete|");
  EXPECT_EQ(*g.header("x-probe-seen"), "v");
  EXPECT_EQ(*g.header("x-common"), "yes");
  // The length of "GET /echo complete|": 3 for the method, 1 space, 5 for the path, 1 space, 8 for
  // the word and 1 for the bar.
  EXPECT_EQ(*g.header("content-length"), "19");
  EXPECT_TRUE(g.header("date"));
  // Pseudo-headers stay out of the request's headers.
  EXPECT_EQ(*g.header("x-headers"), "1");
  EXPECT_EQ(g.error_code, 0u);

  EXPECT_EQ(c.result(post).body, "POST /echo complete|hello h2");
  EXPECT_EQ(c.result(head).status, 200u);
  EXPECT_EQ(c.result(head).body, "");
  // HEAD sends no body but still declares the length of the text it would have had, "HEAD /echo
  // complete|", one byte longer than for GET.
  EXPECT_EQ(*c.result(head).header("content-length"), "20");
  EXPECT_EQ(c.result(missing).status, 404u);
  EXPECT_EQ(*c.result(missing).header("x-common"), "yes");
}

TEST_P(H2Test, StreamsRunConcurrentlyOnOneConnection) {
  H2Client c(port());
  // The slow stream waits ten seconds; the others must not wait behind it.
  const auto slow = c.submit("GET", "/slow");
  // Waits until the slow handler is really running. Without this the quick streams could finish
  // before it started, and the test would show nothing about concurrency.
  ASSERT_TRUE(c.run_until([&] { return events.slow_started == 1; }));
  std::vector<int32_t> quick;
  for (int i = 0; i < 10; ++i) quick.push_back(c.submit("GET", "/delay"));
  const auto stream = c.submit("GET", "/stream");
  // The three-second bound carries the proof: it is well under the slow stream's ten seconds, so
  // streams queued behind that one would miss it.
  ASSERT_TRUE(c.run_until(
      [&] {
        for (auto id : quick) {
          if (!c.result(id).closed) return false;
        }
        return c.result(stream).closed;
      },
      3s));
  for (auto id : quick) EXPECT_EQ(c.result(id).body, "delayed");
  EXPECT_EQ(c.result(stream).body, "hello world");
  EXPECT_EQ(*c.result(stream).header("content-type"), "text/event-stream");
  EXPECT_FALSE(c.result(stream).header("content-length"));
  EXPECT_FALSE(c.result(slow).closed);

  // A reset by the client cancels that stream's handler, and only it.
  c.reset_stream(slow);
  // Polled through run_until rather than checked once, because the reset has to travel to the
  // server and the handler ends there, on another thread.
  EXPECT_TRUE(c.run_until([&] { return events.slow_cancelled == 1; }));
  const auto after = c.submit("GET", "/echo");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.result(after).status, 200u);
}

TEST_P(H2Test, ConnectionLossCancelsRunningHandlers) {
  {
    // The inner scope is the point: leaving it destroys the client and drops its connection while
    // both handlers are still waiting.
    H2Client c(port());
    c.submit("GET", "/slow");
    c.submit("GET", "/slow");
    ASSERT_TRUE(c.run_until([&] { return events.slow_started == 2; }));
  }
  // No client is left to drive here, so the counters are polled with eventually instead of
  // run_until.
  EXPECT_TRUE(eventually([&] { return events.slow_cancelled == 2; }));
  EXPECT_EQ(events.slow_finished, 0);
}

TEST_P(H2Test, AbortResetsTheStreamAndFaultsGiveA500) {
  tollwick::log::LogCapture capture;
  H2Client c(port());
  const auto aborted = c.submit("GET", "/abort");
  const auto thrown = c.submit("GET", "/throw");
  const auto nothing = c.submit("GET", "/nothing");
  ASSERT_TRUE(c.wait_all_closed());
  // The start of the body has already arrived, so the status can no longer change. A nonzero reset
  // code is what tells the client that the response is incomplete.
  EXPECT_EQ(c.result(aborted).body, "partial");
  EXPECT_NE(c.result(aborted).error_code, 0u);
  EXPECT_EQ(c.result(thrown).status, 500u);
  EXPECT_EQ(c.result(nothing).status, 500u);
  EXPECT_TRUE(capture.has(spdlog::level::err, "tollwick::server", "request handler failed: boom"));
  const auto after = c.submit("GET", "/echo");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.result(after).status, 200u);
}

TEST_P(H2Test, BodyLimitsPerRoute) {
  H2Client c(port());
  // Sixteen bytes are accepted and seventeen refused, so the route's limit is inclusive. The two
  // large bodies exceed HTTP/2's default window of 65,535 bytes, which brings flow control into
  // play as well.
  const auto at_limit = c.submit("POST", "/limited", {}, std::string(16, 'a'));
  const auto over = c.submit("POST", "/limited", {}, std::string(17, 'a'));
  const auto big_over = c.submit("POST", "/limited", {}, std::string(200000, 'b'));
  const auto ignored = c.submit("POST", "/ignore", {}, std::string(300000, 'c'));
  ASSERT_TRUE(c.wait_all_closed());
  EXPECT_EQ(c.result(at_limit).body, "POST /limited complete|" + std::string(16, 'a'));
  // Only the first 24 characters are compared, exactly the length of "POST /limited too-large|".
  // Whatever the route echoes after the bar is left open.
  EXPECT_EQ(c.result(over).body.substr(0, 24), "POST /limited too-large|");
  EXPECT_EQ(c.result(big_over).body.substr(0, 24), "POST /limited too-large|");
  EXPECT_EQ(c.result(ignored).body, "POST /ignore complete|");
  // The connection survives the streams that were stopped early.
  const auto after = c.submit("POST", "/echo", {}, "x");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.result(after).body, "POST /echo complete|x");
}

TEST_P(H2Test, LargeBodiesArriveWhole) {
  H2Client c(port());
  const auto fast = c.submit("GET", "/big");
  const auto watched = c.submit("GET", "/big-watched");
  ASSERT_TRUE(c.wait_all_closed());
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so a mismatch does not print hundreds
  // of kilobytes into the test log.
  EXPECT_TRUE(c.result(fast).body == testing::big_body());
  EXPECT_TRUE(c.result(watched).body == testing::big_body());
  EXPECT_EQ(*c.result(watched).header("content-length"), "300000");
}

TEST_P(H2Test, OversizedHeaderBlockGetsA431) {
  H2Client c(port());
  const auto big = c.submit("GET", "/echo", {{"x-big", std::string(5000, 'a')}});
  ASSERT_TRUE(c.wait_closed(big));
  EXPECT_EQ(c.result(big).status, 431u);
  // A second request on the same connection also checks the header compression state, which HTTP/2
  // shares between streams: it must still match on both sides after the refused block.
  const auto after = c.submit("GET", "/echo");
  ASSERT_TRUE(c.wait_closed(after));
  EXPECT_EQ(c.result(after).status, 200u);
}

TEST_P(H2Test, ProtocolErrorsLoseOnlyTheirConnection) {
  // These two connections are opened before the bad ones and reused in each round, so a fault that
  // spread to a neighbour, HTTP/1 or HTTP/2, would show up as a failed request.
  RawClient h1(port());
  H2Client other(port());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The frame is nine header bytes (length 1, type 0, no flags, stream 0) plus one payload byte.
  // The explicit size of 10 is needed because a string built from the bare literal would stop at
  // the first zero byte.
  const Case cases[] = {
      {"garbage after the preface", std::string(64, '\xff')},
      {"a DATA frame on stream 0", std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client bad(port());
    // A complete exchange first gets the preface out of the way, so the raw bytes that follow are
    // read as frames on a working connection.
    const auto id = bad.submit("GET", "/echo");
    ASSERT_TRUE(bad.wait_closed(id));
    bad.send_raw(c.bytes);
    EXPECT_TRUE(bad.run_until([&] { return bad.connection_closed(); }));

    const auto ok = other.submit("GET", "/echo");
    ASSERT_TRUE(other.wait_closed(ok));
    EXPECT_EQ(other.result(ok).status, 200u);
    ASSERT_TRUE(h1.send(simple_request("GET", "/echo")));
    auto r = h1.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
  // A preface cut short, then silence and the end of the connection.
  {
    RawClient cut(port());
    // 22 of the preface's 24 bytes: the last line break is missing. Only the write side is then
    // shut, so the client can still observe the server closing.
    ASSERT_TRUE(cut.send("PRI * HTTP/2.0\r\n\r\nSM\r\n"));
    cut.shutdown_write();
    EXPECT_TRUE(cut.closed_by_peer());
  }
  const auto ok = other.submit("GET", "/echo");
  ASSERT_TRUE(other.wait_closed(ok));
  EXPECT_EQ(other.result(ok).status, 200u);
}

// ---- connection limits, one second each

using Clock = std::chrono::steady_clock;

// All four limits share one value, so elapsed time alone cannot tell which one ended a connection
// or stream. That depends on where each test stalls.
ListenerOptions one_second_each(Events* events) {
  auto o = test_options(events);
  o.worker_threads = 2;
  o.limits.header_timeout = o.limits.idle_timeout = o.limits.body_timeout = o.limits.send_timeout =
      1s;
  return o;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Near a one-second limit: not before it, and within a generous bound after it.
constexpr double kNotBefore = 0.95;
// The lower bound sits slightly under one second because some tests start their clock after the
// event that starts the server's timer, so a little of the limit may already have run.
constexpr double kWithin = 3.0;

TEST(H2Limits, AConnectionWithoutStreamsGetsGoawayWhenIdle) {
  Events events;
  testing::TestListener server{one_second_each(&events)};
  H2Client c(server.port());
  const auto id = c.submit("GET", "/echo");
  ASSERT_TRUE(c.wait_closed(id));
  const auto start = Clock::now();
  ASSERT_TRUE(c.run_until([&] { return c.goaway_received() && c.connection_closed(); }, 5s));
  EXPECT_GE(since(start), kNotBefore);
  EXPECT_LE(since(start), kWithin);
  EXPECT_EQ(c.result(id).status, 200u);
}

TEST(H2Limits, AHeaderBlockThatDoesNotEndGetsGoaway) {
  Events events;
  testing::TestListener server{one_second_each(&events)};
  H2Client c(server.port());
  const auto id = c.submit("GET", "/echo");
  ASSERT_TRUE(c.wait_closed(id));
  // The predicate is never true, so this just runs the client for the full 100 ms. A frame of its
  // own sent after the open header block would be a protocol error and bring GOAWAY at once,
  // before the limit.
  c.run_until([] { return false; }, 100ms);  // the client's own frames are all out
  // HEADERS on stream 3 without END_HEADERS, and no CONTINUATION after it.
  c.send_raw(std::string("\x00\x00\x01\x01\x00\x00\x00\x00\x03\x82", 10));
  const auto start = Clock::now();
  ASSERT_TRUE(c.run_until([&] { return c.goaway_received(); }, 5s));
  EXPECT_GE(since(start), kNotBefore);
  EXPECT_LE(since(start), kWithin);
}

// nghttp2 refuses some header blocks on its own checks and resets their streams without ever
// reporting the block as received: the header limit must end with such a stream, and not fall
// due later on the connection and its other streams.
TEST(H2Limits, ARefusedHeaderBlockLeavesTheStreamsBesideItRunning) {
  Events events;
  testing::TestListener server{one_second_each(&events)};
  std::string all_events;
  for (int i = 0; i < 12; ++i) all_events += "data: " + std::to_string(i) + "\n\n";
  const std::vector<std::pair<std::string, std::string>> refused_fields[] = {
      {{"connection", "keep-alive"}},  // connection-specific
      {{"te", "gzip"}},                // te other than "trailers"
  };
  for (const auto& fields : refused_fields) {
    SCOPED_TRACE(fields.front().first);
    H2Client c(server.port());
    const auto start = Clock::now();
    // An event stream of three seconds, three times the header limit.
    const auto relay = c.submit("GET", "/ticks");
    // The first event must have arrived, so that the refused block reaches a connection with a
    // response already under way.
    ASSERT_TRUE(c.run_until([&] { return !c.result(relay).body.empty(); }));
    const auto refused = c.submit("GET", "/echo", fields);
    ASSERT_TRUE(c.wait_closed(refused));
    EXPECT_EQ(c.result(refused).error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    ASSERT_TRUE(c.run_until([&] { return c.result(relay).closed; }, 10s));
    EXPECT_EQ(c.result(relay).error_code, 0u);
    EXPECT_EQ(c.result(relay).body, all_events);
    // Guards the test itself: the relay must have run well past the one-second header limit, or a
    // limit left pending by the refused stream would not have had time to fall due.
    EXPECT_GE(since(start), 2.5);
    EXPECT_FALSE(c.goaway_received());
    // The connection still serves.
    const auto after = c.submit("GET", "/echo");
    ASSERT_TRUE(c.wait_closed(after));
    EXPECT_EQ(c.result(after).status, 200u);
  }
}

TEST(H2Limits, AStreamWhoseBodyStopsIsReset) {
  Events events;
  testing::TestListener server{one_second_each(&events)};
  H2Client c(server.port());
  // Taken before the upload is submitted, so the measured time covers the whole limit.
  const auto start = Clock::now();
  const auto stalled = c.submit_stalled_upload("/echo");
  ASSERT_TRUE(c.wait_closed(stalled));
  EXPECT_GE(since(start), kNotBefore);
  EXPECT_LE(since(start), kWithin);
  EXPECT_EQ(c.result(stalled).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  // Only the stream: the connection still serves.
  const auto next = c.submit("GET", "/echo");
  ASSERT_TRUE(c.wait_closed(next));
  EXPECT_EQ(c.result(next).status, 200u);
}

TEST(H2Limits, AStreamWhoseWindowStaysShutIsResetAndItsHandlerEnds) {
  Events events;
  testing::TestListener server{one_second_each(&events)};
  // With an initial window of zero the server may send headers, which flow control does not cover,
  // but no body bytes. Hence the 200 below arrives even though the stream is later reset.
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  const auto start = Clock::now();
  const auto id = c.submit("GET", "/flood");
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_GE(since(start), kNotBefore);
  EXPECT_LE(since(start), kWithin);
  EXPECT_EQ(c.result(id).status, 200u);
  EXPECT_EQ(c.result(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(eventually([&] { return events.flood_ended == 1; }));
  EXPECT_FALSE(c.goaway_received());
}

// ---- rapid reset

ListenerOptions two_threads(Events* events) {
  // Only the thread count is changed. The time limits stay as test_options sets them, unlike in
  // the one-second tests.
  auto o = test_options(events);
  o.worker_threads = 2;
  return o;
}

// A client that opens streams and resets them right away, ten at a time: the connection is told
// to calm down soon after its hundredth stream, and the requests never reach their handler.
TEST(H2RapidReset, AConnectionThatResetsMostStreamsEarlyIsToldToCalmDown) {
  Events events;
  testing::TestListener server{two_threads(&events)};
  H2Client c(server.port());
  int sent = 0;
  // The cap of 1000 ends the loop if the server does not react, and the upper bound on sent then
  // reports the failure.
  while (!c.connection_closed() && !c.goaway_received() && sent < 1000) {
    std::vector<int32_t> round;
    for (int i = 0; i < 10; ++i) round.push_back(c.submit("GET", "/slow"));
    sent += 10;
    // Gives the ten requests a moment on the wire, and the client a chance to read a GOAWAY,
    // before the resets follow.
    c.run_until([] { return false; }, 2ms);
    for (const auto id : round) c.reset_stream(id);
  }
  ASSERT_TRUE(c.run_until([&] { return c.connection_closed(); }, 5s));
  EXPECT_TRUE(c.goaway_received());
  EXPECT_EQ(c.goaway_error(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_GE(sent, 100);
  EXPECT_LE(sent, 200);
  // Each waited (it came in a burst, or after a premature reset) and was reset meanwhile: at
  // most one in a hundred started its handler.
  EXPECT_LE(events.slow_started.load(), sent / 100);
}

TEST(H2RapidReset, ResetsOfAFewStreamsOrOfOldOnesLeaveTheConnectionOpen) {
  Events events;
  testing::TestListener server{two_threads(&events)};
  {
    SCOPED_TRACE("every third stream reset at once");
    H2Client c(server.port());
    // Makes 50 early resets against 100 answered requests. The total passes the hundred streams at
    // which the other test's client is cut off, but the resets stay a minority.
    for (int i = 0; i < 150; ++i) {
      if (i % 3 == 0) {
        c.reset_stream(c.submit("GET", "/slow"));
      } else {
        const auto id = c.submit("GET", "/echo");
        ASSERT_TRUE(c.wait_closed(id));
        ASSERT_EQ(c.result(id).status, 200u);
      }
    }
    const auto after = c.submit("GET", "/echo");
    ASSERT_TRUE(c.wait_closed(after));
    EXPECT_EQ(c.result(after).status, 200u);
    EXPECT_FALSE(c.goaway_received());
  }
  {
    SCOPED_TRACE("a hundred streams reset after more than a second");
    H2Client c(server.port());
    // The counter belongs to the server, not the connection, and the block above also requested
    // /slow, so the wait below counts from this baseline.
    const int started = events.slow_started;
    std::vector<int32_t> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(c.submit("GET", "/slow"));
    // Held a moment (they came in a burst), then started.
    ASSERT_TRUE(c.run_until([&] { return events.slow_started == started + 100; }));
    // Ages the streams past one second while their ten-second handlers are still running. All
    // hundred are then reset, yet none of them early.
    c.run_until([] { return false; }, 1100ms);
    for (const auto id : ids) c.reset_stream(id);
    const auto after = c.submit("GET", "/echo");
    ASSERT_TRUE(c.wait_closed(after));
    EXPECT_EQ(c.result(after).status, 200u);
    EXPECT_FALSE(c.goaway_received());
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, H2Test, ::testing::Values(2u),
                         [](const ::testing::TestParamInfo<unsigned>&) {
                           // The name is constant, which works for a single parameter value. Test
                           // names within a suite must be unique, so a second value would need a
                           // name built from the parameter.
                           return std::string("Workers");
                         });

}  // namespace
}  // namespace tollwick::http
