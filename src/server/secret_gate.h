#pragma once
// The secret gate on the requests that leave for the upstream: built once at start-up from
// the "secrets" section, then asked about each request just before it is written out.
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "error/error.h"
#include "http/message.h"
#include "secrets/options.h"
#include "secrets/scanner.h"
#include "types/chat.h"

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

// Screens a request that is about to leave for the upstream: its findings are logged in one
// WARN line on tollwick::secrets (rule names and counts, never a secret), and in mode Redact
// replaced in `request`. Returns the answer to send instead when the request is refused (mode
// Block): 400 with code SECRET_DETECTED. A null gate does nothing.
[[nodiscard]] std::optional<http::Response> screen(const SecretGate* gate,
                                                   ChatCompletionRequest& request);

// {"error":{"code":"SECRET_DETECTED","message":"Request blocked: it contains secrets (...)"}}
// for the distinct rule names `rules` ("github-token, jwt").
std::string blocked_document(std::string_view rules);

}  // namespace tollwick::server
