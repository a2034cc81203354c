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

// A member of an object type: its key, and whether it may be left out.
struct Field {
  std::string_view key;
  bool required;
};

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
class Reader {
 public:
  explicit Reader(const Tape& tape) : t_(tape) {}

  std::size_t error_offset() const { return error_.offset; }

  std::string error_text(std::string_view text) {
    std::vector<json::PathSegment> path(error_.path.rbegin(), error_.path.rend());
    return json::format_path_error(path, error_.message + json::at_position(text, error_.offset));
  }

  bool request(std::uint32_t i, ChatCompletionRequest& out) {
    static constexpr std::array<Field, 9> kFields = {{{"model", true},
                                                      {"messages", true},
                                                      {"temperature", false},
                                                      {"top_p", false},
                                                      {"max_tokens", false},
                                                      {"stream", false},
                                                      {"tools", false},
                                                      {"tool_choice", false},
                                                      {"stop", false}}};
    return structure(i, "ChatCompletionRequest", kFields, [&](std::size_t f, std::uint32_t v) {
      switch (f) {
        case 0: return string(v, out.model);
        case 1:
          return sequence(v, out.messages,
                          [&](std::uint32_t e, ChatMessage& m) { return message(e, m); });
        case 2:
          return optional(v, out.temperature, [&](std::uint32_t e, float& x) { return f32(e, x); });
        case 3: return optional(v, out.top_p, [&](std::uint32_t e, float& x) { return f32(e, x); });
        case 4:
          return optional(v, out.max_tokens,
                          [&](std::uint32_t e, std::uint32_t& x) { return u32(e, x); });
        case 5:
          return optional(v, out.stream, [&](std::uint32_t e, bool& x) { return boolean(e, x); });
        case 6:
          return optional(v, out.tools, [&](std::uint32_t e, std::vector<Tool>& x) {
            return sequence(e, x, [&](std::uint32_t k, Tool& tool) { return this->tool(k, tool); });
          });
        case 7:
          return optional(v, out.tool_choice,
                          [&](std::uint32_t e, ToolChoice& x) { return tool_choice(e, x); });
        default:
          return optional(v, out.stop, [&](std::uint32_t e, std::vector<std::string>& x) {
            return sequence(e, x, [&](std::uint32_t k, std::string& s) { return string(k, s); });
          });
      }
    });
  }

