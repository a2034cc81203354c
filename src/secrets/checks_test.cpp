// The confirming checks: entropy, CRC-32, base62 and the GitHub/npm token checksum.
#include "secrets/checks.h"

#include <string>

#include <gtest/gtest.h>

namespace tollwick::secrets {
namespace {

TEST(SecretChecks, ShannonEntropyInBitsPerByte) {
  struct Case {
    std::string text;
    double expected;
  };
  const Case cases[] = {
      {"", 0.0},
      {"aaaaaaaa", 0.0},
      {"abababab", 1.0},
      {"abcd", 2.0},
      {"0123456789abcdef", 4.0},
      {"aab", 0.9182958340544896},  // -(2/3 log2 2/3 + 1/3 log2 1/3)
      {std::string("\x00\xff", 2), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(shannon_entropy(c.text), c.expected, 1e-12);
  }
}

TEST(SecretChecks, Crc32IsTheIeeeChecksum) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(SecretChecks, Base62IsPaddedToItsWidth) {
  EXPECT_EQ(base62(0, 6), "000000");
  EXPECT_EQ(base62(61, 2), "0z");
  EXPECT_EQ(base62(62, 1), "10");
  EXPECT_EQ(base62(10, 1), "A");
  EXPECT_EQ(base62(36, 1), "a");
  EXPECT_EQ(base62(0xFFFFFFFFu, 6), "4gfFC3");  // the largest checksum still fits six digits
}

// The dummy npm token shown when npm announced its token format, split so that no whole token
// sits in the sources: its last six characters are the checksum of the thirty before them.
// An outside reference for our reading of the format (CRC-32 of the random part, base62 with
// digits, upper case, lower case).
TEST(SecretChecks, TokenChecksumMatchesThePublishedExample) {
  const std::string payload = "qkJaB6MffYVzZXWqmcoF49yrUxP3wf";
  const std::string checksum = "0LsakP";
  EXPECT_EQ(base62(crc32(payload), 6), checksum);
  EXPECT_TRUE(has_token_checksum(payload + checksum));

  std::string wrong = payload + checksum;
  wrong.back() = 'Q';
  EXPECT_FALSE(has_token_checksum(wrong));
  wrong = payload + checksum;
  wrong[3] = 'b';  // a changed payload character
  EXPECT_FALSE(has_token_checksum(wrong));
  EXPECT_FALSE(has_token_checksum(checksum));  // nothing before the checksum
  EXPECT_FALSE(has_token_checksum(""));
}

}  // namespace
}  // namespace tollwick::secrets
