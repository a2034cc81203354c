// Provisional: the local model client fails every call until the HTTP transport lands.
#include "llm/llm_client.h"

namespace tollwick::llm {

Result<LlmClient> LlmClient::create(LlmConfig config) {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(config.timeout_secs);
  auto client = http::Client::create(std::move(options));
  if (!client) return tl::unexpected(Error(ConfigError::validation(client.error())));
  return LlmClient(std::move(config), std::move(*client));
}

boost::asio::awaitable<Result<ChatCompletionResponse>> LlmClient::chat_completion(
    std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const {
  co_return fail(ErrorKind::Http, "not implemented");
}

}  // namespace tollwick::llm
