#pragma once
// The built-in rules. Each is one or more trigger patterns for the pattern database, which
// reports match ends only, and a confirming check that finds the secret's span around a
// reported end (its start, its real end, checksum, entropy, context). Internal to the
// scanner; the rest of the system knows the rules by name only.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tollwick::secrets::detail {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Given the scanned text and the end of a trigger's match in it, the span of the secret, or
// none when the candidate is not a secret of this rule.
using Confirm = std::optional<Span> (*)(std::string_view text, std::size_t match_end);

struct Trigger {
  std::string_view rule;  // the rule's name
  const char* pattern;    // Hyperscan syntax
  unsigned flags;         // HS_FLAG_* bits
  Confirm confirm;
};

// Every trigger of every built-in rule, in the order of rule priority: when findings of two
// rules overlap, the rule that comes first names the merged finding, so the specific rules
// come before the generic ones.
std::span<const Trigger> builtin_triggers();

// The lowest Shannon entropy, in bits per byte, of the value of a generic secret assignment;
// hexadecimal values (at most 4 bits per byte) have their own. Measured on the false-positive
// corpus (the headers under /usr/include and the Python standard library): of the assignment
// values that pass the shape checks, the highest scores 3.34 (a documented example password,
// "geheim$parole"); random values of 16, 20 and 24 letters and digits reach 3.5 in 95.5 %,
// 99.9 % and 100 % of draws, and random hexadecimal values of 20 and 32 digits reach 3.0 in
// 97 % and 100 %.
inline constexpr double kGenericEntropyThreshold = 3.5;
inline constexpr double kGenericHexEntropyThreshold = 3.0;

}  // namespace tollwick::secrets::detail
