#pragma once
// The chat completion wire types as this system speaks them: read from client request
// bodies and from the local model's answers, written for every request the system sends.
// Plain values: copies are deep.
//
// The records that a client's objects are read into keep, in `unknown`, the members they do
// not know when the reader is asked to (forwarding them is a configuration choice); the
// writer puts them back where they stood. Left empty, they change nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/raw.h"
#include "json/value.h"

namespace tollwick {

enum class MessageRole { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_name(MessageRole role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  json::RawMembers unknown;
  bool operator==(const ImageUrl&) const = default;
};

struct ContentPart {
  enum class Kind { Text, ImageUrl };
  Kind kind = Kind::Text;
  std::string text;    // Kind::Text
  ImageUrl image_url;  // Kind::ImageUrl
  json::RawMembers unknown;

  static ContentPart make_text(std::string t) { return {Kind::Text, std::move(t), {}, {}}; }
  static ContentPart make_image(ImageUrl u) { return {Kind::ImageUrl, {}, std::move(u), {}}; }
  bool operator==(const ContentPart&) const = default;
};

// Either plain text or a list of parts (possibly empty).
class MessageContent {
 public:
  MessageContent() = default;
  MessageContent(std::string text) : v_(std::move(text)) {}
  MessageContent(const char* text) : v_(std::string(text)) {}
  MessageContent(std::vector<ContentPart> parts) : v_(std::move(parts)) {}

  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  std::string& text() { return std::get<std::string>(v_); }
  const std::vector<ContentPart>& parts() const { return std::get<std::vector<ContentPart>>(v_); }
  std::vector<ContentPart>& parts() { return std::get<std::vector<ContentPart>>(v_); }

  // A text of length zero, or a list of zero parts.
  bool empty() const { return is_text() ? text().empty() : parts().empty(); }

  // The plain text, or the texts of the text parts joined with one line feed (image parts
  // skipped; no text part gives the empty text).
  std::string text_content() const;
  // Whether `pattern` occurs in text_content() as a contiguous byte sequence.
  bool contains(std::string_view pattern) const;

  bool operator==(const MessageContent&) const = default;

 private:
  std::variant<std::string, std::vector<ContentPart>> v_;
};

// How a message's "content" came. Only an assistant message that carries tool calls may come
// without one (null, or left out); it is written back the way it came, and its content reads
// as the empty text.
enum class ContentForm : std::uint8_t { Value, Null, Absent };

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  // The assistant's tool calls, carried as written: their text is neither classified nor
  // compressed, and the tool messages that answer them need them upstream.
  std::optional<json::RawValue> tool_calls;
  ContentForm content_form = ContentForm::Value;
  json::RawMembers unknown;
  bool operator==(const ChatMessage&) const = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  // Any JSON value, null included; a function that takes no arguments may leave it out.
  std::optional<json::Value> parameters;
  json::RawMembers unknown;
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  json::RawMembers unknown;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  json::RawMembers unknown;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  json::RawMembers unknown;
  bool operator==(const ToolChoiceObject&) const = default;
};

// Either a text ("auto", "none", ...) or an object naming a function.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  json::RawMembers unknown;
  bool operator==(const ChatCompletionRequest&) const = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
  bool operator==(const ChatCompletionChoice&) const = default;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
  bool operator==(const ChatCompletionResponse&) const = default;
};

}  // namespace tollwick
