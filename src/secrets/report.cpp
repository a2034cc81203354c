/*
 * Scans a text, counts what was found and, when asked, replaces it. inspect ties the parts
 * together: findings go into the caller's tally, which accumulates across calls, and redact
 * rebuilds the text.
 */
#include "secrets/report.h"

namespace tollwick::secrets {

std::string redact(std::string_view text, std::span<const Finding> findings) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const auto& f : findings) {
    // For "key=abc;" with a finding at [4, 7), this copies "key=" and the tail copies ";". A
    // finding starting before `kept` would wrap the length.
    out.append(text.substr(kept, f.begin - kept));
    out.append("[REDACTED:").append(f.rule).append("]");
    kept = f.end;
  }
  out.append(text.substr(kept));
  return out;
}

void Tally::add(std::span<const Finding> findings) {
  for (const auto& f : findings) {
    auto it = counts_.find(f.rule);
    if (it == counts_.end()) it = counts_.emplace(std::string(f.rule), 0).first;
    ++it->second;
  }
}

std::string Tally::counts() const {
  std::string out;
  for (const auto& [rule, count] : counts_) {
    if (!out.empty()) out += ", ";
    out.append(rule).append("=").append(std::to_string(count));
  }
  return out;
}

std::string Tally::rules() const {
  std::string out;
  for (const auto& entry : counts_) {
    if (!out.empty()) out += ", ";
    out += entry.first;
  }
  return out;
}

std::size_t inspect(const Scanner& scanner, Mode mode, std::string& text, Tally& tally) {
  if (mode == Mode::Off) return 0;
  const auto found = scanner.scan(text);
  if (found.empty()) return 0;
  tally.add(found);
  // The offsets refer to the old text, so it is replaced only once the new one is complete.
  if (mode == Mode::Redact) text = redact(text, found);
  return found.size();
}

}  // namespace tollwick::secrets
