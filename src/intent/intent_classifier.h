#pragma once
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "error/error.h"
#include "llm/llm_client.h"
#include "types/chat.h"
#include "types/intent.h"

namespace tollwick::intent {

// The fixed classification prompt (872 bytes) and the system instruction sent with it.
extern const std::string_view kClassificationPrompt;
extern const std::string_view kClassificationSystemPrompt;

// Asks the local model for a request's intent, and decides the route.
class IntentClassifier {
 public:
  IntentClassifier(llm::LlmClient client, RoutingConfig routing);

  // At most one model call; UNKNOWN/0.0/"No user message found" without a call when the last
  // user message is missing or empty.
  [[nodiscard]] boost::asio::awaitable<Result<IntentClassification>> classify(
      std::vector<ChatMessage> messages) const;

  // Reads the model's reply text (fenced, object span, array span, trimmed). Pure.
  [[nodiscard]] static Result<IntentClassification> parse_classification_response(
      std::string_view reply);

  Route make_routing_decision(const IntentClassification& classification) const;

  // The local model's client (and its keep-alive pool).
  const llm::LlmClient& client() const { return client_; }

 private:
  llm::LlmClient client_;
  RoutingConfig routing_;
  // The classification request written once but for the user's text.
  llm::LlmClient::RequestTemplate request_;
};

}  // namespace tollwick::intent
