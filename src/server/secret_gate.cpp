#include "server/secret_gate.h"

#include "base/json_string.h"
#include "log/log.h"
#include "secrets/report.h"
#include "secrets/request.h"

namespace tollwick::server {

Result<std::shared_ptr<const SecretGate>> make_secret_gate(const SecretsConfig& config) {
  const auto mode = secrets::parse_mode(config.mode);
  if (!mode) {
    return tl::unexpected(
        Error(ConfigError::validation("secrets.mode must be off, audit, redact or block")));
  }
  if (*mode == secrets::Mode::Off) return std::shared_ptr<const SecretGate>();
  auto scanner = secrets::Scanner::create(
      secrets::Options{config.disabled_rules, config.custom_patterns, config.allow});
  if (!scanner) return tl::unexpected(Error(std::move(scanner.error())));
  return std::make_shared<const SecretGate>(SecretGate{*mode, std::move(*scanner)});
}

std::string blocked_document(std::string_view rules) {
  std::string out = "{\"error\":{\"code\":\"SECRET_DETECTED\",\"message\":";
  std::string message = "Request blocked: it contains secrets (";
  message.append(rules).append(")");
  append_json_string(out, message);
  out += "}}";
  return out;
}

std::optional<http::Response> screen(const SecretGate* gate, ChatCompletionRequest& request) {
  if (gate == nullptr) return std::nullopt;
  secrets::Tally tally;
  if (secrets::inspect_request(gate->scanner, gate->mode, request, tally) == 0) return std::nullopt;
  switch (gate->mode) {
    case secrets::Mode::Block: {
      log::secrets().warn("Secrets found: {}; request blocked", tally.counts());
      http::Response response;
      response.status = 400;
      response.headers.push_back({"content-type", "application/json"});
      response.body = blocked_document(tally.rules());
      return response;
    }
    case secrets::Mode::Redact:
      log::secrets().warn("Secrets found: {}; request redacted", tally.counts());
      break;
    default: log::secrets().warn("Secrets found: {}; request forwarded unchanged", tally.counts());
  }
  return std::nullopt;
}

}  // namespace tollwick::server
