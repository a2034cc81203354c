// A document held in a string, read straight from the outer text, gives the copy that decoding
// the string and walking its text level by level gives; what the reader does not take it
// leaves, and the level-by-level path still gives that copy.
#include "json/nested.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_string.h"
#include "json/level_by_level.h"
#include "json/walk.h"

namespace tollwick::json {
namespace {

using testing::LevelByLevel;
using testing::Taking;
constexpr int kLevels = testing::kNestedLevels;

std::string as_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// The copies both ways: equal, and whether the reader took a string.
void expect_same_copy(const std::string& body, bool taken) {
  SCOPED_TRACE(body.substr(0, 300));
  LevelByLevel reference(0);
  std::string expected;
  WalkError error;
  const bool read = walk(body, expected, reference, error);
  Taking taking;
  std::string copy;
  ASSERT_EQ(walk(body, copy, taking, error), read);
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(taking.took > 0, taken);
}

// A document `depth` levels down, each level a string of the one around it, with the text of
// `inner` at the bottom and `around` beside it at each level.
std::string nested(std::string_view inner, int depth, std::string_view around) {
  std::string doc = "{\"text\": " + as_json_string(inner) + "}";
  for (int level = 1; level < depth; ++level) {
    doc = "{\n  \"doc\\tkey\": " + as_json_string(doc) + ",\n  " + std::string(around) + "\n}";
  }
  return "{\"model\":\"m\",\"arguments\":" + as_json_string(doc) + ",\"n\":1}";
}

TEST(NestedDocument, GivesTheCopyOfTheLevelByLevelWalk) {
  const std::string long_code = [] {
    std::string code;
    for (int line = 0; line < 40; ++line) {
      code +=
          "\tif (s == \"a\\\\b\") { return '/'; } // \xC3\xA9 line " + std::to_string(line) + "\n";
    }
    return code;
  }();
  const std::string texts[] = {
      "plain",
      "",
      "quote \" backslash \\ slash / controls \b\f\n\r\t end",
      "\xF0\x9F\x98\x80 and \xC3\xA9",
      long_code,
      std::string(500, '\\') + "\"" + std::string(63, '\\'),
      "{\"looks\": \"like a document\"}",
      "{ not a document",
      "[1, 2, \"three\"]",
  };
  const std::string arounds[] = {
      R"("n": [0, -1.5e+3, 2E-2, true, false, null, {}, [], {"k": []}])",
      R"("s": "a \"quoted\" word", "t": "{\"x\": 1}")",
  };
  for (const std::string& text : texts) {
    for (const std::string& around : arounds) {
      for (int depth = 1; depth <= 6; ++depth) {
        SCOPED_TRACE(::testing::Message() << "depth " << depth);
        // A string that starts like a document but is not one is left to the level-by-level
        // walk, unless it lies deeper than strings are read as documents.
        const bool not_a_document = text == "{ not a document";
        expect_same_copy(nested(text, depth, around), !not_a_document || depth >= kLevels);
      }
    }
  }
}

// Written other than a JSON writer writes it: escapes a writer need not use, at any level. The
// reader takes what it can read exactly and leaves the rest; the copy is the same either way.
TEST(NestedDocument, TakesOrLeavesEscapesAWriterNeedNotUse) {
  const struct {
    const char* arguments;  // the body's "arguments" string, as written
    bool taken;
  } cases[] = {
      // an escaped slash, at the document's level and at the outer one
      {R"("{\"a\":\"x\\/y\/z\"}")", true},
      // a \u escape in a string of the document, and a surrogate pair
      {R"("{\"a\":\"x\\u00e9\\ud83d\\ude00\"}")", true},
      // a string that starts with a \u escape may stand for a bracket: left
      {R"("{\"a\":\"\\u005b1]\"}")", false},
      // a \u escape of the outer level inside the document's string: left
      {R"("{\"a\":\"\u00e9\"}")", false},
      // white space of the document written as escapes of the outer level
      {R"("{\n\t\"a\"\r:\n1}")", true},
      // white space or a bracket written as \u escapes: left
      {R"("\u0020{\"a\":1}")", false},
      {R"("{\"a\":1\u007d")", false},
      // a lone surrogate: left (the walk gives U+FFFD)
      {R"("{\"a\":\"\\ud83d\"}")", false},
      // a document in a key is not read as one
      {R"("{\"{\\\"k\\\":1}\":1}")", true},
      // not documents: trailing text, an unclosed string, a string closed early
      {R"("{\"a\":1} x")", false},
      {R"("{\"a\":\"b}")", false},
      {R"("[\"a\\\"]")", false},
      // nested past the levels read: the bottom string stays text
      {R"("{\"a\":\"{\\\"b\\\":\\\"{\\\\\\\"c\\\\\\\":\\\\\\\"{\\\\\\\\\\\\\\\"d\\\\\\\\\\\\\\\":\\\\\\\\\\\\\\\"[1]\\\\\\\\\\\\\\\"}\\\\\\\"}\\\"}\"}")",
       true},
  };
  for (const auto& c : cases) {
    expect_same_copy(std::string("{\"arguments\":") + c.arguments + "}", c.taken);
  }
}

// A body that is not JSON, or whose document string runs off the end, is refused both ways.
TEST(NestedDocument, RefusesWhatTheWalkRefuses) {
  for (const std::string& body :
       {std::string(R"({"a":"{\"b\":1})"), std::string(R"({"a":"{\"b\":\"\u12\"}"})"),
        std::string(R"({"a":"{\"b\":\")") + '\n' + R"(\"}"})"}) {
    LevelByLevel reference(0);
    Taking taking;
    std::string out;
    WalkError error;
    EXPECT_FALSE(walk(body, out, reference, error)) << body;
    EXPECT_FALSE(walk(body, out, taking, error)) << body;
  }
}

}  // namespace
}  // namespace tollwick::json
