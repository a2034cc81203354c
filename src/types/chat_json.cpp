#include "types/chat_json.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "error/error.h"
#include "json/json.h"
#include "json/path.h"
#include "json/tape.h"

namespace tollwick {

namespace {

using json::NodeKind;
using json::Tape;

// Whether a member of an object type may be left out, and what null means for it.
enum class Presence : std::uint8_t {
  Required,  // left out: "missing field"
  Optional,  // left out or null, both meaning absent
  Kept,      // may be left out; null is a value of its own, written back as null
};

// A member of an object type. Its index in the type's table is what kept unknown members
// name as the member they followed.
struct Field {
  std::string_view key;
  Presence presence;
};

constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kKept = Presence::Kept;

// The first reason a well-formed document does not fit the target type.
struct ReadError {
  std::string message;
  std::size_t offset = 0;               // bytes consumed when the problem showed
  std::vector<json::PathSegment> path;  // innermost segment first, added while unwinding
};

// Reads the wire types from a tape, in document order, stopping at the first problem.
// Every function returns false on failure with the reason in `error_`; each level adds its
// path segment on the way out, so the happy path builds no path at all.
//
// Positions follow one rule: the number of bytes consumed when the problem showed. A
// scalar of the wrong kind has been read, so the position is just past it; a container of
// the wrong kind is recognised by its bracket, so the position is just before it. Missing
// fields and short lists show at the closing bracket, a duplicate at the end of its key, a
// value that fits no variant at its end.
//
// With `keep` set, the members that a record does not know are kept in its `unknown` list,
// as written; otherwise they are skipped.
class Reader {
 public:
  Reader(const Tape& tape, UnknownMembers unknown)
      : t_(tape), keep_(unknown == UnknownMembers::Keep) {}

  std::size_t error_offset() const { return error_.offset; }

  std::string error_text(std::string_view text) {
    std::vector<json::PathSegment> path(error_.path.rbegin(), error_.path.rend());
    return json::format_path_error(path, error_.message + json::at_position(text, error_.offset));
  }

  bool request(std::uint32_t i, ChatCompletionRequest& out) {
    static constexpr std::array<Field, 9> kFields = {{{"model", kRequired},
                                                      {"messages", kRequired},
                                                      {"temperature", kOptional},
                                                      {"top_p", kOptional},
                                                      {"max_tokens", kOptional},
                                                      {"stream", kOptional},
                                                      {"tools", kOptional},
                                                      {"tool_choice", kOptional},
                                                      {"stop", kOptional}}};
    return structure(
        i, "ChatCompletionRequest", kFields, kept(out), [&](std::size_t f, std::uint32_t v) {
          switch (f) {
            case 0: return string(v, out.model);
            case 1:
              return sequence(v, out.messages,
                              [&](std::uint32_t e, ChatMessage& m) { return message(e, m); });
            case 2:
              return optional(v, out.temperature,
                              [&](std::uint32_t e, float& x) { return f32(e, x); });
            case 3:
              return optional(v, out.top_p, [&](std::uint32_t e, float& x) { return f32(e, x); });
            case 4:
              return optional(v, out.max_tokens,
                              [&](std::uint32_t e, std::uint32_t& x) { return u32(e, x); });
            case 5:
              return optional(v, out.stream,
                              [&](std::uint32_t e, bool& x) { return boolean(e, x); });
            case 6:
              return optional(v, out.tools, [&](std::uint32_t e, std::vector<Tool>& x) {
                return sequence(e, x,
                                [&](std::uint32_t k, Tool& tool) { return this->tool(k, tool); });
              });
            case 7:
              return optional(v, out.tool_choice,
                              [&](std::uint32_t e, ToolChoice& x) { return tool_choice(e, x); });
            default:
              return optional(v, out.stop, [&](std::uint32_t e, std::vector<std::string>& x) {
                return sequence(e, x,
                                [&](std::uint32_t k, std::string& s) { return string(k, s); });
              });
          }
        });
  }

