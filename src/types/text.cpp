#include "types/text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

namespace tollwick {
namespace {

// One case map for the root locale, shared by all threads: the utf8 mapping functions take
// it as const, and ICU documents const use of a UCaseMap as thread-safe.
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status) || m == nullptr) {
      throw std::runtime_error("ICU: cannot open the root case map");
    }
    return m;
  }();
  return map;
}

// ASCII bytes that are neither cased nor case-ignorable. Case mapping in the root locale
// looks at a character's neighbours only for the final sigma, and that look-around stops at
// such a byte; so the text can be cut there and the pieces mapped one by one with the same
// result as mapping the whole. Computed from ICU's own properties.
const std::array<bool, 128>& context_breakers() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) {
      t[static_cast<std::size_t>(c)] =
          !u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
    }
    return t;
  }();
  return table;
}

bool is_breaker(unsigned char c) { return c < 128 && context_breakers()[c]; }

std::size_t first_non_ascii(const char* p, std::size_t n, std::size_t from) {
  std::size_t i = from;
  // Eight bytes at a time: most prompts are pure ASCII and this is the whole cost for them.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
  }
  return n;
}

template <bool Upper>
void append_ascii(std::string& out, const char* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  char* d = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) d[i] = Upper ? ascii_upper(p[i]) : ascii_lower(p[i]);
}

using Utf8Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps one piece with ICU, appending to `out`. Case mapping can grow a text (to upper case up
// to three times), so the first attempt reserves room for the common case and a second one
// uses the exact length ICU reports.
void append_icu(std::string& out, const char* p, std::size_t n, Utf8Mapper mapper) {
  const std::size_t at = out.size();
  std::size_t capacity = n + n / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = mapper(root_case_map(), out.data() + at, static_cast<int32_t>(capacity),
                                   p, static_cast<int32_t>(n), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<std::size_t>(written);
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(at + static_cast<std::size_t>(written));
    return;
  }
  // Not expected for any input; keep the piece as it is rather than lose text.
  out.resize(at);
  out.append(p, n);
}

// Pieces handed to ICU stay well inside its int32 lengths, output growth included.
constexpr std::size_t kMaxPiece = std::size_t{1} << 28;
// A non-ASCII stretch ends only after this many ASCII bytes in a row, so text that mixes
// scripts goes to ICU in few large calls rather than one call per word.
constexpr std::size_t kAsciiRunToSplit = 256;

template <bool Upper>
std::string map_case(std::string_view text, Utf8Mapper mapper) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::string out;
  std::size_t pos = 0;
  std::size_t next = first_non_ascii(p, n, 0);
  if (next == n) {
    append_ascii<Upper>(out, p, n);
    return out;
  }
  out.reserve(n + n / 8 + 16);
  while (pos < n) {
    if (next == n) {
      append_ascii<Upper>(out, p + pos, n - pos);
      break;
    }
    // Start the ICU piece at the last breaker before the non-ASCII byte (or where the
    // previous piece ended, which was itself at a breaker or the start).
    std::size_t start = next;
    while (start > pos && !is_breaker(static_cast<unsigned char>(p[start - 1]))) --start;
    append_ascii<Upper>(out, p + pos, start - pos);
    // End it at a breaker that follows a long enough pure-ASCII run, or at the end.
    std::size_t end = next;
    std::size_t last_non_ascii = next;
    std::size_t last_breaker = std::string_view::npos;
    while (end < n) {
      const unsigned char c = static_cast<unsigned char>(p[end]);
      if (c >= 0x80) {
        last_non_ascii = end;
      } else if (context_breakers()[c]) {
        last_breaker = end;
        if (end - last_non_ascii >= kAsciiRunToSplit) break;
      }
      if (end - start >= kMaxPiece) {
        // Pathological: a huge piece with no early cut. Prefer the last breaker; otherwise
        // cut at a character start (only the final-sigma context could differ there).
        if (last_breaker != std::string_view::npos && last_breaker > start) {
          end = last_breaker;
        } else {
          while (end > start && (static_cast<unsigned char>(p[end]) & 0xC0) == 0x80) --end;
        }
        break;
      }
      ++end;
    }
    append_icu(out, p + start, end - start, mapper);
    pos = end;
    next = first_non_ascii(p, n, pos);
  }
  return out;
}

// Simple lower-case mapping of every BMP code point, from ICU; 0xFFFF where the answer must
// be asked from ICU each time (a mapping outside the BMP, or 0xFFFF itself).
const std::vector<char16_t>& bmp_lower() {
  static const std::vector<char16_t> table = [] {
    std::vector<char16_t> t(0x10000);
    for (UChar32 c = 0; c < 0x10000; ++c) {
      const UChar32 lower = u_tolower(c);
      t[static_cast<std::size_t>(c)] =
          lower > 0xFFFF ? char16_t{0xFFFF} : static_cast<char16_t>(lower);
    }
    return t;
  }();
  return table;
}

