#pragma once
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "error/error.h"
#include "http/client.h"
#include "types/chat.h"

namespace tollwick::llm {

// One bounded, non-streaming chat completion to the local model. Shared by all requests and
// holds no per-request state, so concurrent calls need no lock.
class LlmClient {
 public:
  // Builds the HTTP client; fails (kind Config, holding Validation) only when the client
  // cannot be built.
  [[nodiscard]] static Result<LlmClient> create(LlmConfig config);

  // Posts one non-streaming chat completion, with `system_prompt` first when given. Returns
  // the reply, or an Error (kind Timeout, Http or Llm).
  [[nodiscard]] boost::asio::awaitable<Result<ChatCompletionResponse>> chat_completion(
      std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const;

  const LlmConfig& config() const { return config_; }

 private:
  LlmClient(LlmConfig config, http::Client client)
      : config_(std::move(config)), client_(std::move(client)) {}
  LlmConfig config_;
  http::Client client_;
};

}  // namespace tollwick::llm
