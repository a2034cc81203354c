#include "llm/llm_client.h"

#include <unicode/ucnv.h>

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "log/log.h"
#include "log/untrusted.h"
#include "secrets/report.h"
#include "types/chat_json.h"

namespace tollwick::llm {

namespace asio = boost::asio;

namespace {

// The start of the error text of an answer with a failure status.
constexpr std::string_view kStatusFailure = "Request failed with status";

// Limits beyond a century are treated as a century: the clocks cannot represent much more.
constexpr std::uint64_t kMaxTimeoutSecs = 100ull * 365 * 24 * 3600;

std::chrono::seconds limit_of(const LlmConfig& config) {
  return std::chrono::seconds(std::min(config.timeout_secs, kMaxTimeoutSecs));
}

// What is left of a call's time limit (none: zero, and the exchange times out at once).
std::chrono::milliseconds left_until(CallLimiter::Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - CallLimiter::Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The charset parameter of a content type, lower-cased, or "".
std::string charset_of(std::string_view content_type) {
  const std::string lowered = ascii_lowered(content_type);
  auto pos = lowered.find("charset=");
  if (pos == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(pos + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  append_utf8_lossy(out, in);
  return out;
}

// "503 Service Unavailable": the number, then the standard reason phrase or the peer's own.
std::string status_line_text(const http::ClientResponse& response) {
  const unsigned status = response.status();
  std::string text = std::to_string(status);
  std::string_view reason = http::canonical_reason(status);
  if (reason.empty()) reason = response.reason();
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

}  // namespace

std::string decode_body_text(std::string_view body, const std::string* content_type) {
  std::string charset = content_type != nullptr ? charset_of(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status)) return utf8_lossy(body);
  ucnv_close(converter);
  std::string out(body.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t length =
      ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   body.data(), static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return utf8_lossy(body);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

LlmClient::LlmClient(LlmConfig config, http::Client client,
                     std::shared_ptr<const secrets::Scanner> log_scanner)
    : config_(std::move(config)),
      log_scanner_(std::move(log_scanner)),
      client_(std::move(client)),
      limiter_(static_cast<std::size_t>(config_.max_concurrent_requests)),
      url_(http::parse_url(config_.endpoint)) {}

Result<LlmClient> LlmClient::create(LlmConfig config,
                                    std::shared_ptr<const secrets::Scanner> log_scanner) {
  http::ClientOptions options;
  options.total_timeout = limit_of(config);
  auto client = http::Client::create(std::move(options));
  if (!client) return tl::unexpected(Error(ConfigError::validation(client.error())));
  return LlmClient(std::move(config), std::move(*client), std::move(log_scanner));
}

std::string loggable_error_text(std::string_view text, const secrets::Scanner* scanner) {
  std::string out;
  if (scanner != nullptr) {
    out = secrets::redact(text, scanner->scan(text));
  } else {
    out.assign(text.substr(0, kLoggedErrorBytes + 1));
  }
  if (out.size() <= kLoggedErrorBytes) return out;
  std::size_t cut = kLoggedErrorBytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0u) == 0x80u) --cut;
  out.resize(cut);
  out += "...";
  return out;
}

namespace {

// What stands for the varying text while a template is written: plain letters, which escaping
// leaves as they are.
constexpr std::string_view kTemplateMark = "TollwickTemplateTextGoesHere";

}  // namespace

ChatCompletionRequest LlmClient::request_of(std::vector<ChatMessage> messages,
                                            std::optional<std::string> system_prompt) const {
  ChatCompletionRequest request;
  request.model = config_.model;
  request.messages.reserve(messages.size() + 1);
  if (system_prompt) {
    ChatMessage system;
    system.role = MessageRole::System;
    system.content = MessageContent(std::move(*system_prompt));
    request.messages.push_back(std::move(system));
  }
  std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;
  return request;
}

LlmClient::RequestTemplate LlmClient::request_template(std::string system_prompt,
                                                       std::string_view prefix) const {
  std::vector<ChatMessage> messages(1);
  messages[0].role = MessageRole::User;
  messages[0].content = MessageContent(std::string(prefix) + std::string(kTemplateMark));
  std::string body;
  write_chat_request(request_of(std::move(messages), std::move(system_prompt)), body);
  // The user message is the last one, and nothing after it holds text of the caller's.
  const std::size_t mark = body.rfind(kTemplateMark);
  RequestTemplate t;
  t.head_ = body.substr(0, mark);
  t.tail_ = body.substr(mark + kTemplateMark.size());
  return t;
}

std::string LlmClient::RequestTemplate::body_for(std::string_view text) const {
  std::string body;
  body.reserve(head_.size() + text.size() + text.size() / 8 + tail_.size());
  body += head_;
  append_json_string_content(body, text);
  body += tail_;
  return body;
}

asio::awaitable<Result<ChatCompletionResponse>> LlmClient::chat_completion(
    std::vector<ChatMessage> messages, std::optional<std::string> system_prompt) const {
  std::string body;
  write_chat_request(request_of(std::move(messages), std::move(system_prompt)), body);
  co_return co_await chat_completion_body(std::move(body));
}

asio::awaitable<Result<ChatCompletionResponse>> LlmClient::chat_completion_body(
    std::string body) const {
  if (!url_) {
    log::llm().error("LLM request error: {}", log::untrusted(url_.error().message));
    co_return fail(ErrorKind::Http, url_.error().message);
  }

  // The limit is applied twice with the same length: as the HTTP client's own limit on the
  // whole exchange, and as an outer limit on sending and receiving the head, under which the
  // pending request is always consulted first. The client's limit starts first, when the
  // request is issued, so whenever the outer one has run out the client's has too and the
  // pending request has already ended with its own time-out: the outer limit can never decide
  // the outcome, and waiting on a timer of its own would only cost a second timer, two
  // spawned coroutines and a join per call.
  // The wait for a slot spends the same limit, so the exchange gets what is left of it.
  const auto deadline = CallLimiter::Clock::now() + limit_of(config_);
  auto slot = co_await limiter_.acquire(deadline);
  if (!slot) {
    if (slot.error() == CallLimiter::Refusal::Cancelled)
      co_return fail(ErrorKind::Http, "request cancelled");
    log::llm().error("LLM request timeout after {}s", config_.timeout_secs);
    co_return fail(ErrorKind::Timeout,
                   fmt::format("LLM request timed out after {}s", config_.timeout_secs));
  }
  http::Headers headers{{"content-type", "application/json"}};
  auto sent =
      co_await client_.post(*url_, std::move(headers), std::move(body), left_until(deadline));
  if (!sent) {
    const http::ClientError& error = sent.error();
    // A caller that went away is not a failure of the model server: nothing to report.
    if (error.kind != http::ClientError::Kind::Cancelled)
      log::llm().error("LLM request error: {}", log::untrusted(error.message));
    co_return fail(ErrorKind::Http, error.message);
  }

  http::ClientResponse& response = *sent;
  unsigned status = response.status();
  if (status < 200 || status > 299) {
    auto raw = co_await response.read_all(kMaxModelAnswerBytes);
    std::string text =
        raw ? decode_body_text(*raw, response.header("content-type")) : std::string();
    const std::string status_text = status_line_text(response);
    // The body is shown once, here, and only its start: OpenAI-compatible servers echo the
    // request in their 4xx bodies, and the request holds what the user wrote.
    log::llm().error("LLM request failed: {} - {}", log::untrusted(status_text),
                     log::untrusted(loggable_error_text(text, log_scanner_.get())));
    co_return fail(ErrorKind::Llm, fmt::format("{} {}", kStatusFailure, status_text));
  }

  auto raw = co_await response.read_all(kMaxModelAnswerBytes);
  if (!raw) co_return fail(ErrorKind::Llm, "Failed to parse LLM response: " + raw.error().message);
  auto parsed = parse_chat_response(*raw);
  if (!parsed) co_return fail(ErrorKind::Llm, "Failed to parse LLM response: " + parsed.error());
  co_return std::move(*parsed);
}

Failure failure_of(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Timeout: return Failure::Timeout;
    case ErrorKind::Http:
      // The HTTP client's own error, whose text says which.
      return error.payload_message() == http::kTimedOutMessage ? Failure::Timeout
                                                               : Failure::Unreachable;
    case ErrorKind::Llm:
      return error.payload_message().starts_with(kStatusFailure) ? Failure::Status
                                                                 : Failure::InvalidReply;
    default: return Failure::InvalidReply;
  }
}

asio::awaitable<tl::expected<LlmClient::Reply, http::ClientError>> LlmClient::post(
    std::string body) const {
  if (!url_) co_return tl::unexpected(url_.error());
  const auto deadline = CallLimiter::Clock::now() + limit_of(config_);
  auto slot = co_await limiter_.acquire(deadline);
  if (!slot) {
    if (slot.error() == CallLimiter::Refusal::Cancelled)
      co_return tl::unexpected(
          http::ClientError{http::ClientError::Kind::Cancelled, "request cancelled"});
    co_return tl::unexpected(http::ClientError{http::ClientError::Kind::Timeout,
                                               "no free slot toward the local model in time"});
  }
  http::Headers headers{{"content-type", "application/json"}};
  auto sent =
      co_await client_.post(*url_, std::move(headers), std::move(body), left_until(deadline));
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  auto raw = co_await sent->read_all(kMaxModelAnswerBytes);
  if (!raw) co_return tl::unexpected(std::move(raw.error()));
  co_return Reply{sent->status(), status_line_text(*sent), std::move(*raw)};
}

}  // namespace tollwick::llm
