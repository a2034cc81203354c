/*
 * Tests the strict UTF-8 check and the lossy conversion. The prefix function is held against fixed
 * cases and against a second decoder that works in a different way, over millions of short texts.
 * The lossy conversion has its own table, and its output must pass the strict check again.
 */
#include "base/utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

// An independent decoder to hold the table-driven one against: decode the bits first, then
// refuse what RFC 3629 forbids. The length of the sequence at `i`, or nullopt when ill-formed.
std::optional<std::size_t> reference_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // The lead byte's high bits give the length, and its low bits start the code point. Continuation
  // bytes (0x80 to 0xBF) and 0xF8 and up match no pattern and are ill-formed.
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is ill-formed, and the loop below may not read past
  // it.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3f);
  }
  // A code point that a shorter form could hold is overlong: E0 9F BF decodes to 0x7FF, below
  // 0x800. C0 and F5 need no case of their own: C0 80 decodes to 0, and F5 80 80 80 to 0x140000,
  // above the maximum.
  const bool overlong =
      (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return len;
}

std::size_t reference_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto len = reference_sequence(s, i);
    if (!len) return i;
    i += *len;
  }
  return i;
}

TEST(Utf8, ValidPrefixStopsAtTheFirstIllFormedSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t prefix;
  };
  // The edges case joins the first and last code points of the lengths: 1 + 2 + 2 + 3 + 3 + 4 + 4
  // = 19 bytes. Ill-formed cases expect the offset where the bad sequence starts, not the byte
  // that spoils it: "abc" and a cut-off E2 82 give 3.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii with NUL and DEL", std::string("a\0b\x7f", 4), 4},
      {"edges of each length",
       "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 19},
      {"lone continuation byte", "ab\x80", 2},
      {"C0 and C1 are always overlong", "a\xc0\x80", 1},
      {"C1", "\xc1\xbf", 0},
      {"overlong three bytes", "xy\xe0\x9f\xbf", 2},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0},
      {"first surrogate", "\xed\xa0\x80", 0},
      {"last surrogate", "z\xed\xbf\xbf", 1},
      {"just below the surrogates", "\xed\x9f\xbf", 3},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"F5 and above never start a sequence", "\xf5\x80\x80\x80", 0},
      {"FF", "abcdefgh\xff", 8},
      {"truncated at the end", "abc\xe2\x82", 3},
      {"ascii where a continuation belongs",
       "\xe2\x82"
       "a",
       0},
      {"eight-byte words then a bad byte in the tail", "0123456789abcdef\xc3(", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8_prefix(c.text), c.prefix);
    EXPECT_EQ(is_valid_utf8(c.text), c.prefix == c.text.size());
  }
}

TEST(Utf8, AgreesWithADecodingReferenceOnEveryLeadByte) {
  // Every lead byte with every second byte, and third and fourth bytes from the edges of the
  // continuation range and beyond; placed after ASCII so that the word-at-a-time scan runs
  // into it at each offset of a word.
  const unsigned char tails[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  std::string text;
  // The longest text is 8 + 4 = 12 bytes, so the buffer is reused throughout the loops.
  text.reserve(16);
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      for (unsigned char third : tails) {
        for (unsigned char fourth : tails) {
          // Zero to eight letters go in front, so the lead byte falls on each offset of the first
          // word and also just after it.
          text.assign(static_cast<std::size_t>(lead + second) % 9, 'a');
          text += static_cast<char>(lead);
          text += static_cast<char>(second);
          text += static_cast<char>(third);
          text += static_cast<char>(fourth);
          ASSERT_EQ(valid_utf8_prefix(text), reference_prefix(text))
              << std::hex << lead << " " << second << " " << int(third) << " " << int(fourth);
        }
      }
    }
  }
}

std::string lossy(std::string_view text) {
  // The mark in front shows that the function appends and leaves earlier content alone.
  std::string out = ">";
  append_utf8_lossy(out, text);
  return out;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the standard's example F1 80 80, E1 80 and C2 are one subpart each, as each is the start of
  // a sequence that breaks off. ED A0 80 gives three: A0 may not follow ED, so ED stands alone,
  // and A0 and 80 cannot start anything.
  const std::vector<Case> cases = {
      {"valid text is kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", ">caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"the standard's example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       ">a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"a truncated sequence at the end is one subpart", "ab\xf0\x9f\x98", ">ab" + r},
      {"a surrogate is three subparts", "\xed\xa0\x80", ">" + r + r + r},
      {"overlong C0 80 is two", "\xc0\x80", ">" + r + r},
      {"above U+10FFFF is four", "\xf4\x90\x80\x80", ">" + r + r + r + r},
      {"latin-1 bytes", "caf\xe9!", ">caf" + r + "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = lossy(c.text);
    EXPECT_EQ(out, c.expected);
    // Replacing must leave nothing ill-formed behind, wherever the bad bytes stood.
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace tollwick