  bool response(std::uint32_t i, ChatCompletionResponse& out) {
    static constexpr std::array<Field, 6> kFields = {{{"id", kRequired},
                                                      {"object", kRequired},
                                                      {"created", kRequired},
                                                      {"model", kRequired},
                                                      {"choices", kRequired},
                                                      {"usage", kRequired}}};
    return structure(
        i, "ChatCompletionResponse", kFields, nullptr, [&](std::size_t f, std::uint32_t v) {
          switch (f) {
            case 0: return string(v, out.id);
            case 1: return string(v, out.object);
            case 2: return u64(v, out.created);
            case 3: return string(v, out.model);
            case 4:
              return sequence(v, out.choices, [&](std::uint32_t e, ChatCompletionChoice& c) {
                return choice(e, c);
              });
            default: return usage(v, out.usage);
          }
        });
  }

 private:
  bool fail(std::string message, std::size_t offset) {
    error_.message = std::move(message);
    error_.offset = offset;
    error_.path.clear();
    return false;
  }
  bool in_key(std::string_view key) {
    error_.path.push_back(json::PathSegment::make_key(key));
    return false;
  }
  bool in_index(std::size_t index) {
    error_.path.push_back(json::PathSegment::make_index(index));
    return false;
  }

  // How the value met is named in an error ("integer `5`", "map").
  std::string found(std::uint32_t i) const {
    const json::Node& n = t_[i];
    switch (n.kind) {
      case NodeKind::Null: return "null";
      case NodeKind::False: return "boolean `false`";
      case NodeKind::True: return "boolean `true`";
      case NodeKind::Int: return fmt::format("integer `{}`", n.i);
      case NodeKind::Uint: return fmt::format("integer `{}`", n.u);
      case NodeKind::Double: {
        std::string out = "floating point `";
        json::append_f64(out, n.d);
        out.push_back('`');
        return out;
      }
      case NodeKind::String:
      case NodeKind::Key: return "string " + debug_quote(t_.string(n));
      case NodeKind::Array: return "sequence";
      case NodeKind::Object: return "map";
    }
    return "null";
  }

  bool invalid_type(std::uint32_t i, std::string_view expected) {
    const json::Node& n = t_[i];
    const bool container = n.kind == NodeKind::Array || n.kind == NodeKind::Object;
    return fail(fmt::format("invalid type: {}, expected {}", found(i), expected),
                container ? n.begin : t_.end(i));
  }
  bool invalid_value(std::uint32_t i, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found(i), expected), t_.end(i));
  }

  bool string(std::uint32_t i, std::string& out) {
    if (t_[i].kind != NodeKind::String) return invalid_type(i, "a string");
    out.assign(t_.string(i));
    return true;
  }

  bool boolean(std::uint32_t i, bool& out) {
    switch (t_[i].kind) {
      case NodeKind::True: out = true; return true;
      case NodeKind::False: out = false; return true;
      default: return invalid_type(i, "a boolean");
    }
  }

  // Any number, held in single precision; beyond its range it becomes infinite.
  bool f32(std::uint32_t i, float& out) {
    const json::Node& n = t_[i];
    switch (n.kind) {
      case NodeKind::Uint: out = static_cast<float>(n.u); return true;
      case NodeKind::Int: out = static_cast<float>(n.i); return true;
      case NodeKind::Double: out = narrow(n.d); return true;
      default: return invalid_type(i, "f32");
    }
  }

