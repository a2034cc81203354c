#pragma once
// Generic JSON reading and compact writing.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json_string.h"

#include "json/value.h"

namespace tollwick::json {

// Parses `text` as exactly one JSON value; white space may surround it, anything else after
// it is an error. The error is the reader's description with its position
// ("expected value at line 1 column 1").
tl::expected<Value, std::string> parse(std::string_view text);

// Compact JSON: object keys sorted (they are stored sorted), integers as integers, other
// numbers as the shortest text that reads back to the same double, non-finite as null.
void write(const Value& value, std::string& out);
std::string to_string(const Value& value);

// Appends `text` as a JSON string: the system's one escaper (base/json_string.h) under the
// writer's name.
inline void append_string(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

// The shortest decimal that reads back to the same float, ".0" added to integral values,
// exponent without "+" or leading zeros (1e20, 1e-7); null when not finite.
void append_f32(std::string& out, float value);
// The same for doubles.
void append_f64(std::string& out, double value);

}  // namespace tollwick::json
