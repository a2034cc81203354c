/*
 * Measures how evenly a text's bytes are spread and confirms tokens by recomputing their checksum:
 * has_token_checksum takes the CRC of the payload, spells it with base62 and compares that with
 * the tail. The CRC table is a compile-time constant, so calls share no mutable state.
 */
#include "secrets/checks.h"

#include <array>
#include <cmath>

namespace tollwick::secrets {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();
constexpr std::string_view kBase62Digits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

double shannon_entropy(std::string_view text) {
  if (text.empty()) return 0.0;
  std::array<std::uint32_t, 256> counts{};
  for (unsigned char c : text) ++counts[c];
  // H = log2(n) - (1/n) * sum(c * log2(c)), one logarithm per distinct byte.
  const double n = static_cast<double>(text.size());
  double sum = 0.0;
  for (std::uint32_t c : counts) {
    // A count of 1 adds nothing, and 0 must be skipped because 0 * log2(0) is NaN. "aab" has sum
    // 2, giving log2(3) - 2/3 = 0.918.
    if (c > 1) sum += c * std::log2(static_cast<double>(c));
  }
  return std::log2(n) - sum / n;
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) crc = kCrcTable[(crc ^ c) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string base62(std::uint32_t value, std::size_t width) {
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), kBase62Digits[value % 62]);
    value /= 62;
  }
  // Zero yields no digits above, so padding supplies them all; a longer result is never cut.
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

bool has_token_checksum(std::string_view body) {
  constexpr std::size_t kChecksumSize = 6;
  // Without this, a shorter body would wrap the subtraction below.
  if (body.size() <= kChecksumSize) return false;
  const std::string_view payload = body.substr(0, body.size() - kChecksumSize);
  return base62(crc32(payload), kChecksumSize) == body.substr(payload.size());
}

}  // namespace tollwick::secrets
