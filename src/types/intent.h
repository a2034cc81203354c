#pragma once
// What a request is about (Intent), where it is answered (Route) and a classification.
#include <optional>
#include <string>
#include <string_view>

namespace tollwick {

enum class Intent {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown
};

enum class Route { LocalOnly, LocalThenRemote, RemoteOnly, Cached };

// "SHELL", "SIMPLE_CODE", ...
std::string_view intent_name(Intent intent);
// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view route_name(Route route);

// Upper-cases `text` (full Unicode) and compares it with the canonical names and the form
// "SIMPLECODE"; anything else is Unknown. Never fails.
Intent intent_from_str(std::string_view text);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;  // nominally 0..1, not clamped
  std::string reasoning;
  std::optional<std::string> sub_intent;
};

}  // namespace tollwick
