#include "intent/intent_classifier.h"

#include <cmath>
#include <limits>

#include "intent/fast_classifier.h"
#include "intent/routing.h"
#include "json/json.h"

namespace tollwick::intent {

const std::string_view kClassificationPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

const std::string_view kClassificationSystemPrompt =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

namespace {

constexpr std::string_view kUserRequestFraming = "\n\nUser request:\n";
constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";

// The length of a Unicode white-space character (White_Space property) at the start of
// `text`, or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (text.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (text.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The same at the end of `text`.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    // Only a whole character counts: its first byte must not be a continuation byte.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    return leading_space(tail) == len ? len : 0;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// The span from the first `open` through the last `close`, both included, when both occur in
// that order. A reversed pair (the last `close` before the first `open`) gives no span, and
// the choice goes on with the next rule.
std::optional<std::string_view> span(std::string_view reply, char open, char close) {
  auto first = reply.find(open);
  auto last = reply.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return std::nullopt;
  return reply.substr(first, last - first + 1);
}

// The JSON text inside a model's reply: a fenced block, the object span, the array span, or the
// trimmed reply.
std::string_view json_text_of(std::string_view reply) {
  if (auto fence = reply.find(kOpeningFence); fence != std::string_view::npos) {
    std::string_view after = reply.substr(fence);
    auto start = after.find('[');
    if (start == std::string_view::npos) start = after.find('{');
    if (start != std::string_view::npos) {
      std::string_view json = after.substr(start);
      return json.substr(0, json.find(kClosingFence));
    }
  }
  if (auto object = span(reply, '{', '}')) return *object;
  if (auto array = span(reply, '[', ']')) return *array;
  return trim_unicode(reply);
}

// A JSON number as a 64-bit float narrowed to 32 bits, rounding to the nearest (beyond the
// float range: infinity, never undefined behaviour).
float narrow(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float still rounds down to it.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    if (std::fabs(value) >= kOverflow)
      return value > 0 ? std::numeric_limits<float>::infinity()
                       : -std::numeric_limits<float>::infinity();
    return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(value);
}

std::optional<double> number_of(const json::Value& value) {
  const auto& s = value.storage();
  if (const auto* i = std::get_if<std::int64_t>(&s)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&s)) return *d;
  return std::nullopt;
}

const std::string* string_of(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return std::get_if<std::string>(&it->second.storage());
}

}  // namespace

Result<IntentClassification> IntentClassifier::parse_classification_response(
    std::string_view reply) {
  auto parsed = json::parse(json_text_of(reply));
  if (!parsed)
    return fail(ErrorKind::Intent, "Failed to parse intent classification: " + parsed.error());

  IntentClassification result;
  result.intent = Intent::Unknown;
  result.confidence = 0.0f;
  result.reasoning = "No reasoning provided";
  // Only an object has members; any other value leaves every default in place.
  const auto* object = std::get_if<json::Object>(&parsed->storage());
  if (object == nullptr) return result;
  if (const std::string* intent = string_of(*object, "intent"))
    result.intent = intent_from_str(*intent);
  if (auto it = object->find("confidence"); it != object->end()) {
    if (auto number = number_of(it->second)) result.confidence = narrow(*number);
  }
  if (const std::string* reasoning = string_of(*object, "reasoning")) result.reasoning = *reasoning;
  if (const std::string* sub = string_of(*object, "sub_intent")) result.sub_intent = *sub;
  return result;
}

IntentClassifier::IntentClassifier(llm::LlmClient client, RoutingConfig routing)
    : client_(std::move(client)), routing_(std::move(routing)) {
  std::string prefix;
  prefix.reserve(kClassificationPrompt.size() + kUserRequestFraming.size());
  prefix += kClassificationPrompt;
  prefix += kUserRequestFraming;
  request_ = client_.request_template(std::string(kClassificationSystemPrompt), prefix);
}

boost::asio::awaitable<Result<IntentClassification>> IntentClassifier::classify(
    std::vector<ChatMessage> messages) const {
  const ChatMessage* message = last_user_message(messages);
  if (message == nullptr || message->content.empty()) {
    co_return IntentClassification{Intent::Unknown, 0.0f, "No user message found", std::nullopt};
  }

  // The prompt, then the user's text, as one user message after the system instruction.
  std::string body = message->content.is_text()
                         ? request_.body_for(message->content.text())
                         : request_.body_for(message->content.text_content());
  auto reply = co_await client_.chat_completion_body(std::move(body));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  std::string answer = reply->choices.empty()
                           ? std::string()
                           : reply->choices.front().message.content.text_content();
  co_return parse_classification_response(answer);
}

Route IntentClassifier::make_routing_decision(const IntentClassification& classification) const {
  return decide_route(routing_, classification);
}

}  // namespace tollwick::intent
