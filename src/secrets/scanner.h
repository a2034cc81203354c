#pragma once
// The secret gate's scanner: every enabled rule compiled once, at start-up, into one pattern
// database; then any number of threads scan texts with it at once.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "error/error.h"
#include "secrets/options.h"

namespace tollwick::secrets {

// One secret in a scanned text: the rule that found it and its bytes, [begin, end).
struct Finding {
  std::string_view rule;  // the rule's name; valid for the whole run
  std::size_t begin = 0;
  std::size_t end = 0;

  bool operator==(const Finding&) const = default;
};

class Scanner {
 public:
  // Checks the options (check_options) and compiles the built-in rules not disabled and the
  // custom patterns into one database. Fails with the check's Validation error, or with a
  // Validation error when Hyperscan cannot run on this processor.
  [[nodiscard]] static tl::expected<Scanner, ConfigError> create(const Options& options);

  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  ~Scanner();

  // The secrets in `text`, sorted by position and never overlapping: findings of several rules
  // that overlap are merged into one, named by the most specific of those rules (built-in
  // token formats, then private keys, JWTs and URL passwords, then custom patterns, then
  // generic assignments). Spans never split a UTF-8 sequence. A finding that lies within an
  // occurrence of an allowed text, or within an exact redaction marker "[REDACTED:{rule}]"
  // naming one of this scanner's rules (a redacted text sent back with a conversation's
  // history), is dropped. Thread-safe: each thread keeps one scratch space, allocated on its
  // first scan and grown to fit each scanner it uses. Throws std::bad_alloc when memory runs
  // out.
  [[nodiscard]] std::vector<Finding> scan(std::string_view text) const;

  // The rules this scanner runs, most specific first.
  [[nodiscard]] std::vector<std::string_view> rule_names() const;

  // What the scanner holds in memory: its compiled databases (shared by all threads) and the
  // scratch space each scanning thread allocates once.
  struct Footprint {
    std::size_t database_bytes = 0;
    std::size_t scratch_bytes = 0;
  };
  [[nodiscard]] Footprint footprint() const;

 private:
  struct Impl;
  explicit Scanner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tollwick::secrets
