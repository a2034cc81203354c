#pragma once
// Reading and writing the chat completion wire types as JSON, and the body intake of the
// chat route with its plain-text rejections.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "types/chat.h"

namespace tollwick {

// How the HTTP layer received the body.
enum class BodyState {
  Complete,  // the whole body is in `body`
  TooLarge,  // the body was longer than the route's limit (2,097,152 bytes)
  Failed,    // the body could not be received for another reason
};

inline constexpr std::size_t kChatBodyLimit = 2097152;

// A rejected request body: status and the plain-text ("text/plain; charset=utf-8") body.
struct BodyRejection {
  unsigned status = 400;
  std::string body;
};

// What the reader does with members that the records do not know.
enum class UnknownMembers {
  Drop,  // ignored: only the known members travel on
  Keep,  // kept as written in each record's `unknown`, for the writer to put back
};

// The chat route's intake: the content-type test (415), the size (413), the reception
// (400), well-formed JSON (400) and the shape of a ChatCompletionRequest (422), in that order.
// `failure_cause` is the reason text when `state` is Failed. Keeping unknown members changes
// no rejection.
tl::expected<ChatCompletionRequest, BodyRejection> read_chat_request(
    std::optional<std::string_view> content_type, std::string_view body, BodyState state,
    std::string_view failure_cause = {}, UnknownMembers unknown = UnknownMembers::Drop);

// Whether a Content-Type value names JSON: application/json or application/*+json,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);

// Appends the request as compact JSON, members in declaration order, absent ones left out,
// kept unknown members back in their places.
void write_chat_request(const ChatCompletionRequest& request, std::string& out);
std::string to_json(const ChatCompletionRequest& request);

// Reads a local model's answer. On failure, the reader's error text
// ("missing field `usage` at line 1 column 120").
tl::expected<ChatCompletionResponse, std::string> parse_chat_response(std::string_view body);

}  // namespace tollwick
