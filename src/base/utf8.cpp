#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tollwick {

namespace {

// At a byte of 0x80 or more: the length of the well-formed sequence that starts there, or 0
// with `subpart` set to the length of its maximal invalid subpart (at least 1): the longest
// start of a well-formed sequence that is found there.
std::size_t sequence_at(const unsigned char* s, std::size_t n, std::size_t& subpart) {
  const unsigned char c = s[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // U+D800 to U+DFFF are surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    subpart = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len && k < n; ++k) {
    if (s[k] < lo || s[k] > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  if (k == len) return len;
  subpart = k;
  return 0;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t len = sequence_at(s + i, n - i, subpart);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

void append_utf8_lossy(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t good = valid_utf8_prefix(text.substr(i));
    out.append(text.data() + i, good);
    i += good;
    if (i == n) break;
    std::size_t subpart = 0;
    sequence_at(s + i, n - i, subpart);
    out += "\xEF\xBF\xBD";
    i += subpart;
  }
}

}  // namespace tollwick
