#include "intent/fast_classifier.h"

#include <array>
#include <vector>
#include <string>
#include <string_view>

#include "types/text.h"

namespace tollwick::intent {
namespace {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::vector<std::string_view> keywords;  // in test order
};

// The groups in precedence order. Trailing blanks are part of the keywords ("ls " does not
// match "ls" at the end of a line).
const std::array<KeywordGroup, 8>& keyword_groups() {
  static const std::array<KeywordGroup, 8> groups = {{
      {Intent::Shell, 0.8f, "Matched shell-related keywords",
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta, 0.9f, "Matched meta-question keywords",
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {Intent::SimpleCode, 0.7f, "Matched simple code keywords",
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does",
        "help me ", "one-liner", "shorten", "simplify"}},
      {Intent::Debug, 0.75f, "Matched debug/error keywords",
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {Intent::Vision, 0.8f, "Matched vision-related keywords",
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {Intent::Review, 0.7f, "Matched review/analysis keywords",
       {"review", "audit", "security", "performance", "analyze", "check ", "assess",
        "evaluate"}},
      {Intent::Architecture, 0.7f, "Matched architecture/design keywords",
       {"design", "refactor", "architecture", "improve", "restructure", "pattern",
        "new feature", "implement", "plan "}},
      {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords",
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  }};
  return groups;
}

IntentClassification unknown(std::string_view reasoning) {
  return IntentClassification{Intent::Unknown, 0.3f, std::string(reasoning), std::nullopt};
}

}  // namespace

MessageContent lowered_content(const MessageContent& content) {
  if (content.is_text()) return MessageContent(to_lower(content.text()));
  std::vector<ContentPart> parts = content.parts();
  for (ContentPart& part : parts) {
    if (part.kind == ContentPart::Kind::Text) part.text = to_lower(part.text);
  }
  return MessageContent(std::move(parts));
}

const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) return &*it;
  }
  return nullptr;
}

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
  const ChatMessage* message = last_user_message(messages);
  if (message == nullptr || message->content.empty()) return unknown("No user message found");
  const std::string text = lowered_content(message->content).text_content();
  const std::string_view view(text);
  for (const KeywordGroup& group : keyword_groups()) {
    for (std::string_view keyword : group.keywords) {
      if (view.find(keyword) != std::string_view::npos) {
        return IntentClassification{group.intent, group.confidence, std::string(group.reasoning),
                                    std::nullopt};
      }
    }
  }
  return unknown("No patterns matched, using default");
}

}  // namespace tollwick::intent
