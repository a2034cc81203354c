// Body bytes -> the chat route's intake. Checks, for every input:
// - the rejection is one of the intake's statuses with its fixed prefix;
// - the 400/422 split agrees with the generic reader (a body that is one well-formed value
//   is never rejected as malformed, a malformed first value never passes as well-formed);
// - an accepted body written back and read again gives the same request (infinite floats,
//   written as null, come back absent), and from then on reading and writing are stable;
// - the generic value of a well-formed body round-trips through the writer;
// - keeping unknown members changes no rejection and no typed member, what it writes is one
//   JSON value, and from the first cycle on its writing and reading are stable too.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "server/chat_intake.h"
#include "types/chat_json.h"

namespace {

using namespace tollwick;
using http::BodyState;
using server::BodyRejection;
using server::kChatBodyLimit;
using server::read_chat_request;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "chat_request_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// What one write/read cycle does to a request read from JSON: non-finite floats become
// absent. (NaN cannot come from JSON.)
ChatCompletionRequest after_one_cycle(ChatCompletionRequest r) {
  if (r.temperature && !std::isfinite(*r.temperature)) r.temperature.reset();
  if (r.top_p && !std::isfinite(*r.top_p)) r.top_p.reset();
  return r;
}

// The record without the members kept at any level.
ChatCompletionRequest without_kept(ChatCompletionRequest r) {
  r.unknown.clear();
  for (ChatMessage& m : r.messages) {
    m.unknown.clear();
    if (m.content.is_text()) continue;
    for (ContentPart& p : m.content.parts()) {
      p.unknown.clear();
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
    if (auto* object = std::get_if<ToolChoiceObject>(&*r.tool_choice)) {
      object->unknown.clear();
      object->function.unknown.clear();
    }
  }
  return r;
}

void check_kept(std::string_view body,
                const tl::expected<ChatCompletionRequest, BodyRejection>& dropped) {
  const auto kept =
      read_chat_request("application/json", body, BodyState::Complete, {}, UnknownMembers::Keep);
  if (kept.has_value() != dropped.has_value()) fail("keeping changed acceptance", body);
  if (!kept) {
    if (kept.error().status != dropped.error().status || kept.error().body != dropped.error().body)
      fail("keeping changed the rejection", kept.error().body);
    return;
  }
  if (!(without_kept(*kept) == *dropped)) fail("keeping changed a typed member", body);
  const std::string once = to_json(*kept);
  if (!json::parse(once)) fail("written request with kept members is not one JSON value", once);
  if (once.size() > kChatBodyLimit) return;
  const auto again =
      read_chat_request("application/json", once, BodyState::Complete, {}, UnknownMembers::Keep);
  if (!again) fail("written request with kept members is rejected", again.error().body);
  const std::string twice = to_json(*again);
  const auto third =
      read_chat_request("application/json", twice, BodyState::Complete, {}, UnknownMembers::Keep);
  if (!third) fail("rewritten request with kept members is rejected", third.error().body);
  if (!(*third == *again) || to_json(*third) != twice)
    fail("writer with kept members is not stable", twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto generic = json::parse(body);  // the whole text as exactly one value
  if (generic) {
    const std::string text = json::to_string(*generic);
    const auto again = json::parse(text);
    if (!again) fail("written generic value does not parse", again.error());
    if (!(*again == *generic)) fail("generic round trip changed the value", text);
    if (json::to_string(*again) != text) fail("generic writer is not stable", text);
  }

  // The local model's answers go through the same reader; it must simply not crash.
  (void)parse_chat_response(body);

  const auto read = read_chat_request("application/json", body, BodyState::Complete);
  check_kept(body, read);
  if (!read) {
    const BodyRejection& r = read.error();
    switch (r.status) {
      case 400:
        if (!starts_with(r.body, "Failed to parse the request body as JSON: "))
          fail("400 text", r.body);
        if (generic) fail("well-formed body rejected as malformed", r.body);
        break;
      case 413:
        if (size <= kChatBodyLimit) fail("413 for a body within the limit", r.body);
        break;
      case 422:
        if (!starts_with(r.body, "Failed to deserialize the JSON body into the target type: "))
          fail("422 text", r.body);
        break;
      default: fail("unexpected status", r.body);
    }
    if (r.body.find(" at line ") == std::string::npos && r.status != 413)
      fail("no position", r.body);
    return 0;
  }

  const std::string once = to_json(*read);
  if (!json::parse(once)) fail("written request is not one JSON value", once);
  if (once.size() > kChatBodyLimit) return 0;  // escapes and ".0" can grow a body past the limit
  const auto again = read_chat_request("application/json", once, BodyState::Complete);
  if (!again) fail("written request is rejected", again.error().body);
  if (!(*again == after_one_cycle(*read))) fail("round trip changed the request", once);
  // From the first cycle on, writing and reading change nothing.
  const std::string twice = to_json(*again);
  const auto third = read_chat_request("application/json", twice, BodyState::Complete);
  if (!third) fail("rewritten request is rejected", third.error().body);
  if (!(*third == *again) || to_json(*third) != twice) fail("writer is not stable", twice);
  return 0;
}
