#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF. The one
// decoder behind every check of the system: JSON strings, configuration files, model answers.
#include <cstddef>
#include <string>
#include <string_view>

namespace tollwick {

// The length of the longest prefix of `text` that is well-formed UTF-8: text.size() when all
// of it is, otherwise the offset of the first ill-formed sequence.
std::size_t valid_utf8_prefix(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

// Appends `text` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal invalid subpart (the Unicode standard's recommended practice, as most decoders do).
void append_utf8_lossy(std::string& out, std::string_view text);

}  // namespace tollwick
