#include "types/text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>

namespace tollwick {
namespace {

// ICU over the whole text in one call: what to_lower/to_upper must equal, however they cut
// the text up internally.
std::string icu_whole(const std::string& text, bool upper) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string out(text.size() * 3 + 16, '\0');
  const auto fn = upper ? &ucasemap_utf8ToUpper : &ucasemap_utf8ToLower;
  const int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                       static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Text, MapsCaseWithFullUnicodeRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", ""},
      {"ascii", "Hello, World 42!", "hello, world 42!", "HELLO, WORLD 42!"},
      {"ascii bytes beyond letters untouched", "@[`{~\x7f\t", "@[`{~\x7f\t", "@[`{~\x7f\t"},
      {"sharp s stays when lowered, doubles when raised", "Straße", "straße", "STRASSE"},
      {"dotted capital I lowers to i and a combining dot", "\xC4\xB0stanbul", "i\xCC\x87stanbul",
       "\xC4\xB0STANBUL"},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"sigma inside a word is not final", "\xCE\xA3\xCE\x91\xCE\xA3 x",
       "\xCF\x83\xCE\xB1\xCF\x82 x", "\xCE\xA3\xCE\x91\xCE\xA3 X"},
      {"kelvin sign lowers to ascii k", "\xE2\x84\xAA", "k", "\xE2\x84\xAA"},
      {"long s raises to ascii S", "\xC5\xBFhell", "\xC5\xBFhell", "SHELL"},
      {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2"},
      {"emoji unchanged", "Ok \xF0\x9F\x91\x8D", "ok \xF0\x9F\x91\x8D", "OK \xF0\x9F\x91\x8D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(to_upper(c.input), c.upper);
  }
}

// The final sigma looks past case-ignorable ASCII ('.', ':', '\'', ...) to the letters around
// it, so these must come out exactly as ICU maps the whole text.
TEST(Text, FinalSigmaSeesAcrossAsciiNeighbours) {
  const std::string sigma = "\xCE\xA3";
  const std::string padding(1000, 'a');
  const std::vector<std::string> inputs = {
      "A" + sigma + ".",          "A" + sigma + ".b",         "A" + sigma + "'B",
      "A" + sigma + ":",          "A.." + sigma,              "1" + sigma,
      padding + sigma + padding,  padding + ":" + sigma + ":" + padding,
      padding + " " + sigma + "." + std::string(300, '.') + "x",
      "x" + std::string(300, ':') + sigma + " " + padding,
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_EQ(to_lower(input), icu_whole(input, false));
    EXPECT_EQ(to_upper(input), icu_whole(input, true));
  }
}

// Random mixes of ASCII (breakers, case-ignorables, letters) and non-ASCII letters, long
// enough to make the implementation cut the text into several pieces.
TEST(Text, AgreesWithIcuOnMixedText) {
  const std::vector<std::string> alphabet = {
      "a", "Z", " ", ".", "'", ":", "\n", "7", "-", "\xCE\xA3", "\xCE\xB1", "\xC3\x9F",
      "\xC4\xB0", "\xE2\x84\xAA", "\xF0\x9F\x98\x80", "\xCC\x81", "\xD0\x96"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::string input;
    const int length = static_cast<int>(rng() % 2000);
    // Long ASCII stretches now and then, so the ASCII fast path is taken between pieces.
    for (int i = 0; i < length; ++i) {
      if (rng() % 50 == 0) input.append(rng() % 600, 'q');
      input += alphabet[rng() % alphabet.size()];
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(to_lower(input), icu_whole(input, false));
    ASSERT_EQ(to_upper(input), icu_whole(input, true));
  }
}

TEST(Text, IllFormedUtf8IsMappedLikeIcuDoes) {
  const std::vector<std::string> inputs = {"AB\xFF" "CD", "\xC3", "X\xE2\x84", "\x80\x80Q " + std::string(400, 'Q')};
  for (const std::string& input : inputs) {
    EXPECT_EQ(to_lower(input), icu_whole(input, false));
    EXPECT_EQ(to_upper(input), icu_whole(input, true));
  }
}

}  // namespace
}  // namespace tollwick
