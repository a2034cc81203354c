// A hand-written reader rather than the positioned one of tape.h: the walk needs each string's
// raw span and its decoded text side by side in one output, and nothing else. Building a tape
// for a body of many tiny strings (a tool call's arguments) cost more than the scan itself.
// Strings are copied eight bytes at a time up to the next quote, backslash or control byte,
// and everything is written through an index into an output sized once for the whole copy
// (which is never longer than the text): a body of many tiny strings or of escapes pays no
// growth checks per byte.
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

// Whether a string byte ends a run of plain ones: a quote, a backslash or a control byte.
struct StopTable {
  bool stops[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stops[c] = true;
    stops[static_cast<unsigned char>('"')] = true;
    stops[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStops;
bool stops_run(char c) { return kStops.stops[static_cast<unsigned char>(c)]; }

// The decoded byte of each one-letter escape ("\n" is a line feed), 0 for the others.
struct EscapeTable {
  char decoded[256] = {};
  constexpr EscapeTable() {
    decoded[static_cast<unsigned char>('"')] = '"';
    decoded[static_cast<unsigned char>('\\')] = '\\';
    decoded[static_cast<unsigned char>('/')] = '/';
    decoded[static_cast<unsigned char>('b')] = '\b';
    decoded[static_cast<unsigned char>('f')] = '\f';
    decoded[static_cast<unsigned char>('n')] = '\n';
    decoded[static_cast<unsigned char>('r')] = '\r';
    decoded[static_cast<unsigned char>('t')] = '\t';
  }
};
constexpr EscapeTable kEscapes;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes `cp` as UTF-8 at `o`; returns the bytes written.
std::size_t put_utf8(char* o, std::uint32_t cp) {
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | (cp >> 6));
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (cp >> 12));
    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (cp >> 18));
  o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

class Walker {
 public:
  Walker(std::string_view text, std::string& out, std::size_t at, WalkVisitor& visitor,
         WalkError& error)
      : p_(text.data()), n_(text.size()), out_(out), w_(at), visitor_(visitor), error_(error) {}

  bool run();
  std::size_t end() const { return w_; }