  bool response(std::uint32_t i, ChatCompletionResponse& out) {
    static constexpr std::array<Field, 6> kFields = {{{"id", true},
                                                      {"object", true},
                                                      {"created", true},
                                                      {"model", true},
                                                      {"choices", true},
                                                      {"usage", true}}};
    return structure(i, "ChatCompletionResponse", kFields, [&](std::size_t f, std::uint32_t v) {
      switch (f) {
        case 0: return string(v, out.id);
        case 1: return string(v, out.object);
        case 2: return u64(v, out.created);
        case 3: return string(v, out.model);
        case 4:
          return sequence(v, out.choices,
                          [&](std::uint32_t e, ChatCompletionChoice& c) { return choice(e, c); });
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

  // An object type: an object with the named members, or an array holding all of them in
  // declaration order (optional ones as null).
  template <std::size_t N, class Member>
  bool structure(std::uint32_t i, std::string_view name, const std::array<Field, N>& fields,
                 Member member) {
    const json::Node& n = t_[i];
    if (n.kind == NodeKind::Object) {
      std::array<bool, N> seen{};
      for (std::uint32_t k = i + 1; k < n.next; k = t_.skip(k + 1)) {
        const std::string_view key = t_.string(k);
        std::size_t f = 0;
        while (f < N && fields[f].key != key) ++f;
        if (f == N) continue;  // members the type does not list are ignored
        if (seen[f]) return fail(fmt::format("duplicate field `{}`", fields[f].key), t_.end(k));
        seen[f] = true;
        if (!member(f, k + 1)) return in_key(fields[f].key);
      }
      for (std::size_t f = 0; f < N; ++f) {
        if (!seen[f] && fields[f].required)
          return fail(fmt::format("missing field `{}`", fields[f].key), n.end);
      }
      return true;
    }
    if (n.kind == NodeKind::Array) {
      std::uint32_t e = i + 1;
      for (std::size_t f = 0; f < N && f < n.size; ++f, e = t_.skip(e)) {
        if (!member(f, e)) return in_index(f);
      }
      if (n.size != N) {
        return fail(
            fmt::format("invalid length {}, expected struct {} with {} elements", n.size, name, N),
            n.end);
      }
      return true;
    }
    return invalid_type(i, fmt::format("struct {}", name));
  }

  bool message(std::uint32_t i, ChatMessage& out) {
    static constexpr std::array<Field, 4> kFields = {
        {{"role", true}, {"content", true}, {"name", false}, {"tool_call_id", false}}};
    return structure(i, "ChatMessage", kFields, [&](std::size_t f, std::uint32_t v) {
      switch (f) {
        case 0: return role(v, out.role);
        case 1: return content(v, out.content);
        case 2:
          return optional(v, out.name,
                          [&](std::uint32_t e, std::string& s) { return string(e, s); });
        default:
          return optional(v, out.tool_call_id,
                          [&](std::uint32_t e, std::string& s) { return string(e, s); });
      }
    });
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
    if (type == "text") {
      if (at[1] == kAbsent || repeated[1]) return false;
      out.kind = ContentPart::Kind::Text;
      return string(at[1], out.text);
    }
    if (type == "image_url") {
      if (at[2] == kAbsent || repeated[2]) return false;
      out.kind = ContentPart::Kind::ImageUrl;
      return image_url(at[2], out.image_url);
    }
    return false;
  }

  bool image_url(std::uint32_t i, ImageUrl& out) {
    static constexpr std::array<Field, 2> kFields = {{{"url", true}, {"detail", false}}};
    return structure(i, "ImageUrl", kFields, [&](std::size_t f, std::uint32_t v) {
      if (f == 0) return string(v, out.url);
      return optional(v, out.detail, [&](std::uint32_t e, std::string& s) { return string(e, s); });
    });
  }

  bool tool(std::uint32_t i, Tool& out) {
    static constexpr std::array<Field, 2> kFields = {{{"type", true}, {"function", true}}};
    return structure(i, "Tool", kFields, [&](std::size_t f, std::uint32_t v) {
      if (f == 0) return string(v, out.type);
      return tool_function(v, out.function);
    });
  }

  bool tool_function(std::uint32_t i, ToolFunction& out) {
    static constexpr std::array<Field, 3> kFields = {
        {{"name", true}, {"description", true}, {"parameters", true}}};
    return structure(i, "ToolFunction", kFields, [&](std::size_t f, std::uint32_t v) {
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
    static constexpr std::array<Field, 2> kFields = {{{"type", true}, {"function", true}}};
    return structure(i, "ToolChoiceObject", kFields, [&](std::size_t f, std::uint32_t v) {
      if (f == 0) return string(v, out.type);
      static constexpr std::array<Field, 1> kFunction = {{{"name", true}}};
      return structure(v, "ToolChoiceFunction", kFunction,
                       [&](std::size_t, std::uint32_t e) { return string(e, out.function.name); });
    });
  }

  bool choice(std::uint32_t i, ChatCompletionChoice& out) {
    static constexpr std::array<Field, 3> kFields = {
        {{"index", true}, {"message", true}, {"finish_reason", true}}};
    return structure(i, "ChatCompletionChoice", kFields, [&](std::size_t f, std::uint32_t v) {
      switch (f) {
        case 0: return u32(v, out.index);
        case 1: return message(v, out.message);
        default: return string(v, out.finish_reason);
      }
    });
  }

  bool usage(std::uint32_t i, Usage& out) {
    static constexpr std::array<Field, 3> kFields = {
        {{"prompt_tokens", true}, {"completion_tokens", true}, {"total_tokens", true}}};
    return structure(i, "Usage", kFields, [&](std::size_t f, std::uint32_t v) {
      switch (f) {
        case 0: return u32(v, out.prompt_tokens);
        case 1: return u32(v, out.completion_tokens);
        default: return u32(v, out.total_tokens);
      }
    });
  }

  const Tape& t_;
  ReadError error_;
};

std::size_t estimated_size(const ChatCompletionRequest& request) {
  std::size_t size = 256 + request.model.size();
  for (const ChatMessage& m : request.messages) {
    size += 64;
    if (m.content.is_text()) {
      size += m.content.text().size();
    } else {
      for (const ContentPart& p : m.content.parts())
        size += 48 + p.text.size() + p.image_url.url.size();
    }
  }
  return size;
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
    if (part.kind == ContentPart::Kind::Text) {
      out += "{\"type\":\"text\",\"text\":";
      json::append_string(out, part.text);
      out.push_back('}');
    } else {
      out += "{\"type\":\"image_url\",\"image_url\":{\"url\":";
      json::append_string(out, part.image_url.url);
      if (part.image_url.detail) {
        out += ",\"detail\":";
        json::append_string(out, *part.image_url.detail);
      }
      out += "}}";
    }
  }
  out.push_back(']');
}

void write_message(const ChatMessage& message, std::string& out) {
  out += "{\"role\":\"";
  out += role_name(message.role);
  out += "\",\"content\":";
  write_content(message.content, out);
  if (message.name) {
    out += ",\"name\":";
    json::append_string(out, *message.name);
  }
  if (message.tool_call_id) {
    out += ",\"tool_call_id\":";
    json::append_string(out, *message.tool_call_id);
  }
  out.push_back('}');
}

void write_tool(const Tool& tool, std::string& out) {
  out += "{\"type\":";
  json::append_string(out, tool.type);
  out += ",\"function\":{\"name\":";
  json::append_string(out, tool.function.name);
  out += ",\"description\":";
  json::append_string(out, tool.function.description);
  out += ",\"parameters\":";
  json::write(tool.function.parameters, out);
  out += "}}";
}

void write_tool_choice(const ToolChoice& choice, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&choice)) {
    json::append_string(out, *text);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice);
  out += "{\"type\":";
  json::append_string(out, object.type);
  out += ",\"function\":{\"name\":";
  json::append_string(out, object.function.name);
  out += "}}";
}

}  // namespace

tl::expected<ChatCompletionRequest, ChatReadError> parse_chat_request(std::string_view body) {
  Tape tape;
  json::SyntaxError syntax;
  if (!tape.parse(body, json::Extent::FirstValue, syntax)) {
    return tl::unexpected(ChatReadError{ChatReadError::Kind::Syntax,
                                        syntax.message + json::at_position(body, syntax.offset),
                                        syntax.offset});
  }
  Reader reader(tape);
  ChatCompletionRequest request;
  if (!reader.request(0, request)) {
    return tl::unexpected(
        ChatReadError{ChatReadError::Kind::Shape, reader.error_text(body), reader.error_offset()});
  }
  return request;
}

void write_chat_request(const ChatCompletionRequest& request, std::string& out) {
  out.reserve(out.size() + estimated_size(request));
  out += "{\"model\":";
  json::append_string(out, request.model);
  out += ",\"messages\":[";
  bool first = true;
  for (const ChatMessage& message : request.messages) {
    if (!first) out.push_back(',');
    first = false;
    write_message(message, out);
  }
  out.push_back(']');
  if (request.temperature) {
    out += ",\"temperature\":";
    json::append_f32(out, *request.temperature);
  }
  if (request.top_p) {
    out += ",\"top_p\":";
    json::append_f32(out, *request.top_p);
  }
  if (request.max_tokens) {
    out += ",\"max_tokens\":";
    out += std::to_string(*request.max_tokens);
  }
  if (request.stream) out += *request.stream ? ",\"stream\":true" : ",\"stream\":false";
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
  if (request.tool_choice) {
    out += ",\"tool_choice\":";
    write_tool_choice(*request.tool_choice, out);
  }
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
  Reader reader(tape);
  ChatCompletionResponse response;
  if (!reader.response(0, response)) return tl::unexpected(reader.error_text(body));
  return response;
}

}  // namespace tollwick
