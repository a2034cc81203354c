/*
 * Builds the text that locates a reader's error: format_path_error first checks whether the path
 * names anything, and only then puts format_path's joined segments before the description.
 */
#include "json/path.h"

#include <fmt/format.h>

namespace tollwick::json {

std::string format_path(const std::vector<PathSegment>& path) {
  std::string out;
  bool first = true;
  for (const PathSegment& segment : path) {
    switch (segment.kind) {
      case PathSegment::Kind::Index:
        fmt::format_to(std::back_inserter(out), "[{}]", segment.index);
        break;
      case PathSegment::Kind::Key:
        if (!first) out.push_back('.');
        out += segment.key;
        break;
      case PathSegment::Kind::Unknown:
        if (!first) out.push_back('.');
        out.push_back('?');
        break;
    }
    // An index clears this too, so a key after leading indices still gets its dot: [1][0].role.
    first = false;
  }
  return out;
}

std::string format_path_error(const std::vector<PathSegment>& path, std::string_view description) {
  bool named = false;
  for (const PathSegment& segment : path)
    named = named || segment.kind != PathSegment::Kind::Unknown;
  // An empty path ends here as well, since the loop leaves named false.
  if (!named) return std::string(description);
  return fmt::format("{}: {}", format_path(path), description);
}

}  // namespace tollwick::json
