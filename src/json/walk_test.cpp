// The walk over a JSON text: it accepts exactly what the positioned reader accepts, writes the
// decoded copy byte for byte, and tells where every string stands in the text and the copy.
#include "json/walk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/tape.h"

namespace tollwick::json {
namespace {

struct Seen {
  std::string text;  // what the event's span of the copy held
  std::string raw;   // the string as written
  std::uint32_t depth;
  bool key;
  bool member_value;
  bool operator==(const Seen&) const = default;
};

struct Record final : WalkVisitor {
  std::string_view source;
  std::vector<Seen> strings;
  std::vector<std::pair<Literal, std::uint32_t>> literals;
  void on_string(const StringEvent& e, std::string& out) override {
    strings.push_back({out.substr(e.out_begin),
                       std::string(source.substr(e.raw_begin, e.raw_end - e.raw_begin)), e.depth,
                       e.key, e.member_value});
  }
  void on_literal(Literal kind, std::uint32_t depth, bool) override {
    literals.emplace_back(kind, depth);
  }
};

bool walks(std::string_view text) {
  Record r;
  r.source = text;
  std::string out;
  WalkError error;
  return walk(text, out, r, error);
}

bool tape_reads(std::string_view text) {
  Tape tape;
  SyntaxError error;
  return tape.parse(text, Extent::WholeText, error);
}

// Well-formed and malformed texts: the walk agrees with the reader the chat route uses.
TEST(JsonWalk, AcceptsWhatTheReaderAccepts) {
  const std::string cases[] = {
      // well-formed
      "{}",
      "[]",
      " \t\r\n{ } ",
      "\"s\"",
      "0",
      "-0",
      "-12.5e+3",
      "1E-2",
      "true",
      "false",
      "null",
      "[1,[2,[3,{}]],\"a\",{\"k\":[null]}]",
      "{\"a\":1,\"b\":{\"c\":[true,false]}}",
      "\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\\\\\"\"",
      std::string(128, '[') + std::string(128, ']'),
      "\"caf\xC3\xA9\"",
      // malformed
      "",
      " ",
      "{",
      "[",
      "]",
      "{]",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\" 1}",
      "{a:1}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "True",
      "\"open",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      std::string("\"a\nb\""),
      std::string("\"a\0b\"", 5),
      "{} {}",
      "[] x",
      std::string(129, '[') + std::string(129, ']'),
      "'s'",
      "[1,,2]",
      "{\"a\":1 \"b\":2}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(walks(text), tape_reads(text));
  }
}

// The copy is the text with each string decoded in place; the events give each string's span
// in both, its depth and its role.
TEST(JsonWalk, WritesTheDecodedCopyAndReportsEachString) {
  const std::string text =
      "{ \"a\\u0041\" : \"x\\ty\", \"n\": [1, \"\\ud83d\\ude00\", {\"k\":\"\\/\"}], "
      "\"t\":true }";
  Record r;
  r.source = text;
  std::string out = "kept:";
  WalkError error;
  ASSERT_TRUE(walk(text, out, r, error)) << error.message;
  EXPECT_EQ(out,
            "kept:{ \"aA\" : \"x\ty\", \"n\": [1, \"\xF0\x9F\x98\x80\", {\"k\":\"/\"}], "
            "\"t\":true }");
  const std::vector<Seen> expected = {
      {"aA", "\"a\\u0041\"", 1, true, false},
      {"x\ty", "\"x\\ty\"", 1, false, true},
      {"n", "\"n\"", 1, true, false},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\"", 2, false, false},
      {"k", "\"k\"", 3, true, false},
      {"/", "\"\\/\"", 3, false, true},
      {"t", "\"t\"", 1, true, false},
  };
  EXPECT_EQ(r.strings, expected);
  const std::vector<std::pair<Literal, std::uint32_t>> literals = {{Literal::Number, 2},
                                                                   {Literal::True, 1}};
  EXPECT_EQ(r.literals, literals);
}

// Lone surrogates (which JavaScript's JSON writer escapes as they are) decode to U+FFFD; a
// high surrogate followed by another escape keeps that escape.
TEST(JsonWalk, LoneSurrogatesBecomeReplacementCharacters) {
  const struct {
    const char* text;
    const char* copy;
  } cases[] = {
      {"\"\\ud83d\"", "\"\xEF\xBF\xBD\""},
      {"\"\\ude00x\"", "\"\xEF\xBF\xBDx\""},
      {"\"\\ud83d\\u0041\"",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"\"\\ud83d\\n\"", "\"\xEF\xBF\xBD\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    std::string out;
    WalkError error;
    ASSERT_TRUE(walk(c.text, out, r, error));
    EXPECT_EQ(out, c.copy);
  }
}

// A visitor may put other bytes in place of a string's decoded text: the walk goes on after
// them, closing quote and all (the secret gate puts a string's text read as JSON there).
TEST(JsonWalk, AVisitorMayReplaceTheStringItWasGiven) {
  struct Upper final : WalkVisitor {
    void on_string(const StringEvent& e, std::string& out) override {
      if (e.key) return;
      out.resize(e.out_begin);
      out += "<replaced>";
    }
  } upper;
  std::string out;
  WalkError error;
  ASSERT_TRUE(walk("{\"a\":\"long \\\"text\\\"\",\"b\":[\"c\"]}", out, upper, error));
  EXPECT_EQ(out, "{\"a\":\"<replaced>\",\"b\":[\"<replaced>\"]}");
}

}  // namespace
}  // namespace tollwick::json
