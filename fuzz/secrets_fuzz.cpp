// The secret scanner over any bytes, and over synthetic secrets of every rule's format with
// some of their bytes changed, set between pieces of the input. Whatever the text: no crash;
// findings sorted, disjoint, non-empty and within the text, named by a rule the scanner runs;
// the same findings on a second scan (the per-thread scratch is reused); redaction keeps every
// byte outside the findings and writes each marker whole; a valid UTF-8 text stays valid.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/report.h"
#include "secrets/scanner.h"
#include "secrets/testing/synthetic.h"

namespace {

using tollwick::secrets::Finding;
using tollwick::secrets::Options;
using tollwick::secrets::Scanner;

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Every built-in rule, and two custom patterns: one that takes the start-of-match pass, one
// that stops inside UTF-8 characters.
const Scanner& scanner() {
  static const Scanner s =
      Scanner::create(Options{{}, {"acme=ACME-[0-9]{4}", "high=[\\x80-\\xff]{2}"}, {}}).value();
  return s;
}

// Samples of every form of every rule, drawn once (drawing them per input would cost more
// than the scan).
const std::vector<tollwick::secrets::testing::Sample>& samples() {
  static const auto all = [] {
    std::vector<tollwick::secrets::testing::Sample> out;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      std::mt19937_64 rng(seed);
      for (auto& s : tollwick::secrets::testing::samples(rng)) out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// Input byte 0 even: the rest is the text. Odd: bytes 1-2 pick a sample, byte 3 says where it
// goes in the rest of the input and byte 4 how many of its bytes change, each change taking
// two more bytes (offset and new value).
std::string text_from(std::string_view in) {
  if (in.empty() || in[0] % 2 == 0) return std::string(in.substr(in.empty() ? 0 : 1));
  if (in.size() < 5) return std::string(in);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::string secret = samples()[(byte(1) << 8 | byte(2)) % samples().size()].text;
  std::string_view rest = in.substr(5);
  for (std::size_t i = 0; i < byte(4) % 5u && rest.size() >= 2; ++i) {
    secret[static_cast<unsigned char>(rest[0]) * 7u % secret.size()] = rest[1];
    rest.remove_prefix(2);
  }
  const std::size_t at = rest.empty() ? 0 : byte(3) % (rest.size() + 1);
  return std::string(rest.substr(0, at)) + secret + std::string(rest.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = text_from(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto found = scanner().scan(text);
  const auto names = scanner().rule_names();

  std::size_t previous_end = 0;
  for (const Finding& f : found) {
    check(f.begin < f.end && f.end <= text.size());
    check(f.begin >= previous_end);
    check(std::find(names.begin(), names.end(), f.rule) != names.end());
    previous_end = f.end;
  }
  check(scanner().scan(text) == found);

  const std::string redacted = tollwick::secrets::redact(text, found);
  std::size_t in = 0;
  std::size_t out = 0;
  for (const Finding& f : found) {
    const std::size_t kept = f.begin - in;
    check(redacted.compare(out, kept, text, in, kept) == 0);
    out += kept;
    const std::string marker = "[REDACTED:" + std::string(f.rule) + "]";
    check(redacted.compare(out, marker.size(), marker) == 0);
    out += marker.size();
    in = f.end;
  }
  check(redacted.compare(out, std::string::npos, text, in, std::string::npos) == 0);
  check(redacted.size() - out == text.size() - in);
  if (valid_utf8(text)) check(valid_utf8(redacted));
  return 0;
}
