/*
 * Holds one spdlog logger for each target in a fixed array that get() indexes by the enum's value,
 * and maps the same values to their printed names.
 */
#include "log/log.h"

#include <array>
#include <memory>

namespace tollwick::log {

namespace {

// Level off rejects events until a level is set, and flush_on(off) means no message triggers a
// flush by its severity.
std::shared_ptr<spdlog::logger> make(const char* name) {
  auto logger = std::make_shared<spdlog::logger>(name);
  logger->set_level(spdlog::level::off);
  logger->flush_on(spdlog::level::off);
  return logger;
}

// Built on first use and never destroyed, so loggers stay valid while threads still log
// during process exit.
const std::array<std::shared_ptr<spdlog::logger>, 7>& loggers() {
  // The order must match the enumerators of Target: Target::Server has value 2 and so picks the
  // third entry.
  static const auto* all = new std::array<std::shared_ptr<spdlog::logger>, 7>{
      make("tollwick"),           make("tollwick::config"), make("tollwick::server"),
      make("tollwick::pipeline"), make("tollwick::intent"), make("tollwick::llm"),
      make("tollwick::secrets")};
  return *all;
}

}  // namespace

const char* target_name(Target t) {
  switch (t) {
    case Target::Root: return "tollwick";
    case Target::Config: return "tollwick::config";
    case Target::Server: return "tollwick::server";
    case Target::Pipeline: return "tollwick::pipeline";
    case Target::Intent: return "tollwick::intent";
    case Target::Llm: return "tollwick::llm";
    case Target::Secrets: return "tollwick::secrets";
  }
  // Reached only by a value that is no enumerator.
  return "tollwick";
}

spdlog::logger& get(Target t) { return *loggers()[static_cast<size_t>(t)]; }

}  // namespace tollwick::log
