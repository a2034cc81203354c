#pragma once
// Case mapping: full Unicode (root locale) with a fast path for pure-ASCII text. The
// ASCII-only helpers that protocols and configured names use come with it.
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace tollwick {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace tollwick
