// A hand-written reader rather than the positioned one of tape.h: the walk needs each string's
// raw span and its decoded text side by side in one output, and nothing else. Building a tape
// for a body of many tiny strings (a tool call's arguments) cost more than the scan itself.
// Strings are copied eight bytes at a time up to the next quote, backslash or control byte,
// and everything is written through an index into an output sized once for the whole copy
// (which is never longer than the text): a body of many tiny strings or of escapes pays no
// growth checks per byte.
#include "json/walk.h"

#include "json/escapes.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__clang__)
#include <tmmintrin.h>
#define TOLLWICK_WALK_SSSE3 1
#endif

namespace tollwick::json {

namespace {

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

#if defined(TOLLWICK_WALK_SSSE3)
// The bytes of a run of backslashes that start an escape: the first of the run, the third, and
// so on (the others are escaped themselves). A run that starts on an even position has its
// starts on even positions, and one that starts on an odd position on odd ones; adding a run's
// first bit carries through the run and clears it, which tells the two kinds apart. Positions
// before the first byte are taken as no backslash.
constexpr std::uint64_t escape_starts(std::uint64_t backslashes) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  const std::uint64_t run_starts = backslashes & ~(backslashes << 1);
  const std::uint64_t in_even_runs = backslashes & ~(backslashes + (run_starts & kEven));
  const std::uint64_t in_odd_runs = backslashes & ~in_even_runs;
  return (in_even_runs & kEven) | (in_odd_runs & ~kEven);
}

// For each way of dropping some of eight bytes, the shuffle that keeps the others in order and
// how many it keeps. Indices with the high bit set give zero bytes.
struct Compaction {
  std::uint8_t shuffle[256][8];
  std::uint8_t kept[256];
  constexpr Compaction() : shuffle(), kept() {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int j = 0; j < 8; ++j) {
        if ((m >> j & 1) == 0) shuffle[m][k++] = static_cast<std::uint8_t>(j);
      }
      kept[m] = static_cast<std::uint8_t>(k);
      for (; k < 8; ++k) shuffle[m][k] = 0x80;
    }
  }
};
constexpr Compaction kCompaction;

enum class BlockEnd : std::uint8_t { Next, Quote, Elsewhere };

// What decoding a block did: bytes read and written, and how it ended: the block went whole
// (or all but a last backslash that starts an escape) and the string goes on, the string's
// closing quote is at `read`, or the block holds something the byte-wise code must see (a \u
// escape, a control byte, a malformed escape) and nothing was taken from it.
struct BlockStep {
  std::size_t read;
  std::size_t written;
  BlockEnd end;
};

