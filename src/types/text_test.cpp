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
      "A" + sigma + ".",
      "A" + sigma + ".b",
      "A" + sigma + "'B",
      "A" + sigma + ":",
      "A.." + sigma,
      "1" + sigma,
      padding + sigma + padding,
      padding + ":" + sigma + ":" + padding,
      padding + " " + sigma + "." + std::string(300, '.') + "x",
      "x" + std::string(300, ':') + sigma + " " + padding,
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_EQ(to_lower(input), icu_whole(input, false));
    EXPECT_EQ(to_upper(input), icu_whole(input, true));
  }
}

// Random mixes of ASCII (breakers, case-ignorables, letters), non-ASCII letters, marks and
// ill-formed bytes, with long ASCII stretches now and then.
TEST(Text, AgreesWithIcuOnMixedText) {
  const std::vector<std::string> alphabet = {
      "a", "Z", " ", ".", "'", ":", "\n", "7", "-", "\xCE\xA3", "\xCE\xB1", "\xC3\x9F", "\xC4\xB0",
      "\xE2\x84\xAA", "\xF0\x9F\x98\x80", "\xCC\x81", "\xD0\x96",
      // Both cased and case-ignorable (a modifier letter, the ypogegrammeni), and ill-formed
      // bytes, some of them a cut-off sigma.
      "\xCA\xB0", "\xCD\x85", "\xFF", "\xCE", "\xA3", "\xF0\x9F"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int length = static_cast<int>(rng() % (round % 10 == 0 ? 2000 : 20));
    for (int i = 0; i < length; ++i) {
      if (rng() % 50 == 0) input.append(rng() % 600, 'q');
      input += alphabet[rng() % alphabet.size()];
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(to_lower(input), icu_whole(input, false));
    ASSERT_EQ(to_upper(input), icu_whole(input, true));
  }
}

std::string utf8(char32_t cp) {
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  if (cp < 0x800) {
    return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  if (cp < 0x10000) {
    return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

// Every code point, once each between line feeds and once all run together (so neighbours
// such as the sigma's see cased letters around them).
TEST(Text, AgreesWithIcuOnEveryCodePoint) {
  std::string separated;
  std::string together;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    separated += utf8(cp);
    separated += '\n';
    together += utf8(cp);
  }
  EXPECT_TRUE(to_lower(separated) == icu_whole(separated, false));
  EXPECT_TRUE(to_upper(separated) == icu_whole(separated, true));
  EXPECT_TRUE(to_lower(together) == icu_whole(together, false));
  EXPECT_TRUE(to_upper(together) == icu_whole(together, true));
}

TEST(Text, IllFormedUtf8IsMappedLikeIcuDoes) {
  // Overlong forms, surrogates, values past U+10FFFF, truncated and stray bytes.
  const std::vector<std::string> inputs = {
      "AB\xFF"
      "CD",
      "\xC3",
      "X\xE2\x84",
      "\x80\x80Q " + std::string(400, 'Q'),
      "\xC1\x81\xC0\x80",
      "\xE0\x81\x81Z",
      "\xED\xA0\x80Z\xED\x9F\xBF",
      "\xF0\x8F\xBF\xBFZ",
      "\xF4\x90\x80\x80Z\xF4\x8F\xBF\xBF",
      "\xC3\xC3\x84",
      "\xE2\x84\xAA\xE2\x84",
      "\xCE\xA3\xFF\xCE\xA3",
      "\xC4\xB0\xC4"};
  for (const std::string& input : inputs) {
    EXPECT_EQ(to_lower(input), icu_whole(input, false));
    EXPECT_EQ(to_upper(input), icu_whole(input, true));
  }
}

}  // namespace
}  // namespace tollwick
