#pragma once
// What the chat route and the relays share once a peer's answer has its head: reading a whole
// answer within server.upstream-max-body-bytes, relaying an event stream as it arrives, and
// counting the call.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "http/client.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "server/server.h"

namespace tollwick::server {

// Counts a call that got its head `status`, begun at `start`.
void count_upstream_head(const ServerMetrics& metrics, std::chrono::steady_clock::time_point start,
                         unsigned status);

// Reads a whole upstream answer, within server.upstream-max-body-bytes. The error keeps the
// client's kind (a time-out stays one) and says it all in its message: "Failed to read
// upstream response: ..." (with " (server.upstream_max_body_bytes)" when it was too long).
boost::asio::awaitable<tl::expected<std::string, http::ClientError>> read_upstream_body(
    const AppState& state, http::ClientResponse& upstream);

// Relays the rest of a streamed answer whose head went out (writer.start): each piece as it
// arrives, the next read only once the client took the last piece, each counted in `relayed`.
// An upstream that breaks off or runs out of time ends the client's stream without its proper
// end; a client that goes away ends the relay, and the upstream connection is closed.
boost::asio::awaitable<void> relay_stream(http::ClientResponse& upstream,
                                          http::ResponseWriter& writer, metrics::Counter relayed);

}  // namespace tollwick::server
