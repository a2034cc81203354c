#pragma once
// What the server counts for GET /metrics (server.metrics), and the registry it counts into.
// With metrics off every handle is empty and counts nothing.
#include <array>
#include <memory>
#include <string>

#include "http/client.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "pipeline/pipeline.h"
#include "types/intent.h"

namespace tollwick::server {

// How a call to the upstream ended, as far as the head of its answer.
enum class UpstreamOutcome {
  Ok,           // a head with a status from 200 to 299
  ErrorStatus,  // a head with another status
  Failed,       // no head: refused, unresolvable, TLS, broken off, a URL that cannot be used
  Timeout,      // no head within the time limit
  Cancelled,    // the client went away first
};

struct ServerMetrics {
  // Every series defined (and the build info set) when `enabled`; empty handles otherwise.
  static std::shared_ptr<const ServerMetrics> create(bool enabled);

  bool enabled() const { return registry != nullptr; }

  std::unique_ptr<metrics::Registry> registry;
  std::array<metrics::Counter, 2> chat_requests;   // by stream flag: false, true
  std::array<metrics::Counter, 4> chat_routes;     // by Route, in its order
  std::array<metrics::Counter, 5> upstream_calls;  // by UpstreamOutcome, in its order
  metrics::Histogram upstream_head;                // seconds from the call to the answer's head
  metrics::Gauge streams_in_flight;
  std::array<metrics::Counter, 2> relayed_bytes;   // upstream body bytes by stream flag
  std::array<metrics::Counter, 3> relay_requests;  // by relayed API: messages, responses, gemini
  http::ListenerMetrics listener;
  pipeline::ClassifyMetrics classify;

  void count_route(Route route) const { chat_routes[static_cast<std::size_t>(route)].add(); }
  void count_upstream(UpstreamOutcome outcome) const {
    upstream_calls[static_cast<std::size_t>(outcome)].add();
  }
};

// The outcome of a call that got no head.
UpstreamOutcome upstream_failure(const http::ClientError& error);

}  // namespace tollwick::server
