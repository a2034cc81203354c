#pragma once
// For the tests and the fuzzer: a string holding a document read level by level (decoded, then
// its text walked as a document in the string's own place), the way the nested reader's copy is
// checked against; and a visitor that has the nested reader take the body's strings instead.
#include <optional>
#include <string>
#include <string_view>

#include "json/nested.h"
#include "json/walk.h"

namespace tollwick::json::testing {

inline constexpr int kNestedLevels = 4;

// A string whose text starts with a container is copied aside and walked as a document in its
// own place; when that fails it stays as decoded.
struct LevelByLevel : WalkVisitor {
  explicit LevelByLevel(int level) : level(level) {}
  std::size_t on_string(const StringEvent& event, std::string& out) override {
    if (event.taken || event.key || level >= kNestedLevels ||
        !starts_like_document(event.text(out))) {
      return event.out_end;
    }
    const std::string held(event.text(out));
    LevelByLevel inner(level + 1);
    WalkError error;
    if (const auto end = walk_into(held, out, event.out_begin, inner, error)) return *end;
    held.copy(out.data() + event.out_begin, held.size());
    return event.out_end;
  }
  int level;
};

// The body's strings taken by the nested reader where it can, the others as above.
struct Taking final : LevelByLevel {
  Taking() : LevelByLevel(0) { takes_strings_ = true; }
  std::optional<TakenString> take_string(std::string_view text, std::size_t begin, std::string& out,
                                         std::size_t at) override {
    auto taken = read_nested(text, begin, out, at, kNestedLevels);
    if (taken) ++took;
    return taken;
  }
  int took = 0;
};

}  // namespace tollwick::json::testing
