#include "json/tape.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"

// RapidJSON skips white space and scans strings sixteen bytes at a time with SSE2 (part of
// every x86-64 CPU). Its aligned loads may read up to fifteen bytes past the terminating
// NUL, so the buffer it reads carries that much padding.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

namespace tollwick::json {

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position pos;
  std::size_t line_start = 0;
  const char* p = text.data();
  const char* const stop = text.data() + offset;
  while (p < stop) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    ++pos.line;
    line_start = static_cast<std::size_t>(p - text.data());
  }
  pos.column = offset - line_start;
  return pos;
}

std::string at_position(std::string_view text, std::size_t offset) {
  const Position pos = position_at(text, offset);
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

namespace {

constexpr std::size_t kPadding = 16;

// The offset just past the string whose opening quote is at `begin`.
std::size_t string_end(std::string_view text, std::size_t begin) {
  std::size_t i = begin + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The offset of the first raw control character (below 0x20) in the string whose opening
// quote is at `begin`, or npos.
std::size_t raw_control(std::string_view text, std::size_t begin) {
  std::size_t i = begin + 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] == '\\') {
      i += 2;
    } else if (static_cast<unsigned char>(text[i]) < 0x20) {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// Whether a byte from 0x1A to 0x1F occurs in `s` (see TapeBuilder::string). Eight bytes at a
// time: for the low seven bits b of a byte, the high bit of 0x9F - b is set when b < 0x20 and
// that of b + 0x66 when b >= 0x1A, and neither lane can borrow or carry into the next. A byte
// above 0x7F may answer yes wrongly; the raw text is then looked at for nothing.
bool has_late_control(const unsigned char* s, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x80 * kOnes;
  constexpr std::uint64_t kLow7 = 0x7F * kOnes;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    const std::uint64_t low = word & kLow7;
    if (((0x9F * kOnes - low) & (low + 0x66 * kOnes)) & kHigh) return true;
  }
  for (; i < n; ++i) {
    if (s[i] >= 0x1A && s[i] < 0x20) return true;
  }
  return false;
}

// The decimal exponent of the first significant digit of a JSON number whose value is
// not zero ("0.05e3" gives 1). Only the sign of the result matters to the caller: it tells
// an overflow from an underflow.
long long magnitude(std::string_view s) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  long long digits_before_point = 0;
  long long leading_zeros_after_point = 0;
  bool significant = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') significant = true;
    if (significant) ++digits_before_point;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (s[i] != '0') significant = true;
      if (!significant) ++leading_zeros_after_point;
    }
  }
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return digits_before_point > 0 ? digits_before_point + exponent
                                 : exponent - leading_zeros_after_point;
}

}  // namespace

// Receives RapidJSON's events and appends nodes. Returning false stops the reader; the
// reason is then in `error_`.
//
// RapidJSON scans strings and numbers with a copy of the stream and writes its position
// back afterwards, so during those callbacks stream_.Tell() is still the start of the
// token: a number ends `length` bytes later, and a string's end is found again from its
// opening quote when an error needs it. Elsewhere Tell() is just past what was read.
class TapeBuilder {
 public:
  TapeBuilder(Tape& tape, std::string_view text, rapidjson::InsituStringStream& stream)
      : tape_(tape), text_(text), stream_(stream) {}

