#pragma once
// What a request's findings turn into: the redacted text, and the per-rule counts that the
// WARN line and the block answer show.
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "secrets/options.h"
#include "secrets/scanner.h"

namespace tollwick::secrets {

// `text` with each finding replaced by "[REDACTED:{rule}]" and every other byte kept.
// `findings` are as Scanner::scan returns them: sorted, not overlapping, within the text.
[[nodiscard]] std::string redact(std::string_view text, std::span<const Finding> findings);

// Findings counted per rule over all the texts of one request.
class Tally {
 public:
  void add(std::span<const Finding> findings);
  [[nodiscard]] bool empty() const { return counts_.empty(); }
  // "aws-access-key-id=1, github-token=2": each rule with its count, rules in alphabetical
  // order.
  [[nodiscard]] std::string counts() const;
  // "aws-access-key-id, github-token": the distinct rules, in alphabetical order.
  [[nodiscard]] std::string rules() const;

 private:
  std::map<std::string, std::size_t, std::less<>> counts_;
};

// One text of a request through the gate: in every mode but Off its findings are counted in
// `tally`; in mode Redact they are also replaced in `text`. Returns how many were found. The
// request path calls it for each text a client wrote, with one tally per request.
std::size_t inspect(const Scanner& scanner, Mode mode, std::string& text, Tally& tally);

}  // namespace tollwick::secrets
