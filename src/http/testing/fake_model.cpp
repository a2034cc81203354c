/*
 * Builds chat completion replies as JSON text, escaping the variable strings. A classification is
 * nested: its JSON object is itself escaped as the message content, so a reader parses the outer
 * document first and then that string.
 */
#include "http/testing/fake_model.h"

#include <fmt/format.h>

#include "error/error.h"

namespace tollwick::http::testing {

std::string chat_completion_body(std::string_view content) {
  std::string body =
      R"({"id":"chatcmpl-test","object":"chat.completion","created":1700000000,"model":"test-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":)";
  append_json_string(body, content);
  body +=
      R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";
  return body;
}

FakeResponse model_reply(std::string_view content) {
  return FakeResponse::json(200, chat_completion_body(content));
}

FakeResponse classification_reply(std::string_view intent, double confidence,
                                  std::string_view reasoning) {
  std::string json = R"({"intent": )";
  append_json_string(json, intent);
  // The number is printed without quotes and must be finite, since NaN or infinity has no JSON
  // form.
  json += fmt::format(R"(, "confidence": {}, "reasoning": )", confidence);
  append_json_string(json, reasoning);
  json += "}";
  return model_reply(json);
}

}  // namespace tollwick::http::testing
