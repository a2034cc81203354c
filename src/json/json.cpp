#include "json/json.h"

#include <bit>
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
  out.append(p, last);
}

// Whether a byte must be escaped in a JSON string.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// A mask whose lowest set bit marks the first byte of `w` (in memory order, little-endian)
// that must be escaped. Bits above it may be spurious (borrows), so only the lowest is used.
constexpr std::uint64_t escape_mask(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return control | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

template <class F>
void append_float(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  append_shortest(out, buf, result.ptr);
}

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

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet copied
  for (;;) {
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (const std::uint64_t m = escape_mask(w); m != 0) {
          p += std::countr_zero(m) / 8;
          break;
        }
        p += 8;
      }
    }
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    out.append(run, static_cast<std::size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(u, sizeof u);
      }
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void write(const Value& value, std::string& out) { std::visit(Writer{out}, value.storage()); }

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

void append_f32(std::string& out, float value) { append_float(out, value); }

void append_f64(std::string& out, double value) { append_float(out, value); }

}  // namespace tollwick::json
