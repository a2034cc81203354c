/*
 * Pins down, text for text, how chat requests and local model answers are read from JSON and how
 * requests are written back. Request tests mostly go through `read`, which turns a parser error
 * into the status and body a client would get, or through `read_ok`, which expects success and
 * hands out the record. Rejection tables run through `expect_errors`, once for each way of
 * treating unknown members. Writer tests build a record by hand or read one, then compare
 * `to_json` byte for byte. The tests share no mutable state and need no order, but many expected
 * columns are counted from the fixed text that `with` puts in front.
 */
#include "types/chat_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json.h"

namespace tollwick {
namespace {

// The parser's message does not contain these prefixes; `read` puts them in front. An expected
// text in the tables below is therefore the bare parser message, and the prefix is passed to
// `expect_errors` separately.
const std::string kParse = "Failed to parse the request body as JSON: ";
const std::string kShape = "Failed to deserialize the JSON body into the target type: ";

// A reader's error as the chat route answers it: malformed JSON is a 400, the wrong shape a 422.
struct BodyRejection {
  unsigned status;
  std::string body;
};

// Maps the error kind to a status: `Syntax` gives 400 with `kParse`, and the one other kind,
// `Shape`, gives 422 with `kShape`. The byte offset is dropped here, so a test that needs it must
// call `parse_chat_request` itself.
tl::expected<ChatCompletionRequest, BodyRejection> read(
    std::string_view body, UnknownMembers unknown = UnknownMembers::Drop) {
  auto r = parse_chat_request(body, unknown);
  // `r` is a local that is not used again on this path, so the record can be moved out instead of
  // copied.
  if (r) return std::move(*r);
  if (r.error().kind == ChatReadError::Kind::Syntax) {
    return tl::unexpected(BodyRejection{400, kParse + r.error().message});
  }
  return tl::unexpected(BodyRejection{422, kShape + r.error().message});
}

// Reports a rejected body without stopping the test: gtest's fatal assertions need a function
// returning void, so this one uses `EXPECT_TRUE` and goes on. After a failure the caller gets a
// default request, which is why several callers assert a size or a presence before they index into
// the result.
ChatCompletionRequest read_ok(std::string_view body,
                              UnknownMembers unknown = UnknownMembers::Drop) {
  auto r = read(body, unknown);
  EXPECT_TRUE(r.has_value()) << body << "\n-> " << (r ? "" : r.error().body);
  return r ? *r : ChatCompletionRequest{};
}

// A minimal valid request around `members` (written after "model" and "messages").
std::string with(std::string_view members) {
  // Without members the result is 57 bytes long. With members, the comma takes column 57 and the
  // first member starts at column 58, so `"max_tokens":-1` ends at 57 + 13 + 2 = 72, the column
  // its error case expects. Changing this text shifts the expected columns of the cases built on
  // it.
  std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
  // The comma is added here and only when something follows, so `members` must come without a
  // leading or trailing one; several members are separated by the caller.
  if (!members.empty()) {
    body += ',';
    body += members;
  }
  body += '}';
  return body;
}

// Builds expected JSON values from text. The values compare by content and not by spelling:
// `{"b":1,"a":2}` in a body matches `parsed` of `{"a":2,"b":1}` further down. Bad text is reported
// as a failure and replaced by a default value so that the test can go on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

Tool tool(std::string type, std::string name, std::string description, json::Value parameters) {
  Tool t;
  t.type = std::move(type);
  t.function.name = std::move(name);
  t.function.description = std::move(description);
  // This assignment makes the optional member present even when the value is JSON null. A tool
  // whose parameters are absent cannot be built with this helper.
  t.function.parameters = std::move(parameters);
  return t;
}

ToolChoiceObject choose(std::string name) {
  ToolChoiceObject choice;
  choice.type = "function";
  choice.function.name = std::move(name);
  return choice;
}

// The record without the unknown members kept at any level.
ChatCompletionRequest without_kept(ChatCompletionRequest r) {
  // `r` is a copy taken by value, so clearing it leaves the caller's record intact. A new record
  // type that keeps unknown members needs a line in this function, or the comparison in
  // `KeptUnknownMembersGoBackInTheirPlaces` will see what was kept.
  r.unknown.clear();
  for (ChatMessage& m : r.messages) {
    m.unknown.clear();
    // Text content has no parts to clean, and the loop below needs the list form.
    if (m.content.is_text()) continue;
    for (ContentPart& p : m.content.parts()) {
      p.unknown.clear();
      // Cleared for text parts as well; there is no need to look at the part's type first.
      p.image_url.unknown.clear();
    }
  }
  if (r.tools) {
    for (Tool& t : *r.tools) {
      t.unknown.clear();
      t.function.unknown.clear();
    }
  }
  if (r.tool_choice) {
    // `get_if` gives null when the choice is held as text such as "auto", which has no members to
    // clear. The `&*` takes the address of the variant inside the optional, which the check above
    // has shown to be present.
    if (auto* object = std::get_if<ToolChoiceObject>(&*r.tool_choice)) {
      object->unknown.clear();
      object->function.unknown.clear();
    }
  }
  return r;
}

// Sets role and content and leaves name, tool call id and tool calls at their defaults, so a test
// adds those by hand where it expects them.
ChatMessage msg(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(ChatRead, ReadsAFullRequest) {
  // The body mixes the awkward forms on purpose: members out of declaration order, `type` after
  // `text` in a part, unknown members `n` and `user`, the largest 32-bit token count, an empty
  // content list, and bytes after the closing brace. None of them may disturb the typed result.
  const std::string body = R"({
    "model": "gpt-x",
    "messages": [
      {"role": "system", "content": "be brief"},
      {"content": [{"text": "look", "type": "text"},
                   {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA==", "detail": "low"}}],
       "role": "user", "name": "ann"},
      {"role": "assistant", "content": "", "tool_calls": [{"id": "x"}]},
      {"role": "tool", "content": [], "tool_call_id": "call_1"}
    ],
    "temperature": 0.7, "top_p": 1, "max_tokens": 4294967295, "stream": false,
    "tools": [{"type": "function", "function": {"name": "ls", "description": "list",
               "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}}],
    "tool_choice": {"type": "function", "function": {"name": "ls"}},
    "stop": ["\n\n", "END"],
    "n": 2, "user": "u1"
  } trailing bytes are not examined)";
  ChatCompletionRequest expected;
  expected.model = "gpt-x";
  expected.messages = {
      msg(MessageRole::System, "be brief"),
      msg(MessageRole::User,
          std::vector{ContentPart::make_text("look"),
                      ContentPart::make_image(ImageUrl{"data:image/png;base64,AA==", "low", {}})}),
      msg(MessageRole::Assistant, ""),
      msg(MessageRole::Tool, std::vector<ContentPart>{}),
  };
  expected.messages[1].name = "ann";
  // Tool calls are held as the raw text from the body, so the blank after `"id":` belongs to the
  // expected value. Text without that blank would not match.
  expected.messages[2].tool_calls = json::RawValue{R"([{"id": "x"}])"};
  expected.messages[3].tool_call_id = "call_1";
  // 0.7 has no exact binary form; the expected value is the float nearest to it, hence the `f`
  // suffix. Against the double 0.7 the comparison would fail.
  expected.temperature = 0.7f;
  expected.top_p = 1.0f;
  expected.max_tokens = 4294967295u;
  expected.stream = false;
  expected.tools = std::vector<Tool>{
      tool("function", "ls", "list",
           parsed(R"({"type":"object","properties":{"path":{"type":"string"}}})"))};
  expected.tool_choice = choose("ls");
  expected.stop = std::vector<std::string>{"\n\n", "END"};
  EXPECT_EQ(read_ok(body), expected);
}

TEST(ChatRead, MemberRules) {
  // Optional members: absent and null both mean absent.
  const ChatCompletionRequest nulls = read_ok(with(
      R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,"tools":null,"tool_choice":null,"stop":null)"));
  // Compares whole records, so a null that left a trace in any compared member would show, not
  // just in those listed on the next line.
  EXPECT_EQ(nulls, read_ok(with("")));
  // These are tests for presence and not for value: a `stream` wrongly read as a present `false`
  // would still make the expression true and fail here.
  EXPECT_FALSE(nulls.temperature || nulls.top_p || nulls.max_tokens || nulls.stream ||
               nulls.tools || nulls.tool_choice || nulls.stop);

  const auto m = read_ok(
      R"({"messages":[{"role":"user","content":"x","name":null,"tool_call_id":null}],"model":""})");
  EXPECT_FALSE(m.messages[0].name.has_value());
  EXPECT_FALSE(m.messages[0].tool_call_id.has_value());

  EXPECT_TRUE(read_ok(R"({"model":"m","messages":[]})").messages.empty());
  // Keys match exactly: "Model" and "MESSAGES" are unknown members, ignored.
  EXPECT_EQ(read_ok(R"({"Model":5,"model":"m","messages":[],"MESSAGES":5})").model, "m");
  // The near miss `Model` does not stand in for `model`. The error shows at the closing brace,
  // column 27, because a member can only be called missing once the object has ended.
  auto r = read(R"({"Model":"m","messages":[]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().body, kShape + "missing field `model` at line 1 column 27");

  // Floats from any number; out of range becomes infinite.
  struct FloatCase {
    const char* text;
    float expected;
  };
  // The last three rows surround the rounding limit. The largest float is about 3.40282347e38 and
  // the next step would be 2^128, about 3.40282367e38, so the midpoint lies near 3.40282357e38.
  // 3.40282356e38 is below it and rounds down to the maximum; 3.4028236e38 is above it and becomes
  // infinity. 1e-50 is below half the smallest subnormal and becomes 0, while 18446744073709551616
  // is 2^64 and exact as a float.
  const std::vector<FloatCase> floats = {
      {"1", 1.0f},
      {"0", 0.0f},
      {"-2", -2.0f},
      {"0.7", 0.7f},
      {"1e-50", 0.0f},
      {"18446744073709551616", 18446744073709551616.0f},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.40282356e38", std::numeric_limits<float>::max()},
      {"3.4028236e38", std::numeric_limits<float>::infinity()},
  };
  for (const auto& f : floats) {
    SCOPED_TRACE(f.text);
    const auto req = read_ok(with(std::string("\"temperature\":") + f.text));
    ASSERT_TRUE(req.temperature.has_value());
    // The comparison is exact, so a result one float step away fails. It also suits the infinite
    // rows, where a tolerance on the difference would compute infinity minus infinity and get NaN.
    EXPECT_EQ(*req.temperature, f.expected);
  }

  // max_tokens as u32.
  EXPECT_EQ(read_ok(with(R"("max_tokens":0)")).max_tokens, 0u);
  // 4294967295 is 2^32 - 1, the last value accepted. The next one, 4294967296, is among the
  // rejections in `ShapeErrorTexts`.
  EXPECT_EQ(read_ok(with(R"("max_tokens":4294967295)")).max_tokens, 4294967295u);

  // Tool parameters take any value, null included.
  for (const char* p : {"null", "[1,\"a\"]", "\"text\"", "1.5", "true", "{}"}) {
    SCOPED_TRACE(p);
    const auto req = read_ok(
        with(std::string(
                 R"("tools":[{"type":"x","function":{"name":"f","description":"d","parameters":)") +
             p + "}}]"));
    ASSERT_TRUE(req.tools.has_value());
    // The left side is an optional, and an empty optional equals no value. For the row `null` this
    // shows that an explicit null is kept as a present JSON null, unlike the null optional members
    // above, which read as absent.
    EXPECT_EQ((*req.tools)[0].function.parameters, parsed(p));
    EXPECT_EQ((*req.tools)[0].type, "x");  // any tool type is carried
  }

  // Tool choice as text or object.
  EXPECT_EQ(read_ok(with(R"("tool_choice":"none")")).tool_choice, ToolChoice(std::string("none")));
  EXPECT_EQ(
      read_ok(with(R"("tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2})"))
          .tool_choice,
      ToolChoice(choose("f")));
}

TEST(ChatRead, ContentParts) {
  struct Case {
    const char* content;
    MessageContent expected;
  };
  // The fourth and fifth rows carry a value of the wrong kind in the member that belongs to the
  // other part type, such as `"image_url":5` on a text part. Since `type` may come last, such a
  // value can be judged only after the whole part has been seen. The last row accepts an array for
  // the image url, though a part itself given as an array is rejected in `ShapeErrorTexts`.
  const std::vector<Case> cases = {
      {R"("")", MessageContent("")},
      {R"([])", MessageContent(std::vector<ContentPart>{})},
      {R"([{"type":"text","text":"a"}])", MessageContent(std::vector{ContentPart::make_text("a")})},
      // "type" may stand anywhere; the other kind's member and unknown members are ignored.
      {R"([{"text":"a","image_url":5,"type":"text","x":1}])",
       MessageContent(std::vector{ContentPart::make_text("a")})},
      {R"([{"image_url":{"url":"u","detail":null},"type":"image_url","text":7}])",
       MessageContent(std::vector{ContentPart::make_image(ImageUrl{"u", std::nullopt, {}})})},
      // An image url given positionally.
      {R"([{"type":"image_url","image_url":["u","high"]}])",
       MessageContent(std::vector{ContentPart::make_image(ImageUrl{"u", "high", {}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The body is spelled out instead of using `with`, because `with` already supplies a message
    // with its own content, and a second `messages` would be rejected as a duplicate.
    const auto req = read_ok(std::string(R"({"model":"m","messages":[{"role":"user","content":)") +
                             c.content + "}]}");
    ASSERT_EQ(req.messages.size(), 1u);
    EXPECT_EQ(req.messages[0].content, c.expected);
  }
}

TEST(ChatRead, PositionalArraysInPlaceOfObjects) {
  // The nine elements stand for model, messages, temperature, top_p, max_tokens, stream, tools,
  // tool_choice and stop, in that order. A null holds the place of an absent optional member.
  // Arrays and objects may be mixed: the first message here is an array and the second an object.
  const auto req = read_ok(
      R"(["m", [["user", "hi", null, null], {"role":"tool","content":"r"}], 0.5, null, 7, true,)"
      R"( [["function", ["f", "d", {"b":1,"a":2}]]], null, ["x"]])");
  ChatCompletionRequest expected;
  expected.model = "m";
  expected.messages = {msg(MessageRole::User, "hi"), msg(MessageRole::Tool, "r")};
  expected.temperature = 0.5f;
  expected.max_tokens = 7;
  expected.stream = true;
  // The parameters in the body are an ordinary JSON object with its keys the other way round; the
  // positional rule applies to the known records and leaves such a value alone.
  expected.tools = std::vector<Tool>{tool("function", "f", "d", parsed(R"({"a":2,"b":1})"))};
  expected.stop = std::vector<std::string>{"x"};
  EXPECT_EQ(req, expected);
}

struct ErrorCase {
  const char* name;
  std::string body;
  std::string expected;  // the error text after the fixed prefix
};

// Keeping unknown members must not change a single rejection: both modes are checked.
void expect_errors(const std::vector<ErrorCase>& cases, unsigned status,
                   const std::string& prefix) {
  // The mode loop is outside, so each table is first run in full with unknown members dropped and
  // then again with them kept. A case that fails in the second pass alone points at the code that
  // keeps members.
  for (const auto mode : {UnknownMembers::Drop, UnknownMembers::Keep}) {
    SCOPED_TRACE(mode == UnknownMembers::Keep ? "keeping unknown members" : "dropping them");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = read(c.body, mode);
      // A fatal assertion leaves just this helper. One body that is wrongly accepted ends the
      // remaining cases and modes of this call, while the calling test carries on after it.
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().status, status);
      EXPECT_EQ(r.error().body, prefix + c.expected);
    }
  }
}

TEST(ChatRead, ShapeErrorTexts) {
  // Where an error shows depends on its sort. A wrong scalar shows at its last byte; a container
  // of the wrong kind shows before its opening bracket, as `"stream":[true]` does at column 66. A
  // duplicate shows at the end of the second key, before its value is read. A missing member or a
  // wrong array length shows at the closing bracket. Content and tool choice, which take several
  // forms, show at the end of the whole value: `{"text":"a"}` starts at column 51 and is reported
  // at 62.
  const std::vector<ErrorCase> cases = {
      // Missing and repeated members.
      {"missing model", R"({"messages":[]})", "missing field `model` at line 1 column 15"},
      {"missing messages", R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
      {"first missing in table order", R"({})", "missing field `model` at line 1 column 2"},
      {"missing content", R"({"model":"m","messages":[{"role":"user"}]})",
       "messages[0]: missing field `content` at line 1 column 40"},
      {"missing role in the second message",
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"content":"b"}]})",
       "messages[1]: missing field `role` at line 1 column 70"},
      {"duplicate model", R"({"model":"a","model":"b","messages":[]})",
       "duplicate field `model` at line 1 column 20"},
      {"duplicate optional, even null", with(R"("stream":null,"stream":true)"),
       "duplicate field `stream` at line 1 column 79"},
      {"duplicate role", R"({"model":"m","messages":[{"role":"user","role":"user","content":""}]})",
       "messages[0]: duplicate field `role` at line 1 column 46"},
      {"a bad value before the duplicate wins", R"({"model":1,"model":"b"})",
       "model: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"member errors come before missing fields", R"({"messages":{}})",
       "messages: invalid type: map, expected a sequence at line 1 column 12"},

      // Roles.
      {"role User", R"({"model":"m","messages":[{"role":"User","content":"hi"}]})",
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, "
       "`tool` at line 1 "
       "column 39"},
      {"role with a blank", R"({"model":"m","messages":[{"content":"hi","role":"user "}]})",
       "messages[0].role: unknown variant `user `, expected one of `system`, `user`, `assistant`, "
       "`tool` at line 1 "
       "column 55"},
      {"role null", R"({"model":"m","messages":[{"role":null,"content":"hi"}]})",
       "messages[0].role: invalid type: null, expected enum MessageRole at line 1 column 37"},

      // Content.
      {"null content", R"({"model":"m","messages":[{"role":"user","content":null}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 54"},
      {"assistant null content with null tool calls",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":null}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 59"},
      {"number content", R"({"model":"m","messages":[{"role":"user","content":12}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 52"},
      {"object content", R"({"model":"m","messages":[{"role":"user","content":{"text":"a"}}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 62"},
      {"unknown part type",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"audio","text":"a"}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 79"},
      {"one bad part among good ones",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text"}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 94"},
      {"part without type",
       R"({"model":"m","messages":[{"role":"user","content":[{"text":"a"}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 64"},
      {"part text not a string",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":1}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 76"},
      {"image part without url",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 87"},
      {"part with a repeated type",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","type":"text","text":"a"}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 92"},
      {"part as an array", R"({"model":"m","messages":[{"role":"user","content":[["text","a"]]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 64"},

      // Tool choice.
      {"tool choice without function", with(R"("tool_choice":{"type":"function"})"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "90"},
      {"tool choice number", with(R"("tool_choice":1)"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "72"},
      {"tool choice true", with(R"("tool_choice":true)"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "75"},

      // Kinds and ranges.
      {"stop as a single text", with(R"("stop":"x")"),
       "stop: invalid type: string \"x\", expected a sequence at line 1 column 67"},
      {"stop element", with(R"("stop":["a",1])"),
       "stop[1]: invalid type: integer `1`, expected a string at line 1 column 70"},
      {"max_tokens -1", with(R"("max_tokens":-1)"),
       "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 72"},
      {"max_tokens 2^32", with(R"("max_tokens":4294967296)"),
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 80"},
      {"max_tokens fraction", with(R"("max_tokens":1.5)"),
       "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 73"},
      {"max_tokens 1.0", with(R"("max_tokens":1.0)"),
       "max_tokens: invalid type: floating point `1.0`, expected u32 at line 1 column 73"},
      {"max_tokens -0", with(R"("max_tokens":-0)"),
       "max_tokens: invalid type: floating point `-0.0`, expected u32 at line 1 column 72"},
      {"max_tokens beyond 64 bits", with(R"("max_tokens":18446744073709551616)"),
       "max_tokens: invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 "
       "column 90"},
      {"max_tokens string", with(R"("max_tokens":"5")"),
       "max_tokens: invalid type: string \"5\", expected u32 at line 1 column 73"},
      {"temperature string", with(R"("temperature":"0.7")"),
       "temperature: invalid type: string \"0.7\", expected f32 at line 1 column 76"},
      {"top_p boolean", with(R"("top_p":false)"),
       "top_p: invalid type: boolean `false`, expected f32 at line 1 column 70"},
      {"stream string", with(R"("stream":"true")"),
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 72"},
      {"stream array", with(R"("stream":[true])"),
       "stream: invalid type: sequence, expected a boolean at line 1 column 66"},
      {"model null", R"({"model":null,"messages":[]})",
       "model: invalid type: null, expected a string at line 1 column 13"},
      {"name number", R"({"model":"m","messages":[{"role":"user","content":"","name":7}]})",
       "messages[0].name: invalid type: integer `7`, expected a string at line 1 column 61"},
      {"string found is quoted and escaped", R"({"model":"m","messages":"a\"b\n"})",
       "messages: invalid type: string \"a\\\"b\\n\", expected a sequence at line 1 column 32"},
      {"messages null", R"({"model":"m","messages":null})",
       "messages: invalid type: null, expected a sequence at line 1 column 28"},

      // Object types.
      {"request as a number", "5",
       "invalid type: integer `5`, expected struct ChatCompletionRequest at line 1 column 1"},
      {"request as a string", R"("hello")",
       "invalid type: string \"hello\", expected struct ChatCompletionRequest at line 1 column 7"},
      {"message as a string", R"({"model":"m","messages":["hi"]})",
       "messages[0]: invalid type: string \"hi\", expected struct ChatMessage at line 1 column 29"},
      {"tool without description",
       with(R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}])"),
       "tools[0].function: missing field `description` at line 1 column 124"},
      {"second tool's function",
       with(R"("tools":[{"type":"a","function":{"name":"f","description":"d","parameters":1}},)"
            R"({"type":"b","function":"f"}])"),
       "tools[1].function: invalid type: string \"f\", expected struct ToolFunction at line 1 "
       "column 162"},
      {"tool type null",
       with(R"("tools":[{"type":null,"function":{"name":"f","description":"d","parameters":1}}])"),
       "tools[0].type: invalid type: null, expected a string at line 1 column 78"},

      // Arrays in place of objects.
      {"request array too short", R"(["m", []])",
       "invalid length 2, expected struct ChatCompletionRequest with 9 elements at line 1 column "
       "9"},
      {"empty request array", "[]",
       "invalid length 0, expected struct ChatCompletionRequest with 9 elements at line 1 column "
       "2"},
      {"request array too long", R"(["m",[],null,null,null,null,null,null,null,1])",
       "invalid length 10, expected struct ChatCompletionRequest with 9 elements at line 1 column "
       "45"},
      {"message array too short", R"({"model":"m","messages":[["user","hi"]]})",
       "messages[0]: invalid length 2, expected struct ChatMessage with 4 elements at line 1 "
       "column 38"},
      {"tool array", with(R"("tools":[["function"]])"),
       "tools[0]: invalid length 1, expected struct Tool with 2 elements at line 1 column 78"},
      {"function array", with(R"("tools":[["function",["f","d"]]])"),
       "tools[0][1]: invalid length 2, expected struct ToolFunction with 3 elements at line 1 "
       "column 87"},
      {"element error before the length", R"(["m", [["User"]]])",
       "[1][0][0]: unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` "
       "at line 1 column 14"},
      {"positional element of the wrong kind", R"(["m", 5])",
       "[1]: invalid type: integer `5`, expected a sequence at line 1 column 7"},
  };
  // The status is as much a part of the check as the text: these bodies are well-formed JSON, so
  // the expected answer is 422 and not 400.
  expect_errors(cases, 422, kShape);
}

// What a tool loop's second request carries: the assistant's tool calls, with a null or no
// content, then the tool's answer.
TEST(ChatRead, AssistantToolCallMessages) {
  // This text is spliced into the messages below and later compared with what the reader kept. The
  // arguments inside are a JSON string that itself holds escaped JSON, so any decoding and
  // re-encoding on the way would risk changing the backslashes.
  const std::string calls =
      R"([{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}])";
  struct Case {
    const char* name;
    std::string message;
    ContentForm form;
    MessageContent content;
  };
  // Null and missing content both give empty text, so `content_form` is what tells them apart, and
  // the writer needs that to put back what came in. In the third row the null comes before both
  // the calls and the role: whether it is allowed cannot be known when it is read, so the verdict
  // has to wait for the rest of the message.
  const std::vector<Case> cases = {
      {"null content", R"({"role":"assistant","content":null,"tool_calls":)" + calls + "}",
       ContentForm::Null, MessageContent("")},
      {"no content", R"({"role":"assistant","tool_calls":)" + calls + "}", ContentForm::Absent,
       MessageContent("")},
      {"calls and role after the null content",
       R"({"content":null,"tool_calls":)" + calls + R"(,"role":"assistant"})", ContentForm::Null,
       MessageContent("")},
      {"text content beside the calls",
       R"({"role":"assistant","content":"let me look","tool_calls":)" + calls + "}",
       ContentForm::Value, MessageContent("let me look")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"read a.txt"},)" +
                             c.message +
                             R"(,{"role":"tool","content":"hello","tool_call_id":"call_1"}]})";
    const auto req = read_ok(body);
    // Fatal, because the lines below index into the messages and would read past the end of a
    // shorter list.
    ASSERT_EQ(req.messages.size(), 3u);
    const ChatMessage& m = req.messages[1];
    EXPECT_EQ(m.role, MessageRole::Assistant);
    EXPECT_EQ(m.content_form, c.form);
    EXPECT_EQ(m.content, c.content);
    ASSERT_TRUE(m.tool_calls.has_value());
    // Compares the raw text including its escapes, not a parsed form, so a change of spacing or
    // quoting would be noticed.
    EXPECT_EQ(m.tool_calls->text, calls);
    // The calls' text is nobody's content.
    EXPECT_EQ(m.content.text_content(), c.content.text_content());
    // `a.txt` stands in this message solely inside the call arguments; the user's "read a.txt" is
    // a different message. A match here would mean that the calls leak into the searchable
    // content.
    EXPECT_FALSE(m.content.contains("a.txt"));
    EXPECT_EQ(req.messages[2].tool_call_id, "call_1");
  }

  // Everywhere else a null or missing content still fails as before.
  const std::vector<ErrorCase> errors = {
      {"user with tool calls",
       R"({"model":"m","messages":[{"role":"user","content":null,"tool_calls":[{}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 54"},
      {"tool with tool calls",
       R"({"model":"m","messages":[{"role":"tool","content":null,"tool_calls":[{}]}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 54"},
      {"assistant without tool calls",
       R"({"model":"m","messages":[{"role":"assistant","content":null}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 59"},
      {"the content error comes before a later member's",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"name":5}]})",
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 59"},
      {"assistant without content or tool calls",
       R"({"model":"m","messages":[{"role":"assistant"}]})",
       "messages[0]: missing field `content` at line 1 column 45"},
      {"system without content, with tool calls",
       R"({"model":"m","messages":[{"role":"system","tool_calls":[{}]}]})",
       "messages[0]: missing field `content` at line 1 column 60"},
      {"a missing role is reported first", R"({"model":"m","messages":[{"tool_calls":[{}]}]})",
       "messages[0]: missing field `role` at line 1 column 44"},
      // An array in place of a message holds the four other members only.
      {"positional assistant with null content",
       R"({"model":"m","messages":[["assistant",null,null,null]]})",
       "messages[0][1]: data did not match any variant of untagged enum MessageContent at line "
       "1 column 42"},
      {"positional message with a fifth element",
       R"({"model":"m","messages":[["assistant","",null,null,[]]]})",
       "messages[0]: invalid length 5, expected struct ChatMessage with 4 elements at line 1 "
       "column 54"},
  };
  expect_errors(errors, 422, kShape);
}

// A function that takes no arguments may leave "parameters" out; it stays out.
TEST(ChatRead, ToolWithoutParameters) {
  // The first function has no `parameters` and the second has them as null. The body is compact
  // and in declaration order, so it can serve as the expected output as well.
  const std::string body =
      with(R"("tools":[{"type":"function","function":{"name":"now","description":"the time"}},)"
           R"({"type":"function","function":{"name":"f","description":"d","parameters":null}}])");
  const auto req = read_ok(body);
  ASSERT_TRUE(req.tools.has_value());
  ASSERT_EQ(req.tools->size(), 2u);
  EXPECT_FALSE((*req.tools)[0].function.parameters.has_value());
  // Presence is asserted before the value is looked at: absent and present-but-null are two states
  // here, and the first would leave nothing to call `is_null` on.
  ASSERT_TRUE((*req.tools)[1].function.parameters.has_value());
  EXPECT_TRUE((*req.tools)[1].function.parameters->is_null());
  // Comparing with the input shows that the writer keeps the two states apart, leaving the first
  // member out and writing the second as null.
  EXPECT_EQ(to_json(req), body);
  // Positionally, all three members are still needed.
  expect_errors({{"function array", with(R"("tools":[["function",["f","d"]]])"),
                  "tools[0][1]: invalid length 2, expected struct ToolFunction with 3 elements at "
                  "line 1 column 87"}},
                422, kShape);
}

TEST(ChatRead, PositionsCountLinesFromOne) {
  // The bad role is on the fourth line after four blanks: the brace is column 5, `"role"` ends at
  // 11, the colon is 12, a blank 13, and the closing quote of `"User"` is 19. Columns start again
  // after each line feed.
  const std::string body =
      "{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"User\", \"content\": \"x\"}\n  "
      "]\n}";
  auto r = read(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().body, kShape +
                                "messages[0].role: unknown variant `User`, expected one of "
                                "`system`, `user`, `assistant`, "
                                "`tool` at line 4 column 19");
  // A container of the wrong kind shows where the reader stood before its bracket.
  auto map = read("{\"model\": \"m\",\n\"messages\":\n{}}");
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().body,
            kShape + "messages: invalid type: map, expected a sequence at line 3 column 0");
}

TEST(ChatRead, MalformedBodies) {
  // The last row shows which error wins: `model` has the wrong kind at column 10, yet the answer
  // is the syntax error at column 23. A shape error is therefore held back until the rest of the
  // value has proved well-formed. `1e999` is refused here as a number too large for a double,
  // whereas `1e39` in `MemberRules` fits a double and merely becomes an infinite float.
  const std::vector<ErrorCase> cases = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"cut inside a string", R"({"model":"m)", "EOF while parsing a string at line 1 column 11"},
      {"cut after a member", R"({"model":"m")", "EOF while parsing an object at line 1 column 12"},
      {"not JSON", "model=m", "expected value at line 1 column 1"},
      {"trailing comma", R"({"model":"m",})", "trailing comma at line 1 column 14"},
      {"single quotes", R"({'model':'m'})", "key must be a string at line 1 column 2"},
      {"raw line feed in a string", "{\"model\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid UTF-8", "{\"model\":\"\xc3\x28\",\"messages\":[]}",
       "invalid unicode code point at line 1 column 13"},
      {"number out of range", with(R"("temperature":1e999)"),
       "number out of range at line 1 column 76"},
      {"malformed after a type error", R"({"model":5,"messages":[)",
       "EOF while parsing a list at line 1 column 23"},
  };
  expect_errors(cases, 400, kParse);
}

TEST(ChatRead, NestingLimit) {
  // 128 levels in all are fine: the request object, "tools", the tool, the function and
  // 124 levels of parameters.
  const auto body = [](int depth) {
    return with(R"("tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)" +
                std::string(depth, '[') + std::string(depth, ']') + "}}]");
  };
  const auto ok = read(body(124));
  // gtest evaluates the streamed text only when the assertion fails, so `error()` is not called on
  // a successful result.
  ASSERT_TRUE(ok.has_value()) << ok.error().body;
  const auto deep = read(body(125));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().status, 400u);
  EXPECT_EQ(deep.error().body, kParse + "recursion limit exceeded at line 1 column 257");

