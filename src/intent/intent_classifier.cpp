// Provisional: model classification reports a failure until the local model client lands.
#include "intent/intent_classifier.h"

namespace tollwick::intent {

const std::string_view kClassificationPrompt = "";
const std::string_view kClassificationSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

boost::asio::awaitable<Result<IntentClassification>> IntentClassifier::classify(
    std::vector<ChatMessage> messages) const {
  co_return fail(ErrorKind::Intent, "not implemented");
}

Result<IntentClassification> IntentClassifier::parse_classification_response(
    std::string_view reply) {
  return fail(ErrorKind::Intent, "not implemented");
}

Route IntentClassifier::make_routing_decision(const IntentClassification&) const {
  return Route::RemoteOnly;
}

}  // namespace tollwick::intent
