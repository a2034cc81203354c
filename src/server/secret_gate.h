#pragma once
// The secret gate on what leaves for a peer: built once at start-up from the "secrets"
// section, then asked about each JSON body just before it is sent, on the chat route and on
// the relays alike.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "secrets/options.h"
#include "secrets/report.h"
#include "secrets/scanner.h"

namespace tollwick::server {

// The mode and the compiled rules. Shared by every serving thread (each scans with a scratch
// space of its own).
struct SecretGate {
  secrets::Mode mode = secrets::Mode::Off;
  secrets::Scanner scanner;
};

// The gate of the "secrets" section, or none in mode "off" (then nothing is compiled and no
// request is read). Fails (kind Config) as the configuration's validation does.
[[nodiscard]] Result<std::shared_ptr<const SecretGate>> make_secret_gate(
    const SecretsConfig& config);

// The gate's scanner, for what peers' errors show in the log; null when the gate is off.
inline std::shared_ptr<const secrets::Scanner> log_scanner(
    const std::shared_ptr<const SecretGate>& gate) {
  if (!gate) return nullptr;
  return std::shared_ptr<const secrets::Scanner>(gate, &gate->scanner);
}

// `text` (a client's, such as a model name) as a log line may show it: with the gate on, each
// secret in it replaced by its marker, in `scratch`; otherwise `text` itself.
std::string_view loggable(const SecretGate* gate, std::string_view text, std::string& scratch);

// What the gate made of a body.
struct Screening {
  enum class Verdict {
    Pass,        // send it (redacted in mode redact)
    Blocked,     // mode block found secrets: answer 400 with blocked_message(rules)
    Unreadable,  // not JSON, in mode redact or block: refuse it, nothing leaves unscanned
  };
  Verdict verdict = Verdict::Pass;
  std::string rules;  // Blocked: the distinct rule names, "github-token, jwt"
};

// Screens a JSON body about to leave: every string and object key is scanned (see
// secrets::inspect_body); findings are logged in one WARN line on tollwick::secrets (rule names
// and counts, never a secret) and in mode redact replaced in `body`. A body that is not JSON
// is refused in modes redact and block and, in mode audit, sent with a WARN line. A null gate
// passes everything and reads nothing.
[[nodiscard]] Screening screen(const SecretGate* gate, std::string& body);

// The verdict on a walk done already (`found` as secrets::inspect_body returned it), with
// screen()'s WARN line.
[[nodiscard]] Screening judge(const SecretGate& gate, std::optional<std::size_t> found,
                              const secrets::Tally& tally);

// "Request blocked: it contains secrets (github-token, jwt)".
std::string blocked_message(std::string_view rules);

// The chat route's refusal: {"error":{"code":"SECRET_DETECTED","message":...}}.
std::string blocked_document(std::string_view rules);

}  // namespace tollwick::server
