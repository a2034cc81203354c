// CLI11 is kept to this one file: it is slow to compile.
#include "main/args.h"

#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "base/version.h"

namespace tollwick::app {

tl::expected<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
  CLI::App app{
      "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
      "tollwick"};
  app.set_version_flag("-V,--version", "tollwick " + std::string(kVersion));

  Args args;
  std::string config = args.config.string();
  app.add_option("-c,--config", config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  std::string level;
  auto* level_option =
      app.add_option("-l,--log-level", level, "Log level (trace, debug, info, warn, error)")
          ->type_name("LOG_LEVEL");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0 on `out`; CLI11's own codes for usage errors (105, 109, ...)
    // become the conventional 2.
    const int code = app.exit(e, out, err);
    return tl::unexpected(code == 0 ? 0 : 2);
  }
  args.config = config;
  if (level_option->count() > 0) args.log_level = level;
  return args;
}

}  // namespace tollwick::app
