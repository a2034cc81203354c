#include "types/chat.h"

namespace tollwick {

std::string_view role_name(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  return "user";  // not reached: the switch covers every role
}

std::string MessageContent::text_content() const {
  if (is_text()) return text();
  std::string out;
  bool first = true;
  for (const ContentPart& part : parts()) {
    if (part.kind != ContentPart::Kind::Text) continue;
    if (!first) out.push_back('\n');
    out += part.text;
    first = false;
  }
  return out;
}

bool MessageContent::contains(std::string_view pattern) const {
  // Plain text needs no copy; parts are joined first, because a pattern may span the line
  // feed between two text parts.
  if (is_text()) return std::string_view(text()).find(pattern) != std::string_view::npos;
  return std::string_view(text_content()).find(pattern) != std::string_view::npos;
}

}  // namespace tollwick
