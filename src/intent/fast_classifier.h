#pragma once
#include <vector>

#include "types/chat.h"
#include "types/intent.h"

namespace tollwick::intent {

// Classifies a conversation by fixed keyword phrases in the last user message. Pure: no
// state, no logging, never fails.
struct FastClassifier {
  static IntentClassification classify_fast(const std::vector<ChatMessage>& messages);
};

// The last message whose role is user, or nullptr.
const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages);

// A copy of `content` with its plain text, or every text part, lower-cased (full Unicode);
// image parts are copied unchanged.
MessageContent lowered_content(const MessageContent& content);

}  // namespace tollwick::intent
