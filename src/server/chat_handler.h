#pragma once
// The chat completions route once its body was accepted: counting, logging, the pipeline and
// route dispatch for non-streaming requests, forwarding to the upstream, and the streaming relay.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "http/message.h"
#include "http/server.h"
#include "server/server.h"
#include "types/chat.h"

namespace tollwick::server {

// `state` outlives every request: the listener's service owns it for the life of the process.

// Counts and logs the request, then answers it through `writer`; never fails: every Error
// becomes its JSON error response. Only "authorization" is read from `headers`.
boost::asio::awaitable<void> chat_completions_handler(const AppState& state,
                                                      const http::Headers& headers,
                                                      ChatCompletionRequest request,
                                                      http::ResponseWriter& writer);

// The non-streaming half: pipeline, then forward, local reply (the fixed document, or the local
// model's answer when routing.local-reply is "model") or cache document.
boost::asio::awaitable<Result<http::Response>> non_stream_chat_completions(
    const AppState& state, ChatCompletionRequest request, std::optional<std::string> credential);

// The streaming relay. Answers through `writer` itself; returns an Error only when nothing
// was sent yet (the caller then sends the error response).
boost::asio::awaitable<Result<void>> stream_chat_completions(const AppState& state,
                                                             ChatCompletionRequest request,
                                                             std::optional<std::string> credential,
                                                             http::ResponseWriter& writer);

// The first "authorization" value when it holds only visible ASCII (space to tilde) and tabs.
std::optional<std::string> forwarded_credential(const http::Headers& headers);

// `base` followed by "/v1/chat/completions", nothing added or removed.
std::string upstream_chat_url(std::string_view base);

// The reply to a request answered locally, members in alphabetical order.
std::string local_reply_document(std::string_view model, std::uint64_t created);

// The reply to the cache route.
std::string_view cache_document();

// An Error as its JSON error response.
http::Response error_response(const Error& error);

}  // namespace tollwick::server
