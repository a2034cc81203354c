#pragma once
// Full Unicode case mapping (root locale), with a fast path for pure-ASCII text.
#include <string>
#include <string_view>

namespace tollwick {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace tollwick
