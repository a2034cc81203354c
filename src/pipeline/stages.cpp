#include "pipeline/stages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "intent/fast_classifier.h"
#include "types/text.h"

namespace tollwick::pipeline {
namespace {

// Lines end at a line feed; a text that does not end in one has one more line after the last.
std::uint64_t count_lines(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + ((!text.empty() && text.back() != '\n') ? 1 : 0);
}

// The notice, then the first `limit` lines of `text` (which has more than `limit` lines, so
// each of them ends in a line feed), each ended by one line feed; a carriage return just
// before a line feed belongs to the ending and is dropped.
std::string truncate_lines(std::string_view text, std::uint64_t lines, std::uint64_t limit) {
  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines, limit);
  const char* p = text.data();
  const char* const end = p + text.size();
  for (std::uint64_t i = 0; i < limit; ++i) {
    const char* feed =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = (feed > p && feed[-1] == '\r') ? feed - 1 : feed;
    out.append(p, line_end);
    out.push_back('\n');
    p = feed + 1;
  }
  return out;
}

LocalCommand command(std::string program, std::vector<std::string> args) {
  return LocalCommand{std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

// ---- Context compression ----

std::string ContextCompressor::compress(std::string_view text) const {
  const std::uint64_t lines = count_lines(text);
  if (lines <= config_.max_files_in_listing) return std::string(text);
  return truncate_lines(text, lines, config_.max_files_in_listing);
}

std::vector<ChatMessage> ContextCompressor::compress_messages(
    const std::vector<ChatMessage>& messages) const {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    if (message.role != MessageRole::User) {
      out.push_back(message);
      continue;
    }
    // Short texts (the usual case) are moved through rather than copied a second time.
    std::string text = message.content.text_content();
    const std::uint64_t lines = count_lines(text);
    if (lines > config_.max_files_in_listing) {
      text = truncate_lines(text, lines, config_.max_files_in_listing);
    }
    // Only the content is rewritten: every other member, kept unknown ones included, travels
    // on as it came.
    ChatMessage& compressed = out.emplace_back();
    compressed.role = MessageRole::User;
    compressed.content = MessageContent(std::move(text));
    compressed.name = message.name;
    compressed.tool_call_id = message.tool_call_id;
    compressed.tool_calls = message.tool_calls;
    compressed.unknown = message.unknown;
  }
  return out;
}

// ---- Tool pre-selection ----

std::vector<LocalCommand> ToolPreSelector::select(const IntentClassification& classification,
                                                  const std::vector<ChatMessage>& messages) const {
  if (!config_.enabled) return {};
  if (classification.intent == Intent::Shell) return extract_commands(messages);
  // Strictly above 0.8 (as a 32-bit float); NaN compares false and never qualifies.
  if (classification.intent == Intent::SimpleCode && classification.confidence > 0.8f) {
    return extract_commands(messages);
  }
  return {};
}

std::vector<LocalCommand> ToolPreSelector::extract_commands(
    const std::vector<ChatMessage>& messages) {
  const ChatMessage* message = intent::last_user_message(messages);
  if (message == nullptr) return {};
  const MessageContent content = intent::lowered_content(message->content);

  std::vector<LocalCommand> commands;
  if (content.contains("list") || content.contains("show") || content.contains("what's in")) {
    if (content.contains("src")) {
      commands.push_back(command("ls", {"-la", "src"}));
    } else if (content.contains("test")) {
      commands.push_back(command("ls", {"-la", "tests"}));
    }
  }
  if ((content.contains("count") || content.contains("how many")) && content.contains("file")) {
    commands.push_back(command("find", {".", "-type", "f"}));
  }
  return commands;
}

// ---- Image decisions ----

bool ImageProcessor::is_decorative_path(std::string_view path) const {
  for (const std::string& dir : config_.ignored_directories) {
    // Entries are used as configured: one with capital letters never matches a lower-cased path.
    if (path.find(fmt::format("/{}/", dir)) != std::string_view::npos ||
        path.find(fmt::format("\\{}\\", dir)) != std::string_view::npos) {
      return true;
    }
  }
  static constexpr std::array<std::string_view, 11> kDecorativeWords = {
      "logo",   "icon", "favicon",    "avatar",    "badge",     "button",
      "banner", "hero", "background", "wallpaper", "decoration"};
  for (std::string_view word : kDecorativeWords) {
    if (path.find(word) != std::string_view::npos) return true;
  }
  if (path.size() >= 4) {
    const std::string_view suffix = path.substr(path.size() - 4);
    if (suffix == ".ico" || suffix == ".svg") return true;
  }
  return false;
}

std::vector<ImageProcessingResult> ImageProcessor::process(
    const std::vector<ImageInput>& images) const {
  std::vector<ImageProcessingResult> results;
  results.reserve(images.size());
  for (const ImageInput& image : images) {
    // Matching uses a lower-cased copy; the result keeps the source as it arrived.
    const bool decorative = is_decorative_path(to_lower(image.source));
    ImageProcessingResult result;
    result.source = image.source;
    if (decorative && config_.drop_decorative) {
      result.reason = "Decorative image (logo/icon/favicon)";
      result.transmission = ImageTransmission::Dropped;
    } else {
      result.reason = "Image passed relevance check, using compressed format";
      result.payload = image.source;
      result.transmission = ImageTransmission::Compressed;
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace tollwick::pipeline
