// The scanner around the rules: redaction, the per-request tally, the allow list, disabled
// rules, custom patterns, option errors, and scanning from many threads at once.
#include "secrets/scanner.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/report.h"
#include "secrets/testing/synthetic.h"

namespace tollwick::secrets {
namespace {

using testing::Sample;

Scanner make(const Options& options) {
  auto scanner = Scanner::create(options);
  EXPECT_TRUE(scanner.has_value()) << (scanner ? "" : scanner.error().display());
  return std::move(scanner).value();
}

Sample sample_of(std::string_view rule, std::uint64_t seed = 3) {
  std::mt19937_64 rng(seed);
  for (auto& s : testing::samples(rng)) {
    if (s.rule == rule) return s;
  }
  ADD_FAILURE() << "no sample of " << rule;
  return {};
}

TEST(SecretRedaction, ReplacesEachFindingAndKeepsEveryOtherByte) {
  const Scanner scanner = make({});
  const Sample github = sample_of("github-token");
  const Sample key = sample_of("private-key");
  const Sample url = sample_of("url-password");
  const std::string a = "Grüße 👋 — first:\n";
  const std::string b = "\n\tsecond (\"quoted\\\") \x01:\n";
  const std::string c = "\nthird, then the end ✓";
  const std::string text = a + github.text + b + key.text + c + url.text;

  const auto found = scanner.scan(text);
  ASSERT_EQ(found.size(), 3u);
  const std::string expected = a + github.text.substr(0, github.begin) + "[REDACTED:github-token]" +
                               github.text.substr(github.end) + b + key.text.substr(0, key.begin) +
                               "[REDACTED:private-key]" + key.text.substr(key.end) + c +
                               url.text.substr(0, url.begin) + "[REDACTED:url-password]" +
                               url.text.substr(url.end);
  const std::string redacted = redact(text, found);
  EXPECT_EQ(redacted, expected);
  EXPECT_TRUE(scanner.scan(redacted).empty()) << "a redacted text holds nothing more to find";
  EXPECT_EQ(redact(text, {}), text);
}

TEST(SecretRedaction, FindingsAtTheVeryEdgesOfTheText) {
  const Scanner scanner = make({});
  const std::string token = sample_of("npm-token").secret();
  const std::string text = token + " and " + token;
  const auto found = scanner.scan(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(redact(text, found), "[REDACTED:npm-token] and [REDACTED:npm-token]");
}

TEST(SecretTally, CountsPerRuleOverTheTextsOfARequestInAlphabeticalOrder) {
  const Scanner scanner = make({});
  const std::string npm = sample_of("npm-token").secret();
  const std::string aws = sample_of("aws-access-key-id").secret();
  const std::string jwt = sample_of("jwt").secret();
  Tally tally;
  EXPECT_TRUE(tally.empty());
  EXPECT_EQ(tally.counts(), "");
  for (const std::string& text :
       {npm + "\n" + jwt, std::string("nothing here"), aws + " " + npm, jwt}) {
    tally.add(scanner.scan(text));
  }
  EXPECT_FALSE(tally.empty());
  EXPECT_EQ(tally.counts(), "aws-access-key-id=1, jwt=2, npm-token=2");
  EXPECT_EQ(tally.rules(), "aws-access-key-id, jwt, npm-token");
}

// The request path's call per text: what each mode does to the text and to the tally.
TEST(SecretInspect, EachModeDoesWhatItSays) {
  const Scanner scanner = make({});
  const Sample npm = sample_of("npm-token");
  const std::string redacted =
      npm.text.substr(0, npm.begin) + "[REDACTED:npm-token]" + npm.text.substr(npm.end);
  struct Case {
    Mode mode;
    std::string text_after;
    std::string counts;
  };
  const Case cases[] = {{Mode::Off, npm.text, ""},
                        {Mode::Audit, npm.text, "npm-token=1"},
                        {Mode::Redact, redacted, "npm-token=1"},
                        {Mode::Block, npm.text, "npm-token=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)));
    std::string text = npm.text;
    Tally tally;
    EXPECT_EQ(inspect(scanner, c.mode, text, tally), c.mode == Mode::Off ? 0u : 1u);
    EXPECT_EQ(text, c.text_after);
    EXPECT_EQ(tally.counts(), c.counts);
    std::string clean = "nothing to see";
    EXPECT_EQ(inspect(scanner, c.mode, clean, tally), 0u);
    EXPECT_EQ(clean, "nothing to see");
  }
}

TEST(SecretAllowList, DropsFindingsLyingWithinAnAllowedText) {
  const std::string token = sample_of("npm-token", 1).secret();
  const std::string other = sample_of("npm-token", 2).secret();
  struct Case {
    const char* name;
    std::vector<std::string> allow;
    std::string text;
    std::vector<std::string> reported;  // the secrets still found, in order
  };
  const Case cases[] = {
      {"nothing allowed", {}, token + " " + other, {token, other}},
      {"the secret itself", {token}, token + " " + other + " " + token, {other}},
      {"a text around it", {"npmrc: " + token + " (docs)"}, "npmrc: " + token + " (docs)", {}},
      {"the text around it elsewhere only",
       {"npmrc: " + token + " (docs)"},
       "npmrc " + token,
       {token}},
      {"a part of the secret", {token.substr(0, 20)}, token, {token}},
      {"an empty entry allows nothing", {""}, token, {token}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanner scanner = make(Options{{}, {}, c.allow});
    std::vector<std::string> reported;
    for (const auto& f : scanner.scan(c.text)) {
      reported.push_back(c.text.substr(f.begin, f.end - f.begin));
    }
    EXPECT_EQ(reported, c.reported);
  }
}

// A redacted text can come back (an assistant quoting it, sent again with the history): an
// exact marker naming one of the scanner's rules is not a secret, whatever the rules say about
// its bytes. Anything else in brackets that starts like a marker is text like any other.
TEST(SecretAllowList, OnlyExactMarkersOfThisScannersRulesAreSkipped) {
  // "mark" finds the inside of any marker-like text; "jwt" is left out, so its marker names no
  // rule of this scanner. The secrets between brackets are scanned without "mark", which
  // would merge with them.
  const Scanner marking = make(Options{{"jwt"}, {"mark=REDACTED:[A-Za-z0-9 _.-]+"}, {}});
  const Scanner plain = make(Options{{"jwt"}, {}, {}});
  const std::string key_id = sample_of("aws-access-key-id").secret();
  const std::string npm = sample_of("npm-token").secret();
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> reported;  // "rule:bytes", in order
    const Scanner* scanner = nullptr;   // `marking` unless given
  };
  const Case cases[] = {
      {"markers of built-in rules",
       "DATABASE_URL=postgres://app:[REDACTED:url-password]@db/prod\n"
       "token: [REDACTED:generic-secret] and [REDACTED:aws-access-key-id]",
       {}},
      {"a marker of a custom rule", "see [REDACTED:mark] above", {}},
      {"text outside a marker",
       "[REDACTED:npm-token] but REDACTED:abc is no marker",
       {"mark:REDACTED:abc is no marker"}},
      {"an unknown name", "[REDACTED:no-such-rule]", {"mark:REDACTED:no-such-rule"}},
      {"a disabled rule's name", "[REDACTED:jwt]", {"mark:REDACTED:jwt"}},
      {"a name in another case", "[REDACTED:URL-PASSWORD]", {"mark:REDACTED:URL-PASSWORD"}},
      {"a key id between the brackets",
       "[REDACTED:" + key_id + "]",
       {"aws-access-key-id:" + key_id},
       &plain},
      {"a token between the brackets", "[REDACTED:" + npm + "]", {"npm-token:" + npm}, &plain},
      {"a marker never closed",
       "[REDACTED:url-password and then more",
       {"mark:REDACTED:url-password and then more"}},
      {"more than a name", "[REDACTED:url-password extra]", {"mark:REDACTED:url-password extra"}},
      {"a secret running on after a marker",
       "postgres://app:[REDACTED:url-password]Zq8v7xK2@db/prod",
       {"url-password:[REDACTED:url-password]Zq8v7xK2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reported;
    for (const auto& f : (c.scanner != nullptr ? *c.scanner : marking).scan(c.text)) {
      reported.push_back(std::string(f.rule) + ":" + c.text.substr(f.begin, f.end - f.begin));
    }
    EXPECT_EQ(reported, c.reported) << c.text;
  }
}

// The AWS documentation's example key pair, which code assistants meet in real projects'
// tests and documentation: allowed, it is not reported; any other key still is.
TEST(SecretAllowList, DocumentedExampleKeysCanBeAllowed) {
  const std::string id = std::string("AKIA") + "IOSFODNN7EXAMPLE";
  const std::string secret = std::string("wJalrXUtnFEMI/K7MDENG/") + "bPxRfiCYEXAMPLEKEY";
  const std::string text =
      "[default]\naws_access_key_id = " + id + "\naws_secret_access_key = " + secret + "\n";
  EXPECT_EQ(make({}).scan(text).size(), 2u);
  EXPECT_TRUE(make(Options{{}, {}, {id, secret}}).scan(text).empty());
}

TEST(SecretRules, DisabledRulesAreLeftOut) {
  const Sample github = sample_of("github-token");  // a clone URL: the token is its password
  EXPECT_EQ(make({}).scan(github.text).front().rule, "github-token");
  const auto found = make(Options{{"github-token"}, {}, {}}).scan(github.text);
  const std::vector<Finding> expected = {Finding{"url-password", github.begin, github.end}};
  EXPECT_EQ(found, expected);
  // "x-access-token:<token>" is also a token assignment.
  EXPECT_EQ(make(Options{{"github-token", "url-password"}, {}, {}}).scan(github.text),
            (std::vector<Finding>{{"generic-secret", github.begin, github.end}}));
  EXPECT_TRUE(make(Options{{"github-token", "url-password", "generic-secret"}, {}, {}})
                  .scan(github.text)
                  .empty());

  const auto names = builtin_rule_names();
  const Scanner none = make(Options{{names.begin(), names.end()}, {}, {}});
  EXPECT_TRUE(none.rule_names().empty());
  for (const auto& s : [] {
         std::mt19937_64 rng(9);
         return testing::samples(rng);
       }()) {
    EXPECT_TRUE(none.scan(s.text).empty()) << s.rule;
  }
}

TEST(SecretCustomPatterns, FindTheirWholeMatch) {
  const Scanner scanner =
      make(Options{{},
                   {"acme-key=ACME-[0-9]{8}-[a-f]{4}", "internal.host=(?i)secret-host-[0-9]+",
                    "lead-byte=\xC3", "a=b=c"},
                   {}});
  struct Case {
    const char* name;
    std::string text;
    std::vector<Finding> expected;
  };
  const Case cases[] = {
      {"fixed shape", "key ACME-12345678-beef here", {{"acme-key", 4, 22}}},
      {"inline case-insensitive flag, variable length",
       "at SECRET-HOST-12345.",
       {{"internal.host", 3, 20}}},
      {"every occurrence",
       "ACME-00000000-aaaa ACME-11111111-bbbb",
       {{"acme-key", 0, 18}, {"acme-key", 19, 37}}},
      {"split at the first \"=\"", "x b=c y", {{"a", 2, 5}}},
      // A pattern that stops inside a UTF-8 character is widened to the whole character.
      {"whole UTF-8 characters", "caf\xC3\xA9!", {{"lead-byte", 3, 5}}},
      {"no match", "ACME-1234-beef", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner.scan(c.text), c.expected);
  }
}

// Custom rules rank after the built-in token formats and before the generic assignment rule.
TEST(SecretCustomPatterns, RankBetweenTheBuiltInFormatsAndTheGenericRule) {
  const std::string npm = sample_of("npm-token").secret();
  const Scanner scanner =
      make(Options{{}, {"npm-like=npm_[A-Za-z0-9]{36}", "acme=ACME-[A-Za-z0-9]{24}"}, {}});
  std::mt19937_64 rng(4);
  const std::string acme = "ACME-" + testing::random_text(rng, testing::kAlnum, 24);
  const std::string text = "NPM_TOKEN=" + npm + "\nACME_TOKEN=" + acme + "\n";
  const std::size_t a = text.find(acme);
  const std::vector<Finding> expected = {{"npm-token", 10, 10 + npm.size()},
                                         {"acme", a, a + acme.size()}};
  EXPECT_EQ(scanner.scan(text), expected);
  EXPECT_EQ(make({}).scan(text).back().rule, "generic-secret");
}

TEST(SecretOptions, ModesAreMatchedExactly) {
  EXPECT_EQ(parse_mode("off"), Mode::Off);
  EXPECT_EQ(parse_mode("audit"), Mode::Audit);
  EXPECT_EQ(parse_mode("redact"), Mode::Redact);
  EXPECT_EQ(parse_mode("block"), Mode::Block);
  for (const char* text : {"", "Off", "BLOCK", " redact", "none", "false"}) {
    EXPECT_FALSE(parse_mode(text).has_value()) << text;
  }
  for (Mode m : {Mode::Off, Mode::Audit, Mode::Redact, Mode::Block}) {
    EXPECT_EQ(parse_mode(mode_name(m)), m);
  }
}

TEST(SecretOptions, BuiltInRuleNamesAreSortedLowerCaseAndUnique) {
  const auto names = builtin_rule_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (auto name : names) {
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    })) << name;
  }
}

// The scanner refuses what the configuration's validation refuses, with the same text.
TEST(SecretOptions, ScannerCreationFailsLikeTheValidation) {
  const Options bad[] = {
      Options{{"no-such-rule"}, {}, {}},
      Options{{}, {"acme=("}, {}},
      Options{{}, {"missing-equals"}, {}},
  };
  for (const auto& options : bad) {
    auto checked = check_options(options);
    auto created = Scanner::create(options);
    ASSERT_FALSE(checked.has_value());
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), ConfigError::Kind::Validation);
    EXPECT_EQ(created.error().text(), checked.error().text());
  }
  // Hyperscan reads a pattern up to its first NUL; a configuration file cannot hold one, but
  // options built in code can, and must not be cut short silently.
  const std::string entry("acme=AC\0ME", 10);
  auto nul = check_options(Options{{}, {entry}, {}});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "secrets.custom_patterns entry \"" + entry +
                                    "\" does not compile: the pattern holds a NUL byte");
}

