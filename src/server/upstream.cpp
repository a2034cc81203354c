#include "server/upstream.h"

namespace tollwick::server {

namespace asio = boost::asio;

void count_upstream_head(const ServerMetrics& metrics, std::chrono::steady_clock::time_point start,
                         unsigned status) {
  if (!metrics.enabled()) return;
  metrics.upstream_head.observe(std::chrono::steady_clock::now() - start);
  metrics.count_upstream(status >= 200 && status <= 299 ? UpstreamOutcome::Ok
                                                        : UpstreamOutcome::ErrorStatus);
}

asio::awaitable<tl::expected<std::string, http::ClientError>> read_upstream_body(
    const AppState& state, http::ClientResponse& upstream) {
  const std::uint64_t limit = state.config.server.upstream_max_body_bytes;
  auto body = co_await upstream.read_all(limit);
  if (body) co_return std::move(*body);
  http::ClientError error = std::move(body.error());
  error.message.insert(0, "Failed to read upstream response: ");
  if (error.kind == http::ClientError::Kind::TooLarge)
    error.message += " (server.upstream_max_body_bytes)";
  co_return tl::unexpected(std::move(error));
}

asio::awaitable<void> relay_stream(http::ClientResponse& upstream, http::ResponseWriter& writer,
                                   metrics::Counter relayed) {
  for (;;) {
    auto chunk = co_await upstream.read_chunk();
    if (!chunk) {
      // The upstream broke off or ran out of time: the client must not see a clean end.
      writer.abort();
      co_return;
    }
    if (chunk->empty()) break;
    relayed.add(chunk->size());
    if (upstream.complete()) {
      co_await writer.write_last(*chunk);
      co_return;
    }
    // A client that went away ends the relay; dropping `upstream` unread closes its connection.
    if (!co_await writer.write(*chunk)) co_return;
  }
  co_await writer.finish();
}

}  // namespace tollwick::server
