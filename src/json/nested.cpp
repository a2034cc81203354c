// A document written into a string is escaped once more for each string around it: a text
// character of a document two strings deep is a run of backslashes and a character in the
// outer text, and what the run stands for follows from its length and that character alone.
// Counting levels from the outer text (level 0), a run of L backslashes before a character c
// is escaped at level m when L >> m is odd; decoding it k times leaves L >> k backslashes and c,
// itself decoded at the level that escaped it. So for the text of a string at depth d (k = d+1
// decodings):
//   c = '"': escaped at every level (L mod 2^k = 2^k - 1) it is a quote of the text; escaped
//     at all levels but the last (L mod 2^k = 2^(k-1) - 1) it closes the string; anything else
//     closes a string further out, where this one cannot end;
//   c = '/': a slash, whatever levels escaped it;
//   c a letter of \b \f \n \r \t \u: escaped at the last level only (L mod 2^k = 2^(k-1)),
//     since what it stands for cannot appear raw inside the strings of the levels between;
//   any other c: escaped at no level (L mod 2^k = 0).
// The documents' own structure (brackets, commas, white space, the quotes around their strings)
// is read a character at a time; only a string's text is long, and it goes by in one pass. Any
// form this reader does not take is left to the caller, which reads the string the slow way.
#include "json/nested.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "json/escapes.h"
#include "json/walk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollwick::json {

namespace {

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_plain(char c) { return c != '"' && c != '\\' && !is_control(c); }

// The control byte a one-letter escape stands for, or 0.
char control_of(char letter) {
  switch (letter) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

enum class Container { Yes, No, Unsure };

class DeepReader {
 public:
  DeepReader(std::string_view text, char* out, std::size_t i, std::size_t w)
      : p_(text.data()), n_(text.size()), o_(out), i_(i), w_(w) {}

  Container starts_container(int depth) const;
  bool document(int depth, int levels);

  std::size_t i() const { return i_; }
  std::size_t w() const { return w_; }

 private:
  // What the outer text at i_ stands for in the structure of a document at `depth`.
  enum class Got : std::uint8_t { Char, Quote, Close, Other };
  Got next(int depth, char& c);
  void space(int depth);
  bool key(int depth);
  bool string_value(int depth, int levels);
  bool text(int depth);
  bool unicode(std::size_t at, int depth);
  bool number();
  bool literal(char first);
  std::size_t run_at(std::size_t at) const;

  const char* p_;
  std::size_t n_;
  char* o_;
  std::size_t i_;
  std::size_t w_;
};

// The length of the run of backslashes at `at`.
std::size_t DeepReader::run_at(std::size_t at) const {
  std::size_t j = at;
#if defined(__SSE2__)
  while (j + 16 <= n_) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + j));
    const auto backslashes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    const int ones = std::countr_one(backslashes);
    j += static_cast<std::size_t>(ones);
    if (ones < 16) return j - at;
  }
#endif
  while (j < n_ && p_[j] == '\\') ++j;
  return j - at;
}

// Whether the text of the string at `depth` whose opening quote was just read starts with a
// container after white space. Unsure when a \u escape comes first (it may stand for either).
Container DeepReader::starts_container(int depth) const {
  const std::size_t last = std::size_t{1} << depth;  // a run escaping at the last level only
  std::size_t j = i_;
  while (j < n_) {
    const char c = p_[j];
    if (c == ' ') {
      ++j;
      continue;
    }
    if (c == '{' || c == '[') return Container::Yes;
    if (c != '\\') return Container::No;
    const std::size_t length = run_at(j);
    if (j + length >= n_ || length != last) return Container::No;
    const char escaped = p_[j + length];
    if (escaped == 'u') return Container::Unsure;
    if (escaped != 'n' && escaped != 't' && escaped != 'r') return Container::No;
    j += length + 1;
  }
  return Container::No;
}

DeepReader::Got DeepReader::next(int depth, char& c) {
  if (i_ >= n_) return Got::Other;
  const char raw = p_[i_];
  if (raw != '\\') {
    if (raw == '"') {
      ++i_;
      return depth == 1 ? Got::Close : Got::Other;
    }
    if (is_control(raw)) return Got::Other;
    c = raw;
    ++i_;
    return Got::Char;
  }
  const std::size_t length = run_at(i_);
  if (i_ + length >= n_) return Got::Other;
  const char escaped = p_[i_ + length];
  const std::size_t half = std::size_t{1} << (depth - 1);
  if (escaped == '"') {
    if (length == 2 * half - 1) {
      i_ += length + 1;
      return Got::Quote;
    }
    if (length == half - 1) {
      i_ += length + 1;
      return Got::Close;
    }
    return Got::Other;
  }
  if (length == half && (escaped == 'n' || escaped == 't' || escaped == 'r')) {
    c = control_of(escaped);
    i_ += length + 1;
    return Got::Char;
  }
  return Got::Other;
}

