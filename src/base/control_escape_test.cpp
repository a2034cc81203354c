/*
 * Checks the escaper twice: a table of texts with their exact escaped form, then each of the 256
 * byte values alone. Both tests also tie has_control_byte to what the escaper does.
 */
#include "base/control_escape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

TEST(ControlEscape, EscapesControlBytesAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The NUL case gives its length, 3, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"ordinary text unchanged", "gpt-4o mini \\ \"quoted\" caf\xc3\xa9",
       "gpt-4o mini \\ \"quoted\" caf\xc3\xa9"},
      {"empty", "", ""},
      {"named escapes", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"NUL", std::string("a\0b", 3), "a\\0b"},
      {"terminal escape", "\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"other low bytes", "\x01\x08\x0b\x0c\x1f", "\\u{1}\\u{8}\\u{b}\\u{c}\\u{1f}"},
      {"DEL", "x\x7fy", "x\\u{7f}y"},
      {"a forged line", "m\n2025-01-31T00:00:00.000000Z  INFO tollwick: forged",
       "m\\n2025-01-31T00:00:00.000000Z  INFO tollwick: forged"},
      {"bytes above DEL kept", "\x80\x9b\xff", "\x80\x9b\xff"},
      {"control at both ends", "\nmiddle\n", "\\nmiddle\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty, so an escaper that overwrites `out` instead of appending fails.
    std::string out = "prefix:";
    append_control_escaped(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.expected);
    // An escape never equals the byte it replaces, so the text changes exactly when it holds a
    // control byte.
    EXPECT_EQ(has_control_byte(c.text), c.text != c.expected);
  }
}

TEST(ControlEscape, EveryControlByteBecomesVisibleText) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const bool control = c < 0x20 || c == 0x7f;
    EXPECT_EQ(is_control_byte(static_cast<unsigned char>(c)), control);
    std::string out;
    append_control_escaped(out, std::string(1, static_cast<char>(c)));
    if (!control) {
      EXPECT_EQ(out, std::string(1, static_cast<char>(c)));
      continue;
    }
    // The shortest escapes, such as \n, have two characters; front() also needs a non-empty
    // string.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.front(), '\\');
    EXPECT_FALSE(has_control_byte(out)) << out;
  }
}

}  // namespace
}  // namespace tollwick
