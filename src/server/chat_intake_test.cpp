// The chat route's body intake: what reaches the reader, and how its errors are answered.
#include "server/chat_intake.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollwick::server {
namespace {

using http::BodyState;

// The media type that passes the first test, so a case using it is judged on its body and state
// alone.
constexpr std::string_view kJson = "application/json";
// Prefix of the 400 answers for bodies that are not well-formed JSON. The parser's message follows
// it, so the cases pin its wording and position too.
const std::string kParse = "Failed to parse the request body as JSON: ";
// Prefix of the 422 answers, for bodies that are well-formed but do not have the shape of a
// request.
const std::string kShape = "Failed to deserialize the JSON body into the target type: ";

// A minimal valid request.
const std::string kValid = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

// Several cases break two rules at once, and the expected status shows which check ran first: "415
// before 413" pairs a wrong media type with TooLarge and must answer 415.
TEST(ChatIntake, RejectionsComeInOrder) {
  struct Case {
    const char* name;
    // nullopt stands for a request without the header, which is refused like a wrong type.
    std::optional<std::string_view> content_type;
    std::string body;
    BodyState state;
    // Read into the answer for Failed only; "413 before 400" sets it with TooLarge and expects it
    // to be left out.
    std::string_view cause;
    unsigned status;
    std::string expected;
  };
  // One byte over the limit, 2097153 spaces. Sent as Complete, it can be refused with 413 only by
  // the comparison of body.size().
  const std::string big(kChatBodyLimit + 1, ' ');
  // Columns count from 1. In "malformed before a type error would show", the stray "}" is byte 24,
  // while the wrongly typed 5 comes earlier, at byte 10; the answer is still the 400, so a syntax
  // error anywhere wins over the shape.
  const std::vector<Case> cases = {
      {"no content type", std::nullopt, kValid, BodyState::Complete, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", kValid, BodyState::Complete, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"415 before 413", "text/plain", "", BodyState::TooLarge, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large", kJson, "", BodyState::TooLarge, "", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"413 before 400", kJson, "", BodyState::TooLarge, "connection reset", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"a complete body past the limit is too large", kJson, big, BodyState::Complete, "", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"reception failed", kJson, "", BodyState::Failed, "error reading a body from connection",
       400, "Failed to buffer the request body: error reading a body from connection"},
      {"empty body", kJson, "", BodyState::Complete, "", 400,
       kParse + "EOF while parsing a value at line 1 column 0"},
      {"cut short", kJson, R"({"model":"m","messages":[)", BodyState::Complete, "", 400,
       kParse + "EOF while parsing a list at line 1 column 25"},
      {"malformed before a type error would show", kJson, R"({"model":5,"messages":[}])",
       BodyState::Complete, "", 400, kParse + "expected value at line 1 column 24"},
      {"well-formed but wrong shape", kJson, R"({"model":5})", BodyState::Complete, "", 422,
       kShape + "model: invalid type: integer `5`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_chat_request(c.content_type, c.body, c.state, c.cause);
    // ASSERT rather than EXPECT: it leaves the test here, since calling error() on a result that
    // holds a value is undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().body, c.expected);
  }
  // Exactly at the limit is still read.
  std::string at_limit = kValid;
  // Pads with spaces, which JSON allows after the value, to exactly 2097152 bytes. The size check
  // uses ">", so this length passes.
  at_limit.resize(kChatBodyLimit, ' ');
  EXPECT_TRUE(read_chat_request(kJson, at_limit, BodyState::Complete).has_value());
}

// Checks the predicate alone and then the intake that relies on it, so the two cannot drift apart.
TEST(ChatIntake, JsonContentTypes) {
  struct Case {
    std::string_view value;
    bool json;
  };
  // The near misses mark the edges of the scan. "application/json;" passes because nothing follows
  // the ";", while ";;" fails as the second ";" cannot begin a name. "+json" has no text before
  // its "+", so it does not count as a suffix; in "a+b+json" the last "+" decides.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"application/json;", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; a=1; b=2", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"application/a+b+json", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/+json", false},
      {"application/", false},
      {"application", false},
      {"/json", false},
      {"", false},
      {"application/json ", false},
      {" application/json", false},
      {"application/json; charset", false},
      {"application/json;;", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json\t", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
    // The body is valid and complete, so the content type is the only thing that can cause a
    // refusal.
    auto r = read_chat_request(c.value, kValid, BodyState::Complete);
    EXPECT_EQ(r.has_value(), c.json);
    if (!r) EXPECT_EQ(r.error().status, 415u);
  }
}

}  // namespace
}  // namespace tollwick::server
