/*
 * Checks the three pipeline stages through their public methods: text compression, command
 * pre-selection and image decisions. Most tests walk a table of inputs and expected results, and
 * SCOPED_TRACE names the row that failed. Small helpers build messages, numbered lines and
 * configs, so that a row states just what matters to it. Expected texts are compared byte for
 * byte, so the wording of the notice and of the image reasons is pinned here too. The tests share
 * nothing but constants and can run in any order.
 */
#include "pipeline/stages.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollwick::pipeline {
namespace {

// Leaves the other fields at their defaults, so that whole messages built this way can be compared
// with EXPECT_EQ.
ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
ChatMessage user(MessageContent content) { return message(MessageRole::User, std::move(content)); }

// "line 1<ending>line 2<ending>...line n<ending>"
std::string numbered_lines(int n, const std::string& ending, bool final_ending = true) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || final_ending) out += ending;
  }
  return out;
}

// With a per-file limit of 1, the texts of exactly 20 lines would be cut to one line if compress
// read that field, and their rows would fail.
ContextCompressor compressor(std::uint64_t limit) {
  TextCompressionConfig config;
  config.max_files_in_listing = limit;
  config.max_lines_per_file = 1;  // no effect: the limit is max_files_in_listing
  return ContextCompressor(config);
}

// ---- Context compression ----

TEST(ContextCompressor, CompressesTextsOverTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string input;
    std::string output;
  };
  // The notice gives the line count of the whole input, then the limit. It ends in a line feed of
  // its own, so the kept text starts on a fresh line.
  const std::string notice_25 = "[Output truncated: 25 lines -> showing first 20]\n";
  // A line ending closes a line and does not open another: "x\n" is one line, "\n\n\n" three. A
  // text within the limit comes back as it was, CRLF included. A cut text is written anew, each
  // kept line followed by one LF. Traced for "a\rb\r\nc\n" at limit 1: the lines are "a\rb" and
  // "c", 2 > 1, so the result is the notice and "a\rb\n".
  const std::vector<Case> cases = {
      {"25 lines at the default limit", 20, numbered_lines(25, "\n"),
       notice_25 + numbered_lines(20, "\n")},
      {"no final line feed", 20, numbered_lines(25, "\n", false),
       notice_25 + numbered_lines(20, "\n")},
      {"CRLF endings become LF", 20, numbered_lines(25, "\r\n"),
       notice_25 + numbered_lines(20, "\n")},
      {"exactly at the limit, CRLF and no final ending", 20, numbered_lines(20, "\r\n", false),
       numbered_lines(20, "\r\n", false)},
      {"exactly at the limit with a final LF", 20, numbered_lines(20, "\n"),
       numbered_lines(20, "\n")},
      {"one over the limit", 20, numbered_lines(21, "\n", false),
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20, "\n")},
      {"under the limit, byte for byte", 20, "a\r\nb\rc\n\n\nd\r", "a\r\nb\rc\n\n\nd\r"},
      {"empty text has no lines", 0, "", ""},
      {"limit 0 leaves the notice", 0, "a\nb\nc",
       "[Output truncated: 3 lines -> showing first 0]\n"},
      {"a lone line feed is one line", 0, "\n", "[Output truncated: 1 lines -> showing first 0]\n"},
      {"one letter is one line", 0, "x", "[Output truncated: 1 lines -> showing first 0]\n"},
      {"one letter and a line feed is one line", 1, "x\n", "x\n"},
      {"empty lines count", 2, "\n\n\n", "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
      {"a CR not before a LF stays in the line", 1, "a\rb\r\nc\n",
       "[Output truncated: 2 lines -> showing first 1]\na\rb\n"},
      {"CRCRLF keeps one CR", 1, "a\r\r\nb",
       "[Output truncated: 2 lines -> showing first 1]\na\r\n"},
      {"bytes beyond ASCII kept", 1, "\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC",
       "[Output truncated: 2 lines -> showing first 1]\n\xC3\xA9t\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compressor(c.limit).compress(c.input), c.output);
  }
}

