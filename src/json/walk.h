#pragma once
// One pass over a JSON text that checks it is well-formed and writes a copy of it in which
// every string and object key stands decoded in place (escapes resolved, quotes kept, every
// other byte as written), telling a visitor where each string stands in both. What leaves for
// a peer is read this way: the secret gate scans the decoded copy in one go (a string's
// neighbours are the real member key and members around it), and the relays pick the few
// top-level members they log from the same events. No tree is built and nothing is allocated
// beyond the growth of the caller's output.
#include <cstddef>
#include <cstdint>
#include <optional>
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
  std::size_t out_begin = 0;  // its decoded text in the copy: [out_begin, out_end)
  std::size_t out_end = 0;
  std::uint32_t depth = 0;    // containers around it: 0 for a document that is one string
  bool key = false;           // an object key
  bool member_value = false;  // the value of an object member (right after its key)
  bool taken = false;         // its copy was written by the visitor's take_string

  std::string_view text(const std::string& out) const {
    return std::string_view(out).substr(out_begin, out_end - out_begin);
  }
};

// The kinds of the other scalars.
enum class Literal : std::uint8_t { True, False, Null, Number };

// A string the visitor wrote the copy of itself: where its closing quote stands in the text and
// where its copy ends in the output.
struct TakenString {
  std::size_t close = 0;
  std::size_t out_end = 0;
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Asked before a string value (not a key) is decoded, when takes_strings() is set and the
  // string's text starts with '{', '[', a space or an escape (what a document may start with): the
  // visitor may write the string's copy itself into `out` from `at` on (as a JSON document held
  // in the string, read straight from the text), starting from the string's text at
  // text[begin], and say where the string ends; or return nullopt and have the walk decode it.
  // Either way on_string follows.
  virtual std::optional<TakenString> take_string(std::string_view /*text*/, std::size_t /*begin*/,
                                                 std::string& /*out*/, std::size_t /*at*/) {
    return std::nullopt;
  }
  bool takes_strings() const { return takes_strings_; }
  // Called once the string's decoded text is in `out` (event.text(out)). The visitor may write
  // other bytes in its place, from event.out_begin on and within out's size (never resizing
  // it), and returns where they end; the walk goes on from there (event.out_end keeps the
  // text). Everything before event.out_begin must stay as it is.
  virtual std::size_t on_string(const StringEvent& event, std::string& out) = 0;
  // true, false, null and numbers, with the containers around them.
  virtual void on_literal(Literal, std::uint32_t /*depth*/, bool /*member_value*/) {}

 protected:
  bool takes_strings_ = false;
};

// Why a text is not JSON, and where: the byte offset at which the walk stopped.
struct WalkError {
  const char* message = "";
  std::size_t offset = 0;
};

// Walks `text`, which must be exactly one JSON value with white space around it at most,
// appending its decoded copy to `out` and telling `visitor` about each string, key and
// scalar in document order. On failure returns false with `error` set and `out` as it was.
// Lone UTF-16 surrogates in \u escapes decode to U+FFFD; other bytes are not checked for
// UTF-8.
[[nodiscard]] bool walk(std::string_view text, std::string& out, WalkVisitor& visitor,
                        WalkError& error);

// The same, writing the copy into `out` from offset `at` on and returning where it ends:
// `out` is grown (never shrunk) to at least at + text.size() first, since the copy is never
// longer than the text, and what stands past the copy's end is unspecified. For a visitor that
// reads a string's text as a document in turn, in the string's own place.
[[nodiscard]] std::optional<std::size_t> walk_into(std::string_view text, std::string& out,
                                                   std::size_t at, WalkVisitor& visitor,
                                                   WalkError& error);

// Long strings are decoded a block of 64 bytes at a time with the processor's byte shuffles where
// it has them. Tests turn that off to check the byte-wise decoding against the same texts.
void set_block_decoding(bool on);

}  // namespace tollwick::json
