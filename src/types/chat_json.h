#pragma once
// Reading and writing the chat completion wire types as JSON.
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "types/chat.h"

namespace tollwick {

// Why a body is not a ChatCompletionRequest, and where that showed.
struct ChatReadError {
  enum class Kind {
    Syntax,  // not well-formed JSON
    Shape,   // well-formed JSON of another shape than a ChatCompletionRequest
  };
  Kind kind = Kind::Syntax;
  // The reader's description with its position and, for Shape, the path to the value:
  // "messages[0]: missing field `content` at line 1 column 40".
  std::string message;
  std::size_t offset = 0;  // bytes of the body consumed when the problem showed
};

// What the reader does with members that the records do not know.
enum class UnknownMembers {
  Drop,  // ignored: only the known members travel on
  Keep,  // kept as written in each record's `unknown`, for the writer to put back
};

// Reads the first JSON value of `body` (what follows it is not looked at) as a
// ChatCompletionRequest. Keeping unknown members changes no error.
tl::expected<ChatCompletionRequest, ChatReadError> parse_chat_request(
    std::string_view body, UnknownMembers unknown = UnknownMembers::Drop);

// Appends the request as compact JSON, members in declaration order, absent ones left out,
// kept unknown members back in their places.
void write_chat_request(const ChatCompletionRequest& request, std::string& out);
std::string to_json(const ChatCompletionRequest& request);

// Reads a local model's answer. On failure, the reader's error text
// ("missing field `usage` at line 1 column 120").
tl::expected<ChatCompletionResponse, std::string> parse_chat_response(std::string_view body);

}  // namespace tollwick
