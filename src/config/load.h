#pragma once
// The pieces of Config::load that start-up does not call directly but tests do: YAML reading
// without validation, the validation rules, and the per-user file of the candidate search.
#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "config/config.h"
#include "error/error.h"

namespace tollwick::config {

// Reads one YAML document into a Config (absent sections and keys defaulted, unknown keys
// ignored), without validating it. An empty or comment-only text gives every default.
[[nodiscard]] tl::expected<Config, ParseError> parse_yaml(std::string_view text);

// Checks the rules in their order; the first failing one yields its Validation error.
[[nodiscard]] tl::expected<void, ConfigError> validate(const Config& config);

// $XDG_CONFIG_HOME/tollwick/config.yaml when XDG_CONFIG_HOME is an absolute path, else
// <home>/.config/tollwick/config.yaml, the home directory being HOME when it is set and not
// empty, else the user database's entry. None when there is no home directory.
[[nodiscard]] std::optional<std::filesystem::path> user_config_file();

}  // namespace tollwick::config
