// The gate's walk over a chat request: every built-in rule's format in every place a client
// writes text, what Audit and Redact do there, and secrets written with JSON escapes.
#include "secrets/request.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_string.h"
#include "secrets/testing/requests.h"
#include "secrets/testing/synthetic.h"
#include "types/chat_json.h"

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

ChatCompletionRequest read(const std::string& body) {
  auto request = parse_chat_request(body, UnknownMembers::Keep);
  EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().message) << "\n" << body;
  return request.value_or(ChatCompletionRequest{});
}

// For every rule, in every place: Audit counts the one secret and changes nothing; Redact
// replaces exactly its bytes, and the request then reads and writes as if the client had
// written the marker there.
TEST(SecretRequestWalk, EveryRuleIsFoundInEveryPlace) {
  std::mt19937_64 rng(41);
  for (const auto& s : testing::samples(rng)) {
    for (const auto& p : kPlaces) {
      SCOPED_TRACE(s.rule + " (" + s.form + ") in the " + p.name);
      const std::string& rule = s.rule;
      const std::string body = testing::request_with(p.place, s.text);
      const ChatCompletionRequest original = read(body);

      ChatCompletionRequest audited = original;
      Tally audit_tally;
      EXPECT_EQ(inspect_request(all_rules(), Mode::Audit, audited, audit_tally), 1u);
      EXPECT_EQ(audit_tally.counts(), rule + "=1");
      EXPECT_EQ(audited, original);

      ChatCompletionRequest redacted = original;
      Tally redact_tally;
      EXPECT_EQ(inspect_request(all_rules(), Mode::Redact, redacted, redact_tally), 1u);
      EXPECT_EQ(redact_tally.counts(), rule + "=1");
      const std::string expected_text =
          s.text.substr(0, s.begin) + "[REDACTED:" + rule + "]" + s.text.substr(s.end);
      EXPECT_EQ(to_json(redacted), to_json(read(testing::request_with(p.place, expected_text))));
      EXPECT_EQ(to_json(redacted).find(s.secret()), std::string::npos);

      Tally again;
      EXPECT_EQ(inspect_request(all_rules(), Mode::Redact, redacted, again), 0u);
    }
  }
}

TEST(SecretRequestWalk, OffReadsNothingAndCleanRequestsStayAsTheyAre) {
  std::mt19937_64 rng(5);
  const auto s = testing::samples(rng).front();
  ChatCompletionRequest request = read(testing::request_with(Place::ToolCallArguments, s.text));
  const ChatCompletionRequest original = request;
  Tally tally;
  EXPECT_EQ(inspect_request(all_rules(), Mode::Off, request, tally), 0u);
  EXPECT_TRUE(tally.empty());
  EXPECT_EQ(request, original);

  for (Mode mode : {Mode::Audit, Mode::Redact, Mode::Block}) {
    ChatCompletionRequest clean = read(testing::request_with(Place::Content, "nothing to hide"));
    const std::string before = to_json(clean);
    EXPECT_EQ(inspect_request(all_rules(), mode, clean, tally), 0u);
    EXPECT_EQ(to_json(clean), before);
  }
  EXPECT_TRUE(tally.empty());
}

// Secrets written with JSON escapes: found decoded, redacted with the rest of the decoded text
// unchanged; in the JSON carried raw, every string without a finding keeps its bytes.
TEST(SecretRequestWalk, SecretsWrittenWithEscapesAreFoundAndRedacted) {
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
  ChatCompletionRequest request = read(body);
  Tally tally;
  EXPECT_EQ(inspect_request(all_rules(), Mode::Redact, request, tally), 3u);
  EXPECT_EQ(tally.counts(), "aws-access-key-id=1, npm-token=1, url-password=1");

  // The typed content: decoded, redacted, everything else of it as the client meant it.
  EXPECT_EQ(request.messages[0].content.text(),
            "caf\xC3\xA9 / key=[REDACTED:aws-access-key-id] \ttab");
  // The kept member: its "db" string written again, "other" byte for byte.
  ASSERT_EQ(request.unknown.size(), 1u);
  EXPECT_EQ(request.unknown[0].text,
            "\"metadata\":{\"db\":\"postgres://app:[REDACTED:url-password]@db.internal/prod\","
            "\"other\":\"x\\u0041\\/y\"}");
  // The tool calls: the id keeps its escape; the arguments are written again, and inside them
  // the string without a finding ("\u0061da") keeps its own.
  ASSERT_TRUE(request.messages[1].tool_calls);
  EXPECT_EQ(request.messages[1].tool_calls->text,
            "[{\"id\":\"call\\/1\",\"type\":\"function\",\"function\":{\"name\":\"login\","
            "\"arguments\":\"{\\\"token\\\":\\\"[REDACTED:npm-token]\\\",\\\"user\\\":"
            "\\\"\\\\u0061da\\\"}\"}}]");
  // What leaves is still a request.
  const auto reread = parse_chat_request(to_json(request), UnknownMembers::Keep);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, request);
}

// A string is scanned with the bytes around it, so the rules that read an assignment see the
// member's name; the finding still covers only the string, and nothing around it is rewritten.
TEST(SecretRequestWalk, StringsAreReadWithTheirSurroundings) {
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
    EXPECT_EQ(inspect_json(all_rules(), Mode::Redact, raw, tally), c.found);
    EXPECT_EQ(raw, c.redacted);
  }
}

}  // namespace
}  // namespace tollwick::secrets
