/*
 * Compares the JSON escaper with a plain byte-by-byte reference over every byte value at many
 * offsets, then with a few literal results that do not depend on the reference.
 */
#include "base/json_string.h"

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

// The rule written byte by byte, to hold the word-at-a-time escaper against.
std::string reference(std::string_view text) {
  static const std::map<char, std::string_view> kNamed = {
      {'"', R"(\")"},  {'\\', R"(\\)"}, {'\b', R"(\b)"}, {'\f', R"(\f)"},
      {'\n', R"(\n)"}, {'\r', R"(\r)"}, {'\t', R"(\t)"}};
  std::string out = "\"";
  for (char ch : text) {
    if (const auto named = kNamed.find(ch); named != kNamed.end()) {
      out += named->second;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(ch));
      out += code;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(JsonString, EveryByteAtEveryPositionOfAWordAndTheTail) {
  for (int c = 0; c < 256; ++c) {
    // 19 positions cover two eight-byte words and a tail of three bytes.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text = "abcdefghijklmnopqrs";
      text[at] = static_cast<char>(c);
      // Two of them, so a byte after the first escape is also found.
      text[(at + 9) % text.size()] = static_cast<char>(255 - c);
      std::string out = "x";
      append_json_string(out, text);
      ASSERT_EQ(out, "x" + reference(text)) << "byte " << c << " at " << at;
    }
  }
}

TEST(JsonString, FixedTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The second text gives its length, 13, as it begins with a NUL; DEL, the solidus and the two
  // bytes of U+00E9 stay as they are.
  const Case cases[] = {
      {"", R"("")"},
      {std::string("\0\x1f\x7f/\xc3\xa9\"\\\b\f\n\r\t", 13),
       "\"\\u0000\\u001f\x7f/\xc3\xa9\\\"\\\\\\b\\f\\n\\r\\t\""},
      {"plain text that needs nothing", "\"plain text that needs nothing\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace tollwick
