// "/v1/chat/completions": the body intake, then the chat handler.
#include "server/chat_handler.h"
#include "server/chat_intake.h"
#include "server/service.h"

namespace tollwick::server {

namespace {

// Takes the rejection by value so that its text can be moved into the response instead of copied.
http::Response rejection_response(BodyRejection rejection) {
  http::Response response;
  response.status = rejection.status;
  response.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  response.body = std::move(rejection.body);
  return response;
}

}  // namespace

boost::asio::awaitable<void> chat_route(const AppState& state, http::Request& request,
                                        http::ResponseWriter& writer) {
  // Stays empty when the header is absent, which the intake answers with 415. Otherwise it views
  // the header's text without owning it.
  std::optional<std::string_view> content_type;
  if (const auto* value = request.header("content-type")) content_type = *value;
  const UnknownMembers unknown =
      state.config.server.forward_unknown_members ? UnknownMembers::Keep : UnknownMembers::Drop;
  auto chat = read_chat_request(content_type, request.body, request.body_state, request.body_error,
                                unknown);
  if (!chat) {
    // A named local lives in the coroutine frame, so the response outlasts any suspension inside
    // send().
    const http::Response response = rejection_response(std::move(chat.error()));
    co_await writer.send(response);
    co_return;
  }
  // Reached only with a parsed request, which is moved out of `chat` and must not be used here
  // afterwards.
  co_await chat_completions_handler(state, request.headers, std::move(*chat), writer);
}

}  // namespace tollwick::server
