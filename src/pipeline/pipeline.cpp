// Provisional: the pipeline routes every request remote_only until classification lands.
#include "pipeline/pipeline.h"

namespace tollwick::pipeline {

Result<Pipeline> Pipeline::create(Config config) {
  auto client = llm::LlmClient::create(config.llm);
  if (!client) return tl::unexpected(std::move(client.error()));
  intent::IntentClassifier classifier(std::move(*client), config.routing);
  return Pipeline(std::move(config), std::move(classifier));
}

boost::asio::awaitable<Result<PipelineResult>> Pipeline::process(ProcessRequest request) const {
  PipelineResult result;
  result.messages = std::move(request.messages);
  result.route = Route::RemoteOnly;
  co_return result;
}

boost::asio::awaitable<IntentClassification> Pipeline::classify_intent(
    const std::vector<ChatMessage>&) const {
  co_return IntentClassification{};
}

}  // namespace tollwick::pipeline
