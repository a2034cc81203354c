/*
 * Checks how chat messages read as text: the wire string for each role, how content flattens to
 * one string, substring search over that string, and emptiness. Content is built from either a
 * plain string or a vector of text and image parts, and both forms go through the same calls. The
 * table-driven tests attach a label or pattern to each row, so a failure names its input.
 */
#include "types/chat.h"

#include <gtest/gtest.h>

namespace tollwick {
namespace {

ContentPart text_part(std::string t) { return ContentPart::make_text(std::move(t)); }
// The URL must keep "http" in it, or the search row expecting no match for "http" would prove
// nothing.
ContentPart image_part() {
  return ContentPart::make_image(ImageUrl{"http://img/x.png", std::nullopt, {}});
}

TEST(MessageRole, WireNames) {
  EXPECT_EQ(role_name(MessageRole::System), "system");
  EXPECT_EQ(role_name(MessageRole::User), "user");
  EXPECT_EQ(role_name(MessageRole::Assistant), "assistant");
  EXPECT_EQ(role_name(MessageRole::Tool), "tool");
}

TEST(MessageContent, TextContentJoinsTextPartsAndSkipsImages) {
  struct Case {
    const char* name;
    MessageContent content;
    std::string expected;
  };
  // A newline goes between text parts only, and an image adds neither text nor separator: "a",
  // image, "b" gives "a\nb", not "a\n\nb". An empty text part still counts, so "", "", "c" gives
  // two newlines and then "c".
  const std::vector<Case> cases = {
      {"plain text unchanged", MessageContent("  Mixed Case \n"), "  Mixed Case \n"},
      {"empty text", MessageContent(""), ""},
      {"text, image, text",
       MessageContent(std::vector{text_part("a"), image_part(), text_part("b")}), "a\nb"},
      {"single image", MessageContent(std::vector{image_part()}), ""},
      {"no parts", MessageContent(std::vector<ContentPart>{}), ""},
      {"empty text parts keep their separators",
       MessageContent(std::vector{text_part(""), text_part(""), text_part("c")}), "\n\nc"},
      {"image first", MessageContent(std::vector{image_part(), text_part("x"), image_part()}), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content.text_content(), c.expected);
  }
}

TEST(MessageContent, ContainsIsAByteSubstringTestOfTheTextContent) {
  const MessageContent parts(std::vector{text_part("Hello"), image_part(), text_part("World")});
  struct Case {
    // Points at locals of the test, which must be declared before the table and outlive it.
    const MessageContent* content;
    std::string pattern;
    bool expected;
  };
  const MessageContent empty("");
  const MessageContent plain("grep -r TODO src/");
  const std::vector<Case> cases = {
      {&empty, "", true},
      {&parts, "", true},
      {&plain, "TODO", true},
      {&plain, "todo", false},         // case-sensitive
      {&parts, "Hello\nWorld", true},  // spans the join
      {&parts, "HelloWorld", false},
      {&parts, "http", false},  // image urls are not text
      {&plain, "src/ ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.content->contains(c.pattern), c.expected);
  }
}

// Differs from having empty text: a lone image flattens to "" yet is not empty. Whitespace is not
// trimmed, so " " counts as content.
TEST(MessageContent, EmptyMeansZeroLengthTextOrZeroParts) {
  EXPECT_TRUE(MessageContent("").empty());
  EXPECT_TRUE(MessageContent(std::vector<ContentPart>{}).empty());
  EXPECT_FALSE(MessageContent(std::vector{image_part()}).empty());
  EXPECT_FALSE(MessageContent(" ").empty());
}

}  // namespace
}  // namespace tollwick
