#pragma once
// Case mapping: full Unicode (root locale) with a fast path for pure-ASCII text, and the
// ASCII-only helpers that protocols and configured names use.
#include <string>
#include <string_view>

namespace tollwick {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// A to Z folded to a to z; every other byte unchanged.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal length and equal bytes once A to Z are folded to a to z.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An HTTP token character (header names, media types and their parameters).
inline bool is_token_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

}  // namespace tollwick
