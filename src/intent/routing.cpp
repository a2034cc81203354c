/*
 * Chooses a route from a classification by trying rules in a fixed order and returning at the
 * first that applies: the policy's local list, its remote list, a table for confident intents,
 * then the fallback. Confidence therefore matters only for intents on neither list. The float
 * formatter serves the log lines of the unconfident path.
 */
#include "intent/routing.h"
#include "types/text.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tollwick::intent {
namespace {

// Compares whole names without trimming, so an entry with a stray blank matches nothing.
bool listed(const std::vector<std::string>& names, std::string_view intent) {
  for (const std::string& name : names) {
    if (ascii_iequals(name, intent)) return true;
  }
  return false;
}

}  // namespace

std::string format_confidence(float value) {
  // Non-finite values leave early because their text has no exponent for the code below to split
  // off.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from scientific notation ("7.5e-01"); they are then
  // written out without an exponent, padded with zeros (1e20 prints as 1 and 20 zeros, not
  // as the float's exact binary value).
  char buffer[32];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string out;
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars rejects a leading plus sign but accepts a minus, so only the plus is skipped.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  // digits = d1 d2 ... dk, value = 0.d1...dk * 10^(exponent + 1)
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

Route decide_route(const RoutingConfig& policy, const IntentClassification& classification) {
  spdlog::logger& log = log::intent();
  const Intent intent = classification.intent;
  const std::string_view name = intent_name(intent);

  // Must stay ahead of the remote list: an intent named in both goes local.
  if (listed(policy.local_only_intents, name)) {
    log.debug("Routing: {} -> LOCAL_ONLY (explicit)", name);
    return Route::LocalOnly;
  }
  if (listed(policy.remote_only_intents, name)) {
    log.debug("Routing: {} -> REMOTE_ONLY (explicit)", name);
    return Route::RemoteOnly;
  }
  // A confidence equal to the threshold is confident; NaN compares false and is not.
  if (classification.confidence >= policy.confidence_threshold) {
    // Each case returns; an intent value matching none of them would drop to the fallback below.
    switch (intent) {
      case Intent::Shell:
      case Intent::Meta:
        log.debug("Routing: {} -> LOCAL_ONLY (high confidence)", name);
        return Route::LocalOnly;
      case Intent::Debug:
      case Intent::Review:
      case Intent::SimpleCode:
      case Intent::Vision:
        log.debug("Routing: {} -> LOCAL_THEN_REMOTE", name);
        return Route::LocalThenRemote;
      case Intent::Architecture:
      case Intent::Exploration:
        log.debug("Routing: {} -> REMOTE_ONLY", name);
        return Route::RemoteOnly;
      case Intent::Unknown:
        if (policy.uncertain_fallback_to_remote) {
          log.debug("Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
          return Route::RemoteOnly;
        }
        log.debug("Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
        return Route::LocalThenRemote;
    }
  }
  // Arguments are evaluated even when the level is off, so this check saves formatting the float
  // for nothing.
  const bool debug_on = log.should_log(spdlog::level::debug);
  if (policy.uncertain_fallback_to_remote) {
    if (debug_on) {
      log.debug("Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name,
                format_confidence(classification.confidence));
    }
    return Route::RemoteOnly;
  }
  if (debug_on) {
    log.debug("Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name,
              format_confidence(classification.confidence));
  }
  return Route::LocalThenRemote;
}

}  // namespace tollwick::intent