char* put_utf8(char* d, char32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

// For U+0080 to U+07FF: the UTF-8 of the lower-case form in the first three bytes (in memory
// order) and its length in the fourth; 0 for the two that need more (capital I with dot
// above, capital sigma).
const std::array<std::uint32_t, 0x800>& two_byte_lower() {
  static const std::array<std::uint32_t, 0x800> table = [] {
    std::array<std::uint32_t, 0x800> t{};
    for (char32_t c = 0x80; c < 0x800; ++c) {
      if (c == 0x130 || c == 0x3A3) continue;
      char bytes[4] = {};
      const auto len = static_cast<std::uint32_t>(
          put_utf8(bytes, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))) - bytes);
      if (len > 3) continue;
      bytes[3] = static_cast<char>(len);
      std::memcpy(&t[c], bytes, 4);
    }
    return t;
  }();
  return table;
}

bool case_ignorable(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) != 0; }
bool cased(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED) != 0; }

// Whether the capital sigma at [start, end) of `s` is final: a cased letter before it and
// none after it, skipping case-ignorable characters either way. ICU decides it so, and its
// own decoding macros make an ill-formed sequence end the look-around as it does in ICU.
bool is_final_sigma(const std::uint8_t* s, int32_t length, int32_t start, int32_t end) {
  bool preceded = false;
  for (int32_t i = start; i > 0;) {
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0) break;
    if (case_ignorable(c)) continue;
    preceded = cased(c);
    break;
  }
  if (!preceded) return false;
  for (int32_t i = end; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) break;
    if (case_ignorable(c)) continue;
    return !cased(c);
  }
  return true;
}

// Lower-cases one character at a time as ICU does in the root locale: every character lowers
// to its simple lower-case mapping, except the capital I with dot above (full mapping "i" and
// a combining dot above) and the capital sigma (final or not by its neighbours). Ill-formed
// sequences are copied. The tests compare this with ICU over every code point. No character
// lowers to more than twice its length.
void append_lower(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  const std::vector<char16_t>& table = bmp_lower();
  const std::array<std::uint32_t, 0x800>& two_byte = two_byte_lower();
  const std::size_t at = out.size();
  out.resize(at + 2 * text.size() + 4);
  char* const begin = out.data() + at;
  char* d = begin;
  int32_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      *d++ = ascii_lower(static_cast<char>(b));
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    // Two-byte characters (Latin, Greek, Cyrillic, Hebrew, Arabic, ...) come from a table
    // of ready UTF-8, without branching on whether they change.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = (b & 0x1F) << 6 | (p[i + 1] & 0x3F);
      i += 2;
      const std::uint32_t entry = two_byte[static_cast<std::size_t>(c)];
      const std::uint32_t length =
          std::endian::native == std::endian::little ? entry >> 24 : entry & 0xFF;
      if (length != 0) [[likely]] {
        std::memcpy(d, &entry, 4);  // room: the output never outgrows twice the input
        d += length;
        continue;
      }
    } else {
      U8_NEXT(p, i, n, c);
    }
    if (c < 0) {
      for (int32_t k = start; k < i; ++k) *d++ = static_cast<char>(p[k]);
      continue;
    }
    char32_t lower;
    if (c == 0x130) {
      *d++ = 'i';
      *d++ = static_cast<char>(0xCC);
      *d++ = static_cast<char>(0x87);
      continue;
    }
    if (c == 0x3A3) {
      lower = is_final_sigma(p, n, start, i) ? 0x3C2 : 0x3C3;
    } else {
      lower = c < 0x10000 ? table[static_cast<std::size_t>(c)] : 0xFFFF;
      if (lower == 0xFFFF) lower = static_cast<char32_t>(u_tolower(c));
    }
    if (lower == static_cast<char32_t>(c)) {
      for (int32_t k = start; k < i; ++k) *d++ = static_cast<char>(p[k]);
    } else {
      d = put_utf8(d, lower);
    }
  }
  out.resize(at + static_cast<std::size_t>(d - begin));
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  if (first_non_ascii(text.data(), text.size(), 0) == text.size()) {
    append_ascii<false>(out, text.data(), text.size());
    return out;
  }
  // Past int32 lengths (never for a request, whose body is at most 2 MiB) ICU does the work
  // in pieces.
  if (text.size() > kMaxPiece) return map_case<false>(text, &ucasemap_utf8ToLower);
  append_lower(out, text);
  return out;
}

std::string to_upper(std::string_view text) { return map_case<true>(text, &ucasemap_utf8ToUpper); }

}  // namespace tollwick
