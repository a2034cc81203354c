#pragma once
// Inside the server: the service behind the listener (CORS layer, router, handlers) and the
// chat route, kept apart so the chat handler can grow on its own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"
#include "server/chat_intake.h"
#include "server/server.h"

namespace tollwick::server {

inline constexpr std::string_view kChatPath = "/v1/chat/completions";

// The CORS layer around the router around the routes (the relays among them), over the
// router's copy of the shared state, as listener options.
http::ListenerOptions make_service(std::shared_ptr<const AppState> state);

// The listener's connection limits from the server section (seconds to durations, 0 kept as
// "no limit").
http::ConnectionLimits connection_limits(const ServerConfig& server);

// "/v1/chat/completions": reads the body into a ChatCompletionRequest (or answers the
// rejection) and answers. `state` outlives every request.
boost::asio::awaitable<void> chat_route(const AppState& state, http::Request& request,
                                        http::ResponseWriter& writer);

// Parses a numeric socket address: "a.b.c.d:port" or "[v6]:port"; host names are not
// resolved. The error is the parser's reason.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// "127.0.0.1:8080", "[::1]:8080".
std::string format_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tollwick::server
