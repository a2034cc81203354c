/*
 * Pins the text forms of intents and routes and the way free text is read back into an intent.
 * Table-driven cases run names in both directions, then feed spellings that must match or fall
 * back to Unknown. The last test checks that a classification is plain storage that leaves its
 * confidence as given.
 */
#include "types/intent.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

TEST(Intent, CanonicalNames) {
  // A new enumerator has to be added here by hand, since nothing ties this list to the enum.
  const std::vector<std::pair<Intent, std::string>> intents = {
      {Intent::Shell, "SHELL"},
      {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"},
      {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},
      {Intent::Vision, "VISION"},
      {Intent::Unknown, "UNKNOWN"}};
  for (const auto& [intent, name] : intents) {
    EXPECT_EQ(intent_name(intent), name);
    // Every name but UNKNOWN reads back as its intent; UNKNOWN does through the fallback.
    EXPECT_EQ(intent_from_str(name), intent);
  }
  EXPECT_EQ(route_name(Route::LocalOnly), "local_only");
  EXPECT_EQ(route_name(Route::LocalThenRemote), "local_then_remote");
  EXPECT_EQ(route_name(Route::RemoteOnly), "remote_only");
  EXPECT_EQ(route_name(Route::Cached), "cached");
}

TEST(Intent, FromStrUpperCasesThenComparesExactly) {
  // Matching is equality after upper-casing, with no trimming or prefix match: "SHELLS" and "
  // SHELL" both miss. The six bytes of "\xC5\xBFhell" become the five of "SHELL" and hit.
  const std::vector<std::pair<std::string, Intent>> cases = {
      {"shell", Intent::Shell},
      {"Shell", Intent::Shell},
      {"SHELL", Intent::Shell},
      {"simple_code", Intent::SimpleCode},
      {"Simple_Code", Intent::SimpleCode},
      {"simplecode", Intent::SimpleCode},
      {"SimpleCode", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"meta", Intent::Meta},
      {"debug", Intent::Debug},
      {"architecture", Intent::Architecture},
      {"exploration", Intent::Exploration},
      {"review", Intent::Review},
      {"vision", Intent::Vision},
      // Full Unicode upper-casing: the long s becomes S, the dotless i becomes I.
      {"\xC5\xBFhell", Intent::Shell},
      {"v\xC4\xB1sion", Intent::Vision},
      {"unknown", Intent::Unknown},
      {"Unknown", Intent::Unknown},
      {" SHELL", Intent::Unknown},
      {"SHELL\n", Intent::Unknown},
      {"SIMPLE-CODE", Intent::Unknown},
      {"SIMPLE CODE", Intent::Unknown},
      {"", Intent::Unknown},
      {"INTENT_NAME", Intent::Unknown},
      {"SHELLS", Intent::Unknown},
  };
  for (const auto& [text, expected] : cases) {
    // Names the input in a failure message, as the loop runs every case through one assertion.
    SCOPED_TRACE(text);
    EXPECT_EQ(intent_from_str(text), expected);
  }
}

TEST(Intent, ClassificationKeepsOutOfRangeConfidence) {
  for (const float confidence : {1.5f, -0.2f}) {
    // Positional initialisation, so reordering the struct's fields breaks this line.
    const IntentClassification c{Intent::Debug, confidence, "free text", std::nullopt};
    const IntentClassification copy = c;
    // Exact float comparison holds because copying does not round, even for -0.2f.
    EXPECT_EQ(copy.confidence, confidence);
    EXPECT_EQ(copy.reasoning, "free text");
    EXPECT_FALSE(copy.sub_intent.has_value());
  }
}

}  // namespace
}  // namespace tollwick
