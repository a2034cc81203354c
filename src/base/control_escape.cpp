/*
 * Makes control bytes visible by copying the runs between them whole and writing an escape in
 * place of each one. has_control_byte answers from the same predicate without writing.
 */
#include "base/control_escape.h"

#include <algorithm>

namespace tollwick {

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return is_control_byte(static_cast<unsigned char>(c)); });
}

void append_escaped_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out += kHex[c >> 4];
  out += kHex[c & 0xf];
  out += '}';
}

void append_control_escaped(std::string& out, std::string_view text) {
  // First byte not yet copied. For "a\nb" it moves to 2 after the escape, and the last append adds
  // "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_control_byte(c)) continue;
    out.append(text.substr(start, i - start));
    append_escaped_control(out, c);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace tollwick