  // The reader gives up at the 129th bracket instead of descending a million levels, which could
  // exhaust the stack. The second bracket is already the wrong kind for `model`, but the depth
  // error is the one reported, as a malformed body.
  const auto huge = read(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().body, kParse + "recursion limit exceeded at line 1 column 129");
}

TEST(ChatRead, OnlyTheFirstValueIsRead) {
  // The last tail starts with a NUL byte, so its length is given explicitly; built from the
  // literal alone, the string would end at that byte and the tail would be empty.
  for (const std::string& tail :
       std::vector<std::string>{" {", "garbage", "\x01\xff", "}}}}", std::string("\0x", 2)}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(read_ok(with("") + tail), read_ok(with("")));
  }
  // Scalars end where their text ends.
  auto r = read("5x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 422u);
}

TEST(ChatRead, ErrorsSayWhetherTheJsonIsMalformedAndWhereItShowed) {
  struct Case {
    const char* name;
    std::string body;
    ChatReadError::Kind kind;
    std::size_t offset;
    std::string message;
  };
  using Kind = ChatReadError::Kind;
  const std::vector<Case> cases = {
      {"empty", "", Kind::Syntax, 0, "EOF while parsing a value at line 1 column 0"},
      {"cut inside a string", R"({"model":"m)", Kind::Syntax, 11,
       "EOF while parsing a string at line 1 column 11"},
      {"a scalar of the wrong kind", R"({"model":5})", Kind::Shape, 10,
       "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"a missing member shows at the closing bracket", "{\n\"messages\":[]}", Kind::Shape, 16,
       "missing field `model` at line 2 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the parser directly, since `read` passes on neither the kind nor the offset.
    const auto r = parse_chat_request(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().offset, c.offset);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ChatWrite, ByteExact) {
  ChatCompletionRequest r;
  // An empty message list is still written as `[]`: it is a required member, unlike the optional
  // ones, which are left out when absent.
  r.model = "m";
  EXPECT_EQ(to_json(r), R"({"model":"m","messages":[]})");

  r.messages = {msg(MessageRole::System, "s/\"\\\n\t\x01 \xc3\xa9"), msg(MessageRole::User, "u")};
  r.messages[1].name = "n";
  r.messages[1].tool_call_id = "c";
  r.messages.push_back(msg(MessageRole::Assistant,
                           std::vector{ContentPart::make_text("t"),
                                       ContentPart::make_image(ImageUrl{"u1", std::nullopt, {}}),
                                       ContentPart::make_image(ImageUrl{"u2", "low", {}})}));
  r.messages.push_back(msg(MessageRole::Tool, std::vector<ContentPart>{}));
  // The expected text is broken up around the UTF-8 bytes because a raw string literal does not
  // interpret `\xc3`; that piece has to be an ordinary literal.
  EXPECT_EQ(
      to_json(r),
      R"({"model":"m","messages":[{"role":"system","content":"s/\"\\\n\t\u0001 )"
      "\xc3\xa9"
      R"("},{"role":"user","content":"u","name":"n","tool_call_id":"c"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u1"}},)"
      R"({"type":"image_url","image_url":{"url":"u2","detail":"low"}}]},{"role":"tool","content":[]}]})");

  ChatCompletionRequest all;
  all.model = "m";
  all.temperature = 0.7f;
  all.top_p = 1.0f;
  all.max_tokens = 4294967295u;
  all.stream = true;
  // The parameters are given with `z` before `a` but come out sorted by key, whereas record
  // members follow their declaration order. The numbers keep their sort: `1.0` stays a float with
  // its `.0`, and `2` stays an integer.
  all.tools = std::vector<Tool>{
      tool("function", "f", "d", parsed(R"({"z":[1.0,2,-3],"a":{"y":null,"b":1e20}})"))};
  all.tool_choice = choose("f");
  all.stop = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(
      to_json(all),
      R"({"model":"m","messages":[],"temperature":0.7,"top_p":1.0,"max_tokens":4294967295,"stream":true,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
      R"({"a":{"b":1e20,"y":null},"z":[1.0,2,-3]}}}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
      R"("stop":["a","b"]})");

  // Covers values that could be mistaken for absent ones: `false` and empty lists are present and
  // must be written. Infinity has no JSON form and is written as null.
  ChatCompletionRequest text_choice;
  text_choice.model = "m";
  text_choice.stream = false;
  text_choice.tool_choice = std::string("auto");
  text_choice.temperature = 1e-7f;
  text_choice.top_p = std::numeric_limits<float>::infinity();
  text_choice.stop = std::vector<std::string>{};
  text_choice.tools = std::vector<Tool>{};
  EXPECT_EQ(
      to_json(text_choice),
      R"({"model":"m","messages":[],"temperature":1e-7,"top_p":null,"stream":false,"tools":[],)"
      R"("tool_choice":"auto","stop":[]})");

  // write_chat_request appends.
  std::string out = "x";
  write_chat_request(r, out);
  EXPECT_EQ(out, "x" + to_json(r));
}

TEST(ChatWrite, WhatIsReadIsWrittenBackCanonically) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Two treatments stand side by side here. Tool parameters are parsed and written afresh, so
  // `1.50` becomes `1.5`, keys are sorted and the last of two equal keys wins. Tool calls are
  // carried as raw text, so `2.50` and the blank before `"b"` survive. Floats are written with the
  // shortest digits that name the same single-precision value, which turns 0.30000001192092896
  // into `0.3`.
  const std::vector<Case> cases = {
      {"unknown members dropped, integer float gets .0",
       R"({"n":2,"user":"u","temperature":1,"messages":[],"model":"m"})",
       R"({"model":"m","messages":[],"temperature":1.0})"},
      {"absent temperature stays absent", R"({"model":"m","messages":[],"temperature":null})",
       R"({"model":"m","messages":[]})"},
      {"floats in single precision",
       R"({"model":"m","messages":[],"temperature":0.1,"top_p":0.30000001192092896})",
       R"({"model":"m","messages":[],"temperature":0.1,"top_p":0.3})"},
      {"escapes normalised", R"({"model":"\u0041\/\u00e9\ud83d\ude00","messages":[]})",
       "{\"model\":\"A/\xc3\xa9\xf0\x9f\x98\x80\",\"messages\":[]}"},
      {"assistant tool calls written back as they came",
       R"({"model":"m","messages":[{"tool_calls":[{"id":"1", "b":2.50}],"role":"assistant","content":""}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1", "b":2.50}]}]})"},
      {"parameters sorted, last duplicate wins, numbers canonical",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"parameters":{"b":1E2,"a":-0.0,"b":[1.50,2e-8]},"description":"","name":"f"}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"a":-0.0,"b":[1.5,2e-8]}}}]})"},
      {"huge float written as null", R"({"model":"m","messages":[],"temperature":1e39})",
       R"({"model":"m","messages":[],"temperature":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(read_ok(c.in)), c.out);
  }
}

