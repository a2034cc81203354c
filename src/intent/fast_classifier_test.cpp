/*
 * Tests the keyword classifier from both ends: fixed phrases with hand-written answers, and long
 * or random texts checked against slower code that is easier to trust by reading. The fixed cases
 * go through classify_text and expect_result, which compare a whole classification with one of the
 * Expected constants. The later tests look at the intent alone, because their subject is whether a
 * keyword is found and which group wins. One test asks the lower-casing library about the
 * non-ASCII code points, since the classifier's in-place reading depends on that fact about
 * Unicode. The keyword table is written out twice here, so a change to the classifier's phrases or
 * to their order has to be repeated in both.
 */
#include "intent/fast_classifier.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/text.h"

namespace tollwick::intent {
namespace {

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
ChatMessage user(MessageContent content) { return message(MessageRole::User, std::move(content)); }

// The parts of a classification that vary between groups. The optional sub_intent is left out
// because expect_result requires it to be absent in each case.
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
// This and kNoUser carry the same intent and confidence, so the reasoning text is the only thing
// that tells "nothing matched" from "nothing to read".
const Expected kNoMatch{Intent::Unknown, 0.3f, "No patterns matched, using default"};
const Expected kNoUser{Intent::Unknown, 0.3f, "No user message found"};

// Intents are compared by name so that a failure prints words. Confidence is compared exactly,
// which works because both sides are expected to be the same float literal, not the result of
// arithmetic.
void expect_result(const IntentClassification& got, const Expected& want) {
  EXPECT_EQ(intent_name(got.intent), intent_name(want.intent));
  EXPECT_EQ(got.confidence, want.confidence);
  EXPECT_EQ(got.reasoning, want.reasoning);
  EXPECT_FALSE(got.sub_intent.has_value());
}

// Wraps the text as a conversation of one plain-text user message, so the choice of message plays
// no part in the result.
IntentClassification classify_text(const std::string& text) {
  return FastClassifier::classify_fast({user(MessageContent(text))});
}

// Every keyword of the table, alone, inside other letters and in capitals, gives its group.
TEST(FastClassifier, EveryKeywordGivesItsGroup) {
  // A keyword can stand here only if it contains no keyword of an earlier group, because the
  // earlier group would win. For the same reason "error in" belongs with simple code while plain
  // "error" falls through to debug.
  const std::vector<std::pair<std::vector<std::string>, Expected>> table = {
      {{"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"},
       kShell},
      {{"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"},
       kMeta},
      {{"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
        "one-liner", "shorten", "simplify"},
       kSimpleCode},
      {{"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"},
       kDebug},
      {{"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"},
       kVision},
      {{"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"},
       kReview},
      {{"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "},
       kArchitecture},
      // "find where" holds "find ", so it is SHELL; checked below.
      {{"how does", "how does this work", "where is", "understand", "explain", "document",
        "show me the"},
       kExploration},
  };
  for (const auto& [keywords, expected] : table) {
    for (const std::string& keyword : keywords) {
      // Trailing spaces are part of a keyword: "ls " becomes "zzls zz" and must still match, which
      // shows that no word boundary is needed before it. The capital form goes through the
      // classifier's own case handling.
      for (const std::string& text : {keyword, "zz" + keyword + "zz", to_upper(keyword)}) {
        SCOPED_TRACE(text);
        expect_result(classify_text(text), expected);
      }
    }
  }
}

TEST(FastClassifier, EarlierGroupsWinAndKeywordsAreSubstrings) {
  // Most of these texts hold keywords of two groups or come close to one. "Please fix the failing
  // test" holds both "fix " and "test", and shell wins because its group comes first, not because
  // of position in the text. The "ls" cases show that only a real space completes "ls ": the end
  // of the text, a semicolon, a line feed or a tab does not.
  const std::vector<std::pair<std::string, Expected>> cases = {
      {"Please fix the failing test", kShell},
      {"What's the latest version?", kShell},     // "test" inside "latest"
      {"find where the config is read", kShell},  // "find " before "find where"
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
  // The three other roles each carry a shell keyword ("run ", "build", "grep "), so reading the
  // wrong message would show up as a shell result.
  const auto system = message(MessageRole::System, "you run tests");
  const auto assistant = message(MessageRole::Assistant, "I can build it");
  const auto tool = message(MessageRole::Tool, "grep output");

  // Each trace stays active until the test ends, so a later failure also prints the labels set
  // before it; the newest label is the one that applies.
  SCOPED_TRACE("no user message");
  expect_result(FastClassifier::classify_fast({}), kNoUser);
  expect_result(FastClassifier::classify_fast({system, assistant, tool}), kNoUser);
  EXPECT_EQ(last_user_message({system, assistant}), nullptr);

  SCOPED_TRACE("a later assistant message is ignored");
  const std::vector<ChatMessage> conversation = {system, user("why is it slow?"), assistant};
  expect_result(FastClassifier::classify_fast(conversation), kDebug);
  // The result points into the vector that was passed in, not at a copy. The conversation is
  // therefore a named variable that outlives the pointer.
  EXPECT_EQ(last_user_message(conversation), &conversation[1]);

  SCOPED_TRACE("an earlier user message is ignored");
  expect_result(FastClassifier::classify_fast({user("run the test"), assistant, user("thanks")}),
                kNoMatch);

  SCOPED_TRACE("an empty last user message is no message, even after a useful one");
  expect_result(FastClassifier::classify_fast({user("run the test"), user("")}), kNoUser);
  // A message with an empty list of parts counts as empty too. A list holding only an image or
  // only empty texts does not: the next test expects "no patterns matched" for those.
  expect_result(FastClassifier::classify_fast({user(MessageContent(std::vector<ContentPart>{}))}),
                kNoUser);
}

TEST(FastClassifier, PartsAreLoweredAndJoinedWithLineFeeds) {
  const auto image =
      ContentPart::make_image(ImageUrl{"https://x/SCREENSHOT.png", std::nullopt, {}});
  // The line feed between parts keeps a phrase from forming across them: "look" and "at this"
  // become "look\nat this", which does not contain "look at this". An image between two texts does
  // not join them either. The image URL contains SCREENSHOT, so examining it would give vision.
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
  // Both the URL and the second field are in capitals, so lower-casing either one would make the
  // comparison below fail.
  const auto image = ContentPart::make_image(ImageUrl{"HTTPS://X/A.PNG", std::string("HIGH"), {}});
  const MessageContent parts(std::vector<ContentPart>{ContentPart::make_text("ÀB"), image});
  EXPECT_EQ(lowered_content(parts),
            MessageContent(std::vector<ContentPart>{ContentPart::make_text("àb"), image}));
  // Lower-casing is not case folding: ß stays ß and is not turned into "ss", so the two words
  // remain different.
  EXPECT_EQ(lowered_content(MessageContent("STRASSE Straße")), MessageContent("strasse straße"));
}

// The classifier reads the message in place instead of lower-casing it first; that is exact
// only because no character other than these two lowers to anything holding an ASCII byte,
// and none lowers to nothing. Checked over every code point, with ICU as the judge.
TEST(FastClassifier, OnlyTwoCharactersLowerToAscii) {
  // Encodes one code point of 0x80 or above; there is no one-byte branch. For example 0x212A gives
  // 0xE2 0x84 0xAA, and 0x130 gives 0xC4 0xB0.
  const auto utf8 = [](char32_t cp) {
    if (cp < 0x800) {
      return std::string{static_cast<char>(0xC0 | (cp >> 6)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    }
    if (cp < 0x10000) {
      return std::string{static_cast<char>(0xE0 | (cp >> 12)),
                         static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    }
    return std::string{
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  };
  // Each character alone when it lowers to something holding ASCII or to nothing; otherwise
  // many at a time, each between line feeds (a line feed ends every case context).
  const auto lowers_badly = [](const std::string& text, std::size_t characters) {
    // The added line feed puts one before the first character as well, so n characters come with n
    // feeds, and a feed followed by another feed or by the end marks a character that vanished.
    const std::string lower = to_lower("\n" + text);
    std::size_t feeds = 0;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      const auto c = static_cast<unsigned char>(lower[i]);
      if (c == '\n') {
        ++feeds;
        if (i + 1 == lower.size() || lower[i + 1] == '\n') return true;  // lowered to nothing
      } else if (c < 0x80) {
        return true;
      }
    }
    // A different count means that lower-casing added or removed a line feed, so the characters
    // can no longer be told apart by position.
    return feeds != characters;
  };
  std::vector<char32_t> lowering_to_ascii;
  std::vector<char32_t> batch;
  std::string text;
  const auto flush = [&] {
    // A batch is a cheap first check. Only when it fails are its characters tried singly to find
    // the culprits. With an empty batch the check reports true, but the loop then has nothing to
    // visit.
    if (lowers_badly(text, batch.size())) {
      for (char32_t cp : batch) {
        if (lowers_badly(utf8(cp), 1)) lowering_to_ascii.push_back(cp);
      }
    }
    batch.clear();
    text.clear();
  };
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (!text.empty()) text += '\n';
    text += utf8(cp);
    batch.push_back(cp);
    if (batch.size() == 4096) flush();
  }
  // The range is not a multiple of 4096, so the last 1920 characters are still waiting here.
  flush();
  // Code points are visited in ascending order and flushed in that order, so the list can be
  // compared directly without sorting.
  EXPECT_EQ(lowering_to_ascii, (std::vector<char32_t>{0x130, 0x212A}));
}

// The reference: lower-case the whole content, join its parts, then try every keyword in
// table order with a plain substring search.
Intent reference_intent(const MessageContent& content) {
  // Group order decides the result; order inside a group does not. "find where" is kept although
  // the shell keyword "find " matches first in any text that holds it.
  static const std::vector<std::pair<std::vector<std::string>, Intent>> table = {
      {{"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"},
       Intent::Shell},
      {{"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"},
       Intent::Meta},
      {{"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
        "one-liner", "shorten", "simplify"},
       Intent::SimpleCode},
      {{"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"},
       Intent::Debug},
      {{"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"},
       Intent::Vision},
      {{"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"},
       Intent::Review},
      {{"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "},
       Intent::Architecture},
      {{"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"},
       Intent::Exploration},
  };
  // Lower-casing happens before the joining, so each part is lowered without its neighbours as
  // context.
  const std::string text = lowered_content(content).text_content();
  for (const auto& [keywords, intent] : table) {
    for (const std::string& keyword : keywords) {
      if (text.find(keyword) != std::string::npos) return intent;
    }
  }
  return Intent::Unknown;
}

// Random texts made of keyword pieces, capitals, non-ASCII letters (the two special ones
// included, and broken sequences of them) and line feeds, short and long enough for the
// classifier to split its scan: it must agree with the reference on every one.
TEST(FastClassifier, AgreesWithLowerCasingThenSearching) {
  const std::vector<std::string> pieces = {"lis",
                                           "t the",
                                           "LS",
                                           " ",
                                           "TE",
                                           "st",
                                           "how ",
                                           "MANY",
                                           "Err",
                                           "or",
                                           "bug",
                                           "de",
                                           "sign",
                                           "check",
                                           "see",
                                           " the",
                                           "pla",
                                           "n ",
                                           "ima",
                                           "ge",
                                           "x",
                                           "\n",
                                           "\r\n",
                                           "fix",
                                           "I",
                                           "\xE2\x84\xAA",
                                           "\xE2\x84",
                                           "\xC4\xB0",
                                           "\xC4",
                                           "che",
                                           "c",
                                           "\xCE\xA3",
                                           "\xC3\x9F",
                                           "\xFF",
                                           "one-liner",
                                           "-",
                                           "\xD0\x96",
                                           "mage",
                                           "s",
                                           "chec",
                                           "\xE2\x84\xAA ",
                                           "loo"};
  // The fixed seed repeats the same texts on each run, so a failing round can be reproduced.
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    // One round in ten draws up to 599 pieces to reach long texts; the others draw at most 11,
    // where matches at the edges are more frequent.
    const int count = static_cast<int>(rng() % (round % 10 == 0 ? 600 : 12));
    std::vector<std::string> texts(1 + rng() % 3);
    for (int i = 0; i < count; ++i) texts[rng() % texts.size()] += pieces[rng() % pieces.size()];
    MessageContent content;
    if (rng() % 2 == 0) {
      // Only the first text is used here; pieces that landed in the others are dropped.
      content = MessageContent(texts[0]);
    } else {
      std::vector<ContentPart> parts;
      for (const std::string& t : texts) parts.push_back(ContentPart::make_text(t));
      content = MessageContent(std::move(parts));
    }
    // Empty content is answered as a missing user message, so it says nothing about the keyword
    // search.
    if (content.empty()) continue;
    SCOPED_TRACE(content.text_content());
    ASSERT_EQ(intent_name(FastClassifier::classify_fast({user(content)}).intent),
              intent_name(reference_intent(content)));
  }
}

// Long texts take the split scan: a keyword that straddles the points where the text is cut
// into parts, or sits at either end, is still found, and the earliest group still wins.
TEST(FastClassifier, FindsKeywordsAnywhereInLongTexts) {
  for (const std::size_t size : {1023, 1024, 2048, 4099, 40000}) {
    std::string filler;
    while (filler.size() < size) filler += "zz zz zz ";
    // The loop above can overshoot by up to eight bytes, so the filler is cut back to the exact
    // size under test.
    filler.resize(size);
    // A long keyword that holds no shorter one, and a short one.
    for (const std::string& keyword : {std::string("your capabilities"), std::string("ls ")}) {
      const Intent want = keyword == "ls " ? Intent::Shell : Intent::Meta;
      // Every start in the smaller texts; in the larger, every start near each sixteenth.
      for (std::size_t at = 0; at + keyword.size() <= size; ++at) {
        const std::size_t sixteenth = size / 16;
        const std::size_t offset = at % sixteenth;
        // Skips starts well inside a sixteenth to keep the run short. At size 40000 a sixteenth is
        // 2500 bytes, so the 17-byte keyword is tried at offsets 0 to 2 and 2481 to 2499. That
        // covers each way of straddling a multiple of 2500, and also the last possible start,
        // 39983, whose offset is 2483.
        if (size > 2048 && offset > 2 && offset + keyword.size() + 2 < sixteenth) continue;
        std::string text = filler;
        // Replacing as many bytes as the keyword has keeps the text at the size under test.
        text.replace(at, keyword.size(), keyword);
        const Intent got = classify_text(text).intent;
        if (got != want) FAIL() << "size " << size << ", at " << at << ": " << intent_name(got);
      }
    }
  }
  // With DEBUG early and SHELL late, SHELL still wins.
  std::string text(50000, 'z');
  // Both words have five letters, so the length stays 50000. They lie 49980 bytes apart: a scan
  // that settled for the first hit would answer debug, so a match may end the search only when no
  // earlier group can still turn up.
  text.replace(10, 5, "error");
  text.replace(49990, 5, "build");
  expect_result(classify_text(text), kShell);
}

}  // namespace
}  // namespace tollwick::intent
