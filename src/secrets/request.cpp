// The walk over a chat request. The typed records hold their texts decoded already (the
// reader resolved every escape), so they go to inspect() as they are and the writer escapes
// them again. The JSON carried raw (tool calls, unknown members) is read with the system's
// JSON reader: each string is scanned decoded, and only a string that held a finding is
// written again, so the raw bytes around it stay untouched.
#include "secrets/request.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_string.h"
#include "json/raw.h"
#include "json/tape.h"

namespace tollwick::secrets {

namespace {

// Tool call arguments are JSON inside a JSON string; a client may nest one level more (a
// tool that takes a JSON document as text). Deeper than this, a string is scanned as text.
constexpr int kMaxNesting = 4;

struct Walk {
  const Scanner& scanner;
  Mode mode;
  Tally& tally;
};

std::optional<std::size_t> inspect_document(const Walk& walk, std::string& raw, int depth);

bool looks_like_container(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

// The bytes of the document read on each side of a string: the rules that read an assignment
// or a key file see the member's name and its neighbours (a service-account key file names
// its type a few lines before the key), as they would in the text of a file.
constexpr std::size_t kSurroundings = 512;

// The findings of the decoded string `value`, which stands in `document` at [begin, end)
// (its quotes included): scanned between the raw bytes around it, then cut to its own bytes.
std::vector<Finding> scan_in_place(const Scanner& scanner, std::string_view document,
                                   std::size_t begin, std::size_t end, std::string_view value) {
  const std::size_t from = begin > kSurroundings ? begin - kSurroundings : 0;
  const std::string_view before = document.substr(from, begin + 1 - from);  // to the quote
  const std::string_view after = document.substr(end - 1, kSurroundings + 1);
  std::string context;
  context.reserve(before.size() + value.size() + after.size());
  context.append(before).append(value).append(after);
  const std::size_t at = before.size();
  std::vector<Finding> out;
  for (const Finding& f : scanner.scan(context)) {
    const std::size_t b = std::max(f.begin, at);
    const std::size_t e = std::min(f.end, at + value.size());
    if (b < e) out.push_back({f.rule, b - at, e - at});
  }
  return out;
}

// One decoded string of a raw JSON value. Returns how many secrets it held; in mode Redact,
// when it held any, `rewritten` is set to its new decoded text.
std::size_t inspect_string(const Walk& walk, std::string_view document, std::size_t begin,
                           std::size_t end, std::string_view value,
                           std::optional<std::string>& rewritten, int depth) {
  if (depth < kMaxNesting && looks_like_container(value)) {
    std::string inner(value);
    if (auto found = inspect_document(walk, inner, depth + 1)) {
      if (*found > 0 && walk.mode == Mode::Redact) rewritten = std::move(inner);
      return *found;
    }
  }
  const std::vector<Finding> found = scan_in_place(walk.scanner, document, begin, end, value);
  if (found.empty()) return 0;
  walk.tally.add(found);
  if (walk.mode == Mode::Redact) rewritten = redact(value, found);
  return found.size();
}

// The offset just past the string of the well-formed JSON `raw` whose opening quote is at
// `begin`. Quotes are looked for with memchr and an escaped one told apart by the backslashes
// before it: file contents in tool call arguments make these strings long, and a byte-by-byte
// walk over them was most of the gate's cost.
std::size_t string_end(std::string_view raw, std::size_t begin) {
  std::size_t at = begin + 1;
  for (;;) {
    const void* quote = std::memchr(raw.data() + at, '"', raw.size() - at);
    if (quote == nullptr) return raw.size();
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - raw.data());
    std::size_t backslashes = 0;
    while (q - backslashes > begin + 1 && raw[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    at = q + 1;
  }
}

// Every string of the JSON document `raw`; none when `raw` is not one.
std::optional<std::size_t> inspect_document(const Walk& walk, std::string& raw, int depth) {
  json::Tape tape;
  json::SyntaxError error;
  if (!tape.parse(raw, json::Extent::WholeText, error)) return std::nullopt;
  struct Rewrite {
    std::size_t begin;
    std::size_t end;
    std::string value;  // decoded
  };
  std::vector<Rewrite> rewrites;
  std::size_t found = 0;
  for (std::uint32_t i = 0; i < tape.size(); ++i) {
    if (tape[i].kind != json::NodeKind::String) continue;
    const std::size_t begin = tape[i].begin;
    const std::size_t end = string_end(raw, begin);
    std::optional<std::string> rewritten;
    found += inspect_string(walk, raw, begin, end, tape.string(i), rewritten, depth);
    if (rewritten) rewrites.push_back({begin, end, std::move(*rewritten)});
  }
  if (rewrites.empty()) return found;
  std::string out;
  out.reserve(raw.size());
  std::size_t kept = 0;
  for (const Rewrite& r : rewrites) {
    out.append(raw, kept, r.begin - kept);
    append_json_string(out, r.value);
    kept = r.end;
  }
  out.append(raw, kept);
  raw = std::move(out);
  return found;
}

std::size_t inspect_raw(const Walk& walk, std::string& raw) {
  if (auto found = inspect_document(walk, raw, 0)) return *found;
  // Not JSON (never the case for what the reader kept): the text itself, so nothing slips by.
  return inspect(walk.scanner, walk.mode, raw, walk.tally);
}

// A kept member is `"key":value`: read as the one member of an object.
std::size_t inspect_members(const Walk& walk, json::RawMembers& members) {
  std::size_t found = 0;
  for (json::RawMember& m : members) {
    std::string object;
    object.reserve(m.text.size() + 2);
    object.push_back('{');
    object.append(m.text);
    object.push_back('}');
    const std::size_t here = inspect_raw(walk, object);
    if (here > 0 && walk.mode == Mode::Redact) m.text.assign(object, 1, object.size() - 2);
    found += here;
  }
  return found;
}

std::size_t inspect_text(const Walk& walk, std::string& text) {
  return inspect(walk.scanner, walk.mode, text, walk.tally);
}

std::size_t inspect_message(const Walk& walk, ChatMessage& message) {
  std::size_t found = 0;
  if (message.content.is_text()) {
    found += inspect_text(walk, message.content.text());
  } else {
    for (ContentPart& part : message.content.parts()) {
      if (part.kind == ContentPart::Kind::Text) found += inspect_text(walk, part.text);
      found += inspect_members(walk, part.unknown);
      found += inspect_members(walk, part.image_url.unknown);
    }
  }
  if (message.name) found += inspect_text(walk, *message.name);
  if (message.tool_calls) found += inspect_raw(walk, message.tool_calls->text);
  found += inspect_members(walk, message.unknown);
  return found;
}

}  // namespace

std::size_t inspect_json(const Scanner& scanner, Mode mode, std::string& raw, Tally& tally) {
  if (mode == Mode::Off) return 0;
  return inspect_raw(Walk{scanner, mode, tally}, raw);
}

std::size_t inspect_request(const Scanner& scanner, Mode mode, ChatCompletionRequest& request,
                            Tally& tally) {
  if (mode == Mode::Off) return 0;
  const Walk walk{scanner, mode, tally};
  std::size_t found = 0;
  for (ChatMessage& message : request.messages) found += inspect_message(walk, message);
  if (request.tools) {
    for (Tool& tool : *request.tools) {
      found += inspect_text(walk, tool.function.description);
      found += inspect_members(walk, tool.function.unknown);
      found += inspect_members(walk, tool.unknown);
    }
  }
  if (request.tool_choice) {
    if (auto* object = std::get_if<ToolChoiceObject>(&*request.tool_choice)) {
      found += inspect_members(walk, object->unknown);
      found += inspect_members(walk, object->function.unknown);
    }
  }
  found += inspect_members(walk, request.unknown);
  return found;
}

}  // namespace tollwick::secrets