TEST(ChatWrite, RoundTrips) {
  // The last body uses the largest float and a number near the smallest subnormal, where too few
  // digits on output would give a different float on input. An infinite value has no place here:
  // it is written as null, and null reads back as absent.
  const std::vector<std::string> bodies = {
      with(""),
      with(R"("temperature":0.7,"top_p":0.95,"max_tokens":256,"stream":true,"stop":["\n"])"),
      with(
          R"("tools":[{"type":"function","function":{"name":"grep","description":"search",)"
          R"("parameters":{"type":"object","required":["q"],"properties":{"q":{"type":"string","maxLength":100}}}}}],)"
          R"("tool_choice":{"type":"function","function":{"name":"grep"}})"),
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image_url","image_url":{"url":"http://x","detail":"auto"}}],"name":"me"},)"
      R"({"role":"tool","content":"out","tool_call_id":"t1"}],"tool_choice":"auto"})",
      R"({"model":"m","messages":[],"temperature":3.4028235e38,"top_p":1e-45})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const ChatCompletionRequest first = read_ok(body);
    const std::string written = to_json(first);
    // Writing must lose nothing that the record holds. The written text is not compared with
    // `body`, which may be spelled differently: the parameters above start with `type`, while the
    // writer's sorted keys start with `properties`.
    EXPECT_EQ(read_ok(written), first);
    // The first output must already be the canonical form, so a second pass through reader and
    // writer may not change a byte.
    EXPECT_EQ(to_json(read_ok(written)), written);
  }
}