// Adding one to this limit would wrap around to 0, so arithmetic on it would show here as a cut
// text. The CRLF endings also show that the text is returned as it came and not rebuilt with LF.
TEST(ContextCompressor, HugeLimitKeepsEverything) {
  const std::string text = numbered_lines(1000, "\r\n");
  EXPECT_EQ(compressor(std::numeric_limits<std::uint64_t>::max()).compress(text), text);
}

TEST(ContextCompressor, RewritesUserMessagesOnly) {
  const auto image = ContentPart::make_image(ImageUrl{"https://x/y.png", std::nullopt, {}});
  const std::string long_text = numbered_lines(25, "\n");
  // Sets the optional fields besides the content, so that a message rebuilt from role and text
  // alone would fail the checks below.
  ChatMessage named_user = user(MessageContent(long_text));
  named_user.name = "alice";
  named_user.tool_call_id = "call-1";
  named_user.tool_calls = json::RawValue{R"([{"id":"c"}])"};
  // The uneven spacing around the colon in the second member would be lost if the raw text were
  // parsed and written again.
  named_user.unknown = {{0, R"("cache":{"t":1})"}, {json::RawMember::kFirst, R"("x" : 2)"}};
  // The checks below go by index: 0, 2 and 3 are other roles whose text is over the limit, 1 and 4
  // to 6 are user messages. A message added in the middle shifts them all.
  const std::vector<ChatMessage> input = {
      message(MessageRole::System, MessageContent(long_text)),
      named_user,
      message(MessageRole::Assistant,
              MessageContent(std::vector<ContentPart>{ContentPart::make_text(long_text), image})),
      message(MessageRole::Tool, MessageContent(long_text)),
      user(MessageContent(std::vector<ContentPart>{ContentPart::make_text("short"), image})),
      user(MessageContent(
          std::vector<ContentPart>{ContentPart::make_text(numbered_lines(15, "\n", false)),
                                   ContentPart::make_text(numbered_lines(15, "\n", false))})),
      user(MessageContent(std::vector<ContentPart>{})),
  };
  const auto output = compressor(20).compress_messages(input);
  // Must stop the test on a mismatch, since the indexing below would otherwise read past the end.
  ASSERT_EQ(output.size(), input.size());

  // Other roles come back unchanged, parts and all.
  EXPECT_EQ(output[0], input[0]);
  EXPECT_EQ(output[2], input[2]);
  EXPECT_EQ(output[3], input[3]);

  // A long user message is cut; its other fields are kept.
  EXPECT_EQ(output[1].role, MessageRole::User);
  ASSERT_TRUE(output[1].content.is_text());
  EXPECT_EQ(output[1].content.text(),
            "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines(20, "\n"));
  EXPECT_EQ(output[1].name, "alice");
  EXPECT_EQ(output[1].tool_call_id, "call-1");
  EXPECT_EQ(output[1].tool_calls, named_user.tool_calls);
  EXPECT_EQ(output[1].unknown, named_user.unknown);

  // A short part list becomes plain text without the image.
  EXPECT_EQ(output[4], user(MessageContent("short")));

  // Two parts of 15 lines each are joined first and judged as one text of 30 lines.
  std::string joined;
  for (int i = 1; i <= 15; ++i) joined += "line " + std::to_string(i) + "\n";
  for (int i = 1; i <= 5; ++i) joined += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(output[5],
            user(MessageContent("[Output truncated: 30 lines -> showing first 20]\n" + joined)));

  // An empty part list becomes an empty plain text.
  EXPECT_EQ(output[6], user(MessageContent("")));

  EXPECT_TRUE(compressor(20).compress_messages({}).empty());
}

// Zero is a real limit and does not mean "no limit". Three lines are more than 0, so only the
// notice is left; the empty text has 0 lines, which is not more than 0, so it gets no notice. The
// assistant's text is over the limit as well and stays whole.
TEST(ContextCompressor, LimitZeroCutsEveryNonEmptyUserMessage) {
  const auto output =
      compressor(0).compress_messages({user(MessageContent("a\nb\nc")), user(MessageContent("")),
                                       message(MessageRole::Assistant, MessageContent("a\nb"))});
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0].content, MessageContent("[Output truncated: 3 lines -> showing first 0]\n"));
  EXPECT_EQ(output[1].content, MessageContent(""));
  EXPECT_EQ(output[2].content, MessageContent("a\nb"));
}

