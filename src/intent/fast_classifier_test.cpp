#include "intent/fast_classifier.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/text.h"

namespace tollwick::intent {
namespace {

ChatMessage message(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt};
}
ChatMessage user(MessageContent content) { return message(MessageRole::User, std::move(content)); }

struct Expected {
  Intent intent;
  float confidence;
  std::string reasoning;
};

const Expected kShell{Intent::Shell, 0.8f, "Matched shell-related keywords"};
const Expected kMeta{Intent::Meta, 0.9f, "Matched meta-question keywords"};
const Expected kSimpleCode{Intent::SimpleCode, 0.7f, "Matched simple code keywords"};
const Expected kDebug{Intent::Debug, 0.75f, "Matched debug/error keywords"};
const Expected kVision{Intent::Vision, 0.8f, "Matched vision-related keywords"};
const Expected kReview{Intent::Review, 0.7f, "Matched review/analysis keywords"};
const Expected kArchitecture{Intent::Architecture, 0.7f, "Matched architecture/design keywords"};
const Expected kExploration{Intent::Exploration, 0.7f,
                            "Matched exploration/understanding keywords"};
const Expected kNoMatch{Intent::Unknown, 0.3f, "No patterns matched, using default"};
const Expected kNoUser{Intent::Unknown, 0.3f, "No user message found"};

void expect_result(const IntentClassification& got, const Expected& want) {
  EXPECT_EQ(intent_name(got.intent), intent_name(want.intent));
  EXPECT_EQ(got.confidence, want.confidence);
  EXPECT_EQ(got.reasoning, want.reasoning);
  EXPECT_FALSE(got.sub_intent.has_value());
}

IntentClassification classify_text(const std::string& text) {
  return FastClassifier::classify_fast({user(MessageContent(text))});
}

// Every keyword of the table, alone, inside other letters and in capitals, gives its group.
TEST(FastClassifier, EveryKeywordGivesItsGroup) {
  const std::vector<std::pair<std::vector<std::string>, Expected>> table = {
      {{"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"},
       kShell},
      {{"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"},
       kMeta},
      {{"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does",
        "help me ", "one-liner", "shorten", "simplify"},
       kSimpleCode},
      {{"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"},
       kDebug},
      {{"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"},
       kVision},
      {{"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"},
       kReview},
      {{"design", "refactor", "architecture", "improve", "restructure", "pattern",
        "new feature", "implement", "plan "},
       kArchitecture},
      // "find where" holds "find ", so it is SHELL; checked below.
      {{"how does", "how does this work", "where is", "understand", "explain", "document",
        "show me the"},
       kExploration},
  };
  for (const auto& [keywords, expected] : table) {
    for (const std::string& keyword : keywords) {
      for (const std::string& text : {keyword, "zz" + keyword + "zz", to_upper(keyword)}) {
        SCOPED_TRACE(text);
        expect_result(classify_text(text), expected);
      }
    }
  }
}

TEST(FastClassifier, EarlierGroupsWinAndKeywordsAreSubstrings) {
  const std::vector<std::pair<std::string, Expected>> cases = {
      {"Please fix the failing test", kShell},
      {"What's the latest version?", kShell},           // "test" inside "latest"
      {"find where the config is read", kShell},        // "find " before "find where"
      {"LS -LA", kShell},
      {"who are you? fix my syntax", kMeta},
      {"there is an error in line 3", kSimpleCode},     // "error in" before "error"
      {"What is the architecture here?", kSimpleCode},  // "what is the " before "architecture"
      {"I use a debugger", kDebug},                     // "bug" before "debug"
      {"Can you explain this screenshot?", kVision},
      {"please review this design", kReview},
      {"a new feature, explained", kArchitecture},
      {"where is main defined?", kExploration},
      {"ls", kNoMatch},
      {"cd src; ls", kNoMatch},
      {"ls\nfoo", kNoMatch},
      {"LS\tx", kNoMatch},
      {"Hello there, good morning!", kNoMatch},
      {"fix", kNoMatch},
      // Unicode lower-casing: the kelvin sign becomes an ASCII k; a dotted capital I becomes
      // i plus a combining dot, which breaks "image".
      {"CHEC\xE2\x84\xAA this", kReview},
      {"\xC4\xB0MAGE", kNoMatch},
      {"\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0: BUILD", kShell},
      {"\xCE\xA3\xCE\xA6\xCE\x91\xCE\x9B\xCE\x9C\xCE\x91 STACK TRACE", kDebug},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    expect_result(classify_text(text), expected);
  }
}

TEST(FastClassifier, PicksTheLastUserMessage) {
  const auto system = message(MessageRole::System, "you run tests");
  const auto assistant = message(MessageRole::Assistant, "I can build it");
  const auto tool = message(MessageRole::Tool, "grep output");

  SCOPED_TRACE("no user message");
  expect_result(FastClassifier::classify_fast({}), kNoUser);
  expect_result(FastClassifier::classify_fast({system, assistant, tool}), kNoUser);
  EXPECT_EQ(last_user_message({system, assistant}), nullptr);

  SCOPED_TRACE("a later assistant message is ignored");
  const std::vector<ChatMessage> conversation = {system, user("why is it slow?"), assistant};
  expect_result(FastClassifier::classify_fast(conversation), kDebug);
  EXPECT_EQ(last_user_message(conversation), &conversation[1]);

  SCOPED_TRACE("an earlier user message is ignored");
  expect_result(FastClassifier::classify_fast({user("run the test"), assistant, user("thanks")}),
                kNoMatch);

  SCOPED_TRACE("an empty last user message is no message, even after a useful one");
  expect_result(FastClassifier::classify_fast({user("run the test"), user("")}), kNoUser);
  expect_result(
      FastClassifier::classify_fast({user(MessageContent(std::vector<ContentPart>{}))}), kNoUser);
}

TEST(FastClassifier, PartsAreLoweredAndJoinedWithLineFeeds) {
  const auto image = ContentPart::make_image(ImageUrl{"https://x/SCREENSHOT.png", std::nullopt});
  const std::vector<std::pair<std::vector<ContentPart>, Expected>> cases = {
      {{ContentPart::make_text("look"), ContentPart::make_text("at this")}, kNoMatch},
      {{ContentPart::make_text("hello"), ContentPart::make_text("SHOW FILES")}, kShell},
      {{image}, kNoMatch},  // image URLs are not examined
      {{image, ContentPart::make_text("Why Is It red?")}, kDebug},
      {{ContentPart::make_text(""), ContentPart::make_text("")}, kNoMatch},
      {{ContentPart::make_text("see"), image, ContentPart::make_text("the")}, kNoMatch},
  };
  for (const auto& [parts, expected] : cases) {
    SCOPED_TRACE(expected.reasoning);
    expect_result(FastClassifier::classify_fast({user(MessageContent(parts))}), expected);
  }
}

TEST(FastClassifier, LoweredContentKeepsImagePartsAndShape) {
  const auto image = ContentPart::make_image(ImageUrl{"HTTPS://X/A.PNG", std::string("HIGH")});
  const MessageContent parts(std::vector<ContentPart>{ContentPart::make_text("ÀB"), image});
  EXPECT_EQ(lowered_content(parts),
            MessageContent(std::vector<ContentPart>{ContentPart::make_text("àb"), image}));
  EXPECT_EQ(lowered_content(MessageContent("STRASSE Straße")), MessageContent("strasse straße"));
}

}  // namespace
}  // namespace tollwick::intent
