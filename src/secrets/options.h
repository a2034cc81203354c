#pragma once
// What the configuration's "secrets" section tells the secret gate, and the checks that make
// a bad section fail at start-up with a validation error naming its key.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "error/error.h"

namespace tollwick::secrets {

// What happens to a request that leaves for the upstream: nothing is scanned (Off); findings
// are only logged (Audit); each finding is replaced (Redact); the request is refused (Block).
enum class Mode { Off, Audit, Redact, Block };

// "off", "audit", "redact" or "block", matched exactly; none for any other text.
[[nodiscard]] std::optional<Mode> parse_mode(std::string_view text);
std::string_view mode_name(Mode mode);

struct Options {
  std::vector<std::string> disabled_rules;   // built-in rule names left out
  std::vector<std::string> custom_patterns;  // extra rules, each "NAME=REGEX"
  std::vector<std::string> allow;            // literal texts never reported
};

// The names of the built-in rules, in alphabetical order.
std::span<const std::string_view> builtin_rule_names();

// A custom pattern split at its first "=".
struct CustomPattern {
  std::string name;
  std::string regex;
};

// Checks the rule names and custom patterns (each pattern is compiled, as the scanner will
// compile it) and returns the custom patterns split. The first problem found is a Validation
// error whose text names the key: "secrets.disabled_rules ...", "secrets.custom_patterns ...".
[[nodiscard]] tl::expected<std::vector<CustomPattern>, ConfigError> check_options(
    const Options& options);

}  // namespace tollwick::secrets
