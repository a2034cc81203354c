/*
 * Turns JSON text into a Value and a Value back into compact text. Reading goes through a Tape,
 * whose first entry becomes the result; a failure becomes a message ending in its position.
 * Writing visits the value's variant and recurses through arrays and objects, appending to one
 * string throughout. Finite floating-point numbers go through std::to_chars and are then
 * respelled, so that they read back as doubles.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "error/error.h"
#include "json/tape.h"

namespace tollwick::json {

tl::expected<Value, std::string> parse(std::string_view text) {
  Tape tape;
  SyntaxError error;
  if (!tape.parse(text, Extent::WholeText, error)) {
    return tl::unexpected(error.message + at_position(text, error.offset));
  }
  return tape.to_value(0);
}

namespace {

// std::to_chars writes the shortest text that reads back to the same value, choosing
// between fixed and scientific notation by length ("1e+20", "1e-07", "0.7", "1"). This
// turns it into the form used everywhere in this system: no "+" and no leading zeros in
// the exponent, and ".0" on integral values so they stay recognisably floating point.
void append_shortest(std::string& out, const char* first, const char* last) {
  const char* e =
      static_cast<const char*>(std::memchr(first, 'e', static_cast<std::size_t>(last - first)));
  if (e == nullptr) {
    out.append(first, last);
    // "100" becomes "100.0"; "0.7" already has its point and stays.
    if (std::memchr(first, '.', static_cast<std::size_t>(last - first)) == nullptr) out += ".0";
    return;
  }
  out.append(first, e + 1);
  const char* p = e + 1;
  if (*p == '+') {
    ++p;
  } else if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  while (p + 1 < last && *p == '0') ++p;
  // For "1e-07" the "1e" and "-" are already out, one zero is skipped and "7" is appended. The
  // loop's bound keeps the last digit even when it is a zero.
  out.append(p, last);
}

// F stays float for append_f32: 0.7f gives "0.7", where widening it to double first would give
// "0.699999988079071".
template <class F>
void append_float(std::string& out, F value) {
  // Has to come before the conversion: "inf" has neither exponent nor point and would end up as
  // "inf.0".
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  append_shortest(out, buf, result.ptr);
}

// The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters, so
// 24 are enough.
template <class I>
void append_integer(std::string& out, I value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

struct Writer {
  std::string& out;

  void operator()(const Null&) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { append_integer(out, i); }
  void operator()(std::uint64_t u) const { append_integer(out, u); }
  void operator()(double d) const { append_f64(out, d); }
  void operator()(const std::string& s) const { append_string(out, s); }
  void operator()(const Array& items) const {
    out.push_back('[');
    bool first = true;
    for (const Value& item : items) {
      if (!first) out.push_back(',');
      first = false;
      std::visit(*this, item.storage());
    }
    out.push_back(']');
  }
  void operator()(const Object& members) const {
    out.push_back('{');
    bool first = true;
    // Sorted output rests on the order Object keeps its members in; nothing is sorted here.
    for (const auto& [key, item] : members) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, key);
      out.push_back(':');
      std::visit(*this, item.storage());
    }
    out.push_back('}');
  }
};

}  // namespace

void write(const Value& value, std::string& out) { std::visit(Writer{out}, value.storage()); }

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

void append_f32(std::string& out, float value) { append_float(out, value); }

void append_f64(std::string& out, double value) { append_float(out, value); }

}  // namespace tollwick::json