// The tool loop's second request goes out as it came in: the calls byte for byte, the null
// (or missing) content as it was.
TEST(ChatWrite, ToolCallMessagesAreWrittenBackAsTheyCame) {
  const std::vector<std::string> messages = {
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]})",
      R"({"role":"assistant","tool_calls":[ {"id": "c", "z": 1.50e0, "a": "\u00e9"} ]})",
      R"({"role":"assistant","content":"x","name":"bot","tool_calls":[]})",
      R"({"role":"tool","content":"hello","tool_call_id":"call_1"})",
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m);
    const std::string body = R"({"model":"m","messages":[)" + m + "]}";
    // This holds even with unknown members dropped: `tool_calls` is a known member, and so are the
    // contents of its raw text as far as dropping goes.
    EXPECT_EQ(to_json(read_ok(body)), body);
    EXPECT_EQ(to_json(read_ok(body, UnknownMembers::Keep)), body);
  }
}

// With unknown members kept, every member a client sends comes back out: in its place (after
// the known member it followed) and with its bytes. Dropping them is the default.
TEST(ChatWrite, KeptUnknownMembersGoBackInTheirPlaces) {
  struct Case {
    const char* name;
    std::string in;
    std::string kept;     // written after reading with UnknownMembers::Keep
    std::string dropped;  // written after reading with UnknownMembers::Drop
  };
  const std::string user = R"({"role":"user","content":"hi"})";
  // A kept member is tied to the known member it followed, not to a position in the text. For
  // `messages, logprobs, model, top_logprobs` the writer puts `model` first with `top_logprobs`
  // behind it, then `messages` with `logprobs`. If the member it followed is not written, as with
  // a null `temperature`, the kept one goes behind the known member before that. A member ahead of
  // all known ones stays in front.
  const std::vector<Case> cases = {
      {"request members, numbers and strings as written",
       R"({"model":"m","messages":[],"max_completion_tokens":1024,"stream":true,)"
       R"("stream_options":{"include_usage":true},"seed":-1.50E3,"user":"a\u00e9\"b","n":1})",
       R"({"model":"m","messages":[],"max_completion_tokens":1024,"stream":true,)"
       R"("stream_options":{"include_usage":true},"seed":-1.50E3,"user":"a\u00e9\"b","n":1})",
       R"({"model":"m","messages":[],"stream":true})"},
      {"before every known member", R"({"reasoning_effort":"low","model":"m","messages":[]})",
       R"({"reasoning_effort":"low","model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
      {"white space: around the colon dropped, inside the value kept",
       "{ \"model\" : \"m\" , \"response_format\" :\n{ \"type\" : \"json_object\" } , "
       "\"messages\" : [ ] }",
       R"({"model":"m","response_format":{ "type" : "json_object" },"messages":[]})",
       R"({"model":"m","messages":[]})"},
      {"after a member given as null, behind the member before it",
       R"({"model":"m","messages":[],"temperature":null,"parallel_tool_calls":false})",
       R"({"model":"m","messages":[],"parallel_tool_calls":false})",
       R"({"model":"m","messages":[]})"},
      {"known members out of order: each follows the one it followed",
       R"({"messages":[],"logprobs":true,"model":"m","top_logprobs":2})",
       R"({"model":"m","top_logprobs":2,"messages":[],"logprobs":true})",
       R"({"model":"m","messages":[]})"},
      {"repeated unknown keys and escaped keys",
       R"({"model":"m","x":1,"x":2,"a\"b":null,"messages":[]})",
       R"({"model":"m","x":1,"x":2,"a\"b":null,"messages":[]})", R"({"model":"m","messages":[]})"},
      {"message members, null ones too",
       R"({"model":"m","messages":[{"role":"assistant","content":"a","refusal":null,)"
       R"("audio":{"id":"x"}},{"cache":1,"role":"user","content":"b"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"a","refusal":null,)"
       R"("audio":{"id":"x"}},{"cache":1,"role":"user","content":"b"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"a"},{"role":"user","content":"b"}]})"},
      {"content parts and image urls",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a",)"
       R"("cache_control":{"type":"ephemeral"}},{"x":0,"type":"image_url","image_url":)"
       R"({"url":"u","format":"png","detail":"low"}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a",)"
       R"("cache_control":{"type":"ephemeral"}},{"x":0,"type":"image_url","image_url":)"
       R"({"url":"u","format":"png","detail":"low"}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"u","detail":"low"}}]}]})"},
      {"the other kind's member on a part",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","image_url":5,"text":"a"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","image_url":5,"text":"a"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})"},
      {"tools, functions and tool choice",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"d","strict":true},"cache":2}],"tool_choice":{"type":"function",)"
       R"("function":{"name":"f","v":1},"w":[]}})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"d","strict":true},"cache":2}],"tool_choice":{"type":"function",)"
       R"("function":{"name":"f","v":1},"w":[]}})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"d"}}],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"beside a null content and tool calls",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"x":1,"tool_calls":[]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"x":1,"tool_calls":[]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same input is read in both modes: the kept record is checked against `c.kept`, and the
    // dropped one serves both as the source of `c.dropped` and as the reference for the typed
    // members.
    const auto kept = read_ok(c.in, UnknownMembers::Keep);
    EXPECT_EQ(to_json(kept), c.kept);
    EXPECT_EQ(to_json(read_ok(c.in)), c.dropped);
    // Kept members leave the typed record alone, and reading the output again is stable.
    EXPECT_EQ(without_kept(kept), read_ok(c.in));
    // Reads `c.kept` and not `c.in`, because the first pass may move members or drop blanks around
    // a colon. From then on the text must stay the same.
    EXPECT_EQ(to_json(read_ok(c.kept, UnknownMembers::Keep)), c.kept);
  }
}

