#pragma once
// Text as a JSON string, for every JSON writer of the system.
#include <string>
#include <string_view>

namespace tollwick {

// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped
// (\n \r \t \b \f, others as \u00XX), the solidus, DEL and non-ASCII bytes written as they
// are. Eight bytes at a time: this is the hot path of writing large bodies.
void append_json_string(std::string& out, std::string_view text);

// The same without the quotation marks around it: `text` as it stands inside a JSON string.
// Escaping goes byte by byte, so the escaped text of a + b is that of a, then that of b.
void append_json_string_content(std::string& out, std::string_view text);

}  // namespace tollwick
