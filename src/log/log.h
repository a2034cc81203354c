#pragma once
// The emitting side of logging: one spdlog logger per target, created once and looked up by
// reference, never by name on a hot path. Until logging is installed every logger is off and
// has no sink, so events emitted before installation are dropped.
//
//   log::server().info("Chat completion request: model={}, messages={}", model, n);
//
// spdlog checks the level before it formats anything, so a disabled event costs one
// comparison.
#include <spdlog/logger.h>

namespace tollwick::log {

enum class Target { Root, Config, Server, Pipeline, Intent, Llm, Secrets };
inline constexpr Target kAllTargets[] = {Target::Root,     Target::Config, Target::Server,
                                         Target::Pipeline, Target::Intent, Target::Llm,
                                         Target::Secrets};

// "tollwick", "tollwick::config", ...
const char* target_name(Target t);

spdlog::logger& get(Target t);
inline spdlog::logger& root() { return get(Target::Root); }
inline spdlog::logger& config() { return get(Target::Config); }
inline spdlog::logger& server() { return get(Target::Server); }
inline spdlog::logger& pipeline() { return get(Target::Pipeline); }
inline spdlog::logger& intent() { return get(Target::Intent); }
inline spdlog::logger& llm() { return get(Target::Llm); }
inline spdlog::logger& secrets() { return get(Target::Secrets); }

}  // namespace tollwick::log