void DeepReader::space(int depth) {
  for (;;) {
    const std::size_t at = i_;
    char c = 0;
    if (next(depth, c) == Got::Char && is_space(c)) {
      o_[w_++] = c;
      continue;
    }
    i_ = at;
    return;
  }
}

// The text of a string at `depth`, its opening quote read, up to and past its closing quote.
bool DeepReader::text(int depth) {
  const int k = depth + 1;
  const std::size_t modulus = std::size_t{1} << k;
  const std::size_t last = std::size_t{1} << depth;
  // One run of backslashes and the character after it; false when the string cannot go on.
  // `done` is set at the closing quote.
  const auto escape = [&](std::size_t length, bool& done) {
    const char c = p_[i_ + length];
    const std::size_t low = length & (modulus - 1);
    const std::size_t kept = length >> k;
    // The output has room for as many bytes past w_ as the text has past i_.
    if (kept <= sizeof kBackslashes.bytes && i_ + sizeof kBackslashes.bytes <= n_) {
      std::memcpy(o_ + w_, kBackslashes.bytes, sizeof kBackslashes.bytes);
    } else {
      std::memset(o_ + w_, '\\', kept);
    }
    w_ += kept;
    if (c == '"') {
      if (low == modulus - 1) {
        o_[w_++] = '"';
      } else if (low == last - 1) {
        done = true;
      } else {
        return false;
      }
      i_ += length + 1;
      return true;
    }
    if (c == '/' || (low == 0 && !is_control(c))) {
      o_[w_++] = c;
      i_ += length + 1;
      return true;
    }
    if (low != last) return false;
    if (c == 'u') return unicode(i_ + length, depth);
    const char control = control_of(c);
    if (control == '\0') return false;
    o_[w_++] = control;
    i_ += length + 1;
    return true;
  };
  bool done = false;
#if defined(__SSE2__)
  // Most strings of a document are short (keys, names, a word): sixteen bytes tell.
  if (i_ + 32 <= n_) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o_ + w_), v);
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(backslash));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), backslash),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control))));
    if (stops != 0) {
      const auto at = static_cast<unsigned>(std::countr_zero(stops));
      const auto length = static_cast<unsigned>(std::countr_one(backslashes >> at));
      if (length > 0 && at + length < 16) {
        w_ += at;
        i_ += at;
        if (!escape(length, done)) return false;
        if (done) return true;
      }
    }
  }
#endif
  // Blocks of 64 bytes, as in the walk: the block copied whole and again after each run, the
  // runs found from its bits. What a block reads and writes past its end must fit in the text.
  while (i_ + 160 <= n_) {
    const std::size_t base = i_;
    const Stops stops = stops64(p_ + base);
    copy64(o_ + w_, p_ + i_);
    std::uint64_t pending = stops.any;
    while (pending != 0) {
      const auto at = base + static_cast<std::size_t>(std::countr_zero(pending));
      w_ += at - i_;
      i_ = at;
      if (p_[i_] != '\\') return false;  // a quote closing an outer string, a control byte
      const auto in_block =
          static_cast<std::size_t>(std::countr_one(stops.backslash >> (at - base)));
      const std::size_t length = at - base + in_block < 64 ? in_block : run_at(i_);
      if (i_ + length >= n_ || !escape(length, done)) return false;
      if (done) return true;
      const std::size_t used = i_ - base;
      if (used >= 64) break;
      copy64(o_ + w_, p_ + i_);
      pending = stops.any & (~std::uint64_t{0} << used);
    }
    if (i_ < base + 64) {
      w_ += base + 64 - i_;
      i_ = base + 64;
    }
  }
  // The last bytes of the text.
  for (;;) {
    while (i_ < n_ && is_plain(p_[i_])) o_[w_++] = p_[i_++];
    if (i_ >= n_ || p_[i_] != '\\') return false;
    const std::size_t length = run_at(i_);
    if (i_ + length >= n_ || !escape(length, done)) return false;
    if (done) return true;
  }
}

