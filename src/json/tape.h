#pragma once
// The positioned JSON reader: one pass over the text checks that it is well-formed and
// records every value, with the byte offsets the error texts need, on a flat tape. Typed
// readers then walk the tape; a second pass never touches the text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tollwick::json {

enum class NodeKind : std::uint8_t {
  Null,
  False,
  True,
  Int,
  Uint,
  Double,
  String,
  Key,
  Array,
  Object
};

// One value on the tape. Offsets count bytes of the original text.
struct Node {
  NodeKind kind = NodeKind::Null;
  // Offset of the value's first byte: the opening bracket or quote, the sign or first digit,
  // the first letter of a literal.
  std::uint32_t begin = 0;
  // Offset just past the value (past the closing bracket, the last digit, the literal).
  // Not kept for String and Key: Tape::end finds it when an error needs it.
  std::uint32_t end = 0;
  // String and Key: length in bytes. Array: element count. Object: member count.
  std::uint32_t size = 0;
  union {
    std::uint32_t text;  // String and Key: offset of the decoded text in the tape's buffer
    std::uint32_t next;  // Array and Object: index of the node after the whole container
    std::int64_t i;      // Int (always negative)
    std::uint64_t u;     // Uint
    double d;            // Double (finite)
  };
  Node() : u(0) {}
};

// Where the reader stood, in the "at line L column C" sense: `offset` bytes were consumed.
// Lines count from 1; the column is the number of bytes consumed on the last line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_at(std::string_view text, std::size_t offset);
// " at line L column C" for `offset`.
std::string at_position(std::string_view text, std::size_t offset);

// A malformed text: the message ("EOF while parsing a list", "recursion limit exceeded")
// and the number of bytes consumed when the problem showed.
struct SyntaxError {
  std::string message;
  std::size_t offset = 0;
};

// How much of the text makes the document.
enum class Extent {
  FirstValue,  // the first value; whatever follows it is not examined
  WholeText,   // exactly one value, surrounded by white space at most
};

// Containers nested deeper than this are rejected ("recursion limit exceeded").
inline constexpr std::size_t kMaxDepth = 128;

class Tape {
 public:
  // Reads `text`; on success the tape holds the document with its root at index 0.
  // The text must outlive the tape when end() is asked for.
  [[nodiscard]] bool parse(std::string_view text, Extent extent, SyntaxError& error);

  const Node& operator[](std::uint32_t index) const { return nodes_[index]; }
  std::size_t size() const { return nodes_.size(); }
  // The index just after the value at `index` (and after all it contains).
  std::uint32_t skip(std::uint32_t index) const {
    const Node& n = nodes_[index];
    return n.kind == NodeKind::Array || n.kind == NodeKind::Object ? n.next : index + 1;
  }
  // The decoded text of a String or Key node.
  std::string_view string(const Node& n) const { return {buffer_.data() + n.text, n.size}; }
  std::string_view string(std::uint32_t index) const { return string(nodes_[index]); }
  // The offset just past the value at `index`.
  std::uint32_t end(std::uint32_t index) const;
  // The value at `index` exactly as it stands in the text (for a Key, the quoted key).
  std::string_view raw(std::uint32_t index) const {
    return text_.substr(nodes_[index].begin, end(index) - nodes_[index].begin);
  }
  // The value at `index` as a generic value (objects sorted, the last duplicate key wins).
  Value to_value(std::uint32_t index) const;

 private:
  friend class TapeBuilder;
  std::string_view text_;  // the original text
  std::string buffer_;     // a copy of the text, strings decoded in place
  std::vector<Node> nodes_;
};

}  // namespace tollwick::json
