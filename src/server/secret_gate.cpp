/*
 * Turns the configured mode and rules into a gate, then decides whether an outgoing body passes,
 * is blocked or is refused. screen() scans the body and hands the count and tally to judge(),
 * which logs and picks the verdict. Both screen() and loggable() take a null gate to mean mode
 * off.
 */
#include "server/secret_gate.h"

#include "base/json_string.h"
#include "log/log.h"
#include "secrets/body.h"
#include "secrets/report.h"

namespace tollwick::server {

Result<std::shared_ptr<const SecretGate>> make_secret_gate(const SecretsConfig& config) {
  const auto mode = secrets::parse_mode(config.mode);
  if (!mode) {
    return tl::unexpected(
        Error(ConfigError::validation("secrets.mode must be off, audit, redact or block")));
  }
  // A null pointer here is a success, so callers must tell it apart from the error result.
  if (*mode == secrets::Mode::Off) return std::shared_ptr<const SecretGate>();
  auto scanner = secrets::Scanner::create(
      secrets::Options{config.disabled_rules, config.custom_patterns, config.allow});
  if (!scanner) return tl::unexpected(Error(std::move(scanner.error())));
  return std::make_shared<const SecretGate>(SecretGate{*mode, std::move(*scanner)});
}

std::string blocked_message(std::string_view rules) {
  std::string message = "Request blocked: it contains secrets (";
  message.append(rules).append(")");
  return message;
}

std::string blocked_document(std::string_view rules) {
  std::string out = "{\"error\":{\"code\":\"SECRET_DETECTED\",\"message\":";
  append_json_string(out, blocked_message(rules));
  out += "}}";
  return out;
}

// The returned view points into `text` or `scratch`: both must outlive it, and reusing `scratch`
// invalidates an earlier result.
std::string_view loggable(const SecretGate* gate, std::string_view text, std::string& scratch) {
  if (gate == nullptr) return text;
  const auto found = gate->scanner.scan(text);
  if (found.empty()) return text;
  scratch = secrets::redact(text, found);
  return scratch;
}

Screening screen(const SecretGate* gate, std::string& body) {
  if (gate == nullptr) return {};
  secrets::Tally tally;
  // Any redaction of `body` happens in this call; judge() never sees the body and only reports.
  const auto found = secrets::inspect_body(gate->scanner, gate->mode, body, tally);
  return judge(*gate, found, tally);
}

Screening judge(const SecretGate& gate, std::optional<std::size_t> found,
                const secrets::Tally& tally) {
  // No value means the body could not be read as JSON, unlike 0, which means it was read and
  // nothing was found.
  if (!found) {
    if (gate.mode == secrets::Mode::Audit) {
      log::secrets().warn("Request body is not JSON; forwarded unscanned");
      return {};
    }
    log::secrets().warn("Request body is not JSON; request refused");
    return {Screening::Verdict::Unreadable, {}};
  }
  if (*found == 0) return {};
  switch (gate.mode) {
    case secrets::Mode::Block:
      log::secrets().warn("Secrets found: {}; request blocked", tally.counts());
      return {Screening::Verdict::Blocked, tally.rules()};
    case secrets::Mode::Redact:
      log::secrets().warn("Secrets found: {}; request redacted", tally.counts());
      break;
    // make_secret_gate() builds no gate for Off, so its gates reach this only in Audit.
    default: log::secrets().warn("Secrets found: {}; request forwarded unchanged", tally.counts());
  }
  return {};
}

}  // namespace tollwick::server
