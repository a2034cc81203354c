#pragma once
#include "config/config.h"
#include "types/intent.h"

namespace tollwick::intent {

// Maps a classification to a route under the routing policy: explicit local list, explicit
// remote list, confident table, unconfident fallback. Logs one DEBUG line (tollwick::intent).
// Never fails and never yields Route::Cached.
Route decide_route(const RoutingConfig& policy, const IntentClassification& classification);

// The shortest decimal that reads back as the same float, without exponent: "0.75", "1",
// "0", "NaN".
std::string format_confidence(float value);

}  // namespace tollwick::intent