 private:
  bool fail(const char* message, std::size_t at) {
    error_ = WalkError{message, at};
    return false;
  }
  void skip_space() {
    while (i_ < n_ && is_space(p_[i_])) ++i_;
  }
  // Copies text[copied_, to) to the output as it stands. Between two strings that is a few
  // bytes ("," or ":"), written as one word where the text has room for it: the output has,
  // since the copy never runs ahead of the text.
  void copy_to(std::size_t to) {
    const std::size_t length = to - copied_;
    char* const o = out_.data() + w_;
    if (length <= 8 && copied_ + 8 <= n_) {
      std::uint64_t word;
      std::memcpy(&word, p_ + copied_, 8);
      std::memcpy(o, &word, 8);
    } else {
      std::memcpy(o, p_ + copied_, length);
    }
    w_ += length;
    copied_ = to;
  }
  bool string(bool is_key, bool member_value);
  bool key();
  bool escape(char* o);
  bool unicode_escape(std::uint32_t& unit);
  bool number();
  bool literal(std::string_view word, Literal kind, bool member_value);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t copied_ = 0;  // text before this offset is in the output already
  std::uint32_t depth_ = 0;
  bool object_[kWalkMaxDepth + 1] = {};  // per open container: an object (or an array)
  std::string& out_;
  std::size_t w_;  // where the next byte of the copy goes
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

// At a backslash; writes what it stands for at `o + w_`.
bool Walker::escape(char* o) {
  if (i_ + 1 >= n_) return fail("EOF while parsing a string", n_);
  const char letter = p_[i_ + 1];
  if (const char decoded = kEscapes.decoded[static_cast<unsigned char>(letter)]) {
    o[w_++] = decoded;
    i_ += 2;
    return true;
  }
  if (letter != 'u') return fail("invalid escape", i_ + 1);
  ++i_;
  std::uint32_t unit = 0;
  if (!unicode_escape(unit)) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF && n_ - i_ >= 2 && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
    const std::size_t at = i_;
    ++i_;
    std::uint32_t low = 0;
    if (!unicode_escape(low)) return false;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      w_ += put_utf8(o + w_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
    // A high surrogate without its low half: the next escape stands on its own.
    i_ = at;
    w_ += put_utf8(o + w_, kReplacement);
    return true;
  }
  w_ += put_utf8(o + w_, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  return true;
}

bool Walker::string(bool is_key, bool member_value) {
  // At the opening quote: what stands before it goes out as written.
  copy_to(i_ + 1);
  StringEvent event;
  event.raw_begin = i_;
  event.out_begin = w_;
  event.depth = depth_;
  event.key = is_key;
  event.member_value = member_value;
  ++i_;
  char* const o = out_.data();
  for (;;) {
    // Plain bytes, eight at a time: each word is written whole and the index moved past the
    // plain ones only (the output has room, as in copy_to).
    if constexpr (std::endian::native == std::endian::little) {
      while (i_ + 8 <= n_) {
        std::uint64_t v;
        std::memcpy(&v, p_ + i_, 8);
        std::memcpy(o + w_, &v, 8);
        const std::uint64_t hits =
            zero_bytes(v ^ (0x22 * kOnes)) | zero_bytes(v ^ (0x5C * kOnes)) | control_bytes(v);
        if (hits != 0) {
          const auto plain = static_cast<std::size_t>(std::countr_zero(hits) / 8);
          i_ += plain;
          w_ += plain;
          // A one-letter escape is decoded without leaving the loop: in arguments and code
          // they come every few bytes (\" around every string, \n at every line).
          if (p_[i_] != '\\' || i_ + 1 >= n_) break;
          const char decoded = kEscapes.decoded[static_cast<unsigned char>(p_[i_ + 1])];
          if (decoded == '\0') break;
          o[w_++] = decoded;
          i_ += 2;
          // A run of escapes (a string nested in a string) goes faster below.
          if (i_ < n_ && p_[i_] == '\\') break;
          continue;
        }
        i_ += 8;
        w_ += 8;
      }
    }
    while (i_ < n_ && !stops_run(p_[i_])) o[w_++] = p_[i_++];
    if (i_ >= n_) return fail("EOF while parsing a string", n_);
    const char c = p_[i_];
    if (c == '"') break;
    if (c != '\\')
      return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
    // Escapes come in runs (a quoted word in arguments, a line break and its indentation). The
    // one-letter ones are decoded here; \u and the errors in escape().
    do {
      // A run of backslashes from an escape's start is pairs of escaped backslashes (and
      // maybe one escaping what follows): a string nested a few levels deep is mostly these.
      // Eight bytes at a time, the run's length read off exactly (no borrow between bytes).
      if constexpr (std::endian::native == std::endian::little) {
        while (i_ + 8 <= n_) {
          std::uint64_t v;
          std::memcpy(&v, p_ + i_, 8);
          const std::uint64_t x = v ^ (0x5C * kOnes);
          const std::uint64_t nonzero = (((x & (0x7F * kOnes)) + 0x7F * kOnes) | x) & kHighs;
          const int run = nonzero == 0 ? 8 : std::countr_zero(nonzero) / 8;
          const int pairs = run / 2;
          if (pairs == 0) break;
          const std::uint64_t backslashes = 0x5C * kOnes;
          std::memcpy(o + w_, &backslashes, 8);
          w_ += static_cast<std::size_t>(pairs);
          i_ += static_cast<std::size_t>(2 * pairs);
          if (run < 8) break;
        }
      }
      if (i_ >= n_ || p_[i_] != '\\') break;
      const char decoded =
          i_ + 1 < n_ ? kEscapes.decoded[static_cast<unsigned char>(p_[i_ + 1])] : '\0';
      if (decoded != '\0') {
        o[w_++] = decoded;
        i_ += 2;
      } else if (!escape(o)) {
        return false;
      }
    } while (i_ < n_ && p_[i_] == '\\');
  }
  // The closing quote goes out with what follows it.
  copied_ = i_;
  ++i_;
  event.raw_end = i_;
  event.out_end = w_;
  w_ = visitor_.on_string(event, out_);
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
        copy_to(n_);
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

std::optional<std::size_t> walk_into(std::string_view text, std::string& out, std::size_t at,
                                     WalkVisitor& visitor, WalkError& error) {
  if (out.size() < at + text.size()) out.resize(at + text.size());
  Walker walker(text, out, at, visitor, error);
  if (!walker.run()) return std::nullopt;
  return walker.end();
}

bool walk(std::string_view text, std::string& out, WalkVisitor& visitor, WalkError& error) {
  const std::size_t at = out.size();
  const auto end = walk_into(text, out, at, visitor, error);
  out.resize(end ? *end : at);
  return end.has_value();
}

}  // namespace tollwick::json