// A finding's rule name stays valid after its scanner is gone (a tally of a request may be
// written after a reload, and tests scan with temporaries).
TEST(SecretScanner, FindingNamesOutliveTheScanner) {
  std::vector<Finding> found;
  {
    Scanner first = make(Options{{}, {"short=zz[0-9]{6}"}, {}});
    Scanner moved = std::move(first);
    found = moved.scan("zz123456 and " + sample_of("npm-token").secret());
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rule, "short");
  EXPECT_EQ(found[1].rule, "npm-token");
}

// Many threads, two scanners with different databases used in turn by each: every scan gives
// the findings a lone scan gives. A scratch space shared by two threads makes Hyperscan fail
// ("scratch in use"), and one too small for the other database fails too.
TEST(SecretScanner, ScansFromManyThreadsAtOnce) {
  const Scanner all = make({});
  const Scanner custom = make(Options{{"jwt"}, {"acme-key=ACME-[0-9]{8}"}, {}});
  std::mt19937_64 rng(17);
  std::string text;
  for (const auto& s : testing::samples(rng)) text += s.text + "\nACME-12345678\n";
  const auto expected_all = all.scan(text);
  const auto expected_custom = custom.scan(text);
  ASSERT_FALSE(expected_all.empty());
  ASSERT_NE(expected_all, expected_custom);

  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (all.scan(text) != expected_all) ++failures[t];
        if (custom.scan(text) != expected_custom) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SecretScanner, EmptyAndSecretFreeTextsGiveNothing) {
  const Scanner scanner = make({});
  EXPECT_TRUE(scanner.scan("").empty());
  EXPECT_TRUE(scanner.scan(std::string(1 << 20, 'a')).empty());
  EXPECT_TRUE(scanner.scan(std::string("\0\0\xff\xfe", 4)).empty());
}

}  // namespace
}  // namespace tollwick::secrets
