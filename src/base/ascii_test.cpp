/*
 * Holds the ASCII helpers against expectations worked out in the test itself. The folding and
 * token tests walk all 256 byte values, so bytes of 0x80 and up are covered too and must come back
 * unfolded and never count as token characters; the equality test uses a small table.
 */
#include "base/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

TEST(Ascii, CaseFoldsOnlyTheLatinLetters) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    // 'A' is 65 and 'a' is 97, so 32 separates the cases: 'Q' (81) gives 'q' (113). The range is
    // tested on `i`, since a char may be negative from 128 up.
    const char lower = (i >= 'A' && i <= 'Z') ? static_cast<char>(i + 32) : c;
    const char upper = (i >= 'a' && i <= 'z') ? static_cast<char>(i - 32) : c;
    ASSERT_EQ(ascii_lower(c), lower) << i;
    ASSERT_EQ(ascii_upper(c), upper) << i;
  }
  std::string out = "a longer string whose capacity stays";
  const auto capacity = out.capacity();
  // The 19 bytes fit the old capacity, so no reallocation is allowed. Only the T between the
  // two-byte characters folds.
  assign_ascii_lower(out, "Content-Type: \xc3\x89T\xc3\xa9");
  EXPECT_EQ(out, "content-type: \xc3\x89t\xc3\xa9");
  EXPECT_EQ(out.capacity(), capacity);
  EXPECT_EQ(ascii_lowered("X-Probe"), "x-probe");
}

TEST(Ascii, CaseInsensitiveEquality) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {{"100-Continue", "100-continue", true},
                        {"HTTPS", "https", true},
                        {"http", "https", false},
                        {"", "", true},
                        // Only A to Z fold: '@' and '`' sit next to them.
                        {"@", "`", false},
                        {"\xc3\x89", "\xc3\xa9", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

TEST(Ascii, TokenCharactersAreThoseOfRfc9110) {
  const std::string tchar =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    ASSERT_EQ(is_token_char(c), i != 0 && tchar.find(c) != std::string::npos) << i;
  }
}

}  // namespace
}  // namespace tollwick
