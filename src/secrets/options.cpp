/*
 * Validates the secret settings and converts between modes and their names. check_options tests
 * disabled rules first, then takes each custom pattern through splitting, name, uniqueness and
 * compilation checks, stopping at the first failure. Both steps look names up in the sorted list
 * that builtin_rule_names derives from the built-in triggers.
 */
#include "secrets/options.h"

#include <algorithm>
#include <array>
#include <set>

#include "secrets/database.h"
#include "secrets/rules.h"

namespace tollwick::secrets {

namespace {

// A custom rule's name appears in "[REDACTED:{name}]" inside texts sent upstream, in log lines
// and in JSON error messages; a small alphabet keeps all three unambiguous.
bool valid_rule_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

tl::unexpected<ConfigError> invalid(std::string text) {
  return tl::unexpected(ConfigError::validation(std::move(text)));
}

// Compiles `regex` the two ways the scanner does: for the shared database (match ends only)
// and for the start-of-match pass over the texts where it matched.
std::optional<std::string> compile_error(const std::string& regex) {
  // The pattern is passed on as a C string, so without this check everything after the NUL would
  // be silently dropped.
  if (regex.find('\0') != std::string::npos) return std::string("the pattern holds a NUL byte");
  // Tracking the start of a match makes Hyperscan stricter, so a pattern that compiles with no
  // flags can still be refused with HS_FLAG_SOM_LEFTMOST; both must succeed.
  for (unsigned flags : {0u, static_cast<unsigned>(HS_FLAG_SOM_LEFTMOST)}) {
    const detail::Pattern p{regex.c_str(), flags, 0};
    auto db = detail::compile(std::span(&p, 1));
    if (!db) {
      // Hyperscan's own wording names one of its flags, which means nothing in a config file.
      if (db.error().message.starts_with("Pattern matches empty buffer")) {
        return std::string("it matches the empty text");
      }
      return db.error().message;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "off") return Mode::Off;
  if (text == "audit") return Mode::Audit;
  if (text == "redact") return Mode::Redact;
  if (text == "block") return Mode::Block;
  return std::nullopt;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Off: return "off";
    case Mode::Audit: return "audit";
    case Mode::Redact: return "redact";
    case Mode::Block: return "block";
  }
  // Reached only by a value outside the enumerators.
  return "off";
}

std::span<const std::string_view> builtin_rule_names() {
  // Built once, on the first call, and kept for the life of the program, so the returned span
  // stays valid.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& t : detail::builtin_triggers()) {
      // Several triggers may carry the same rule, whose name is listed once.
      if (std::find(out.begin(), out.end(), t.rule) == out.end()) out.push_back(t.rule);
    }
    // check_options relies on this order for its binary search.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

tl::expected<std::vector<CustomPattern>, ConfigError> check_options(const Options& options) {
  const auto builtin = builtin_rule_names();
  const auto is_builtin = [&](std::string_view name) {
    return std::binary_search(builtin.begin(), builtin.end(), name);
  };
  for (const auto& name : options.disabled_rules) {
    if (!is_builtin(name)) {
      return invalid("secrets.disabled_rules names an unknown rule: \"" + name + "\"");
    }
  }
  std::vector<CustomPattern> out;
  std::set<std::string, std::less<>> names;
  for (const auto& entry : options.custom_patterns) {
    const std::string quoted = "\"" + entry + "\"";
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      return invalid("secrets.custom_patterns entry " + quoted + " must have the form NAME=REGEX");
    }
    // "id=a=b" becomes name "id" and regex "a=b", so a regex may itself hold "=". An entry
    // starting with "=" gets an empty name, which the next check refuses.
    CustomPattern p{entry.substr(0, eq), entry.substr(eq + 1)};
    if (!valid_rule_name(p.name)) {
      return invalid("secrets.custom_patterns entry " + quoted +
                     " must have a name made of letters, digits, \"-\", \"_\" and \".\"");
    }
    // A built-in name stays reserved even when that rule is listed in disabled_rules. The
    // comparison is case-sensitive, so names differing only in case count as distinct.
    if (is_builtin(p.name) || names.count(p.name) != 0) {
      return invalid("secrets.custom_patterns entry " + quoted + " reuses the rule name \"" +
                     p.name + "\"");
    }
    if (auto error = compile_error(p.regex)) {
      return invalid("secrets.custom_patterns entry " + quoted + " does not compile: " + *error);
    }
    names.insert(p.name);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tollwick::secrets
