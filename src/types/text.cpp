#include "types/text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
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
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if constexpr (Upper) {
      d[i] = static_cast<char>(c - (static_cast<unsigned>(c - 'a') < 26u ? 32 : 0));
    } else {
      d[i] = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
    }
  }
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

}  // namespace

std::string to_lower(std::string_view text) {
  return map_case<false>(text, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  return map_case<true>(text, &ucasemap_utf8ToUpper);
}

}  // namespace tollwick
