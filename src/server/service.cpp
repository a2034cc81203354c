// The CORS layer, the router and the operator endpoints.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/version.h"
#include "server/relay.h"
#include "server/service.h"

namespace tollwick::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kMetricsPath = "/metrics";
// The Prometheus text exposition format.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4";

// Everything the routes answer, built once when the router is built.
struct Service {
  // The relays are built from the configuration here; make_service fills in the other members
  // before the object is shared as const.
  explicit Service(const Config& config) : relays(config) {}

  std::shared_ptr<const AppState> state;
  Relays relays;
  http::Response preflight;
  http::Response not_found;
  http::Response health;
  http::Response models;
  // The stats document around the counter, which alone changes.
  std::string stats_head;
  std::string stats_tail;
};

// Used at start-up for the fixed documents and again on each /stats request, whose body changes
// with the counter.
http::Response json_response(std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.push_back({"content-type", std::string(kJson)});
  r.body = std::move(body);
  return r;
}

// Doubled braces are fmt's escape for a single one. The version is inserted without JSON escaping,
// so it must hold no quotes or backslashes.
std::string health_body() {
  return fmt::format(R"({{"service":"tollwick","status":"healthy","version":"{}"}})", kVersion);
}

std::string models_body(const Config& config) {
  std::string out = R"({"data":[{"created":1700000000,"id":)";
  // append_json_string also writes the surrounding quotes, which is why the text before it ends at
  // the colon. A model named a"b becomes "a\"b".
  append_json_string(out, config.llm.model);
  out += R"(,"object":"model","owned_by":"tollwick"}],"object":"list"})";
  return out;
}

// Members in alphabetical order; requests_processed sits between the head and the tail.
void stats_parts(const Config& config, std::string& head, std::string& tail) {
  // The head stops right after the colon and the tail begins with a comma, so a count of 7 dropped
  // between them reads "requests_processed":7,"tool_execution_enabled": and so on.
  head = R"({"image_pipeline_enabled":)";
  head += config.image_pipeline.enabled ? "true" : "false";
  head += R"(,"local_llm":)";
  append_json_string(head, config.llm.endpoint);
  head += R"(,"requests_processed":)";
  tail = R"(,"tool_execution_enabled":)";
  tail += config.tool_execution.enabled ? "true" : "false";
  tail += R"(,"upstream":)";
  append_json_string(tail, config.server.upstream_url);
  tail += "}";
}

// `service` lives as long as the listener, which outlives every request.
asio::awaitable<void> serve(const Service* service, http::Request& request,
                            http::ResponseWriter& writer) {
  // The CORS layer: every OPTIONS request is a preflight, answered here; no route sees it.
  if (request.method == "OPTIONS") {
    co_await writer.send(service->preflight);
    co_return;
  }
  // Paths are compared whole and by case, so "/health/" is not "/health". The fixed documents
  // ignore the method: a POST to /health gets the same answer as a GET.
  const std::string_view path = request.path;
  if (path == "/health") {
    co_await writer.send(service->health);
  } else if (path == "/v1/models") {
    co_await writer.send(service->models);
  } else if (path == "/stats") {
    // The counter's read side is held only for the copy.
    const auto count = service->state->request_count->read();
    // Built for this request and kept in the coroutine's frame, so it stays alive until the send
    // has finished.
    http::Response response =
        json_response(fmt::format("{}{}{}", service->stats_head, count, service->stats_tail));
    co_await writer.send(response);
  } else if (path == kChatPath) {
    co_await chat_route(*service->state, request, writer);
  } else if (path == kMetricsPath && service->state->metrics->enabled()) {
    // With metrics off the condition above is false, and "/metrics" goes on to the relay lookup
    // and then to the 404 like an unknown path.
    http::Response response;
    response.status = 200;
    response.headers.push_back({"content-type", std::string(kMetricsType)});
    response.body = service->state->metrics->registry->exposition();
    co_await writer.send(response);
  } else if (const auto api = service->relays.route(path)) {
    // Relays are looked up last, so a relay cannot take over one of the paths matched above.
    co_await relay_route(*service->state, *api, service->relays.target(*api), request, writer);
  } else {
    co_await writer.send(service->not_found);
  }
}

}  // namespace

http::ConnectionLimits connection_limits(const ServerConfig& server) {
  http::ConnectionLimits limits;
  limits.header_timeout = std::chrono::seconds(server.header_timeout_secs);
  limits.idle_timeout = std::chrono::seconds(server.idle_timeout_secs);
  limits.body_timeout = std::chrono::seconds(server.body_timeout_secs);
  limits.send_timeout = std::chrono::seconds(server.send_timeout_secs);
  limits.max_connections = static_cast<std::size_t>(server.max_connections);
  return limits;
}

// Fills the Service while it is still mutable, then hands it as const to the two closures.
// Requests therefore share its prepared responses without a lock.
http::ListenerOptions make_service(std::shared_ptr<const AppState> state) {
  auto service = std::make_shared<Service>(state->config);
  service->preflight.status = 200;
  // The allow-origin and vary headers are left out because common_headers adds them below; setting
  // them here too would repeat them.
  service->preflight.headers = {{"access-control-allow-methods", "GET,POST,OPTIONS"},
                                {"access-control-allow-headers", "*"}};
  service->not_found.status = 404;
  service->health = json_response(health_body());
  service->models = json_response(models_body(state->config));
  stats_parts(state->config, service->stats_head, service->stats_tail);
  // Moved last because the lines above still read the configuration through `state`. From here on
  // it is reached through the service.
  service->state = std::move(state);

  http::ListenerOptions options;
  options.limits = connection_limits(service->state->config.server);
  options.worker_threads = static_cast<unsigned>(service->state->config.server.worker_threads);
  options.cpu_affinity = service->state->config.server.cpu_affinity;
  options.metrics = service->state->metrics->listener;
  // The CORS layer's headers go on every response, whatever answered it.
  options.common_headers = {
      {"access-control-allow-origin", "*"},
      {"vary", "origin, access-control-request-method, access-control-request-headers"},
  };
  // Chat is tested before the relays, in the same order as in serve, so the body limit belongs to
  // the route that will answer. A new route with its own limit has to be added in both places.
  options.policy = [service = std::shared_ptr<const Service>(service)](std::string_view path) {
    if (path == kChatPath) return http::RoutePolicy{kChatBodyLimit, true};
    if (service->relays.route(path)) {
      return http::RoutePolicy{
          static_cast<std::size_t>(service->state->config.relay.max_body_bytes), true};
    }
    return http::RoutePolicy{std::nullopt, false};
  };
  options.handler = [service = std::shared_ptr<const Service>(service)](
                        http::Request& request, http::ResponseWriter& writer) {
    // serve receives a bare pointer; the shared_ptr captured by this closure keeps the Service
    // alive for as long as the handler exists.
    return serve(service.get(), request, writer);
  };
  return options;
}

}  // namespace tollwick::server