// ---- Tool pre-selection ----

const LocalCommand kListSrc{"ls", {"-la", "src"}, std::nullopt, false};
const LocalCommand kListTests{"ls", {"-la", "tests"}, std::nullopt, false};
const LocalCommand kFindFiles{"find", {".", "-type", "f"}, std::nullopt, false};

// The two remaining fields are the same for every row, so a different outcome can come only from
// the intent, the confidence or the switch.
IntentClassification classified(Intent intent, float confidence) {
  return IntentClassification{intent, confidence, "why", std::nullopt};
}

TEST(ToolPreSelector, ExtractsCommandsFromTheLastUserMessage) {
  struct Case {
    std::string text;
    std::vector<LocalCommand> commands;
  };
  // Words are found anywhere in the lowered text, inside other words too: "playlist" and "latest"
  // give "list" and "test", "profile" gives "file". A listing needs both a verb and a folder, so
  // "show me everything" yields nothing, and src wins over tests when both are named. The file
  // search is judged separately, so one text can yield both commands, the listing first.
  const std::vector<Case> cases = {
      {"Show me what is in src", {kListSrc}},
      {"list the tests", {kListTests}},
      {"list the test", {kListTests}},
      {"list src and tests", {kListSrc}},
      {"how many files are in src?", {kFindFiles}},
      {"show each file in src and count them", {kListSrc, kFindFiles}},
      {"count the lines", {}},
      {"show me everything", {}},
      {"what's in the test folder", {kListTests}},
      {"what\xE2\x80\x99s in src", {}},  // a typographic apostrophe is not "what's in"
      {"my playlist of latest songs", {kListTests}},
      {"count my profile", {kFindFiles}},
      {"HOW MANY FILES", {kFindFiles}},
      {"LIST SRC", {kListSrc}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto commands = ToolPreSelector::extract_commands({user(MessageContent(c.text))});
    EXPECT_EQ(commands, c.commands);
    // States apart from the constants that an extracted command names no working directory and
    // asks for no confirmation.
    for (const LocalCommand& command : commands) {
      EXPECT_FALSE(command.working_dir.has_value());
      EXPECT_FALSE(command.requires_confirmation);
    }
  }
}

TEST(ToolPreSelector, ReadsOnlyTheLastUserMessageAndItsTextParts) {
  // The URL holds both "src" and "list", so reading it as text would produce a command.
  const auto image = ContentPart::make_image(ImageUrl{"https://x/src/list.png", std::nullopt, {}});
  // This text would yield a command if the user had written it, so an empty result shows that the
  // role is checked.
  const auto assistant = message(MessageRole::Assistant, MessageContent("list src"));
  EXPECT_EQ(ToolPreSelector::extract_commands({}), std::vector<LocalCommand>{});
  EXPECT_EQ(ToolPreSelector::extract_commands({assistant}), std::vector<LocalCommand>{});
  // The last user message alone decides: "thanks" yields nothing, and there is no falling back to
  // the earlier "list src".
  EXPECT_EQ(ToolPreSelector::extract_commands(
                {user(MessageContent("list src")), assistant, user(MessageContent("thanks"))}),
            std::vector<LocalCommand>{});
  // An assistant message at the end does not hide the user message before it.
  EXPECT_EQ(ToolPreSelector::extract_commands({user(MessageContent("list src")), assistant}),
            std::vector<LocalCommand>{kListSrc});
  // Image URLs are not text; text parts are lowered one by one and joined by a line feed.
  EXPECT_EQ(
      ToolPreSelector::extract_commands({user(MessageContent(std::vector<ContentPart>{image}))}),
      std::vector<LocalCommand>{});
  EXPECT_EQ(ToolPreSelector::extract_commands({user(MessageContent(std::vector<ContentPart>{
                ContentPart::make_text("SHOW"), image, ContentPart::make_text("SRC")}))}),
            std::vector<LocalCommand>{kListSrc});
  // Joined, the text is "how\nmany files": the line feed breaks the phrase "how many", so no file
  // search comes of it. Single words, as in the check above, may stand in different parts.
  EXPECT_EQ(ToolPreSelector::extract_commands({user(MessageContent(std::vector<ContentPart>{
                ContentPart::make_text("how"), ContentPart::make_text("many files")}))}),
            std::vector<LocalCommand>{});
}

TEST(ToolPreSelector, SelectsByIntentAndConfidence) {
  // This text yields a command by itself, so an empty result in a row below comes from the switch,
  // the intent or the confidence.
  const std::vector<ChatMessage> messages = {user(MessageContent("list src"))};
  struct Case {
    const char* name;
    bool enabled;
    IntentClassification classification;
    bool produces;
  };
  // Shell passes whatever the confidence, NaN included. Simple code needs strictly more than 0.8,
  // and a comparison with NaN is false, so NaN fails there. The row at exactly 0.8 also pins the
  // comparison to float: 0.8f widened to double is about 0.800000012, which would pass against a
  // double 0.8.
  const std::vector<Case> cases = {
      {"shell at any confidence", true, classified(Intent::Shell, 0.0f), true},
      {"shell with NaN", true, classified(Intent::Shell, std::numeric_limits<float>::quiet_NaN()),
       true},
      {"simple code at exactly 0.8", true, classified(Intent::SimpleCode, 0.8f), false},
      {"simple code just above 0.8", true, classified(Intent::SimpleCode, 0.81f), true},
      {"simple code NaN", true,
       classified(Intent::SimpleCode, std::numeric_limits<float>::quiet_NaN()), false},
      {"meta", true, classified(Intent::Meta, 1.0f), false},
      {"debug", true, classified(Intent::Debug, 1.0f), false},
      {"unknown", true, classified(Intent::Unknown, 1.0f), false},
      {"disabled shell", false, classified(Intent::Shell, 1.0f), false},
      {"disabled simple code", false, classified(Intent::SimpleCode, 0.95f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolExecutionConfig config;
    config.enabled = c.enabled;
    const auto commands = ToolPreSelector(config).select(c.classification, messages);
    EXPECT_EQ(commands,
              c.produces ? std::vector<LocalCommand>{kListSrc} : std::vector<LocalCommand>{});
  }
}

// ---- Image decisions ----

TEST(ImageProcessor, DecidesFromThePathAlone) {
  struct Case {
    std::string source;
    bool dropped;
  };
  // Name words match anywhere in the lowered source, even within a longer word as in
  // "heroic-diagram", while an extension counts only at the very end, so "diagram.svgz" is kept. A
  // folder must stand between two separators of the same kind: "/img/" matches, "/imgs/" and
  // "/img\" do not.
  const std::vector<Case> cases = {
      {"https://example.com/img/chart.png", true},
      {"C:\\Users\\me\\Static\\chart.png", true},
      {"/home/me/Company-Logo.PNG", true},
      {"/home/me/heroic-diagram.png", true},
      {"/home/me/diagram.SVG", true},
      {"/home/me/favicon.ico", true},
      {"/home/me/diagram.svgz", false},
      {"/home/me/chart.png", false},
      {"/home/me/imgs/chart.png", false},
      {"img/chart.png", false},      // no slash before the folder
      {"/x/img\\chart.png", false},  // mixed separators do not enclose it
      {"\\\\server\\PUBLIC\\q.png", true},
      {"https://avatars.example.com/u/1.png", true},  // host names count too
      {"/a/BUTTONS/b.png", true},
      {"/a/backgrounds.jpg", true},
      {"/a/b.png?size=icon", true},
      {".ico", true},
      {"ico", false},
      {"x", false},
      {"", false},
  };
  // The default config, so the rows also pin the built-in folder list and that dropping is on
  // unless switched off.
  const ImageProcessor processor{ImagePipelineConfig{}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto results = processor.process({ImageInput{c.source, std::nullopt}});
    ASSERT_EQ(results.size(), 1u);
    const ImageProcessingResult& r = results[0];
    EXPECT_EQ(r.source, c.source);  // letter case kept
    EXPECT_FALSE(r.ocr_text.has_value());
    EXPECT_FALSE(r.caption.has_value());
    if (c.dropped) {
      EXPECT_EQ(r.reason, "Decorative image (logo/icon/favicon)");
      EXPECT_EQ(r.transmission, ImageTransmission::Dropped);
      EXPECT_FALSE(r.payload.has_value());
    } else {
      EXPECT_EQ(r.reason, "Image passed relevance check, using compressed format");
      EXPECT_EQ(r.transmission, ImageTransmission::Compressed);
      // The payload is the source as given, in its own letter case. For the empty source it is
      // present and empty, which differs from the missing payload of a dropped image.
      EXPECT_EQ(r.payload, c.source);
    }
  }
}

TEST(ImageProcessor, IsDecorativePathTakesALowerCasedPath) {
  ImagePipelineConfig config;
  // Assigning replaces the built-in folders. Each entry is looked for with a separator on both
  // sides, so "" becomes "//" and matches wherever a slash is doubled, as after the scheme of a
  // URL.
  config.ignored_directories = {"Assets", "shots", ""};
  const ImageProcessor processor(config);
  EXPECT_FALSE(processor.is_decorative_path("/x/assets/a.png"));  // entries are not lowered
  EXPECT_TRUE(processor.is_decorative_path("/x/Assets/a.png"));
  EXPECT_TRUE(processor.is_decorative_path("/x/shots/a.png"));
  EXPECT_TRUE(processor.is_decorative_path("\\x\\shots\\a.png"));
  EXPECT_TRUE(processor.is_decorative_path("x//a.png"));       // the empty entry
  EXPECT_FALSE(processor.is_decorative_path("/x/img/a.png"));  // defaults replaced
  EXPECT_FALSE(processor.is_decorative_path("/x/LOGO.PNG"));   // callers lower-case first
  // Name words do not depend on `ignored_directories`, so they still match after the folders are
  // replaced.
  EXPECT_TRUE(processor.is_decorative_path("/x/logo.png"));
  EXPECT_FALSE(processor.is_decorative_path("/x/a.SVG"));
  // Through process, the source is lowered for matching: Assets never matches.
  const auto results = processor.process({ImageInput{"/x/Assets/a.png", std::nullopt}});
  EXPECT_EQ(results.at(0).transmission, ImageTransmission::Compressed);
}

TEST(ImageProcessor, KeepsDecorativeImagesWhenNotDropping) {
  ImagePipelineConfig config;
  // With the switch off, a decorative image gets the same reason and transmission as an ordinary
  // one, so the result does not tell them apart. The second input would match by folder and by
  // extension, and its extra "high" makes no difference either.
  config.drop_decorative = false;
  const auto results = ImageProcessor(config).process(
      {ImageInput{"/a/logo.png", std::nullopt}, ImageInput{"/img/x.svg", std::string("high")}});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.reason, "Image passed relevance check, using compressed format");
    EXPECT_EQ(r.transmission, ImageTransmission::Compressed);
    EXPECT_EQ(r.payload, r.source);
  }
}

TEST(ImageProcessor, OneResultPerImageInOrder) {
  const auto results = ImageProcessor(ImagePipelineConfig{})
                           .process({ImageInput{"/a/Chart.png", std::nullopt},
                                     ImageInput{"/a/LOGO.png", std::nullopt},
                                     ImageInput{"/b/Plot.jpg", std::nullopt}});
  // A dropped image keeps its place as a result marked Dropped, so result i belongs to image i.
  // Leaving it out would give two results here and shift the last one.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].source, "/a/Chart.png");
  EXPECT_EQ(results[0].payload, "/a/Chart.png");
  EXPECT_EQ(results[1].source, "/a/LOGO.png");
  EXPECT_EQ(results[1].transmission, ImageTransmission::Dropped);
  EXPECT_EQ(results[2].source, "/b/Plot.jpg");
  EXPECT_EQ(results[2].transmission, ImageTransmission::Compressed);
  EXPECT_TRUE(ImageProcessor(ImagePipelineConfig{}).process({}).empty());
}

}  // namespace
}  // namespace tollwick::pipeline
