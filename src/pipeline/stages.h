#pragma once
// The pure stages of the pipeline: tool pre-selection, context compression, image decisions.
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "types/chat.h"
#include "types/intent.h"
#include "types/pipeline.h"

namespace tollwick::pipeline {

class ContextCompressor {
 public:
  explicit ContextCompressor(TextCompressionConfig config) : config_(std::move(config)) {}
  // Cuts a text to `max_files_in_listing` lines behind the truncation notice.
  std::string compress(std::string_view text) const;
  // Every user message as plain text of its compressed text rendering; others copied.
  std::vector<ChatMessage> compress_messages(const std::vector<ChatMessage>& messages) const;

 private:
  TextCompressionConfig config_;
};

class ToolPreSelector {
 public:
  explicit ToolPreSelector(ToolExecutionConfig config) : config_(std::move(config)) {}
  std::vector<LocalCommand> select(const IntentClassification& classification,
                                   const std::vector<ChatMessage>& messages) const;
  static std::vector<LocalCommand> extract_commands(const std::vector<ChatMessage>& messages);

 private:
  ToolExecutionConfig config_;
};

class ImageProcessor {
 public:
  explicit ImageProcessor(ImagePipelineConfig config) : config_(std::move(config)) {}
  // `path` is already lower-cased.
  bool is_decorative_path(std::string_view path) const;
  std::vector<ImageProcessingResult> process(const std::vector<ImageInput>& images) const;
  const ImagePipelineConfig& config() const { return config_; }

 private:
  ImagePipelineConfig config_;
};

}  // namespace tollwick::pipeline
