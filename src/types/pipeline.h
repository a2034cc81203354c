/*
 * Plain value types without behaviour beyond one equality operator: a request gathers messages,
 * images and tools, and a result gathers the classification, messages, image outcomes, commands
 * and route.
 */
#pragma once
// The records that carry one request into the pipeline and its decisions back out.
#include <optional>
#include <string>
#include <vector>

#include "types/chat.h"
#include "types/intent.h"

namespace tollwick {

struct ImageInput {
  std::string source;  // URL or file path, as given
  std::optional<std::string> detail;
};

enum class ImageTransmission { Compressed, Dropped, Original, OcrText, Caption };

struct ImageProcessingResult {
  std::string source;
  std::string reason;
  std::optional<std::string> ocr_text;
  std::optional<std::string> caption;
  std::optional<std::string> payload;
  // Starts as Compressed even while payload is empty, so set it explicitly for other outcomes.
  ImageTransmission transmission = ImageTransmission::Compressed;
};

struct LocalCommand {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  bool requires_confirmation = false;
  // Compares all four fields, so commands differing only in requires_confirmation are unequal.
  bool operator==(const LocalCommand&) const = default;
};

struct ProcessRequest {
  std::vector<ChatMessage> messages;
  std::vector<ImageInput> images;
  // Absent and present-but-empty are distinct states.
  std::optional<std::vector<Tool>> tools;
};

struct PipelineResult {
  IntentClassification classification;
  std::vector<ChatMessage> messages;
  std::vector<ImageProcessingResult> image_results;
  std::vector<LocalCommand> local_commands;
  bool handled_locally = false;
  // An untouched result reads as remote and not handled locally.
  Route route = Route::RemoteOnly;
};

}  // namespace tollwick
