#pragma once
// One pass over a JSON text that checks it is well-formed and writes a copy of it in which
// every string and object key stands decoded in place (escapes resolved, quotes kept, every
// other byte as written), telling a visitor where each string stands in both. What leaves for
// a peer is read this way: the secret gate scans the decoded copy in one go (a string's
// neighbours are the real member key and members around it), and the relays pick the few
// top-level members they log from the same events. No tree is built and nothing is allocated
// beyond the growth of the caller's output and stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tollwick::json {

// Containers nested deeper than this make the text unreadable.
inline constexpr std::size_t kWalkMaxDepth = 128;

// A string or an object key, as the walk met it.
struct StringEvent {
  std::size_t raw_begin = 0;  // its opening quote in the text
  std::size_t raw_end = 0;    // just past its closing quote
  std::size_t out_begin = 0;  // its first decoded byte in the copy; it runs to the copy's end
  std::uint32_t depth = 0;    // containers around it: 0 for a document that is one string
  bool key = false;           // an object key
  bool member_value = false;  // the value of an object member (right after its key)
};

// The kinds of the other scalars.
enum class Literal : std::uint8_t { True, False, Null, Number };

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Called once the string's decoded text is in `out` (from event.out_begin to out.size()).
  // The visitor may replace that tail of `out` (the walk then writes the closing quote after
  // whatever is there) but must leave everything before event.out_begin as it is.
  virtual void on_string(const StringEvent& event, std::string& out) = 0;
  // true, false, null and numbers, with the containers around them.
  virtual void on_literal(Literal, std::uint32_t /*depth*/, bool /*member_value*/) {}
};

// Why a text is not JSON, and where: the byte offset at which the walk stopped.
struct WalkError {
  const char* message = "";
  std::size_t offset = 0;
};

// Walks `text`, which must be exactly one JSON value with white space around it at most,
// appending its decoded copy to `out` and telling `visitor` about each string, key and
// scalar in document order. On failure returns false with `error` set; `out` then holds a
// partial copy. Lone UTF-16 surrogates in \u escapes decode to U+FFFD; other bytes are not
// checked for UTF-8.
[[nodiscard]] bool walk(std::string_view text, std::string& out, WalkVisitor& visitor,
                        WalkError& error);

}  // namespace tollwick::json