TEST(ChatResponse, ReadsTheLocalModelsAnswer) {
  // The answer carries members that the record does not know, `logprobs` and `system_fingerprint`,
  // and ends in a line feed. Both must be accepted; white space is fine after the value, whereas a
  // second value is an error in the test below.
  const std::string body =
      R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"qwen",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},)"
      R"("finish_reason":"stop","logprobs":null}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15},"system_fingerprint":"x"})"
      "\n";
  auto r = parse_chat_response(body);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, "c1");
  EXPECT_EQ(r->created, 1700000000u);
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].message.role, MessageRole::Assistant);
  // The content is a JSON string holding JSON. The reader removes one layer of escapes and leaves
  // the inner object as plain text for the caller to parse.
  EXPECT_EQ(r->choices[0].message.content.text(), R"({"intent":"SHELL"})");
  EXPECT_EQ(r->choices[0].finish_reason, "stop");
  // The extra parentheses keep the commas in the braces from being taken as separators of macro
  // arguments.
  EXPECT_EQ(r->usage, (Usage{10, 5, 15}));

  // Empty strings, zeros and an empty choice list count as present values. What is rejected is a
  // member that is missing or null, as the cases of the next test show.
  auto empty = parse_chat_response(
      R"({"id":"","object":"","created":0,"model":"","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->choices.empty());
}

