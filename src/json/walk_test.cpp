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
  std::size_t on_string(const StringEvent& e, std::string& out) override {
    strings.push_back({std::string(e.text(out)),
                       std::string(source.substr(e.raw_begin, e.raw_end - e.raw_begin)), e.depth,
                       e.key, e.member_value});
    return e.out_end;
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

// Long strings are decoded a block of bytes at a time, with the escapes found from the block's
// bits: every kind of escape, and runs of backslashes of every length, standing at every
// offset of a long string (so at every place in a block and across the end of one) decode as
// the reader decodes them, and what a block cannot take (a \u escape, a control byte, a bad
// escape) is still decoded or refused at its offset.
TEST(JsonWalk, DecodesEscapesAtEveryPlaceOfALongString) {
  for (const bool blocks : {true, false}) {
    SCOPED_TRACE(blocks ? "block decoder" : "byte-wise");
    set_block_decoding(blocks);
    std::vector<std::string> pieces = {"\\n",       "\\t",       "\\\"",       "\\\\",
                                       "\\/",       "\\b\\f\\r", "\\u00e9",    "\\ud83d\\ude00",
                                       "\\\"x\\\"", "\xC3\xA9",  "\\u0022\\\\"};
    for (int run = 1; run <= 40; ++run) {
      // a run of escaped backslashes, then an escaped quote or a letter when the run is odd
      pieces.push_back(std::string(2 * (run / 2), '\\') + (run % 2 ? "\\\"" : "n"));
    }
    const std::string plain(300, 'a');
    for (const std::string& piece : pieces) {
      for (std::size_t at = 0; at <= 140; ++at) {
        // The piece twice, and a second string after the first, so that a block may hold the
        // end of one string and the start of the next.
        const std::string text = "[\"" + plain.substr(0, at) + piece + plain.substr(0, 70) + piece +
                                 "\",\"" + piece + plain + "\"]";
        SCOPED_TRACE(testing::Message() << piece << " at " << at);
        Record r;
        r.source = text;
        std::string out;
        WalkError error;
        ASSERT_TRUE(walk(text, out, r, error)) << error.message << " at " << error.offset;
        Tape tape;
        SyntaxError tape_error;
        ASSERT_TRUE(tape.parse(text, Extent::WholeText, tape_error));
        ASSERT_EQ(r.strings.size(), 2u);
        EXPECT_EQ(r.strings[0].text, tape.string(1));
        EXPECT_EQ(r.strings[1].text, tape.string(2));
        EXPECT_EQ(out, "[\"" + std::string(tape.string(1)) + "\",\"" + std::string(tape.string(2)) +
                           "\"]");
      }
    }
    const struct {
      std::string bad;
      std::size_t offset;  // of the byte the walk stops at, from the piece's start
      const char* message;
    } refusals[] = {
        {"\n", 0, "control character (\\u0000-\\u001F) found while parsing a string"},
        {std::string(1, '\0'), 0,
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\\x", 1, "invalid escape"},
        {"\\\\\\a", 3, "invalid escape"},
        {"\\u12G4", 4, "invalid escape"},
    };
    for (const auto& refusal : refusals) {
      for (std::size_t at = 0; at <= 140; ++at) {
        const std::string text = "[\"" + plain.substr(0, at) + "\\n" + refusal.bad + plain + "\"]";
        SCOPED_TRACE(testing::Message() << refusal.message << " at " << at);
        Record r;
        std::string out = "kept";
        WalkError error;
        ASSERT_FALSE(walk(text, out, r, error));
        EXPECT_STREQ(error.message, refusal.message);
        EXPECT_EQ(error.offset, 2 + at + 2 + refusal.offset);
        EXPECT_EQ(out, "kept");
      }
    }
  }
  set_block_decoding(true);
}

// A visitor may put other bytes in place of a string's decoded text, no more than the text
// took: the walk goes on after them, closing quote and all (the secret gate puts a string's
// text read as JSON there, which is never longer).
TEST(JsonWalk, AVisitorMayReplaceTheStringItWasGiven) {
  struct Shorter final : WalkVisitor {
    std::size_t on_string(const StringEvent& e, std::string& out) override {
      if (e.key) return e.out_end;
      out[e.out_begin] = '<';
      out[e.out_begin + 1] = '>';
      return e.out_begin + 2;
    }
  } shorter;
  std::string out = "kept:";
  WalkError error;
  ASSERT_TRUE(walk("{\"a\":\"long \\\"text\\\"\",\"b\":[\"cd\"]}", out, shorter, error));
  EXPECT_EQ(out, "kept:{\"a\":\"<>\",\"b\":[\"<>\"]}");
  // A text that is not JSON leaves the output as it was.
  EXPECT_FALSE(walk("{\"a\":\"b\"", out, shorter, error));
  EXPECT_EQ(out, "kept:{\"a\":\"<>\",\"b\":[\"<>\"]}");
  EXPECT_STREQ(error.message, "EOF while parsing an object");
}

}  // namespace
}  // namespace tollwick::json
