/*
 * Runs a table of paths through format_path_error with one fixed description, which exercises
 * format_path too, since its result is the prefix wherever a segment is named.
 */
#include "json/path.h"

#include <gtest/gtest.h>

namespace tollwick::json {
namespace {

TEST(JsonPath, ErrorTextJoinsSegments) {
  using S = PathSegment;
  struct Case {
    const char* name;
    std::vector<S> path;
    const char* expected;
  };
  // The last row pins that keys are neither quoted nor escaped: "a.b" followed by an empty key
  // gives "a.b.", so the joined text cannot be split back into its segments.
  const std::vector<Case> cases = {
      {"empty path: description alone", {}, "boom"},
      {"one key", {S::make_key("model")}, "model: boom"},
      {"index attaches to the key",
       {S::make_key("messages"), S::make_index(0), S::make_key("role")},
       "messages[0].role: boom"},
      {"tools[1].function",
       {S::make_key("tools"), S::make_index(1), S::make_key("function")},
       "tools[1].function: boom"},
      {"leading index",
       {S::make_index(1), S::make_index(0), S::make_key("role")},
       "[1][0].role: boom"},
      {"index alone", {S::make_index(3)}, "[3]: boom"},
      {"only unknown segments: description alone", {S::unknown(), S::unknown()}, "boom"},
      {"unknown between named segments",
       {S::make_key("a"), S::unknown(), S::make_index(2), S::make_key("b")},
       "a.?[2].b: boom"},
      {"unknown first", {S::unknown(), S::make_key("b")}, "?.b: boom"},
      {"keys are written as they are", {S::make_key("a.b"), S::make_key("")}, "a.b.: boom"},
  };
  for (const auto& c : cases) {
    // Puts the row's name in the failure output, as every row shares one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_path_error(c.path, "boom"), c.expected);
  }
}

}  // namespace
}  // namespace tollwick::json