TEST(ChatResponse, ErrorTexts) {
  // This start is 47 bytes long and ends in a comma, so a case must go on with a member and close
  // the object itself. With `"choices":[]` and the brace it makes 60, the column of the missing
  // `usage`.
  const std::string head = R"({"id":"c","object":"o","created":1,"model":"m",)";
  const std::string usage = R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2})";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // The last row marks the difference from requests: an answer must be a single value, so the
  // second one is refused at its opening brace, column 129. A request body with the same tail
  // would be accepted. The messages come without a prefix, and syntax and shape errors are not
  // told apart by a kind, because the error type here is plain text.
  const std::vector<Case> cases = {
      {"missing usage", head + R"("choices":[]})", "missing field `usage` at line 1 column 60"},
      {"null finish_reason",
       head +
           R"("choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}],)" +
           usage + "}",
       "choices[0].finish_reason: invalid type: null, expected a string at line 1 column 134"},
      {"null content",
       head +
           R"("choices":[{"index":0,"message":{"role":"assistant","content":null},"finish_reason":"stop"}],)" +
           usage + "}",
       "choices[0].message.content: data did not match any variant of untagged enum MessageContent "
       "at line 1 column 113"},
      {"negative created", R"({"id":"c","object":"o","created":-1})",
       "created: invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {"not JSON", "Internal error", "expected value at line 1 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"two values", head + R"("choices":[],)" + usage + "} {}",
       "trailing characters at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_chat_response(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace
}  // namespace tollwick
