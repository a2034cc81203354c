// A hand-written reader rather than the positioned one of tape.h: the walk needs each string's
// raw span and its decoded text side by side in one output, and nothing else. Building a tape
// for a body of many tiny strings (a tool call's arguments) cost more than the scan itself.
// Strings are copied eight bytes at a time up to the next quote, backslash or control byte.
#include "json/walk.h"

#include <bit>
#include <cstring>

namespace tollwick::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `v` that is zero (exact for the lowest such byte, which is all
// the caller looks at).
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
// The high bit of each byte below 0x20 (same caveat).
constexpr std::uint64_t control_bytes(std::uint64_t v) { return (v - 0x20 * kOnes) & ~v & kHighs; }

// The offset of the first byte at or after `i` that ends a run of plain string bytes: a quote,
// a backslash or a control byte; `n` when there is none.
std::size_t string_stop(const char* p, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      const std::uint64_t hits =
          zero_bytes(v ^ (0x22 * kOnes)) | zero_bytes(v ^ (0x5C * kOnes)) | control_bytes(v);
      if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits) / 8);
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

class Walker {
 public:
  Walker(std::string_view text, std::string& out, WalkVisitor& visitor, WalkError& error)
      : p_(text.data()), n_(text.size()), out_(out), visitor_(visitor), error_(error) {}

  bool run();

 private:
  bool fail(const char* message, std::size_t at) {
    error_ = WalkError{message, at};
    return false;
  }
  void skip_space() {
    while (i_ < n_ && is_space(p_[i_])) ++i_;
  }
  bool string(bool is_key, bool member_value);
  bool key();
  bool escape();
  bool unicode_escape(std::uint32_t& unit);
  bool number();
  bool literal(std::string_view word, Literal kind, bool member_value);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t copied_ = 0;  // text before this offset is in out_ already
  std::uint32_t depth_ = 0;
  bool object_[kWalkMaxDepth + 1] = {};  // per open container: an object (or an array)
  std::string& out_;
  WalkVisitor& visitor_;
  WalkError& error_;
};

bool Walker::unicode_escape(std::uint32_t& unit) {
  // At the 'u'.
  if (n_ - i_ < 5) return fail("EOF while parsing a string", n_);
  unit = 0;
  for (std::size_t k = 1; k <= 4; ++k) {
    const int h = hex_value(p_[i_ + k]);
    if (h < 0) return fail("invalid escape", i_ + k);
    unit = unit << 4 | static_cast<std::uint32_t>(h);
  }
  i_ += 5;
  return true;
}

bool Walker::escape() {
  // At the backslash.
  if (++i_ >= n_) return fail("EOF while parsing a string", n_);
  char decoded = 0;
  switch (p_[i_]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      std::uint32_t unit = 0;
      if (!unicode_escape(unit)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF && n_ - i_ >= 2 && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
        const std::size_t at = i_;
        ++i_;
        std::uint32_t low = 0;
        if (!unicode_escape(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          return true;
        }
        // A high surrogate without its low half: the next escape stands on its own.
        i_ = at;
        append_utf8(out_, kReplacement);
        return true;
      }
      append_utf8(out_, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
      return true;
    }
    default: return fail("invalid escape", i_);
  }
  out_.push_back(decoded);
  ++i_;
  return true;
}

bool Walker::string(bool is_key, bool member_value) {
  // At the opening quote: what stands before it goes out as written.
  const std::size_t begin = i_;
  out_.append(p_ + copied_, begin + 1 - copied_);
  StringEvent event;
  event.raw_begin = begin;
  event.out_begin = out_.size();
  event.depth = depth_;
  event.key = is_key;
  event.member_value = member_value;
  ++i_;
  for (;;) {
    const std::size_t stop = string_stop(p_, i_, n_);
    out_.append(p_ + i_, stop - i_);
    i_ = stop;
    if (i_ >= n_) return fail("EOF while parsing a string", n_);
    const char c = p_[i_];
    if (c == '"') break;
    if (c != '\\')
      return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
    if (!escape()) return false;
  }
  // The closing quote goes out with what follows it.
  copied_ = i_;
  ++i_;
  event.raw_end = i_;
  visitor_.on_string(event, out_);
  return true;
}

// A member's key and its colon, white space around them skipped.
bool Walker::key() {
  if (i_ >= n_ || p_[i_] != '"') return fail("key must be a string", i_);
  if (!string(true, false)) return false;
  skip_space();
  if (i_ >= n_ || p_[i_] != ':') return fail("expected `:`", i_);
  ++i_;
  skip_space();
  return true;
}

bool Walker::number() {
  if (p_[i_] == '-') ++i_;
  if (i_ >= n_ || !is_digit(p_[i_])) return fail("invalid number", i_);
  if (p_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    if (i_ >= n_ || !is_digit(p_[i_])) return fail("invalid number", i_);
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_ || !is_digit(p_[i_])) return fail("invalid number", i_);
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  return true;
}

bool Walker::literal(std::string_view word, Literal kind, bool member_value) {
  if (n_ - i_ < word.size() || std::string_view(p_ + i_, word.size()) != word) {
    return fail("expected value", i_);
  }
  i_ += word.size();
  visitor_.on_literal(kind, depth_, member_value);
  return true;
}

bool Walker::run() {
  // The walk alternates between two states: a value is expected (after the start, '[', ',' in
  // an array or ':' in an object), or a value just ended.
  bool member_value = false;
  skip_space();
  for (;;) {
    // A value.
    if (i_ >= n_) return fail("EOF while parsing a value", n_);
    switch (p_[i_]) {
      case '{':
      case '[': {
        if (depth_ == kWalkMaxDepth) return fail("recursion limit exceeded", i_);
        const bool object = p_[i_] == '{';
        object_[++depth_] = object;
        ++i_;
        skip_space();
        if (i_ < n_ && p_[i_] == (object ? '}' : ']')) {
          ++i_;
          --depth_;
          break;  // an empty container is a value that ended
        }
        if (object && !key()) return false;
        member_value = object;
        continue;  // the first value of the container
      }
      case '"':
        if (!string(false, member_value)) return false;
        break;
      case 't':
        if (!literal("true", Literal::True, member_value)) return false;
        break;
      case 'f':
        if (!literal("false", Literal::False, member_value)) return false;
        break;
      case 'n':
        if (!literal("null", Literal::Null, member_value)) return false;
        break;
      default:
        if (p_[i_] != '-' && !is_digit(p_[i_])) return fail("expected value", i_);
        if (!number()) return false;
        visitor_.on_literal(Literal::Number, depth_, member_value);
        break;
    }
    // A value ended: close containers until one goes on.
    for (;;) {
      skip_space();
      if (depth_ == 0) {
        if (i_ != n_) return fail("trailing characters", i_);
        out_.append(p_ + copied_, n_ - copied_);
        return true;
      }
      if (i_ >= n_)
        return fail(object_[depth_] ? "EOF while parsing an object" : "EOF while parsing a list",
                    n_);
      const char c = p_[i_];
      if (c == ',') {
        ++i_;
        skip_space();
        if (object_[depth_] && !key()) return false;
        member_value = object_[depth_];
        break;  // the next value
      }
      if (c != (object_[depth_] ? '}' : ']')) {
        return fail(object_[depth_] ? "expected `,` or `}`" : "expected `,` or `]`", i_);
      }
      ++i_;
      --depth_;
    }
  }
}

}  // namespace

bool walk(std::string_view text, std::string& out, WalkVisitor& visitor, WalkError& error) {
  Walker walker(text, out, visitor, error);
  return walker.run();
}

}  // namespace tollwick::json
