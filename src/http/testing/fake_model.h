#pragma once
// For tests: answers of an OpenAI-compatible local model, for a FakeServer.
#include <string>
#include <string_view>

#include "http/testing/fake_server.h"

namespace tollwick::http::testing {

// A complete chat completion document whose one choice is an assistant message holding
// `content`.
std::string chat_completion_body(std::string_view content);

// 200, "application/json", chat_completion_body(content).
FakeResponse model_reply(std::string_view content);

// The reply of a model that classifies: {"intent": ..., "confidence": ..., "reasoning": ...}.
FakeResponse classification_reply(std::string_view intent, double confidence,
                                  std::string_view reasoning = "test");

}  // namespace tollwick::http::testing
