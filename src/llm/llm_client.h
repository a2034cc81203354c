#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "error/error.h"
#include "http/client.h"
#include "llm/call_limiter.h"
#include "secrets/scanner.h"
#include "types/chat.h"

namespace tollwick::llm {

// The longest answer taken from the local model; a longer one fails the call.
inline constexpr std::uint64_t kMaxModelAnswerBytes = 4 * 1024 * 1024;

// The most of a failing peer's error body that a log line shows.
inline constexpr std::size_t kLoggedErrorBytes = 256;

// What a log line shows of a peer's error text: with a scanner, each secret in the whole text
// replaced by its marker first; then the first kLoggedErrorBytes bytes (whole UTF-8
// characters), followed by "..." when there was more.
std::string loggable_error_text(std::string_view text, const secrets::Scanner* scanner);

// One bounded, non-streaming chat completion to the local model. Shared by all requests and
// holds no per-request state of its own; calls in flight are bounded by
// llm.max-concurrent-requests (the limiter is shared by copies and safe across threads).
class LlmClient {
 public:
  // Builds the HTTP client; fails (kind Config, holding Validation) only when the client
  // cannot be built. `log_scanner`, the secret gate's when it is on, redacts what a failing
  // model's error body shows in the log (servers echo the request there).
  [[nodiscard]] static Result<LlmClient> create(
      LlmConfig config, std::shared_ptr<const secrets::Scanner> log_scanner = nullptr);

  // Posts one non-streaming chat completion, with `system_prompt` first when given. Returns
  // the reply, or an Error (kind Timeout, Http or Llm). A call that waits for a free slot
  // spends its time limit waiting; one whose limit runs out there fails with kind Timeout.
  [[nodiscard]] boost::asio::awaitable<Result<ChatCompletionResponse>> chat_completion(
      std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const;

  // A request that differs from call to call only in the end of its one user message,
  // written once: each call then escapes only its own text. The model's classification
  // prompt is most of what a classification request holds.
  class RequestTemplate {
   public:
    // The body chat_completion() would write for the user message `prefix` + `text`.
    std::string body_for(std::string_view text) const;

   private:
    friend class LlmClient;
    std::string head_;  // up to the end of the user message's escaped prefix
    std::string tail_;  // from its closing quotation mark on
  };

  // The template of chat_completion({user: `prefix` + ...}, `system_prompt`).
  [[nodiscard]] RequestTemplate request_template(std::string system_prompt,
                                                 std::string_view prefix) const;

  // chat_completion() for a body already written (by a RequestTemplate).
  [[nodiscard]] boost::asio::awaitable<Result<ChatCompletionResponse>> chat_completion_body(
      std::string body) const;

  // A local model's answer, head and whole body, whatever its status.
  struct Reply {
    unsigned status = 0;
    std::string status_text;  // the number and the reason phrase: "503 Service Unavailable"
    std::string body;
  };

  // Posts `body`, a chat completion request written by the caller, to the endpoint as JSON
  // (no header of the system's own) and reads the whole answer within the time limit, in a
  // slot of the same limiter (no free slot in time: kind Timeout). Logs nothing: what a
  // failure means is the caller's to say.
  [[nodiscard]] boost::asio::awaitable<tl::expected<Reply, http::ClientError>> post(
      std::string body) const;

  const LlmConfig& config() const { return config_; }
  const CallLimiter& limiter() const { return limiter_; }

 private:
  LlmClient(LlmConfig config, http::Client client,
            std::shared_ptr<const secrets::Scanner> log_scanner);
  // The request chat_completion() writes.
  ChatCompletionRequest request_of(std::vector<ChatMessage> messages,
                                   std::optional<std::string> system_prompt) const;
  LlmConfig config_;
  std::shared_ptr<const secrets::Scanner> log_scanner_;
  http::Client client_;
  CallLimiter limiter_;
  // The endpoint parsed once; a URL that cannot be used fails every call (as a transport
  // failure), never the construction.
  tl::expected<http::Url, http::ClientError> url_;
};

// Why a call to chat_completion failed, read from the Error it returned (or from the reading
// of its reply by the caller, kind Intent): for counting.
enum class Failure {
  Unreachable,   // no answer: refused, unresolvable, TLS, broken off
  Timeout,       // no answer within the time limit
  Status,        // an answer with a status outside 200 to 299
  InvalidReply,  // an answer that is not what was asked for
};
Failure failure_of(const Error& error);

// A response body as text, decoded by the charset that `content_type` names (UTF-8 when it
// names none or one that is unknown); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, const std::string* content_type);

}  // namespace tollwick::llm