  bool Null() { return scalar(NodeKind::Null, 4); }
  bool Bool(bool b) { return b ? scalar(NodeKind::True, 4) : scalar(NodeKind::False, 5); }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    const std::size_t begin = stream_.Tell();
    return number(text_.substr(begin, length), begin);
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    return string(NodeKind::String, str, length);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    return string(NodeKind::Key, str, length);
  }
  bool StartObject() { return open(NodeKind::Object); }
  bool EndObject(rapidjson::SizeType count) { return close(count); }
  bool StartArray() { return open(NodeKind::Array); }
  bool EndArray(rapidjson::SizeType count) { return close(count); }

  bool failed() const { return failed_; }
  // Whether the reader has just opened an array and met nothing in it yet.
  bool at_array_start() const {
    return depth_ > 0 && tape_.nodes_[open_[depth_ - 1]].kind == NodeKind::Array &&
           open_[depth_ - 1] + 1 == tape_.nodes_.size();
  }
  const SyntaxError& error() const { return error_; }

 private:
  bool fail(std::string message, std::size_t offset) {
    failed_ = true;
    error_ = SyntaxError{std::move(message), offset};
    return false;
  }

  Node& push(NodeKind kind, std::size_t end) {
    Node& n = tape_.nodes_.emplace_back();
    n.kind = kind;
    n.end = static_cast<std::uint32_t>(end);
    return n;
  }

  // A literal of `length` bytes that the stream has just passed.
  bool scalar(NodeKind kind, std::size_t length) {
    Node& n = push(kind, stream_.Tell());
    n.begin = static_cast<std::uint32_t>(n.end - length);
    return true;
  }

  bool string(NodeKind kind, const char* str, rapidjson::SizeType length) {
    // Decoded in place: the text starts where the raw string did, just after its quote.
    const auto at = static_cast<std::uint32_t>(str - tape_.buffer_.data());
    // RapidJSON does not check what a \u escape decodes to (a lone low surrogate passes), so
    // the decoded text is checked rather than the raw bytes.
    if (!is_valid_utf8(std::string_view(str, length))) {
      return fail("invalid unicode code point", string_end(text_, at - 1));
    }
    // RapidJSON's SSE2 scan stops at bytes up to 0x19 only, so raw 0x1A to 0x1F pass it.
    // They show in the decoded text, where an escape (rare) may also have put them: the raw
    // text tells.
    if (has_late_control(reinterpret_cast<const unsigned char*>(str), length)) {
      if (const std::size_t bad = raw_control(text_, at - 1); bad != std::string_view::npos)
        return fail("control character (\\u0000-\\u001F) found while parsing a string", bad + 1);
    }
    Node& n = push(kind, 0);
    n.begin = at - 1;
    n.size = length;
    n.text = at;
    return true;
  }

  bool number(std::string_view s, std::size_t begin) {
    const std::size_t end = begin + s.size();
    const auto at = [&](NodeKind kind) -> Node& {
      Node& n = push(kind, end);
      n.begin = static_cast<std::uint32_t>(begin);
      return n;
    };
    const bool negative = s[0] == '-';
    if (s.find_first_of(".eE") == std::string_view::npos) {
      std::uint64_t magnitude_value = 0;
      const char* first = s.data() + (negative ? 1 : 0);
      const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), magnitude_value);
      if (ec == std::errc() && ptr == s.data() + s.size()) {
        if (!negative) {
          at(NodeKind::Uint).u = magnitude_value;
          return true;
        }
        // -0 has no integer form: it is the floating-point negative zero.
        if (magnitude_value != 0 && magnitude_value <= (std::uint64_t{1} << 63)) {
          at(NodeKind::Int).i = static_cast<std::int64_t>(0 - magnitude_value);
          return true;
        }
      }
      // Too large for 64 bits (or -0): a double, like any other number.
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (magnitude(s) > 0) return fail("number out of range", end);
      d = negative ? -0.0 : 0.0;  // too small for a double: rounds to zero
    } else if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(d)) {
      return fail("number out of range", end);
    }
    at(NodeKind::Double).d = d;
    return true;
  }

  bool open(NodeKind kind) {
    if (depth_ >= kMaxDepth) return fail("recursion limit exceeded", stream_.Tell());
    open_[depth_++] = static_cast<std::uint32_t>(tape_.nodes_.size());
    push(kind, 0).begin = static_cast<std::uint32_t>(stream_.Tell() - 1);
    return true;
  }

  bool close(rapidjson::SizeType count) {
    Node& n = tape_.nodes_[open_[--depth_]];
    n.size = count;
    n.end = static_cast<std::uint32_t>(stream_.Tell());
    n.next = static_cast<std::uint32_t>(tape_.nodes_.size());
    return true;
  }

  Tape& tape_;
  std::string_view text_;
  rapidjson::InsituStringStream& stream_;
  // Indices of the containers being read (a fixed array: a parse allocates nothing for it).
  std::array<std::uint32_t, kMaxDepth> open_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  SyntaxError error_;
};

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the last byte before `at`, white space aside, is a comma.
bool after_comma(std::string_view text, std::size_t at) {
  while (at > 0 && is_space(static_cast<unsigned char>(text[at - 1]))) --at;
  return at > 0 && text[at - 1] == ',';
}

