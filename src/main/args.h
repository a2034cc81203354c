#pragma once
// The command line: -c/--config and -l/--log-level, plus help and version.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace tollwick::app {

struct Args {
  std::filesystem::path config = "tollwick.yaml";
  std::optional<std::string> log_level;  // stored as given; the filter parser judges it
};

// Parses argv. When the process must end instead (help or version printed on `out`: status
// 0; a usage error printed on `err`: status 2), returns that exit status.
[[nodiscard]] tl::expected<Args, int> parse_args(int argc, const char* const* argv,
                                                 std::ostream& out, std::ostream& err);

}  // namespace tollwick::app
