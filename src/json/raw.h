#pragma once
// JSON kept as its writer wrote it: a value that is carried, never interpreted, and the
// members of an object that its record does not know.
#include <cstdint>
#include <string>
#include <vector>

namespace tollwick::json {

// A JSON value as it stood in the text, byte for byte.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

// A member that an object's record does not know, kept so that it can be written back: the
// key and the value byte for byte ("key":value; only the white space around the colon goes),
// and the known member it followed in the text, so the writer puts it back in its place.
struct RawMember {
  // It came before every known member.
  static constexpr std::uint8_t kFirst = 0xff;
  // The index, in the record's member table, of the known member it followed.
  std::uint8_t after = kFirst;
  std::string text;
  bool operator==(const RawMember&) const = default;
};

// In the order they came.
using RawMembers = std::vector<RawMember>;

}  // namespace tollwick::json
