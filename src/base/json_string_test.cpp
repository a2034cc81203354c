#include "base/json_string.h"

#include <string>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

// The rule written byte by byte, to hold the word-at-a-time escaper against.
std::string reference(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(JsonString, EveryByteAtEveryPositionOfAWordAndTheTail) {
  for (int c = 0; c < 256; ++c) {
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
