#pragma once
// The relays of the other inference APIs code assistants speak: the Anthropic Messages API,
// the OpenAI Responses API and the Gemini API. A request goes to the API it was written for as
// its client sent it (method, path, query, headers but the hop-by-hop ones, body), through the
// secret gate, and the answer comes back as it arrives. tollwick's own errors take the shape of
// the client's API, so that the assistant shows its user why.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "http/client.h"
#include "http/message.h"
#include "http/server.h"
#include "server/server.h"

namespace tollwick::server {

enum class RelayApi { Messages, Responses, Gemini };

// "messages", "responses", "gemini": the name in log lines and metrics.
std::string_view relay_api_name(RelayApi api);

// The relays of one configuration: for each API, where its requests go (the base URL parsed
// once), or nothing when the relay is off.
class Relays {
 public:
  using Target = tl::expected<http::Url, http::ClientError>;

  explicit Relays(const Config& config);

  // The relay that serves `path` (without its query string), when it is on.
  std::optional<RelayApi> route(std::string_view path) const;
  // The base URL of `api`'s relay, parsed; only for a relay that is on.
  const Target& target(RelayApi api) const { return *targets_[static_cast<int>(api)]; }

 private:
  std::optional<Target> targets_[3];
};

// Relays one request of `api` to `target` (a relay's base) and answers through `writer`.
// `state` outlives every request.
boost::asio::awaitable<void> relay_route(const AppState& state, RelayApi api,
                                         const Relays::Target& target, http::Request& request,
                                         http::ResponseWriter& writer);

// Why tollwick answers a relayed request itself.
enum class RelayFailure {
  BodyTooLarge,     // 413: longer than relay.max-body-bytes
  BodyFailed,       // 400: the body could not be received
  NotJson,          // 400: the secret gate cannot read it (modes redact and block)
  SecretsFound,     // 400: the secret gate refuses it (mode block)
  UpstreamFailed,   // 502: unreachable, refused, broken off, an answer too long
  UpstreamTimeout,  // 504: out of time
};

// The error answer of `failure` with `message`, in the shape of `api`'s own errors:
//   Messages:  {"type":"error","error":{"type":"...","message":"..."}}
//   Responses: {"error":{"message":"...","type":"...","code":"..."}}
//   Gemini:    {"error":{"code":N,"message":"...","status":"..."}}
http::Response relay_error(RelayApi api, RelayFailure failure, std::string_view message);

// The request headers a relay forwards: all but the hop-by-hop ones (connection and the
// headers it names, keep-alive, proxy-*, te, trailer, transfer-encoding, upgrade), host,
// content-length (the client sets it for the body sent) and expect (answered here already).
http::Headers relayed_request_headers(const http::Headers& headers);

// The answer headers a relay passes back: all but the hop-by-hop ones, content-length and
// date (the server writes its own).
http::Headers relayed_response_headers(const http::Headers& headers);

}  // namespace tollwick::server
