/*
 * Builds the server's set of metrics once and hands it out as a shared pointer to const. Each
 * series is registered under a name, a help text and labels, and the result is kept in a field or
 * array slot for the code that counts. With metrics disabled the same structure comes back without
 * a registry or any registered series. A separate function sorts a client error into the outcome
 * used for upstream calls.
 */
#include "server/metrics.h"

#include <string_view>

#include "base/version.h"

namespace tollwick::server {

namespace {

// Series that differ only in labels share one of these names, so a rename here changes what
// scrapers see for the whole group.
constexpr std::string_view kRequests = "tollwick_chat_requests_total";
constexpr std::string_view kRoutes = "tollwick_chat_routes_total";
constexpr std::string_view kAnswers = "tollwick_http_responses_total";
constexpr std::string_view kConnections = "tollwick_open_connections";
constexpr std::string_view kModelCalls = "tollwick_local_model_calls_total";
constexpr std::string_view kUpstreamCalls = "tollwick_upstream_calls_total";
constexpr std::string_view kUpstreamHead = "tollwick_upstream_head_seconds";
constexpr std::string_view kStreams = "tollwick_streams_in_flight";
constexpr std::string_view kRelayed = "tollwick_relayed_bytes_total";
constexpr std::string_view kRelayRequests = "tollwick_relay_requests_total";
constexpr std::string_view kBuild = "tollwick_build_info";

}  // namespace

std::shared_ptr<const ServerMetrics> ServerMetrics::create(bool enabled) {
  auto m = std::make_shared<ServerMetrics>();
  // The caller still gets a non-null object, but `registry` stays null and the other fields keep
  // their defaults, so users must cope with both.
  if (!enabled) return m;
  m->registry = std::make_unique<metrics::Registry>();
  // The registry is owned by `m`, so this reference holds as long as `m` does.
  metrics::Registry& r = *m->registry;

  constexpr std::string_view requests_help =
      "Chat completion requests accepted (their body read), by stream flag.";
  // The stream flag is the index: slot 0 is "false", slot 1 "true". relayed_bytes below follows
  // the same rule.
  m->chat_requests[0] = r.counter(kRequests, requests_help, {{"stream", "false"}});
  m->chat_requests[1] = r.counter(kRequests, requests_help, {{"stream", "true"}});
  constexpr std::string_view routes_help =
      "Non-streaming chat requests by the route the pipeline chose.";
  for (Route route : {Route::LocalOnly, Route::LocalThenRemote, Route::RemoteOnly, Route::Cached}) {
    // The slot is the enumerator's numeric value, so the order of the list above does not matter,
    // but a new Route needs an entry there and room in the array.
    m->chat_routes[static_cast<std::size_t>(route)] =
        r.counter(kRoutes, routes_help, {{"route", route_name(route)}});
  }

  constexpr std::string_view answers_help = "Answers sent to clients, by status class.";
  // Slot i holds class i + 1, so a 404 belongs in slot 3, "4xx".
  constexpr std::array<std::string_view, 5> classes{"1xx", "2xx", "3xx", "4xx", "5xx"};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    m->listener.answers[i] = r.counter(kAnswers, answers_help, {{"code", classes[i]}});
  }
  constexpr std::string_view connections_help = "Client connections open, by protocol.";
  m->listener.http1_connections = r.gauge(kConnections, connections_help, {{"protocol", "http1"}});
  m->listener.h2c_connections = r.gauge(kConnections, connections_help, {{"protocol", "h2c"}});

  constexpr std::string_view model_help =
      "Classification calls to the local model: ok, or a fallback to the keyword classifier "
      "by cause.";
  // Success carries no cause. The five fallbacks share one outcome and differ by cause, so summing
  // over outcome="fallback" counts them all.
  m->classify.ok = r.counter(kModelCalls, model_help, {{"outcome", "ok"}});
  m->classify.unreachable =
      r.counter(kModelCalls, model_help, {{"outcome", "fallback"}, {"cause", "unreachable"}});
  m->classify.timeout =
      r.counter(kModelCalls, model_help, {{"outcome", "fallback"}, {"cause", "timeout"}});
  m->classify.status =
      r.counter(kModelCalls, model_help, {{"outcome", "fallback"}, {"cause", "status"}});
  m->classify.invalid_reply =
      r.counter(kModelCalls, model_help, {{"outcome", "fallback"}, {"cause", "invalid_reply"}});
  m->classify.cancelled =
      r.counter(kModelCalls, model_help, {{"outcome", "fallback"}, {"cause", "cancelled"}});

  constexpr std::string_view upstream_help =
      "Calls to the upstream by how far they got: a head with a 2xx or another status, or none.";
  // Position decides the slot: "timeout" lands in upstream_calls[3]. Reordering the names would
  // relabel the counts of code that indexes by number.
  constexpr std::array<std::string_view, 5> outcomes{"ok", "error_status", "failed", "timeout",
                                                     "cancelled"};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    m->upstream_calls[i] = r.counter(kUpstreamCalls, upstream_help, {{"outcome", outcomes[i]}});
  }
  // Bounds are in seconds and ascend from 5 ms to two minutes; a head after 0.3 s lies between
  // 0.25 and 0.5.
  m->upstream_head =
      r.histogram(kUpstreamHead, "Seconds from a call to the upstream to the head of its answer.",
                  {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120});

  m->streams_in_flight =
      r.gauge(kStreams, "Streaming requests being relayed: chat, and the other APIs' streams.");
  constexpr std::string_view relayed_help =
      "Body bytes of upstream answers relayed to clients, by stream flag.";
  m->relayed_bytes[0] = r.counter(kRelayed, relayed_help, {{"stream", "false"}});
  m->relayed_bytes[1] = r.counter(kRelayed, relayed_help, {{"stream", "true"}});
  constexpr std::string_view relay_help =
      "Requests to the relays of the other inference APIs (their body read), by API.";
  // Here too the position is the index, with "messages" in slot 0 and "gemini" in slot 2.
  constexpr std::array<std::string_view, 3> apis{"messages", "responses", "gemini"};
  for (std::size_t i = 0; i < apis.size(); ++i) {
    m->relay_requests[i] = r.counter(kRelayRequests, relay_help, {{"api", apis[i]}});
  }

  // The information is in the version label. The gauge is raised by 1 here and its handle is not
  // kept, so nothing changes it later through `m`.
  r.gauge(kBuild, "The running build: its version.", {{"version", kVersion}}).add(1);
  return m;
}

// Only timeouts and cancellations are told apart. Any other kind, including one added later,
// counts as Failed because of the default branch.
UpstreamOutcome upstream_failure(const http::ClientError& error) {
  switch (error.kind) {
    case http::ClientError::Kind::Timeout: return UpstreamOutcome::Timeout;
    case http::ClientError::Kind::Cancelled: return UpstreamOutcome::Cancelled;
    default: return UpstreamOutcome::Failed;
  }
}

}  // namespace tollwick::server
