#pragma once
// What the JSON readers share about a string's bytes: which end a run of plain ones, found 64 at
// a time; hex digits; code points written as UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollwick::json {

// Whether a string byte ends a run of plain ones: a quote, a backslash or a control byte.
struct StopTable {
  bool stops[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stops[c] = true;
    stops[static_cast<unsigned char>('"')] = true;
    stops[static_cast<unsigned char>('\\')] = true;
  }
};
inline constexpr StopTable kStops;
inline bool stops_run(char c) { return kStops.stops[static_cast<unsigned char>(c)]; }

// The bytes that end a run of plain ones among 64 in a row: a bit for each (the lowest bit for
// the first byte), and the backslashes among them.
struct Stops {
  std::uint64_t any;
  std::uint64_t backslash;
};

inline Stops stops64(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  Stops s{0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i b = _mm_cmpeq_epi8(v, backslash);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), b),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    s.any |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(any))) << 16 * k;
    s.backslash |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b)))
                   << 16 * k;
  }
  return s;
#else
  Stops s{0, 0};
  for (int k = 0; k < 64; ++k) {
    s.any |= static_cast<std::uint64_t>(stops_run(p[k])) << k;
    s.backslash |= static_cast<std::uint64_t>(p[k] == '\\') << k;
  }
  return s;
#endif
}

// Copies 64 bytes: the rest of a block and past it, whatever its length, with no branch that
// depends on it.
inline void copy64(char* to, const char* from) { std::memcpy(to, from, 64); }

// Backslashes to write a run's worth in one go (a block's longest run of decoded ones).
struct Backslashes {
  char bytes[32];
  constexpr Backslashes() : bytes() {
    for (char& c : bytes) c = '\\';
  }
};
inline constexpr Backslashes kBackslashes;

// The value of a hex digit, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes `cp` as UTF-8 at `o`; returns the bytes written.
inline std::size_t put_utf8(char* o, std::uint32_t cp) {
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

// What a lone UTF-16 surrogate in a \u escape decodes to.
inline constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace tollwick::json