// A \u escape of the string's own level, its 'u' at `at`; a surrogate pair when the next escape
// of that level completes it. Lone surrogates are left to the caller.
bool DeepReader::unicode(std::size_t at, int depth) {
  const auto hex4 = [&](std::size_t from, std::uint32_t& unit) {
    if (n_ - from < 4) return false;
    unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(p_[from + k]);
      if (h < 0) return false;
      unit = unit << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  std::uint32_t unit = 0;
  if (!hex4(at + 1, unit)) return false;
  i_ = at + 5;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const std::size_t last = std::size_t{1} << depth;
    std::uint32_t low = 0;
    if (i_ >= n_ || run_at(i_) != last || i_ + last + 5 >= n_ || p_[i_ + last] != 'u' ||
        !hex4(i_ + last + 1, low) || low < 0xDC00 || low > 0xDFFF) {
      return false;
    }
    i_ += last + 5;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  w_ += put_utf8(o_ + w_, unit);
  return true;
}

// A string value at `depth`, its opening quote read: a document in turn, or text.
bool DeepReader::string_value(int depth, int levels) {
  o_[w_++] = '"';
  if (depth < levels) {
    switch (starts_container(depth)) {
      case Container::Unsure: return false;
      case Container::Yes:
        if (!document(depth + 1, levels)) return false;
        o_[w_++] = '"';
        return true;
      case Container::No: break;
    }
  }
  if (!text(depth)) return false;
  o_[w_++] = '"';
  return true;
}

// A member's key, its colon and the white space around them.
bool DeepReader::key(int depth) {
  char c = 0;
  if (next(depth, c) != Got::Quote) return false;
  o_[w_++] = '"';
  if (!text(depth)) return false;
  o_[w_++] = '"';
  space(depth);
  if (next(depth, c) != Got::Char || c != ':') return false;
  o_[w_++] = ':';
  space(depth);
  return true;
}

// A number, its first character read (numbers are never escaped: they stand as written).
bool DeepReader::number() {
  const std::size_t begin = i_ - 1;
  std::size_t j = begin;
  const auto digit = [&](std::size_t at) { return at < n_ && is_digit(p_[at]); };
  if (p_[j] == '-') ++j;
  if (!digit(j)) return false;
  if (p_[j] == '0') {
    ++j;
  } else {
    while (digit(j)) ++j;
  }
  if (j < n_ && p_[j] == '.') {
    ++j;
    if (!digit(j)) return false;
    while (digit(j)) ++j;
  }
  if (j < n_ && (p_[j] == 'e' || p_[j] == 'E')) {
    ++j;
    if (j < n_ && (p_[j] == '+' || p_[j] == '-')) ++j;
    if (!digit(j)) return false;
    while (digit(j)) ++j;
  }
  std::memcpy(o_ + w_, p_ + begin, j - begin);
  w_ += j - begin;
  i_ = j;
  return true;
}

bool DeepReader::literal(char first) {
  const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
  const std::size_t begin = i_ - 1;
  if (n_ - begin < word.size() || std::string_view(p_ + begin, word.size()) != word) return false;
  std::memcpy(o_ + w_, word.data(), word.size());
  w_ += word.size();
  i_ = begin + word.size();
  return true;
}

// The document at `depth`, from i_ on, up to and past the closing quote of the string around
// it. Its strings (not keys) are read as documents in turn while depth < levels.
bool DeepReader::document(int depth, int levels) {
  bool object[kWalkMaxDepth + 1] = {};
  std::uint32_t open = 0;
  char c = 0;
  space(depth);
  for (;;) {
    // A value.
    const Got got = next(depth, c);
    if (got == Got::Quote) {
      if (!string_value(depth, levels)) return false;
    } else if (got != Got::Char) {
      return false;
    } else if (c == '{' || c == '[') {
      if (open == kWalkMaxDepth) return false;
      o_[w_++] = c;
      object[++open] = c == '{';
      space(depth);
      const std::size_t at = i_;
      char closing = 0;
      if (next(depth, closing) == Got::Char && closing == (object[open] ? '}' : ']')) {
        o_[w_++] = closing;
        --open;
      } else {
        i_ = at;
        if (object[open] && !key(depth)) return false;
        continue;
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!literal(c)) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!number()) return false;
    } else {
      return false;
    }
    // A value ended: close containers until one goes on.
    for (;;) {
      space(depth);
      const Got after = next(depth, c);
      if (open == 0) return after == Got::Close;
      if (after != Got::Char) return false;
      if (c == ',') {
        o_[w_++] = ',';
        space(depth);
        if (object[open] && !key(depth)) return false;
        break;
      }
      if (c != (object[open] ? '}' : ']')) return false;
      o_[w_++] = c;
      --open;
    }
  }
}

}  // namespace

bool starts_like_document(std::string_view text) {
  for (char c : text) {
    if (c == '{' || c == '[') return true;
    if (!is_space(c)) return false;
  }
  return false;
}

std::optional<TakenString> read_nested(std::string_view text, std::size_t begin, std::string& out,
                                       std::size_t at, int levels) {
  if (levels < 1 || begin > text.size() || out.size() < at + (text.size() - begin)) {
    return std::nullopt;
  }
  DeepReader reader(text, out.data(), begin, at);
  if (reader.starts_container(0) != Container::Yes) return std::nullopt;
  if (!reader.document(1, levels)) return std::nullopt;
  return TakenString{reader.i() - 1, reader.w()};
}

}  // namespace tollwick::json
