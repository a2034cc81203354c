#pragma once
// The path to the member a typed reader was working on when it failed, and the error text
// built from it ("messages[0].role: unknown variant ...").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tollwick::json {

struct PathSegment {
  enum class Kind { Key, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;        // Kind::Key
  std::size_t index = 0;  // Kind::Index

  static PathSegment make_key(std::string_view k) { return {Kind::Key, std::string(k), 0}; }
  static PathSegment make_index(std::size_t i) { return {Kind::Index, {}, i}; }
  static PathSegment unknown() { return {Kind::Unknown, {}, 0}; }
};

// Joins the segments (outermost first): keys with ".", an index as "[i]" attached to what
// precedes it, a member whose key cannot be told as "?". So messages[0].role, tools[1].function.
std::string format_path(const std::vector<PathSegment>& path);

// "{path}: {description}" when the path holds a segment other than "?", else the
// description alone.
std::string format_path_error(const std::vector<PathSegment>& path, std::string_view description);

}  // namespace tollwick::json
