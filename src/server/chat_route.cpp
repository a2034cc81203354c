// "/v1/chat/completions". Until the chat handler lands the route answers like an unknown
// path.
#include "server/service.h"

namespace tollwick::server {

boost::asio::awaitable<void> chat_route(const AppState& state, http::Request& request,
                                        http::ResponseWriter& writer) {
  http::Response response;
  response.status = 404;
  co_await writer.send(response);
}

}  // namespace tollwick::server
