// A document held in a string, read straight from the outer text, must give the copy that
// decoding the string and walking it level by level gives, for any bytes: the secret gate maps
// what its scan found in the one onto the other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/level_by_level.h"
#include "json/walk.h"

using tollwick::json::WalkError;
using tollwick::json::testing::LevelByLevel;
using tollwick::json::testing::Taking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  LevelByLevel reference(0);
  Taking taking;
  std::string expected;
  std::string copy;
  WalkError error;
  const bool read = tollwick::json::walk(body, expected, reference, error);
  if (tollwick::json::walk(body, copy, taking, error) != read || copy != expected) std::abort();
  return 0;
}
