#include "types/intent.h"

#include <array>
#include <utility>

#include "types/text.h"

namespace tollwick {

std::string_view intent_name(Intent intent) {
  switch (intent) {
    case Intent::Shell: return "SHELL";
    case Intent::SimpleCode: return "SIMPLE_CODE";
    case Intent::Debug: return "DEBUG";
    case Intent::Architecture: return "ARCHITECTURE";
    case Intent::Exploration: return "EXPLORATION";
    case Intent::Review: return "REVIEW";
    case Intent::Meta: return "META";
    case Intent::Vision: return "VISION";
    case Intent::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::string_view route_name(Route route) {
  switch (route) {
    case Route::LocalOnly: return "local_only";
    case Route::LocalThenRemote: return "local_then_remote";
    case Route::RemoteOnly: return "remote_only";
    case Route::Cached: return "cached";
  }
  return "cached";
}

Intent intent_from_str(std::string_view text) {
  // "UNKNOWN" is deliberately absent: it is reached through the fallback like any other text.
  static constexpr std::array<std::pair<std::string_view, Intent>, 9> kForms = {{
      {"SHELL", Intent::Shell},
      {"SIMPLE_CODE", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"DEBUG", Intent::Debug},
      {"ARCHITECTURE", Intent::Architecture},
      {"EXPLORATION", Intent::Exploration},
      {"REVIEW", Intent::Review},
      {"META", Intent::Meta},
      {"VISION", Intent::Vision},
  }};
  // Full Unicode upper-casing first: it can change lengths and turn non-ASCII letters into
  // ASCII ones (the long s becomes S), so no shortcut on the raw input is safe.
  const std::string upper = to_upper(text);
  for (const auto& [form, intent] : kForms) {
    if (upper == form) return intent;
  }
  return Intent::Unknown;
}

}  // namespace tollwick