// Decodes the 64 bytes at `p` (from inside a string, not in the middle of an escape) to `o`,
// whatever number of one-letter escapes they hold, without a branch per escape: the escaped
// letters are translated in place, the backslashes that start them dropped eight bytes at a
// time by a shuffle. Writes up to 72 bytes at `o`.
__attribute__((target("ssse3"))) BlockStep decode_block(const char* p, char* o) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i v[4];
  std::uint64_t quotes = 0;
  std::uint64_t backslashes = 0;
  std::uint64_t controls = 0;
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto bits = [&](__m128i m) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << 16 * k;
    };
    quotes |= bits(_mm_cmpeq_epi8(v[k], quote));
    backslashes |= bits(_mm_cmpeq_epi8(v[k], backslash));
    controls |= bits(_mm_cmpeq_epi8(_mm_max_epu8(v[k], control), control));
  }
  const std::uint64_t starts = escape_starts(backslashes);
  const std::uint64_t escaped = starts << 1;
  const std::uint64_t ends = quotes & ~escaped;
  // The string's bytes in this block: up to its closing quote, and short of a last backslash
  // whose escaped byte is in the next block.
  const std::size_t length = ends != 0 ? static_cast<std::size_t>(std::countr_zero(ends))
                             : (starts >> 63) != 0 ? 63
                                                   : 64;
  const std::uint64_t inside = length == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
  const BlockEnd end = ends != 0 ? BlockEnd::Quote : BlockEnd::Next;
  if ((controls & inside) != 0) return {0, 0, BlockEnd::Elsewhere};
  if (backslashes == 0) {
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k), v[k]);
    return {length, length, end};
  }
  // The escaped bytes, decoded: a letter of \b \f \n \r \t becomes its control byte, and \" \\
  // \/ stand for themselves. The five letters are told apart by bits 1-4 of their code.
  const __m128i letters = _mm_setr_epi8(0, 'b', 0, 'f', 0, 0, 0, 'n', 0, 'r', 't', 0, 0, 0, 0, 0);
  const __m128i decoded =
      _mm_setr_epi8(0, '\b', 0, '\f', 0, 0, 0, '\n', 0, '\r', '\t', 0, 0, 0, 0, 0);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i bit_of_byte =
      _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  std::uint64_t malformed = 0;
  for (int k = 0; k < 4; ++k) {
    // The escaped bits of these sixteen bytes, one byte each.
    const __m128i spread =
        _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(escaped >> 16 * k & 0xFFFF)),
                         _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
    const __m128i is_escaped = _mm_cmpeq_epi8(_mm_and_si128(spread, bit_of_byte), bit_of_byte);
    const __m128i index = _mm_and_si128(_mm_srli_epi16(v[k], 1), _mm_set1_epi8(0x0F));
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_shuffle_epi8(letters, index), v[k]);
    const __m128i valid =
        _mm_or_si128(_mm_or_si128(is_letter, _mm_cmpeq_epi8(v[k], quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v[k], backslash), _mm_cmpeq_epi8(v[k], slash)));
    malformed |= static_cast<std::uint64_t>(
                     static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(valid, is_escaped))))
                 << 16 * k;
    const __m128i change = _mm_and_si128(is_letter, is_escaped);
    v[k] = _mm_xor_si128(
        v[k], _mm_and_si128(_mm_xor_si128(v[k], _mm_shuffle_epi8(decoded, index)), change));
  }
  if ((malformed & inside) != 0) return {0, 0, BlockEnd::Elsewhere};
  // Dropped: the backslashes that start escapes, and whatever lies past the string's bytes.
  const std::uint64_t drop = starts | ~inside;
  std::size_t w = 0;
  for (int k = 0; k < 4; ++k) {
    const auto low = static_cast<std::uint8_t>(drop >> 16 * k);
    const auto high = static_cast<std::uint8_t>(drop >> (16 * k + 8));
    const __m128i order = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompaction.shuffle[low])),
        _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompaction.shuffle[high])),
                     _mm_set1_epi8(8)));
    const __m128i kept = _mm_shuffle_epi8(v[k], order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + w), kept);
    w += kCompaction.kept[low];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + w), _mm_unpackhi_epi64(kept, kept));
    w += kCompaction.kept[high];
  }
  return {length, w, end};
}

// Whether this processor has the shuffle the block decoder needs (every x86-64 made since about
// 2008 but a few).
const bool kHaveSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
bool use_block_decoder = kHaveSsse3;
#endif

bool Walker::string(bool is_key, bool member_value) {
  // At the opening quote: what stands before it goes out as written.
  copy_to(i_ + 1);
  StringEvent event;
  event.raw_begin = i_;
  event.out_begin = w_;
  event.depth = depth_;
  event.key = is_key;
  event.member_value = member_value;
  // The positions live in registers here: written through members, every byte stored to the
  // output would make the compiler reload them (a char store may alias anything).
  const char* const p = p_;
  const std::size_t n = n_;
  char* const o = out_.data();
  std::size_t i = i_ + 1;
  std::size_t w = w_;
  // Only a text that starts with a bracket, white space or an escape may hold a document.
  if (!is_key && visitor_.takes_strings() && i < n &&
      (p[i] == '{' || p[i] == '[' || p[i] == ' ' || p[i] == '\\')) {
    if (const auto taken = visitor_.take_string(std::string_view(p_, n_), i, out_, w)) {
      event.taken = true;
      i = taken->close;
      w = taken->out_end;
      goto end;
    }
  }
#if defined(__SSE2__)
  // Most strings are short and plain (keys, names, a word): sixteen bytes tell.
  if (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_set1_epi8(0x1F);
    const auto quotes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    const auto others = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, control), control))));
    // The first quote, with nothing to decode before it.
    if (quotes != 0 && (others & (quotes ^ (quotes - 1))) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + w), v);
      const auto length = static_cast<std::size_t>(std::countr_zero(quotes));
      i += length;
      w += length;
      goto end;
    }
  }
