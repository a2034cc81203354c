#pragma once
// ASCII helpers for text that is ASCII by rule: protocol tokens, header names, media types,
// configured names. Other bytes pass through unchanged.
#include <string>
#include <string_view>

namespace tollwick {

// A to Z folded to a to z; every other byte unchanged. Written without a branch: it runs in
// the inner loops of case mapping.
inline char ascii_lower(char c) {
  return static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
}

// a to z folded to A to Z; every other byte unchanged.
inline char ascii_upper(char c) {
  return static_cast<char>(c - (static_cast<unsigned>(c - 'a') < 26u ? 32 : 0));
}

// `out` = `text` with A to Z lower-cased; its capacity is kept, so a reused string costs no
// allocation.
inline void assign_ascii_lower(std::string& out, std::string_view text) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = ascii_lower(text[i]);
}

inline std::string ascii_lowered(std::string_view text) {
  std::string out;
  assign_ascii_lower(out, text);
  return out;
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
