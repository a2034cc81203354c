// The gate's walk over a JSON body: every built-in rule's format in every place a client
// writes text (keys included), what each mode does there, secrets written with JSON escapes,
// and bodies that are not JSON.
#include "secrets/body.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_string.h"
#include "secrets/testing/requests.h"
#include "secrets/testing/synthetic.h"

namespace tollwick::secrets {
namespace {

using testing::kPlaces;
using testing::Place;

const Scanner& all_rules() {
  static const Scanner scanner = Scanner::create({}).value();
  return scanner;
}

std::string as_json(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// For every rule, in every place: Audit and Block count the secret and change nothing; Redact
// rewrites exactly the strings that held it, so that the body is byte for byte the one the
// client would have written with the marker in place of the secret, and a second pass finds
// nothing.
TEST(SecretBodyWalk, EveryRuleIsFoundInEveryPlace) {
  std::mt19937_64 rng(41);
  for (const auto& s : testing::samples(rng)) {
    for (const auto& p : kPlaces) {
      SCOPED_TRACE(s.rule + " (" + s.form + ") in the " + p.name);
      const std::string& rule = s.rule;
      const std::string body = testing::request_with(p.place, s.text);
      const std::size_t n = testing::occurrences(p.place);
      const std::string counts = rule + "=" + std::to_string(n);

      for (Mode mode : {Mode::Audit, Mode::Block}) {
        std::string kept = body;
        Tally tally;
        EXPECT_EQ(inspect_body(all_rules(), mode, kept, tally), n);
        EXPECT_EQ(tally.counts(), counts);
        EXPECT_EQ(kept, body);
      }

      std::string redacted = body;
      Tally tally;
      EXPECT_EQ(inspect_body(all_rules(), Mode::Redact, redacted, tally), n);
      EXPECT_EQ(tally.counts(), counts);
      const std::string expected_text =
          s.text.substr(0, s.begin) + "[REDACTED:" + rule + "]" + s.text.substr(s.end);
      EXPECT_EQ(redacted, testing::request_with(p.place, expected_text));
      EXPECT_EQ(redacted.find(s.secret()), std::string::npos);

      Tally again;
      EXPECT_EQ(inspect_body(all_rules(), Mode::Redact, redacted, again), 0u);
    }
  }
}

TEST(SecretBodyWalk, OffReadsNothingAndCleanBodiesStayAsTheyAre) {
  std::mt19937_64 rng(5);
  const auto s = testing::samples(rng).front();
  std::string body = testing::request_with(Place::ToolCallArguments, s.text);
  const std::string original = body;
  Tally tally;
  EXPECT_EQ(inspect_body(all_rules(), Mode::Off, body, tally), 0u);
  EXPECT_TRUE(tally.empty());
  EXPECT_EQ(body, original);
  // Off does not even read: a body that is not JSON passes.
  std::string text = "not json";
  EXPECT_EQ(inspect_body(all_rules(), Mode::Off, text, tally), 0u);

  for (Mode mode : {Mode::Audit, Mode::Redact, Mode::Block}) {
    std::string clean = testing::request_with(Place::Content, "nothing to hide");
    const std::string before = clean;
    EXPECT_EQ(inspect_body(all_rules(), mode, clean, tally), 0u);
    EXPECT_EQ(clean, before);
  }
  EXPECT_TRUE(tally.empty());
}

// Secrets written with JSON escapes: found decoded, redacted with the rest of the decoded text
// unchanged; every string without a finding keeps its bytes, escapes included.
TEST(SecretBodyWalk, SecretsWrittenWithEscapesAreFoundAndRedacted) {
  std::mt19937_64 rng(77);
  const std::string aws =
      "AKIA" + testing::random_text(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16);
  const std::string npm = [&] {
    for (const auto& s : testing::samples(rng)) {
      if (s.rule == "npm-token") return s.secret();
    }
    return std::string();
  }();
  const std::string password = testing::random_text(rng, testing::kAlnum, 18);
  // "\u0041KIA...": the key id's first letter escaped; "\/" and "\u00e9" around it.
  const std::string escaped_aws = "\\u0041" + aws.substr(1);
  // The npm token with its "n" and "_" escaped, inside arguments (JSON in a JSON string, so
  // the escapes are escaped once more).
  const std::string escaped_npm = "\\\\u006epm\\\\u005f" + npm.substr(4);
  const std::string body =
      "{\"model\":\"m\",\"metadata\":{\"db\":\"postgres:\\/\\/app:" + password +
      "@db.internal\\/prod\",\"other\":\"x\\u0041\\/y\"},\"messages\":["
      "{\"role\":\"user\",\"content\":\"caf\\u00e9 \\/ key=" +
      escaped_aws +
      " \\ttab\"},"
      "{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"call\\/1\","
      "\"type\":\"function\",\"function\":{\"name\":\"login\",\"arguments\":"
      "\"{\\\"token\\\":\\\"" +
      escaped_npm + "\\\",\\\"user\\\":\\\"\\\\u0061da\\\"}\"}}]}]}";
  std::string sent = body;
  Tally tally;
  EXPECT_EQ(inspect_body(all_rules(), Mode::Redact, sent, tally), 3u);
  EXPECT_EQ(tally.counts(), "aws-access-key-id=1, npm-token=1, url-password=1");
  // Only the three strings that held a secret are written again (decoded, redacted, escaped
  // by the system's one escaper); every other string keeps its escapes: "x\u0041\/y", the
  // id "call\/1", and inside the rewritten arguments "\u0061da".
  EXPECT_EQ(sent,
            "{\"model\":\"m\",\"metadata\":{\"db\":\"postgres://app:[REDACTED:url-password]"
            "@db.internal/prod\",\"other\":\"x\\u0041\\/y\"},\"messages\":["
            "{\"role\":\"user\",\"content\":\"caf\xC3\xA9 / key=[REDACTED:aws-access-key-id] "
            "\\ttab\"},"
            "{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"call\\/1\","
            "\"type\":\"function\",\"function\":{\"name\":\"login\",\"arguments\":"
            "\"{\\\"token\\\":\\\"[REDACTED:npm-token]\\\",\\\"user\\\":"
            "\\\"\\\\u0061da\\\"}\"}}]}]}");
}

// A string is scanned with the bytes around it, so the rules that read an assignment see the
// member's name; the finding still covers only the string, and nothing around it is rewritten.
TEST(SecretBodyWalk, StringsAreReadWithTheirSurroundings) {
  std::mt19937_64 rng(8);
  const std::string value = testing::random_text(rng, testing::kAlnum, 32);
  std::string npm;
  for (const auto& s : testing::samples(rng)) {
    if (s.rule == "npm-token") npm = s.secret();
  }
  struct Case {
    const char* name;
    std::string raw;
    std::size_t found;
    std::string redacted;
  };
  const Case cases[] = {
      {"a secret's name", "{\"api_key\":\"" + value + "\"}", 1,
       "{\"api_key\":\"[REDACTED:generic-secret]\"}"},
      {"an ordinary name", "{\"commit\":\"" + value + "\"}", 0, "{\"commit\":\"" + value + "\"}"},
      {"an array element", "[\"" + value + "\"]", 0, "[\"" + value + "\"]"},
      // The string's end is found past its escaped quotes and backslashes.
      {"escaped quotes and backslashes", "[\"a \\\"q\\\" \\\\\\\\ " + npm + "\",1]", 1,
       "[\"a \\\"q\\\" \\\\\\\\ [REDACTED:npm-token]\",1]"},
      {"a secret in the surroundings only",
       "{\"password\":\"" + value + "\",\"next\":\"" + value + "\"}", 1,
       "{\"password\":\"[REDACTED:generic-secret]\",\"next\":\"" + value + "\"}"},
      {"JSON in a string", "{\"arguments\":" + as_json("{\"password\": \"" + value + "\"}") + "}",
       1, "{\"arguments\":" + as_json("{\"password\": \"[REDACTED:generic-secret]\"}") + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.raw;
    Tally tally;
    EXPECT_EQ(inspect_body(all_rules(), Mode::Redact, raw, tally), c.found);
    EXPECT_EQ(raw, c.redacted);
  }
}

// A body that is not one JSON value is not read: nullopt, the body unchanged, nothing counted,
// in every mode but Off. A string that only looks like JSON is scanned as the text it is.
TEST(SecretBodyWalk, BodiesThatAreNotJsonAreNotRead) {
  std::mt19937_64 rng(3);
  std::string npm;
  for (const auto& s : testing::samples(rng)) {
    if (s.rule == "npm-token") npm = s.secret();
  }
  const std::string not_json[] = {
      "",
      "token " + npm,
      "{\"content\":\"" + npm + "\"",        // not closed
      "{\"content\":\"" + npm + "\"} {}",    // two values
      "{\"content\":\"" + npm + "\",}",      // a trailing comma
      "{\"content\":\"" + npm + "\n\"}",     // a raw line feed in a string
      "{\"content\":\"\\x41" + npm + "\"}",  // an escape JSON does not know
      "{content:\"" + npm + "\"}",           // a key without quotes
      std::string(200, '[') + "\"" + npm + "\"" + std::string(200, ']'),  // too deep
  };
  for (const auto& text : not_json) {
    SCOPED_TRACE(text.substr(0, 40));
    for (Mode mode : {Mode::Audit, Mode::Redact, Mode::Block}) {
      std::string body = text;
      Tally tally;
      EXPECT_EQ(inspect_body(all_rules(), mode, body, tally), std::nullopt);
      EXPECT_EQ(body, text);
      EXPECT_TRUE(tally.empty());
    }
  }

  const std::string almost = "[1, 2 \"token\": \"" + npm + "\"";
  std::string body = "{\"content\":" + as_json(almost) + ",\"n\":1}";
  Tally tally;
  EXPECT_EQ(inspect_body(all_rules(), Mode::Redact, body, tally), 1u);
  EXPECT_EQ(body,
            "{\"content\":" + as_json("[1, 2 \"token\": \"[REDACTED:npm-token]\"") + ",\"n\":1}");
}

}  // namespace
}  // namespace tollwick::secrets
