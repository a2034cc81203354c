#pragma once
// The body intake of the chat route: the media type, the size and the reception of the body,
// then the reading of a ChatCompletionRequest, each refusal with its status and plain text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "http/message.h"
#include "types/chat.h"
#include "types/chat_json.h"

namespace tollwick::server {

// The most body bytes the chat route takes (2 MiB).
inline constexpr std::size_t kChatBodyLimit = 2097152;

// A rejected request body: status and the plain-text ("text/plain; charset=utf-8") body.
struct BodyRejection {
  unsigned status = 400;
  std::string body;
};

// The content-type test (415), the size (413), the reception (400), well-formed JSON (400)
// and the shape of a ChatCompletionRequest (422), in that order. `failure_cause` is the
// reason text when `state` is Failed. Keeping unknown members changes no rejection.
tl::expected<ChatCompletionRequest, BodyRejection> read_chat_request(
    std::optional<std::string_view> content_type, std::string_view body, http::BodyState state,
    std::string_view failure_cause = {}, UnknownMembers unknown = UnknownMembers::Drop);

// Whether a Content-Type value names JSON: application/json or application/*+json,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);

}  // namespace tollwick::server
