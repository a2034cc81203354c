/*
 * Checks the routing rules as tables of classification, expected route and exact log line, one
 * table for each policy of interest. The shared check function runs a table under one policy; the
 * log line shows which rule made the decision, which the route alone cannot, since several rules
 * lead to the same route. Two further tests work differently: one sweeps combinations of policy,
 * intent and confidence for a route that must not appear, the other pins the decimal text of
 * floats.
 */
#include "intent/routing.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/testing/capture.h"

namespace tollwick::intent {
namespace {

// Every ordered comparison with NaN is false, so it stands for a confidence that reaches no
// threshold.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row: the classification going in, then the route and log text coming out. The log text is
// compared in full, so rewording a message in decide_route means changing the rows here too.
struct Case {
  const char* name;
  Intent intent;
  float confidence;
  Route route;
  std::string log_line;  // the one DEBUG line on tollwick::intent
};

// Runs every case under `policy` and checks the route and that exactly one DEBUG event with
// the expected text was logged.
void check(const RoutingConfig& policy, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the count below sees only the events of this one decision.
    log::LogCapture capture;
    const Route route = decide_route(policy, {c.intent, c.confidence, "why", std::nullopt});
    // Comparing names rather than enum values makes a failure print readable text.
    EXPECT_EQ(route_name(route), route_name(c.route));
    const auto events = capture.events();
    // Guards the indexing below. ASSERT leaves only this function, so the rest of the table is
    // skipped while the calling test carries on.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::debug);
    EXPECT_EQ(events[0].target, "tollwick::intent");
    EXPECT_EQ(events[0].message, c.log_line);
  }
}

// With the default lists, four intents are settled before confidence is looked at, which is why
// SHELL at 0.0 and META at NaN still go local.
TEST(Routing, DefaultPolicy) {
  const RoutingConfig policy;  // SHELL, META local; ARCHITECTURE, EXPLORATION remote; 0.8; fallback
  // The float next below 0.8 is unconfident and logs as 0.79999995, so the boundary is exact with
  // no tolerance. A confident UNKNOWN and an unconfident one both go remote here, and only the log
  // text tells the two rules apart. Values outside 0 to 1 are simply compared: 1.5 is confident,
  // -0.2 is not.
  check(policy,
        {
            {"explicit local whatever the confidence", Intent::Shell, 0.0f, Route::LocalOnly,
             "Routing: SHELL -> LOCAL_ONLY (explicit)"},
            {"explicit local, NaN", Intent::Meta, kNaN, Route::LocalOnly,
             "Routing: META -> LOCAL_ONLY (explicit)"},
            {"explicit remote", Intent::Exploration, 0.95f, Route::RemoteOnly,
             "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
            {"explicit remote, low", Intent::Architecture, 0.1f, Route::RemoteOnly,
             "Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"},
            {"keyword debug is below the threshold", Intent::Debug, 0.75f, Route::RemoteOnly,
             "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
            {"confident debug", Intent::Debug, 0.9f, Route::LocalThenRemote,
             "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
            {"confident review", Intent::Review, 1.0f, Route::LocalThenRemote,
             "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
            {"equal to the threshold is confident", Intent::Vision, 0.8f, Route::LocalThenRemote,
             "Routing: VISION -> LOCAL_THEN_REMOTE"},
            {"just below the threshold", Intent::Vision, std::nextafter(0.8f, 0.0f),
             Route::RemoteOnly,
             "Routing: VISION (0.79999995) -> REMOTE_ONLY (low confidence fallback)"},
            {"confident simple code", Intent::SimpleCode, 0.85f, Route::LocalThenRemote,
             "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
            {"unconfident simple code", Intent::SimpleCode, 0.7f, Route::RemoteOnly,
             "Routing: SIMPLE_CODE (0.7) -> REMOTE_ONLY (low confidence fallback)"},
            {"unknown from the keyword classifier", Intent::Unknown, 0.3f, Route::RemoteOnly,
             "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
            {"confident unknown", Intent::Unknown, 0.9f, Route::RemoteOnly,
             "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
            {"NaN is unconfident", Intent::Debug, kNaN, Route::RemoteOnly,
             "Routing: DEBUG (NaN) -> REMOTE_ONLY (low confidence fallback)"},
            {"above one passes through", Intent::Debug, 1.5f, Route::LocalThenRemote,
             "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
            {"negative", Intent::Review, -0.2f, Route::RemoteOnly,
             "Routing: REVIEW (-0.2) -> REMOTE_ONLY (low confidence fallback)"},
        });
}

// The switch governs two places: UNKNOWN in the confident table, and any unlisted intent below the
// threshold. Turning it off changes both from remote to local-then-remote, but leaves the explicit
// lists as they were.
TEST(Routing, FallbackOff) {
  RoutingConfig policy;
  policy.uncertain_fallback_to_remote = false;
  check(policy, {
                    {"confident unknown", Intent::Unknown, 0.9f, Route::LocalThenRemote,
                     "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
                    {"unconfident unknown", Intent::Unknown, 0.3f, Route::LocalThenRemote,
                     "Routing: UNKNOWN (0.3) -> LOCAL_THEN_REMOTE (low confidence)"},
                    {"unconfident debug", Intent::Debug, 0.75f, Route::LocalThenRemote,
                     "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"},
                    {"lists still win", Intent::Exploration, 0.0f, Route::RemoteOnly,
                     "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
                });
}

// The default lists hide four rows of the confident table, so both must be cleared before SHELL,
// META, ARCHITECTURE and EXPLORATION can reach it. SHELL at 0.5 then shows that leaving the list
// also removes its guaranteed local route.
TEST(Routing, EmptyListsReachTheConfidentTable) {
  RoutingConfig policy;
  policy.local_only_intents.clear();
  policy.remote_only_intents.clear();
  check(policy, {
                    {"confident shell", Intent::Shell, 0.9f, Route::LocalOnly,
                     "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
                    {"confident meta", Intent::Meta, 0.8f, Route::LocalOnly,
                     "Routing: META -> LOCAL_ONLY (high confidence)"},
                    {"unconfident shell", Intent::Shell, 0.5f, Route::RemoteOnly,
                     "Routing: SHELL (0.5) -> REMOTE_ONLY (low confidence fallback)"},
                    {"confident architecture", Intent::Architecture, 0.9f, Route::RemoteOnly,
                     "Routing: ARCHITECTURE -> REMOTE_ONLY"},
                    {"confident exploration", Intent::Exploration, 0.9f, Route::RemoteOnly,
                     "Routing: EXPLORATION -> REMOTE_ONLY"},
                });
}

// The ends of the range are where a strict comparison would differ from the inclusive one in use:
// 0.0 passes a threshold of 0, and 1.0 passes a threshold of 1.
TEST(Routing, ThresholdsZeroAndOne) {
  RoutingConfig zero;
  zero.confidence_threshold = 0.0f;
  // Negative zero compares equal to zero and is therefore confident. NaN fails even against the
  // lowest threshold here, and so does -0.5.
  check(zero, {
                  {"zero is confident", Intent::Debug, 0.0f, Route::LocalThenRemote,
                   "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
                  {"negative zero is confident", Intent::Review, -0.0f, Route::LocalThenRemote,
                   "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
                  {"NaN still is not", Intent::Debug, kNaN, Route::RemoteOnly,
                   "Routing: DEBUG (NaN) -> REMOTE_ONLY (low confidence fallback)"},
                  {"negative is not", Intent::Vision, -0.5f, Route::RemoteOnly,
                   "Routing: VISION (-0.5) -> REMOTE_ONLY (low confidence fallback)"},
                  {"unknown at zero", Intent::Unknown, 0.0f, Route::RemoteOnly,
                   "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
              });
  RoutingConfig one;
  one.confidence_threshold = 1.0f;
  // With the fallback off, 0.99 and 1.0 get the same route, so only the log line proves that they
  // took different paths.
  one.uncertain_fallback_to_remote = false;
  check(one, {
                 {"one is confident", Intent::SimpleCode, 1.0f, Route::LocalThenRemote,
                  "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
                 {"just below one", Intent::SimpleCode, 0.99f, Route::LocalThenRemote,
                  "Routing: SIMPLE_CODE (0.99) -> LOCAL_THEN_REMOTE (low confidence)"},
             });
}

// Entries that match no intent are ignored without an error, so a misspelt name in a policy
// quietly has no effect and the later rules decide.
TEST(Routing, ListEntriesMatchWholeNamesIgnoringAsciiCase) {
  RoutingConfig policy;
  // Only "vIsIoN" matches here. " DEBUG" fails on its blank, so DEBUG goes on to the remote list,
  // while "simplecode" lacks the underscore of SIMPLE_CODE. The assignment also replaces the
  // defaults, which is why SHELL is no longer local.
  policy.local_only_intents = {" DEBUG", "review ", "simplecode", "vIsIoN", "SIMPLE-CODE"};
  policy.remote_only_intents = {"debug", "unknown", "Vision"};
  check(policy, {
                    {"padded entries do not match; the remote list does", Intent::Debug, 0.9f,
                     Route::RemoteOnly, "Routing: DEBUG -> REMOTE_ONLY (explicit)"},
                    {"trailing blank does not match", Intent::Review, 0.9f, Route::LocalThenRemote,
                     "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
                    {"the form without underscore matches nothing", Intent::SimpleCode, 0.9f,
                     Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
                    {"mixed case matches, local list first", Intent::Vision, 0.1f, Route::LocalOnly,
                     "Routing: VISION -> LOCAL_ONLY (explicit)"},
                    {"unknown only when listed", Intent::Unknown, 0.3f, Route::RemoteOnly,
                     "Routing: UNKNOWN -> REMOTE_ONLY (explicit)"},
                    {"shell no longer listed", Intent::Shell, 0.3f, Route::RemoteOnly,
                     "Routing: SHELL (0.3) -> REMOTE_ONLY (low confidence fallback)"},
                });
  // UNKNOWN can be listed like any other name, and the list then wins even at confidence 0.0.
  RoutingConfig unknown_local;
  unknown_local.local_only_intents = {"Unknown"};
  check(unknown_local, {{"unknown listed local", Intent::Unknown, 0.0f, Route::LocalOnly,
                         "Routing: UNKNOWN -> LOCAL_ONLY (explicit)"}});
  // Only ASCII letters are folded: a dotless i does not stand for I.
  RoutingConfig non_ascii;
  non_ascii.local_only_intents = {"v\xC4\xB1sion", "SHELL"};
  check(non_ascii, {{"non-ASCII lookalike", Intent::Vision, 0.9f, Route::LocalThenRemote,
                     "Routing: VISION -> LOCAL_THEN_REMOTE"}});
}

// Tries 3 policies with 9 intents and 7 confidences, 189 decisions in all, and checks only that
// Cached does not come out; the tables above check which route does.
TEST(Routing, NeverCached) {
  const std::vector<RoutingConfig> policies = [] {
    // The policies open different paths: a keeps the defaults, b has no lists and so reaches the
    // whole confident table, and c treats every confidence from zero up as confident, with the
    // fallback off.
    RoutingConfig a, b, c;
    b.local_only_intents.clear();
    b.remote_only_intents.clear();
    c.uncertain_fallback_to_remote = false;
    c.confidence_threshold = 0.0f;
    return std::vector<RoutingConfig>{a, b, c};
  }();
  // Written out by hand, so a newly added intent is covered only once it is put in this list.
  const Intent intents[] = {Intent::Shell,        Intent::SimpleCode,  Intent::Debug,
                            Intent::Architecture, Intent::Exploration, Intent::Review,
                            Intent::Meta,         Intent::Vision,      Intent::Unknown};
  for (const RoutingConfig& policy : policies) {
    for (Intent intent : intents) {
      for (float confidence : {kNaN, -1.0f, 0.0f, 0.5f, 0.8f, 1.0f, 2.0f}) {
        EXPECT_NE(decide_route(policy, {intent, confidence, "", std::nullopt}), Route::Cached);
      }
    }
  }
}

// The rows reach each way of placing the decimal point. The smallest denormal, 1e-45, needs 44
// zeros after the point; the largest float has the digits 34028235 and gets 31 zeros appended to
// reach 39 places. NaN loses its sign, but negative zero keeps it and prints as "-0".
TEST(Routing, FormatsConfidenceAsShortestDecimal) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.75f, "0.75"},
      {1.0f, "1"},
      {0.0f, "0"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {0.8f, "0.8"},
      {0.7f, "0.7"},
      {0.3f, "0.3"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {-0.2f, "-0.2"},
      {-0.0f, "-0"},
      {1e-7f, "0.0000001"},
      {1e20f, "100000000000000000000"},
      {123456.7f, "123456.7"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_confidence(value), text);
  }
}

}  // namespace
}  // namespace tollwick::intent
