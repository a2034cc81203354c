#pragma once
// The confirming checks run on the candidate spans the pattern database reports: Shannon
// entropy, and the CRC32 checksum that GitHub and npm tokens carry in their last six
// characters. Pure functions over bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace tollwick::secrets {

// Shannon entropy of the bytes of `text`, in bits per byte (0 for an empty text). A text of n
// distinct bytes reaches log2(n), so short texts score low whatever they hold.
double shannon_entropy(std::string_view text);

// The CRC-32 of `data` (the IEEE polynomial, as zlib and PNG compute it).
std::uint32_t crc32(std::string_view data);

// `value` in base 62 (digits, then A-Z, then a-z), left-padded with '0' to `width` characters.
std::string base62(std::uint32_t value, std::size_t width);

// Whether the last six characters of `body` are base62(crc32(the characters before them)):
// the checksum of GitHub's prefixed tokens and npm's tokens, `body` being the part after the
// prefix and its separator.
bool has_token_checksum(std::string_view body);

}  // namespace tollwick::secrets