// The reader's own wording for malformed text. `offset` is RapidJSON's error offset, `at`
// where the stream stood when it gave up.
SyntaxError describe(rapidjson::ParseErrorCode code, std::size_t offset, std::size_t at,
                     std::string_view text, bool at_array_start) {
  const bool eof = at >= text.size();
  // The offending byte counts as consumed, as far as the column goes.
  std::size_t pos = eof ? text.size() : at + 1;
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  std::string message;
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid:
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      if (eof) {
        message = at_array_start ? "EOF while parsing a list" : "EOF while parsing a value";
      } else if (code == rapidjson::kParseErrorValueInvalid && byte(at) == ']' &&
                 after_comma(text, at)) {
        message = "trailing comma";
      } else if (code == rapidjson::kParseErrorDocumentEmpty ||
                 code == rapidjson::kParseErrorValueInvalid) {
        message = "expected value";
      } else {
        message = "invalid number";
      }
      break;
    case rapidjson::kParseErrorDocumentRootNotSingular: message = "trailing characters"; break;
    case rapidjson::kParseErrorObjectMissName:
      if (eof) {
        message = "EOF while parsing an object";
      } else if (byte(at) == '}' && after_comma(text, at)) {
        message = "trailing comma";
      } else {
        message = "key must be a string";
      }
      break;
    case rapidjson::kParseErrorObjectMissColon:
      message = eof ? "EOF while parsing an object" : "expected `:`";
      break;
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      message = eof ? "EOF while parsing an object" : "expected `,` or `}`";
      break;
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      message = eof ? "EOF while parsing a list" : "expected `,` or `]`";
      break;
    case rapidjson::kParseErrorStringMissQuotationMark:
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (eof) {
        message = "EOF while parsing a string";
      } else if (offset == at && byte(at) < 0x20) {
        message = "control character (\\u0000-\\u001F) found while parsing a string";
      } else {
        message = "invalid escape";
      }
      break;
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      message = eof ? "EOF while parsing a string" : "invalid escape";
      break;
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      message = eof ? "EOF while parsing a string" : "lone leading surrogate in hex escape";
      break;
    case rapidjson::kParseErrorStringInvalidEncoding: message = "invalid unicode code point"; break;
    case rapidjson::kParseErrorNumberTooBig:
      // RapidJSON gives up within the digits; report the end of the number, as for the
      // numbers it lets through and the reader finds out of range.
      message = "number out of range";
      pos = at;
      while (byte(pos) >= '0' && byte(pos) <= '9') ++pos;
      break;
    default: message = "invalid JSON"; break;
  }
  return SyntaxError{std::move(message), pos};
}

}  // namespace

bool Tape::parse(std::string_view text, Extent extent, SyntaxError& error) {
  nodes_.clear();
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    error = SyntaxError{"input too large", 0};
    return false;
  }
  text_ = text;
  buffer_.reserve(text.size() + kPadding);
  buffer_.assign(text.data(), text.size());
  buffer_.append(kPadding, '\0');
  // A chat body holds about one node per 40 bytes; reserving saves most regrowth.
  nodes_.reserve(text.size() / 32 + 16);

  rapidjson::InsituStringStream stream(buffer_.data());
  TapeBuilder builder(*this, text, stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result =
      extent == Extent::FirstValue
          ? reader.Parse<kFlags | rapidjson::kParseStopWhenDoneFlag>(stream, builder)
          : reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    error = builder.failed() ? builder.error()
                             : describe(result.Code(), result.Offset(), stream.Tell(), text,
                                        builder.at_array_start());
    nodes_.clear();
    return false;
  }
  if (extent == Extent::WholeText && stream.Tell() < text.size()) {
    // RapidJSON takes a NUL byte for the end of the text; anything from there on is
    // still text after the value.
    error = SyntaxError{"trailing characters", stream.Tell() + 1};
    nodes_.clear();
    return false;
  }
  return true;
}

std::uint32_t Tape::end(std::uint32_t index) const {
  const Node& n = nodes_[index];
  if (n.kind != NodeKind::String && n.kind != NodeKind::Key) return n.end;
  return static_cast<std::uint32_t>(string_end(text_, n.begin));
}

Value Tape::to_value(std::uint32_t index) const {
  const Node& n = nodes_[index];
  switch (n.kind) {
    case NodeKind::Null: return Value();
    case NodeKind::False: return Value(false);
    case NodeKind::True: return Value(true);
    case NodeKind::Int: return Value(n.i);
    case NodeKind::Uint: return Value(n.u);
    case NodeKind::Double: return Value(n.d);
    case NodeKind::String:
    case NodeKind::Key: return Value(std::string(string(n)));
    case NodeKind::Array: {
      Array items;
      items.reserve(n.size);
      for (std::uint32_t i = index + 1; i < n.next; i = skip(i)) items.push_back(to_value(i));
      return Value(std::move(items));
    }
    case NodeKind::Object: {
      Object members;
      for (std::uint32_t i = index + 1; i < n.next; i = skip(i + 1)) {
        // A repeated key keeps its last value.
        members.insert_or_assign(std::string(string(i)), to_value(i + 1));
      }
      return Value(std::move(members));
    }
  }
  return Value();
}

}  // namespace tollwick::json
