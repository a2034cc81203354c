/*
 * Passes requests for three model APIs on to their upstreams and hands the answers back with
 * status and body unchanged, where the chat route rebuilds both request and answer. The table of
 * targets is built once from the configuration; a path is then matched to an API and its target,
 * and the request goes through body checks, the secret gate, the upstream call and the relay, in
 * that order. Any step before the call can end the request with an error in the JSON shape of that
 * API. Event streams are passed on as they arrive, while other answers are read whole first, so
 * that a failure while reading can still be reported.
 */
#include "server/relay.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json_string.h"
#include "json/walk.h"
#include "log/log.h"
#include "log/untrusted.h"
#include "secrets/body.h"
#include "server/secret_gate.h"
#include "server/upstream.h"

namespace tollwick::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr std::string_view kResponsesPath = "/v1/responses";
// Unlike the two roots above, this one ends in a slash and is matched as a plain prefix, so
// "/v1beta" alone is no Gemini path.
constexpr std::string_view kGeminiPrefix = "/v1beta/";

// `path` is `root` or lies below it.
bool at_or_below(std::string_view path, std::string_view root) {
  // The size test comes first because path[root.size()] exists only in a longer path. With the
  // root "/v1/messages", "/v1/messages/batches" matches and "/v1/messages2" does not.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

Relays::Target parse_base(const std::string& base) {
  // A parse failure is returned like a good URL, error included; relay_route reports it for each
  // request that needs this target.
  auto url = http::parse_url(base);
  // The relayed path follows the base's own path, without a slash between them twice.
  if (url && url->target.ends_with('/')) url->target.pop_back();
  return url;
}

bool is_hop_by_hop(std::string_view name) {
  // Exact comparison, so names must arrive in lower case; the same holds for the names given to
  // filtered. The "proxy-" prefix also takes out proxy-authorization.
  return name == "connection" || name == "keep-alive" || name == "te" || name == "trailer" ||
         name == "transfer-encoding" || name == "upgrade" || name.starts_with("proxy-");
}

// Whether `name` is among the comma-separated names of the connection headers.
bool named_by_connection(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name != "connection") continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      // Without a comma find gives npos and substr takes the rest of the list, which is then the
      // last token. For "close, X-Trace" the tokens are "close" and, once its blank is trimmed,
      // "X-Trace".
      const std::size_t comma = list.find(',');
      std::string_view token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      // The sender may write these tokens in any case, so "X-Trace" has to match the header name
      // "x-trace".
      if (ascii_iequals(token, name)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

http::Headers filtered(const http::Headers& headers, std::initializer_list<std::string_view> also) {
  http::Headers out;
  out.reserve(headers.size());
  // Order and repeated headers are kept. What is not listed passes through, the client's
  // credentials included, whichever header its API uses for them.
  for (const auto& h : headers) {
    if (is_hop_by_hop(h.name) || named_by_connection(headers, h.name)) continue;
    bool skip = false;
    for (std::string_view name : also) skip = skip || h.name == name;
    if (!skip) out.push_back(h);
  }
  return out;
}

// What the log line tells of a request: its model and whether it streams, read from the
// body's top-level "model" and "stream" members as the walk meets them.
class TopMembers final : public json::WalkVisitor {
 public:
  std::string model;
  bool stream = false;

  std::size_t on_string(const json::StringEvent& event, std::string& out) override {
    // Depth 1 is the top-level object. Strings further down must not touch last_, or a "model"
    // inside a message would replace the request's own.
    if (event.depth != 1) return event.out_end;
    const std::string_view text = event.text(out);
    if (event.key) {
      // A key is remembered until the next top-level key, and the value that follows is judged by
      // it. If "model" appears twice, the later string wins.
      last_ = text == "model" ? Last::Model : text == "stream" ? Last::Stream : Last::Other;
    } else if (event.member_value && last_ == Last::Model) {
      model.assign(text);
    }
    return event.out_end;
  }
  void on_literal(json::Literal kind, std::uint32_t depth, bool member_value) override {
    // Only the literal true turns streaming on; a number or a string under "stream" leaves the
    // flag as it was.
    if (depth == 1 && member_value && last_ == Last::Stream) stream = kind == json::Literal::True;
  }

 private:
  enum class Last { Other, Model, Stream };
  Last last_ = Last::Other;
};

// A Gemini request names its model and method in the path:
// /v1beta/models/{model}:streamGenerateContent.
void gemini_path_members(std::string_view path, TopMembers& members) {
  constexpr std::string_view kModels = "/v1beta/models/";
  if (!path.starts_with(kModels)) return;
  std::string_view rest = path.substr(kModels.size());
  const std::size_t colon = rest.find(':');
  // The model ends at the first ":" or "/", whichever comes first; with neither, both finds give
  // npos and the whole rest is taken. "/v1beta/models/m1:streamGenerateContent" gives the model
  // "m1" and stream true.
  members.model.assign(rest.substr(0, std::min(colon, rest.find('/'))));
  // The npos test must come first: npos + 1 wraps to 0, and the method would be looked for at the
  // start of the model name.
  members.stream = colon != std::string_view::npos &&
                   rest.substr(colon + 1).starts_with("streamGenerateContent");
}

// "text/event-stream", with parameters or not, in any case.
bool is_event_stream(std::string_view content_type) {
  constexpr std::string_view kType = "text/event-stream";
  return content_type.size() >= kType.size() &&
         ascii_iequals(content_type.substr(0, kType.size()), kType);
}

// The views point at string literals, so a shape can be copied and kept freely.
struct FailureShape {
  unsigned status;
  std::string_view anthropic;  // the Messages API's error type
  std::string_view openai_type;
  std::string_view openai_code;
  std::string_view google;  // the Gemini API's status
};

FailureShape shape_of(RelayFailure failure) {
  switch (failure) {
    case RelayFailure::BodyTooLarge:
      return {413, "request_too_large", "invalid_request_error", "request_too_large",
              "INVALID_ARGUMENT"};
    case RelayFailure::BodyFailed:
      return {400, "invalid_request_error", "invalid_request_error", "invalid_request",
              "INVALID_ARGUMENT"};
    case RelayFailure::NotJson:
      return {400, "invalid_request_error", "invalid_request_error", "invalid_json",
              "INVALID_ARGUMENT"};
    case RelayFailure::SecretsFound:
      return {400, "invalid_request_error", "invalid_request_error", "SECRET_DETECTED",
              "INVALID_ARGUMENT"};
    case RelayFailure::UpstreamFailed:
      return {502, "api_error", "server_error", "upstream_error", "UNAVAILABLE"};
    case RelayFailure::UpstreamTimeout:
      return {504, "timeout_error", "server_error", "upstream_timeout", "DEADLINE_EXCEEDED"};
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new failure lacks a case.
  return {502, "api_error", "server_error", "upstream_error", "UNAVAILABLE"};
}

// A call that got no answer: the client sees why in its API's shape, and whoever runs
// tollwick sees it in the log, as on the chat route.
asio::awaitable<void> answer_failed_call(http::ResponseWriter& writer, RelayApi api, bool timed_out,
                                         std::string message) {
  log::server().error("Relay error: api={}, {}", relay_api_name(api), log::untrusted(message));
  co_await writer.send(relay_error(
      api, timed_out ? RelayFailure::UpstreamTimeout : RelayFailure::UpstreamFailed, message));
}

// Asks the upstream and relays its answer; every failure of its own is answered in the API's
// shape.
asio::awaitable<void> call_and_relay(const AppState& state, RelayApi api, http::Url url,
                                     http::Request& request, std::string body,
                                     http::ResponseWriter& writer) {
  const ServerMetrics& metrics = *state.metrics;
  // Taken before the send, so the recorded time covers everything up to the answer's head.
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await state.client.send(
      request.method, std::move(url), relayed_request_headers(request.headers), std::move(body));
  if (!answer) {
    const http::ClientError& error = answer.error();
    // Counted before the test for Cancelled, so a call the client gave up is in the numbers too,
    // although nothing is answered or logged for it.
    metrics.count_upstream(upstream_failure(error));
    if (error.kind == http::ClientError::Kind::Cancelled) co_return;  // nobody is waiting
    co_await answer_failed_call(writer, api, error.kind == http::ClientError::Kind::Timeout,
                                "Failed to call upstream: " + error.message);
    co_return;
  }
  http::ClientResponse& upstream = *answer;
  // An error status is still an answer: it is counted here and relayed like any other, not turned
  // into a relay_error.
  count_upstream_head(metrics, start, upstream.status());
  http::Headers head = relayed_response_headers(upstream.headers());
  const std::string* type = upstream.header("content-type");
  if (type != nullptr && is_event_stream(*type)) {
    // Holds the gauge up until this block is left, also when the client is gone before the head is
    // written.
    const metrics::GaugeHold in_flight(metrics.streams_in_flight);
    if (!co_await writer.start(upstream.status(), std::move(head), upstream.body_at_hand()))
      co_return;
    // The head has been handed to the writer, so a break from here on can no longer become an
    // error response.
    co_await relay_stream(upstream, writer, metrics.relayed_bytes[1]);
    co_return;
  }
  // Nothing has been sent yet, so a failed read can still be answered with 502, or 504 when it ran
  // out of time.
  auto whole = co_await read_upstream_body(state, upstream);
  if (!whole) {
    if (whole.error().kind == http::ClientError::Kind::Cancelled) co_return;
    co_await answer_failed_call(writer, api, whole.error().kind == http::ClientError::Kind::Timeout,
                                whole.error().message);
    co_return;
  }
  metrics.relayed_bytes[0].add(whole->size());
  http::Response response;
  response.status = upstream.status();
  response.headers = std::move(head);
  response.body = std::move(*whole);
  co_await writer.send(response);
}

}  // namespace

std::string_view relay_api_name(RelayApi api) {
  switch (api) {
    case RelayApi::Messages: return "messages";
    case RelayApi::Responses: return "responses";
    case RelayApi::Gemini: return "gemini";
  }
  return "messages";
}

Relays::Relays(const Config& config) {
  // The order must follow the numeric values of RelayApi, because route indexes targets_ with
  // them. A null or empty address leaves its slot unset, which switches that API off.
  const std::string* bases[] = {&config.relay.anthropic_url,
                                config.relay.responses ? &config.server.upstream_url : nullptr,
                                &config.relay.gemini_url};
  for (int i = 0; i < 3; ++i) {
    if (bases[i] != nullptr && !bases[i]->empty()) targets_[i] = parse_base(*bases[i]);
  }
}

std::optional<RelayApi> Relays::route(std::string_view path) const {
  std::optional<RelayApi> api;
  if (at_or_below(path, kMessagesPath)) {
    api = RelayApi::Messages;
  } else if (at_or_below(path, kResponsesPath)) {
    api = RelayApi::Responses;
  } else if (path.starts_with(kGeminiPrefix)) {
    api = RelayApi::Gemini;
  }
  // An API without a configured address is treated like an unknown path.
  if (api && !targets_[static_cast<int>(*api)]) return std::nullopt;
  return api;
}

http::Headers relayed_request_headers(const http::Headers& headers) {
  // These three describe the client's own connection and message to this server; the upstream call
  // is a new request to another host, and its body may have been redacted to another length.
  return filtered(headers, {"host", "content-length", "expect"});
}

http::Headers relayed_response_headers(const http::Headers& headers) {
  return filtered(headers, {"content-length", "date"});
}

http::Response relay_error(RelayApi api, RelayFailure failure, std::string_view message) {
  // The status inside the Gemini body and the HTTP status come from the same shape, so they cannot
  // differ.
  const FailureShape shape = shape_of(failure);
  std::string body;
  switch (api) {
    case RelayApi::Messages:
      body = "{\"type\":\"error\",\"error\":{\"type\":\"";
      body.append(shape.anthropic).append("\",\"message\":");
      // The message may hold text from the client or the upstream, so it is escaped;
      // append_json_string also writes the quotation marks around it. The other members are fixed
      // words that need no escaping.
      append_json_string(body, message);
      body += "}}";
      break;
    case RelayApi::Responses:
      body = "{\"error\":{\"message\":";
      append_json_string(body, message);
      body.append(",\"type\":\"").append(shape.openai_type).append("\",\"code\":\"");
      body.append(shape.openai_code).append("\"}}");
      break;
    case RelayApi::Gemini:
      // Doubled braces are fmt's escape for one. BodyTooLarge gives
      // {"error":{"code":413,"message":"...","status":"INVALID_ARGUMENT"}}.
      body = fmt::format("{{\"error\":{{\"code\":{},\"message\":", shape.status);
      append_json_string(body, message);
      body.append(",\"status\":\"").append(shape.google).append("\"}}");
      break;
  }
  http::Response response;
  response.status = shape.status;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

asio::awaitable<void> relay_route(const AppState& state, RelayApi api, const Relays::Target& target,
                                  http::Request& request, http::ResponseWriter& writer) {
  // Counted before any check, so refused requests are included.
  state.metrics->relay_requests[static_cast<int>(api)].add();
  if (request.body_state == http::BodyState::TooLarge) {
    co_await writer.send(relay_error(
        api, RelayFailure::BodyTooLarge,
        fmt::format("Request body is longer than the limit of {} bytes (relay.max_body_bytes)",
                    state.config.relay.max_body_bytes)));
    co_return;
  }
  if (request.body_state == http::BodyState::Failed) {
    co_await writer.send(
        relay_error(api, RelayFailure::BodyFailed,
                    fmt::format("Failed to buffer the request body: {}", request.body_error)));
    co_return;
  }

  // One walk over the body: the secret gate's, which also picks the members the log line
  // shows; without the gate, a walk for those alone. A request without a body (GET, DELETE)
  // has nothing to scan.
  std::string body = std::move(request.body);
  TopMembers members;
  if (api == RelayApi::Gemini) gemini_path_members(request.path, members);
  // For Gemini the path has already given model and stream, and a null observer keeps body members
  // from overwriting them.
  TopMembers* observer = api == RelayApi::Gemini ? nullptr : &members;
  if (!body.empty() && state.secret_gate) {
    const SecretGate& gate = *state.secret_gate;
    secrets::Tally tally;
    // Works on the same string that is sent later, so the bytes inspected are the bytes that
    // leave.
    const auto found = secrets::inspect_body(gate.scanner, gate.mode, body, tally, observer);
    const Screening screening = judge(gate, found, tally);
    std::string scratch;
    // Logged before the verdict is acted on, so a refused request leaves a line too. The model
    // name is client text and may itself hold a secret, hence loggable.
    log::server().info("Relay request: api={}, model={}, stream={}", relay_api_name(api),
                       log::untrusted(loggable(&gate, members.model, scratch)), members.stream);
    if (screening.verdict == Screening::Verdict::Blocked) {
      co_await writer.send(
          relay_error(api, RelayFailure::SecretsFound, blocked_message(screening.rules)));
      co_return;
    }
    // Has no counterpart on the chat route, which writes its own JSON; here the body is whatever
    // the client sent.
    if (screening.verdict == Screening::Verdict::Unreadable) {
      co_await writer.send(relay_error(
          api, RelayFailure::NotJson,
          "Request refused: its body is not JSON, and the secret gate sends nothing it cannot "
          "read"));
      co_return;
    }
  } else {
    if (observer != nullptr && !body.empty() && log::server().should_log(spdlog::level::info)) {
      // Shared by the requests on this thread. That works because nothing between clear and the
      // last use suspends the coroutine; a co_await in this block would let another request
      // overwrite it.
      thread_local std::string copy;
      copy.clear();
      // The error is ignored on purpose: without the gate, a body that is not JSON is still
      // forwarded, and the log line shows the members met up to there.
      json::WalkError error;
      (void)json::walk(body, copy, *observer, error);
      // clear keeps the capacity, so after a body that grew the buffer past 1 MiB (1 << 20 bytes)
      // the memory is given back by swapping with an empty string.
      if (copy.capacity() > (1u << 20)) std::string().swap(copy);
    }
    log::server().info("Relay request: api={}, model={}, stream={}", relay_api_name(api),
                       log::untrusted(members.model), members.stream);
  }

  if (!target) {
    state.metrics->count_upstream(UpstreamOutcome::Failed);
    co_await answer_failed_call(writer, api, false,
                                "Failed to call upstream: " + target.error().message);
    co_return;
  }
  // A copy, since the target serves every request to this API. A base path "/api", the path
  // "/v1/messages" and the query "a=1" give "/api/v1/messages?a=1".
  http::Url url = *target;
  url.target.append(request.path);
  if (!request.query.empty()) url.target.append("?").append(request.query);
  co_await call_and_relay(state, api, std::move(url), request, std::move(body), writer);
}

}  // namespace tollwick::server
