#include "pipeline/pipeline.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "intent/fast_classifier.h"
#include "log/log.h"
#include "log/untrusted.h"

namespace tollwick::pipeline {

Result<Pipeline> Pipeline::create(Config config, ClassifyMetrics counts,
                                  std::shared_ptr<const secrets::Scanner> log_scanner) {
  auto client = llm::LlmClient::create(config.llm, std::move(log_scanner));
  if (!client) return tl::unexpected(std::move(client.error()));
  intent::IntentClassifier classifier(std::move(*client), config.routing);
  // The stage objects take their copies of their sections in the constructor; the
  // configuration is moved in last.
  return Pipeline(std::move(config), std::move(classifier), counts);
}

boost::asio::awaitable<Result<PipelineResult>> Pipeline::process(ProcessRequest request) const {
  const auto start = std::chrono::steady_clock::now();
  log::pipeline().info("Stage 1: Intent Classification");
  IntentClassification classification = co_await classify_intent(request.messages);

  Route route = intent_classifier_.make_routing_decision(classification);

  PipelineResult result;
  if (route == Route::LocalOnly) {
    result.local_commands = tool_selector_.select(classification, request.messages);
  }
  if (route == Route::LocalThenRemote || route == Route::RemoteOnly) {
    log::pipeline().info("Stage 2-4: Context Compression & Prompt Engineering");
    result.messages = context_compressor_.compress_messages(request.messages);
  } else {
    // The request is consumed: its messages are the result's unchanged.
    result.messages = std::move(request.messages);
  }
  if (config_.image_pipeline.enabled && !request.images.empty()) {
    log::pipeline().info("Stage 5-8: Image Processing ({} images)", request.images.size());
    result.image_results = image_processor_.process(request.images);
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  log::pipeline().info("Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
                       intent_name(classification.intent), route_name(route));
  result.classification = std::move(classification);
  result.handled_locally = route == Route::LocalOnly;
  result.route = route;
  co_return result;
}

// `messages` belongs to the caller's frame (process), which outlives this call.
boost::asio::awaitable<IntentClassification> Pipeline::classify_intent(
    const std::vector<ChatMessage>& messages) const {
  // The classifier reads only the last user message: hand it that one message instead of a
  // copy of the whole conversation (the choice it makes is the same).
  std::vector<ChatMessage> last;
  const ChatMessage* message = intent::last_user_message(messages);
  if (message) last.push_back(*message);
  // Without a user message to classify, the model is not asked.
  const bool asks_model = message != nullptr && !message->content.empty();
  auto classification = co_await intent_classifier_.classify(std::move(last));
  if (classification) {
    if (asks_model) counts_.ok.add();
    co_return std::move(*classification);
  }
  // A client that went away cancelled the call: nobody waits for this run any more, and the
  // model did not fail, so there is nothing to warn about.
  const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
  if (cancelled != boost::asio::cancellation_type::none) {
    counts_.cancelled.add();
    co_return intent::FastClassifier::classify_fast(messages);
  }
  switch (llm::failure_of(classification.error())) {
    case llm::Failure::Unreachable: counts_.unreachable.add(); break;
    case llm::Failure::Timeout: counts_.timeout.add(); break;
    case llm::Failure::Status: counts_.status.add(); break;
    case llm::Failure::InvalidReply: counts_.invalid_reply.add(); break;
  }
  log::pipeline().warn("LLM classification failed: {}, falling back to fast classifier",
                       log::untrusted(classification.error().message()));
  co_return intent::FastClassifier::classify_fast(messages);
}

}  // namespace tollwick::pipeline
