#pragma once
// Control characters made visible: the one escaper behind every text that must stay on one
// line whatever it holds (log lines, debug forms of errors).
#include <string>
#include <string_view>

namespace tollwick {

// Below 0x20, and DEL (0x7f): the bytes that break a line or start a terminal sequence.
inline bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether `text` holds a control byte (the fast check before escaping anything).
bool has_control_byte(std::string_view text);

// Appends control byte `c` escaped: \n \r \t \0, any other as \u{1b} (lower-case hex).
void append_escaped_control(std::string& out, unsigned char c);

// Appends `text` with its control bytes escaped and every other byte (backslashes and
// non-ASCII included) as it is.
void append_control_escaped(std::string& out, std::string_view text);

}  // namespace tollwick