  static float narrow(double d) {
    // Halfway between the largest float and 2^128 (the next step): from there on, rounding
    // to nearest gives infinity. Below it the cast rounds to a finite float.
    constexpr double kOverflow = 3.4028235677973366e38;
    if (std::fabs(d) >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), d);
    if (std::fabs(d) > std::numeric_limits<float>::max()) {
      return std::copysign(std::numeric_limits<float>::max(), d);
    }
    return static_cast<float>(d);
  }

  bool u32(std::uint32_t i, std::uint32_t& out) {
    const json::Node& n = t_[i];
    switch (n.kind) {
      case NodeKind::Uint:
        if (n.u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(i, "u32");
        out = static_cast<std::uint32_t>(n.u);
        return true;
      case NodeKind::Int: return invalid_value(i, "u32");
      default: return invalid_type(i, "u32");
    }
  }

  bool u64(std::uint32_t i, std::uint64_t& out) {
    const json::Node& n = t_[i];
    switch (n.kind) {
      case NodeKind::Uint: out = n.u; return true;
      case NodeKind::Int: return invalid_value(i, "u64");
      default: return invalid_type(i, "u64");
    }
  }

  // An optional member: null means absent.
  template <class T, class Read>
  bool optional(std::uint32_t i, std::optional<T>& out, Read read) {
    if (t_[i].kind == NodeKind::Null) {
      out.reset();
      return true;
    }
    T value{};
    if (!read(i, value)) return false;
    out = std::move(value);
    return true;
  }

  template <class T, class Read>
  bool sequence(std::uint32_t i, std::vector<T>& out, Read read) {
    const json::Node& n = t_[i];
    if (n.kind != NodeKind::Array) return invalid_type(i, "a sequence");
    out.clear();
    out.reserve(n.size);
    std::size_t index = 0;
    for (std::uint32_t e = i + 1; e < n.next; e = t_.skip(e), ++index) {
      if (!read(e, out.emplace_back())) return in_index(index);
    }
    return true;
  }

  // Where a record keeps the members it does not know: nowhere unless asked to.
  template <class Record>
  json::RawMembers* kept(Record& record) const {
    return keep_ ? &record.unknown : nullptr;
  }

  // Keeps the member whose key is at `k`, as written, after known member `after`.
  void keep(json::RawMembers& unknown, std::uint8_t after, std::uint32_t k) const {
    const std::string_view key = t_.raw(k);
    const std::string_view value = t_.raw(k + 1);
    json::RawMember& member = unknown.emplace_back();
    member.after = after;
    member.text.reserve(key.size() + 1 + value.size());
    member.text.append(key).append(1, ':').append(value);
  }

  // An object type: an object with the named members, or an array holding its first
  // `positional` members in declaration order (optional ones as null). Members the type does
  // not list are kept in `unknown`, or ignored when it is null.
  template <std::size_t N, class Member>
  bool structure(std::uint32_t i, std::string_view name, const std::array<Field, N>& fields,
                 json::RawMembers* unknown, Member member, std::size_t positional = N) {
    const json::Node& n = t_[i];
    if (n.kind == NodeKind::Object) {
      std::array<bool, N> seen{};
      // The last known member that will be written back: kept members follow it.
      std::uint8_t last = json::RawMember::kFirst;
      for (std::uint32_t k = i + 1; k < n.next; k = t_.skip(k + 1)) {
        const std::string_view key = t_.string(k);
        std::size_t f = 0;
        while (f < N && fields[f].key != key) ++f;
        if (f == N) {
          if (unknown != nullptr) keep(*unknown, last, k);
          continue;
        }
        if (seen[f]) return fail(fmt::format("duplicate field `{}`", fields[f].key), t_.end(k));
        seen[f] = true;
        if (!member(f, k + 1)) return in_key(fields[f].key);
        if (fields[f].presence != Presence::Optional || t_[k + 1].kind != NodeKind::Null)
          last = static_cast<std::uint8_t>(f);
      }
      for (std::size_t f = 0; f < N; ++f) {
        if (!seen[f] && fields[f].presence == Presence::Required)
          return fail(fmt::format("missing field `{}`", fields[f].key), n.end);
      }
      return true;
    }
    if (n.kind == NodeKind::Array) {
      std::uint32_t e = i + 1;
      for (std::size_t f = 0; f < positional && f < n.size; ++f, e = t_.skip(e)) {
        if (!member(f, e)) return in_index(f);
      }
      if (n.size != positional) {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", n.size,
                                name, positional),
                    n.end);
      }
      return true;
    }
    return invalid_type(i, fmt::format("struct {}", name));
  }

  // "content" is required, except on an assistant message that carries tool calls, where it
  // may be null or left out. "tool_calls" is read only from an object: an array in place of
  // a message holds the four other members.
  bool message(std::uint32_t i, ChatMessage& out) {
    static constexpr std::array<Field, 5> kFields = {{{"role", kRequired},
                                                      {"content", kKept},
                                                      {"name", kOptional},
                                                      {"tool_call_id", kOptional},
                                                      {"tool_calls", kOptional}}};
    const bool object = t_[i].kind == NodeKind::Object;
    out.content_form = object ? ContentForm::Absent : ContentForm::Value;
    const bool ok = structure(
        i, "ChatMessage", kFields, kept(out),
        [&](std::size_t f, std::uint32_t v) {
          switch (f) {
            case 0: return role(v, out.role);
            case 1:
              if (t_[v].kind == NodeKind::Null && object && carries_tool_calls(i)) {
                out.content_form = ContentForm::Null;
                return true;
              }
              out.content_form = ContentForm::Value;
              return content(v, out.content);
            case 2:
              return optional(v, out.name,
                              [&](std::uint32_t e, std::string& s) { return string(e, s); });
            case 3:
              return optional(v, out.tool_call_id,
                              [&](std::uint32_t e, std::string& s) { return string(e, s); });
            default:
              if (t_[v].kind == NodeKind::Null) {
                out.tool_calls.reset();
              } else {
                out.tool_calls = json::RawValue{std::string(t_.raw(v))};
              }
              return true;
          }
        },
        /*positional=*/4);
    if (!ok) return false;
    if (out.content_form == ContentForm::Absent &&
        !(out.role == MessageRole::Assistant && out.tool_calls)) {
      return fail("missing field `content`", t_[i].end);
    }
    return true;
  }

  // Whether the message object at `i` is an assistant's that carries tool calls (a
  // "tool_calls" member that is not null), whatever the order of its members.
  bool carries_tool_calls(std::uint32_t i) const {
    const json::Node& n = t_[i];
    bool assistant = false;
    bool calls = false;
    for (std::uint32_t k = i + 1; k < n.next; k = t_.skip(k + 1)) {
      const std::string_view key = t_.string(k);
      const json::Node& value = t_[k + 1];
      if (key == "role") {
        assistant = value.kind == NodeKind::String && t_.string(value) == "assistant";
      } else if (key == "tool_calls") {
        calls = value.kind != NodeKind::Null;
      }
    }
    return assistant && calls;
  }

  bool role(std::uint32_t i, MessageRole& out) {
    if (t_[i].kind != NodeKind::String) return invalid_type(i, "enum MessageRole");
    const std::string_view text = t_.string(i);
    for (MessageRole r :
         {MessageRole::System, MessageRole::User, MessageRole::Assistant, MessageRole::Tool}) {
      if (text == role_name(r)) {
        out = r;
        return true;
      }
    }
    return fail(
        fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`",
                    text),
        t_.end(i));
  }

  // Text, or a list of valid parts; anything else is one error, whatever was wrong inside.
  bool content(std::uint32_t i, MessageContent& out) {
    const json::Node& n = t_[i];
    if (n.kind == NodeKind::String) {
      out = MessageContent(std::string(t_.string(n)));
      return true;
    }
    if (n.kind == NodeKind::Array) {
      std::vector<ContentPart> parts;
      parts.reserve(n.size);
      bool ok = true;
      for (std::uint32_t e = i + 1; ok && e < n.next; e = t_.skip(e))
        ok = part(e, parts.emplace_back());
      if (ok) {
        out = MessageContent(std::move(parts));
        return true;
      }
    }
    return fail("data did not match any variant of untagged enum MessageContent", t_.end(i));
  }

  // A part is an object whose "type" (anywhere among its members) selects the member that
  // must be present; the other kind's member is ignored. No error text: the caller reports.
  bool part(std::uint32_t i, ContentPart& out) {
    const json::Node& n = t_[i];
    if (n.kind != NodeKind::Object) return false;
    constexpr std::uint32_t kAbsent = 0;  // index 0 is the root, never a member value
    std::array<std::string_view, 3> keys = {"type", "text", "image_url"};
    std::array<std::uint32_t, 3> at{kAbsent, kAbsent, kAbsent};
    std::array<bool, 3> repeated{};
    for (std::uint32_t k = i + 1; k < n.next; k = t_.skip(k + 1)) {
      const std::string_view key = t_.string(k);
      for (std::size_t f = 0; f < keys.size(); ++f) {
        if (key != keys[f]) continue;
        if (at[f] != kAbsent) repeated[f] = true;
        at[f] = k + 1;
      }
    }
    if (at[0] == kAbsent || repeated[0] || t_[at[0]].kind != NodeKind::String) return false;
    const std::string_view type = t_.string(at[0]);
    std::size_t member = 0;
    if (type == "text") {
      if (at[1] == kAbsent || repeated[1]) return false;
      out.kind = ContentPart::Kind::Text;
      if (!string(at[1], out.text)) return false;
      member = 1;
    } else if (type == "image_url") {
      if (at[2] == kAbsent || repeated[2]) return false;
      out.kind = ContentPart::Kind::ImageUrl;
      if (!image_url(at[2], out.image_url)) return false;
      member = 2;
    } else {
      return false;
    }
    if (keep_) {
      // Known are "type" (0) and the kind's member (1); the other kind's member is kept too.
      std::uint8_t last = json::RawMember::kFirst;
      for (std::uint32_t k = i + 1; k < n.next; k = t_.skip(k + 1)) {
        const std::string_view key = t_.string(k);
        if (key == keys[0]) {
          last = 0;
        } else if (key == keys[member]) {
          last = 1;
        } else {
          keep(out.unknown, last, k);
        }
      }
    }
    return true;
  }

  bool image_url(std::uint32_t i, ImageUrl& out) {
    static constexpr std::array<Field, 2> kFields = {{{"url", kRequired}, {"detail", kOptional}}};
    return structure(i, "ImageUrl", kFields, kept(out), [&](std::size_t f, std::uint32_t v) {
      if (f == 0) return string(v, out.url);
      return optional(v, out.detail, [&](std::uint32_t e, std::string& s) { return string(e, s); });
    });
  }

  bool tool(std::uint32_t i, Tool& out) {
    static constexpr std::array<Field, 2> kFields = {
        {{"type", kRequired}, {"function", kRequired}}};
    return structure(i, "Tool", kFields, kept(out), [&](std::size_t f, std::uint32_t v) {
      if (f == 0) return string(v, out.type);
      return tool_function(v, out.function);
    });
  }

  bool tool_function(std::uint32_t i, ToolFunction& out) {
    // "parameters" may be left out (a function without arguments); null is a value.
    static constexpr std::array<Field, 3> kFields = {
        {{"name", kRequired}, {"description", kRequired}, {"parameters", kKept}}};
    return structure(i, "ToolFunction", kFields, kept(out), [&](std::size_t f, std::uint32_t v) {
      switch (f) {
        case 0: return string(v, out.name);
        case 1: return string(v, out.description);
        default:
          out.parameters = t_.to_value(v);  // any JSON value, null included
          return true;
      }
    });
  }

  // A text, or an object naming a function; anything else is one error.
  bool tool_choice(std::uint32_t i, ToolChoice& out) {
    const json::Node& n = t_[i];
    if (n.kind == NodeKind::String) {
      out = std::string(t_.string(n));
      return true;
    }
    ToolChoiceObject object;
    if (tool_choice_object(i, object)) {
      out = std::move(object);
      return true;
    }
    return fail("data did not match any variant of untagged enum ToolChoice", t_.end(i));
  }

  bool tool_choice_object(std::uint32_t i, ToolChoiceObject& out) {
    static constexpr std::array<Field, 2> kFields = {
        {{"type", kRequired}, {"function", kRequired}}};
    return structure(
        i, "ToolChoiceObject", kFields, kept(out), [&](std::size_t f, std::uint32_t v) {
          if (f == 0) return string(v, out.type);
          static constexpr std::array<Field, 1> kFunction = {{{"name", kRequired}}};
          return structure(
              v, "ToolChoiceFunction", kFunction, kept(out.function),
              [&](std::size_t, std::uint32_t e) { return string(e, out.function.name); });
        });
  }

  bool choice(std::uint32_t i, ChatCompletionChoice& out) {
    static constexpr std::array<Field, 3> kFields = {
        {{"index", kRequired}, {"message", kRequired}, {"finish_reason", kRequired}}};
    return structure(i, "ChatCompletionChoice", kFields, nullptr,
                     [&](std::size_t f, std::uint32_t v) {
                       switch (f) {
                         case 0: return u32(v, out.index);
                         case 1: return message(v, out.message);
                         default: return string(v, out.finish_reason);
                       }
                     });
  }

  bool usage(std::uint32_t i, Usage& out) {
    static constexpr std::array<Field, 3> kFields = {{{"prompt_tokens", kRequired},
                                                      {"completion_tokens", kRequired},
                                                      {"total_tokens", kRequired}}};
    return structure(i, "Usage", kFields, nullptr, [&](std::size_t f, std::uint32_t v) {
      switch (f) {
        case 0: return u32(v, out.prompt_tokens);
        case 1: return u32(v, out.completion_tokens);
        default: return u32(v, out.total_tokens);
      }
    });
  }

  const Tape& t_;
  const bool keep_;
  ReadError error_;
};

std::size_t kept_size(const json::RawMembers& unknown) {
  std::size_t size = 0;
  for (const json::RawMember& m : unknown) size += m.text.size() + 1;
  return size;
}

std::size_t estimated_size(const ChatCompletionRequest& request) {
  std::size_t size = 256 + request.model.size() + kept_size(request.unknown);
  for (const ChatMessage& m : request.messages) {
    size += 64 + kept_size(m.unknown);
    if (m.tool_calls) size += m.tool_calls->text.size();
    if (m.content.is_text()) {
      size += m.content.text().size();
    } else {
      for (const ContentPart& p : m.content.parts())
        size += 48 + p.text.size() + p.image_url.url.size();
    }
  }
  return size;
}

// Kept members go back where they stood: those that came first right after the opening
// brace, every other one after the known member it followed (by its index in the type's
// member table). Records read without keeping hold none.

// "{" and the kept members that came before every known one.
void open_object(const json::RawMembers& unknown, std::string& out) {
  out.push_back('{');
  for (const json::RawMember& m : unknown) {
    if (m.after != json::RawMember::kFirst) continue;
    out += m.text;
    out.push_back(',');
  }
}

// The kept members that followed known member `member`.
void put_kept(const json::RawMembers& unknown, std::uint8_t member, std::string& out) {
  for (const json::RawMember& m : unknown) {
    if (m.after != member) continue;
    out.push_back(',');
    out += m.text;
  }
}

void write_image_url(const ImageUrl& image, std::string& out) {
  open_object(image.unknown, out);
  out += "\"url\":";
  json::append_string(out, image.url);
  put_kept(image.unknown, 0, out);
  if (image.detail) {
    out += ",\"detail\":";
    json::append_string(out, *image.detail);
  }
  put_kept(image.unknown, 1, out);
  out.push_back('}');
}

void write_content(const MessageContent& content, std::string& out) {
  if (content.is_text()) {
    json::append_string(out, content.text());
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (!first) out.push_back(',');
    first = false;
    open_object(part.unknown, out);
    if (part.kind == ContentPart::Kind::Text) {
      out += "\"type\":\"text\"";
      put_kept(part.unknown, 0, out);
      out += ",\"text\":";
      json::append_string(out, part.text);
    } else {
      out += "\"type\":\"image_url\"";
      put_kept(part.unknown, 0, out);
      out += ",\"image_url\":";
      write_image_url(part.image_url, out);
    }
    put_kept(part.unknown, 1, out);
    out.push_back('}');
  }
  out.push_back(']');
}

void write_message(const ChatMessage& message, std::string& out) {
  open_object(message.unknown, out);
  out += "\"role\":\"";
  out += role_name(message.role);
  out.push_back('"');
  put_kept(message.unknown, 0, out);
  switch (message.content_form) {
    case ContentForm::Value:
      out += ",\"content\":";
      write_content(message.content, out);
      break;
    case ContentForm::Null: out += ",\"content\":null"; break;
    case ContentForm::Absent: break;
  }
  put_kept(message.unknown, 1, out);
  if (message.name) {
    out += ",\"name\":";
    json::append_string(out, *message.name);
  }
  put_kept(message.unknown, 2, out);
  if (message.tool_call_id) {
    out += ",\"tool_call_id\":";
    json::append_string(out, *message.tool_call_id);
  }
  put_kept(message.unknown, 3, out);
  if (message.tool_calls) {
    out += ",\"tool_calls\":";
    out += message.tool_calls->text;
  }
  put_kept(message.unknown, 4, out);
  out.push_back('}');
}

void write_tool_function(const ToolFunction& function, std::string& out) {
  open_object(function.unknown, out);
  out += "\"name\":";
  json::append_string(out, function.name);
  put_kept(function.unknown, 0, out);
  out += ",\"description\":";
  json::append_string(out, function.description);
  put_kept(function.unknown, 1, out);
  if (function.parameters) {
    out += ",\"parameters\":";
    json::write(*function.parameters, out);
  }
  put_kept(function.unknown, 2, out);
  out.push_back('}');
}

void write_tool(const Tool& tool, std::string& out) {
  open_object(tool.unknown, out);
  out += "\"type\":";
  json::append_string(out, tool.type);
  put_kept(tool.unknown, 0, out);
  out += ",\"function\":";
  write_tool_function(tool.function, out);
  put_kept(tool.unknown, 1, out);
  out.push_back('}');
}

void write_tool_choice(const ToolChoice& choice, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&choice)) {
    json::append_string(out, *text);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice);
  open_object(object.unknown, out);
  out += "\"type\":";
  json::append_string(out, object.type);
  put_kept(object.unknown, 0, out);
  out += ",\"function\":";
  open_object(object.function.unknown, out);
  out += "\"name\":";
  json::append_string(out, object.function.name);
  put_kept(object.function.unknown, 0, out);
  out.push_back('}');
  put_kept(object.unknown, 1, out);
  out.push_back('}');
}

}  // namespace

tl::expected<ChatCompletionRequest, ChatReadError> parse_chat_request(std::string_view body,
                                                                      UnknownMembers unknown) {
  Tape tape;
  json::SyntaxError syntax;
  if (!tape.parse(body, json::Extent::FirstValue, syntax)) {
    return tl::unexpected(ChatReadError{ChatReadError::Kind::Syntax,
                                        syntax.message + json::at_position(body, syntax.offset),
                                        syntax.offset});
  }
  Reader reader(tape, unknown);
  ChatCompletionRequest request;
  if (!reader.request(0, request)) {
    return tl::unexpected(
        ChatReadError{ChatReadError::Kind::Shape, reader.error_text(body), reader.error_offset()});
  }
  return request;
}

void write_chat_request(const ChatCompletionRequest& request, std::string& out) {
  const json::RawMembers& kept = request.unknown;
  out.reserve(out.size() + estimated_size(request));
  open_object(kept, out);
  out += "\"model\":";
  json::append_string(out, request.model);
  put_kept(kept, 0, out);
  out += ",\"messages\":[";
  bool first = true;
  for (const ChatMessage& message : request.messages) {
    if (!first) out.push_back(',');
    first = false;
    write_message(message, out);
  }
  out.push_back(']');
  put_kept(kept, 1, out);
  if (request.temperature) {
    out += ",\"temperature\":";
    json::append_f32(out, *request.temperature);
  }
  put_kept(kept, 2, out);
  if (request.top_p) {
    out += ",\"top_p\":";
    json::append_f32(out, *request.top_p);
  }
  put_kept(kept, 3, out);
  if (request.max_tokens) {
    out += ",\"max_tokens\":";
    out += std::to_string(*request.max_tokens);
  }
  put_kept(kept, 4, out);
  if (request.stream) out += *request.stream ? ",\"stream\":true" : ",\"stream\":false";
  put_kept(kept, 5, out);
  if (request.tools) {
    out += ",\"tools\":[";
    first = true;
    for (const Tool& tool : *request.tools) {
      if (!first) out.push_back(',');
      first = false;
      write_tool(tool, out);
    }
    out.push_back(']');
  }
  put_kept(kept, 6, out);
  if (request.tool_choice) {
    out += ",\"tool_choice\":";
    write_tool_choice(*request.tool_choice, out);
  }
  put_kept(kept, 7, out);
  if (request.stop) {
    out += ",\"stop\":[";
    first = true;
    for (const std::string& stop : *request.stop) {
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, stop);
    }
    out.push_back(']');
  }
  put_kept(kept, 8, out);
  out.push_back('}');
}

std::string to_json(const ChatCompletionRequest& request) {
  std::string out;
  write_chat_request(request, out);
  return out;
}

tl::expected<ChatCompletionResponse, std::string> parse_chat_response(std::string_view body) {
  Tape tape;
  json::SyntaxError syntax;
  if (!tape.parse(body, json::Extent::WholeText, syntax)) {
    return tl::unexpected(syntax.message + json::at_position(body, syntax.offset));
  }
  Reader reader(tape, UnknownMembers::Drop);
  ChatCompletionResponse response;
  if (!reader.response(0, response)) return tl::unexpected(reader.error_text(body));
  return response;
}

}  // namespace tollwick
