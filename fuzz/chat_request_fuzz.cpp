// Body bytes -> the chat route's intake. Checks, for every input:
// - the rejection is one of the intake's statuses with its fixed prefix;
// - the 400/422 split agrees with the generic reader (a body that is one well-formed value
//   is never rejected as malformed, a malformed first value never passes as well-formed);
// - an accepted body written back and read again gives the same request (infinite floats,
//   written as null, come back absent), and from then on reading and writing are stable;
// - the generic value of a well-formed body round-trips through the writer;
// - keeping unknown members changes no rejection and no typed member, what it writes is one
//   JSON value, and from the first cycle on its writing and reading are stable too;
// - the secret gate's walk accepts a body exactly when the generic reader does, and in mode
//   redact over the body itself (as a relay sends it), over the written request (as the chat
//   route sends it) and over a request with a synthetic secret set in one of its places: the
//   redacted body is still JSON, a second walk finds nothing, and no byte outside the strings
//   that held a finding changed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "json/walk.h"
#include "secrets/body.h"
#include "secrets/testing/requests.h"
#include "secrets/testing/synthetic.h"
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

const secrets::Scanner& scanner() {
  static const secrets::Scanner s = secrets::Scanner::create({}).value();
  return s;
}

const std::vector<secrets::testing::Sample>& samples() {
  static const auto all = [] {
    std::mt19937_64 rng(1);
    return secrets::testing::samples(rng);
  }();
  return all;
}

// A body's strings as the walk meets them (raw spans), and the bytes between them.
struct Layout final : json::WalkVisitor {
  std::string_view text;
  std::vector<std::string_view> strings;
  std::vector<std::string_view> between;
  std::size_t last = 0;
  void on_string(const json::StringEvent& e, std::string&) override {
    between.push_back(text.substr(last, e.raw_begin - last));
    strings.push_back(text.substr(e.raw_begin, e.raw_end - e.raw_begin));
    last = e.raw_end;
  }
};

std::optional<Layout> layout(std::string_view text) {
  Layout l;
  l.text = text;
  std::string copy;
  json::WalkError error;
  if (!json::walk(text, copy, l, error)) return std::nullopt;
  l.between.push_back(text.substr(l.last));
  return l;
}

// The gate in mode redact over `body`, which is JSON.
void check_gate(const std::string& body) {
  std::string redacted = body;
  secrets::Tally tally;
  const auto found = secrets::inspect_body(scanner(), secrets::Mode::Redact, redacted, tally);
  if (!found) fail("the gate cannot read a JSON body", body);
  if ((*found == 0) != (redacted == body)) fail("redaction disagrees with its count", body);
  if (*found == 0) return;
  // Still JSON by the same measure as before (the generic reader also checks UTF-8, which a
  // relayed body need not hold).
  if (json::parse(body) && !json::parse(redacted)) fail("redacted body is not JSON", redacted);
  secrets::Tally again;
  if (secrets::inspect_body(scanner(), secrets::Mode::Audit, redacted, again) != 0u)
    fail("a second walk finds something in the redacted body", redacted);
  const auto before = layout(body);
  const auto after = layout(redacted);
  if (!before || !after) fail("the walk cannot read its own output", redacted);
  if (before->strings.size() != after->strings.size() || before->between != after->between)
    fail("redaction changed bytes outside the strings", redacted);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before->strings.size(); ++i) {
    if (before->strings[i] == after->strings[i]) continue;
    ++changed;
    if (after->strings[i].find("[REDACTED:") == std::string_view::npos)
      fail("a string changed without a marker", after->strings[i]);
  }
  if (changed == 0 || changed > *found) fail("rewritten strings and findings disagree", redacted);
}

// Input: byte 0 picks a sample, byte 1 a place, the rest is the text the secret goes into.
void check_gate_on_sample(std::string_view in) {
  if (in.size() < 2) return;
  const auto& sample = samples()[static_cast<unsigned char>(in[0]) % samples().size()];
  const auto& place = secrets::testing::kPlaces[static_cast<unsigned char>(in[1]) %
                                                std::size(secrets::testing::kPlaces)];
  std::string text(in.substr(2, 64));
  text.insert(text.size() / 2, " " + sample.text + " ");
  check_gate(secrets::testing::request_with(place.place, text));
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

  // The gate reads what the generic reader reads (lone surrogates aside, which the gate takes
  // as U+FFFD: JavaScript writes them), and redacts it soundly.
  if (generic) check_gate(std::string(body));
  check_gate_on_sample(body);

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
  check_gate(once);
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
