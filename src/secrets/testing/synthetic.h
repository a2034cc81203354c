#pragma once
// Synthetic secrets in the exact format of each built-in rule, drawn from a seeded generator,
// checksums included. Nothing here is a real credential; the samples are made at run time so
// that no secret-shaped text is ever committed.
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "secrets/scanner.h"

namespace tollwick::secrets {

// GoogleTest prints findings as {rule [begin, end)} with this (found by argument lookup).
void PrintTo(const Finding& finding, std::ostream* out);

}  // namespace tollwick::secrets

namespace tollwick::secrets::testing {

// A text the way it is written where the secret usually appears (an assignment, a
// connection string, a key file) holding one secret of `rule` at [begin, end).
struct Sample {
  std::string rule;
  std::string form;  // what this sample shows, for test traces: "ghp_", "one-line PEM"
  std::string text;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string secret() const { return text.substr(begin, end - begin); }
};

// Every form of every built-in rule, each freshly drawn from `rng`.
std::vector<Sample> samples(std::mt19937_64& rng);

// `size` bytes drawn from the alphabet.
std::string random_text(std::mt19937_64& rng, std::string_view alphabet, std::size_t size);

// Base64 (standard alphabet, padded) and base64url (unpadded) encodings.
std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes);

inline constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace tollwick::secrets::testing
