#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "error/error.h"
#include "intent/intent_classifier.h"
#include "metrics/registry.h"
#include "pipeline/stages.h"
#include "secrets/scanner.h"
#include "types/pipeline.h"

namespace tollwick::pipeline {

// Classification calls to the local model by outcome: answered, or fallen back to the keyword
// classifier for a cause. Empty handles count nothing.
struct ClassifyMetrics {
  metrics::Counter ok;
  metrics::Counter unreachable;    // no answer: refused, unresolvable, broken off
  metrics::Counter timeout;        // no answer in time
  metrics::Counter status;         // an answer with a failure status
  metrics::Counter invalid_reply;  // an answer that is no chat completion or no classification
  metrics::Counter cancelled;      // the client went away first
};

// The decision core: classification (model, keyword fallback), routing, tool pre-selection,
// context compression and image decisions. Immutable after construction; shared by all
// requests without locks.
class Pipeline {
 public:
  // Fails only when the local model's HTTP client cannot be built. The classification calls
  // are counted into `counts`. `log_scanner` (the secret gate's, when it is on) redacts what
  // the local model's error bodies show in the log.
  [[nodiscard]] static Result<Pipeline> create(
      Config config, ClassifyMetrics counts = {},
      std::shared_ptr<const secrets::Scanner> log_scanner = nullptr);

  [[nodiscard]] boost::asio::awaitable<Result<PipelineResult>> process(
      ProcessRequest request) const;

  const Config& config() const { return config_; }
  // The local model's client that classification uses, shared with local replies.
  const llm::LlmClient& local_model() const { return intent_classifier_.client(); }

 private:
  Pipeline(Config config, intent::IntentClassifier classifier, ClassifyMetrics counts)
      : config_(std::move(config)),
        counts_(counts),
        intent_classifier_(std::move(classifier)),
        image_processor_(config_.image_pipeline),
        tool_selector_(config_.tool_execution),
        context_compressor_(config_.text_compression) {}

  // Model classification with the keyword fallback; never fails.
  boost::asio::awaitable<IntentClassification> classify_intent(
      const std::vector<ChatMessage>& messages) const;

  Config config_;
  ClassifyMetrics counts_;
  intent::IntentClassifier intent_classifier_;
  ImageProcessor image_processor_;
  ToolPreSelector tool_selector_;
  ContextCompressor context_compressor_;
};

}  // namespace tollwick::pipeline
