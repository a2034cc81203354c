#include "server/chat_handler.h"

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/log.h"
#include "log/untrusted.h"
#include "server/secret_gate.h"
#include "server/upstream.h"
#include "types/chat_json.h"
#include "types/pipeline.h"

namespace tollwick::server {

namespace asio = boost::asio;

namespace {

http::Response json_response(unsigned status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

// Whether a relayed request carries the upstream's request id back to the client.
enum class RelayRequestId { No, Yes };

http::Headers upstream_headers(const std::optional<std::string>& credential) {
  http::Headers headers;
  headers.reserve(2);
  headers.push_back({"content-type", "application/json"});
  if (credential) headers.push_back({"authorization", *credential});
  return headers;
}

// POSTs `body` to the upstream's chat completions address with the credential as its only
// forwarded header. Completes when the answer's head arrived.
asio::awaitable<Result<http::ClientResponse>> call_upstream(const AppState& state, std::string body,
                                                            std::optional<std::string> credential) {
  const ServerMetrics& metrics = *state.metrics;
  auto target =
      state.upstream_chat ? state.upstream_chat : upstream_target(state.config.server.upstream_url);
  if (!*target) {
    metrics.count_upstream(UpstreamOutcome::Failed);
    co_return fail(ErrorKind::Upstream, "Failed to call upstream: " + target->error().message);
  }
  auto headers = upstream_headers(credential);
  const auto start = std::chrono::steady_clock::now();
  auto maybe_response = co_await state.client.post(**target, std::move(headers), std::move(body));
  if (!maybe_response) {
    metrics.count_upstream(upstream_failure(maybe_response.error()));
    co_return fail(ErrorKind::Upstream,
                   "Failed to call upstream: " + maybe_response.error().message);
  }
  count_upstream_head(metrics, start, maybe_response->status());
  co_return std::move(*maybe_response);
}

// The request written as the upstream will receive it, through the secret gate: the gate
// reads the very bytes that leave (and may redact strings in them), or returns the answer to
// send instead.
std::variant<std::string, http::Response> outgoing_body(const AppState& state,
                                                        const ChatCompletionRequest& request) {
  std::string body = to_json(request);
  const Screening screening = screen(state.secret_gate.get(), body);
  if (screening.verdict == Screening::Verdict::Pass) return body;
  // The chat route writes its own body, so only a finding in mode block refuses it.
  return json_response(400, blocked_document(screening.rules));
}

// Sends the request to the upstream and relays its answer: the status unchanged, content type
// always JSON, the body bytes unchanged, and on a routed forward the upstream's request id.
// The secret gate sees the request first (and may redact it, or refuse it in place of the
// upstream).
asio::awaitable<Result<http::Response>> forward(const AppState& state,
                                                ChatCompletionRequest& request,
                                                std::optional<std::string> credential,
                                                RelayRequestId relay_id) {
  auto body = outgoing_body(state, request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  auto maybe_response =
      co_await call_upstream(state, std::move(std::get<std::string>(body)), std::move(credential));
  if (!maybe_response) co_return tl::unexpected(std::move(maybe_response.error()));
  auto& upstream = *maybe_response;
  auto maybe_body = co_await read_upstream_body(state, upstream);
  if (!maybe_body) co_return fail(ErrorKind::Upstream, std::move(maybe_body.error().message));
  state.metrics->relayed_bytes[0].add(maybe_body->size());
  auto response = json_response(upstream.status(), std::move(*maybe_body));
  if (relay_id == RelayRequestId::Yes) {
    if (const auto* id = upstream.header("x-request-id")) {
      response.headers.push_back({"x-tollwick-request-id", *id});
    }
  }
  co_return response;
}

// A request routed local_only, answered by the local model: the request as the client sent it,
// named for the local model, and the model's status and body relayed as the upstream's are.
// The client's credential is for the upstream and never goes to the local model. When the
// model cannot answer (unreachable, out of time, a failure status), the upstream answers the
// request as the client sent it, as after a pipeline failure.
asio::awaitable<Result<http::Response>> local_model_reply(const AppState& state,
                                                          ChatCompletionRequest& request,
                                                          std::optional<std::string> credential) {
  std::string client_model = std::exchange(request.model, state.config.llm.model);
  std::string body = to_json(request);
  request.model = std::move(client_model);
  auto reply = co_await state.pipeline->local_model().post(std::move(body));
  std::string why;
  if (!reply) {
    // A client that went away is nobody's failure, and nobody waits for the upstream.
    if (reply.error().kind == http::ClientError::Kind::Cancelled)
      co_return fail(ErrorKind::Http, reply.error().message);
    why = reply.error().message;
  } else if (reply->status < 200 || reply->status > 299) {
    why = "status " + reply->status_text;
  } else {
    co_return json_response(reply->status, std::move(reply->body));
  }
  log::server().warn("Local model could not answer ({}), forwarding to the upstream",
                     log::untrusted(why));
  co_return co_await forward(state, request, std::move(credential), RelayRequestId::No);
}

}  // namespace

std::optional<std::string> forwarded_credential(const http::Headers& headers) {
  const auto* value = http::find_header(headers, "authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return *value;
}

std::string upstream_chat_url(std::string_view base) {
  std::string url;
  url.reserve(base.size() + 20);
  url.append(base);
  url.append("/v1/chat/completions");
  return url;
}

std::shared_ptr<const tl::expected<http::Url, http::ClientError>> upstream_target(
    std::string_view upstream_url) {
  return std::make_shared<const tl::expected<http::Url, http::ClientError>>(
      http::parse_url(upstream_chat_url(upstream_url)));
}

std::string local_reply_document(std::string_view model, std::uint64_t created) {
  std::string out =
      "{\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"message\":{\"content\":"
      "\"Task handled locally by TOLLWICK.\",\"role\":\"assistant\"}}],\"created\":";
  out += fmt::format("{}", created);
  out += ",\"id\":\"tollwick-local\",\"model\":";
  append_json_string(out, model);
  out +=
      ",\"object\":\"chat.completion\",\"usage\":{\"completion_tokens\":5,\"prompt_tokens\":10,"
      "\"total_tokens\":15}}";
  return out;
}

std::string_view cache_document() {
  return "{\"error\":{\"code\":\"CACHE_NOT_IMPLEMENTED\",\"message\":\"Caching is not yet "
         "implemented\"}}";
}

http::Response error_response(const Error& error) {
  return json_response(error.http_status(), error.json_body());
}

asio::awaitable<Result<http::Response>> non_stream_chat_completions(
    const AppState& state, ChatCompletionRequest request, std::optional<std::string> credential) {
  ProcessRequest process_request{request.messages, {}, request.tools};
  auto result = co_await state.pipeline->process(std::move(process_request));
  if (!result) {
    log::server().error("Pipeline error: {}", log::untrusted(result.error().message()));
    co_return co_await forward(state, request, std::move(credential), RelayRequestId::No);
  }
  log::server().info("Intent: {}, Route: {}, Local: {}", intent_name(result->classification.intent),
                     route_name(result->route), result->handled_locally);
  state.metrics->count_route(result->route);
  switch (result->route) {
    case Route::LocalThenRemote:
    case Route::RemoteOnly:
      request.messages = std::move(result->messages);
      co_return co_await forward(state, request, std::move(credential), RelayRequestId::Yes);
    case Route::LocalOnly: {
      if (!result->local_commands.empty()) {
        log::server().info("Pre-executing {} local commands", result->local_commands.size());
      }
      if (state.config.routing.local_reply == "model") {
        co_return co_await local_model_reply(state, request, std::move(credential));
      }
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto created =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
      co_return json_response(200, local_reply_document(state.config.llm.model, created));
    }
    case Route::Cached: co_return json_response(200, std::string(cache_document()));
  }
  co_return json_response(200, std::string(cache_document()));
}

asio::awaitable<Result<void>> stream_chat_completions(const AppState& state,
                                                      ChatCompletionRequest request,
                                                      std::optional<std::string> credential,
                                                      http::ResponseWriter& writer) {
  const metrics::GaugeHold in_flight(state.metrics->streams_in_flight);
  const metrics::Counter relayed = state.metrics->relayed_bytes[1];
  auto body = outgoing_body(state, request);
  if (auto* refusal = std::get_if<http::Response>(&body)) {
    co_await writer.send(*refusal);
    co_return Result<void>{};
  }
  auto maybe_response =
      co_await call_upstream(state, std::move(std::get<std::string>(body)), std::move(credential));
  if (!maybe_response) co_return tl::unexpected(std::move(maybe_response.error()));
  auto& upstream = *maybe_response;

  // An upstream that refuses the request (a wrong key, an exhausted quota) is reported with its
  // own status and body, as on the non-streaming path: wrapped in a 200 event stream it would
  // reach the client as an empty answer.
  if (upstream.status() < 200 || upstream.status() > 299) {
    // Read whole, so within the same limit as a non-streaming answer.
    auto maybe_body = co_await read_upstream_body(state, upstream);
    if (!maybe_body) co_return fail(ErrorKind::Upstream, std::move(maybe_body.error().message));
    relayed.add(maybe_body->size());
    auto response = json_response(upstream.status(), std::move(*maybe_body));
    co_await writer.send(std::move(response));
    co_return Result<void>{};
  }

  http::Headers head;
  head.reserve(3);
  head.push_back({"content-type", "text/event-stream"});
  head.push_back({"cache-control", "no-cache"});
  head.push_back({"x-accel-buffering", "no"});
  // The first events usually arrive with the upstream's head: then the client's head waits
  // for them and both go out in one write. Otherwise it goes out at once.
  if (!co_await writer.start(200, std::move(head), upstream.body_at_hand()))
    co_return Result<void>{};

  co_await relay_stream(upstream, writer, relayed);
  co_return Result<void>{};
}

asio::awaitable<void> chat_completions_handler(const AppState& state, const http::Headers& headers,
                                               ChatCompletionRequest request,
                                               http::ResponseWriter& writer) {
  auto credential = forwarded_credential(headers);
  state.request_count->increment();
  const bool stream = request.stream.value_or(false);
  state.metrics->chat_requests[stream ? 1 : 0].add();
  if (log::server().should_log(spdlog::level::info)) {
    std::string scratch;
    log::server().info("Chat completion request: model={}, messages={}, stream={}",
                       log::untrusted(loggable(state.secret_gate.get(), request.model, scratch)),
                       request.messages.size(), stream);
  }
  if (stream) {
    auto result =
        co_await stream_chat_completions(state, std::move(request), std::move(credential), writer);
    if (!result) co_await writer.send(error_response(result.error()));
    co_return;
  }
  auto result =
      co_await non_stream_chat_completions(state, std::move(request), std::move(credential));
  if (!result) {
    co_await writer.send(error_response(result.error()));
  } else {
    co_await writer.send(std::move(*result));
  }
}

}  // namespace tollwick::server