#endif
  for (;;) {
    // Blocks of 64 bytes: one pass finds every quote, backslash and control byte in the block.
    // The block is copied whole, and again from each escape on (the decoded text has moved),
    // so the plain runs between escapes are in place whatever their length; the next escape
    // is found from the block's bits, not by reading the text again: in arguments and code
    // they come every few bytes (\" around each string, \n and \t at every line). A run of
    // backslashes (a string nested a few levels deep is mostly these) is read off the bits
    // whole: pairs of escaped backslashes, and maybe one escaping what follows. What a block
    // reads and writes past its end must fit in the text; the output has room, since the copy
    // never runs ahead of the text.
    while (i + 192 <= n) {
#if defined(TOLLWICK_WALK_SSSE3)
      if (use_block_decoder) {
        const BlockStep step = decode_block(p + i, o + w);
        i += step.read;
        w += step.written;
        if (step.end == BlockEnd::Next) continue;
        if (step.end == BlockEnd::Quote) goto end;
        // Elsewhere: the block below takes it byte by byte up to what it must see.
      }
#endif
      const std::size_t base = i;
      const Stops stops = stops64(p + base);
      copy64(o + w, p + i);
      std::uint64_t pending = stops.any;
      while (pending != 0) {
        const auto at = base + static_cast<std::size_t>(std::countr_zero(pending));
        w += at - i;
        i = at;
        if (p[i] != '\\') goto stop;  // a quote or a control byte
        const int run = std::countr_one(stops.backslash >> (i - base));
        const auto pairs = static_cast<std::size_t>(run / 2);
        std::memcpy(o + w, kBackslashes.bytes, sizeof kBackslashes.bytes);
        w += pairs;
        i += 2 * pairs;
        if (run % 2 != 0) {
          const char decoded = kEscapes.decoded[static_cast<unsigned char>(p[i + 1])];
          if (decoded == '\0') goto stop;  // \u, or not an escape
          o[w++] = decoded;
          i += 2;
        }
        copy64(o + w, p + i);
        const std::size_t used = i - base;
        if (used >= 64) break;
        pending = stops.any & (~std::uint64_t{0} << used);
      }
      if (i < base + 64) {
        w += base + 64 - i;
        i = base + 64;
      }
    }
    // The last bytes of the text, one at a time.
    while (i < n && !stops_run(p[i])) o[w++] = p[i++];
  stop:
    if (i >= n) return fail("EOF while parsing a string", n);
    if (p[i] == '"') break;
    if (p[i] != '\\')
      return fail("control character (\\u0000-\\u001F) found while parsing a string", i);
    i_ = i;
    w_ = w;
    if (!escape(o)) return false;
    i = i_;
    w = w_;
  }
end:
  // The closing quote goes out with what follows it.
  copied_ = i;
  i_ = i + 1;
  w_ = w;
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

void set_block_decoding(bool on) {
#if defined(TOLLWICK_WALK_SSSE3)
  use_block_decoder = on && kHaveSsse3;
#else
  (void)on;
#endif
}

bool walk(std::string_view text, std::string& out, WalkVisitor& visitor, WalkError& error) {
  const std::size_t at = out.size();
  const auto end = walk_into(text, out, at, visitor, error);
  out.resize(end ? *end : at);
  return end.has_value();
}

}  // namespace tollwick::json
