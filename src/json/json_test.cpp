/*
 * Pins down what the reader accepts, the exact message and position for what it refuses, and the
 * exact text the writer produces. Most tests run a table of cases through parse, to_string or an
 * append function, with SCOPED_TRACE naming the case that failed. One test goes to the Tape
 * directly to check the source bytes behind each entry. Others join both directions, parsing what
 * was written and comparing it with the value it came from.
 */
#include "json/json.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "error/error.h"
#include "json/tape.h"

namespace tollwick::json {
namespace {

// The pair type, const key included, is the one Object's initializer list takes, so nested objects
// can be written inline in the tables.
Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(Object(members));
}

TEST(JsonParse, ReadsEveryKindOfValue) {
  struct Case {
    const char* text;
    Value expected;
  };
  // The expected alternative matters as much as the number: "0" is unsigned, "-1" signed and "1.0"
  // a double. 18446744073709551615 is the largest unsigned value, so one more falls over to
  // double. Too small a number, 1e-400, quietly becomes 0.0, whereas one too large is an error.
  const std::vector<Case> cases = {
      {"null", Value()},
      {"true", Value(true)},
      {" false\n", Value(false)},
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      // Beyond 64 bits an integer becomes a double, as does the negative zero.
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {"1.0", Value(1.0)},
      {"-2.5E-3", Value(-0.0025)},
      {"1e2", Value(100.0)},
      {"1e-400", Value(0.0)},
      {"\"a\\u00e9\\n\\\"\\/\"", Value("a\xc3\xa9\n\"/")},
      {"\"\\ud83d\\ude00\"", Value("\xf0\x9f\x98\x80")},
      {"\"\xe2\x82\xac\"", Value("\xe2\x82\xac")},
      {"[]", Value(Array{})},
      {"[1,[\"x\"],{}]",
       Value(Array{Value(std::uint64_t{1}), Value(Array{Value("x")}), Value(Object{})})},
      {"{\"b\":1,\"a\":{\"c\":null}}",
       object({{"a", object({{"c", Value()}})}, {"b", Value(std::uint64_t{1})}})},
      // A repeated key keeps its last value.
      {"{\"k\":1,\"k\":2}", object({{"k", Value(std::uint64_t{2})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    // An ASSERT leaves the whole test, which keeps the next line from dereferencing an error but
    // also means that later cases do not run.
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, c.expected);
  }
}

// Since -0.0 == 0.0, comparing values would not notice a lost sign; the alternative and the sign
// bit are checked instead.
TEST(JsonParse, NegativeZeroIsADouble) {
  auto v = parse("-0");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(std::holds_alternative<double>(v->storage()));
  EXPECT_TRUE(std::signbit(std::get<double>(v->storage())));
}

// Every value on the tape knows its bytes in the text, which is what lets a member be
// carried on exactly as it was written.
TEST(JsonTape, RawIsEachValueAsWritten) {
  // Uneven spacing, escapes and odd number spellings such as -1.50E+3 are deliberate: they would
  // be lost if raw() rebuilt the text from decoded values.
  const std::string text =
      "{ \"k\\\"ey\" : [ -1.50E+3 , 18446744073709551616, 7, -0, null,true , false,"
      "\"a\\u00e9\\n\" ,{ }, [[]] ] }  ";
  Tape tape;
  SyntaxError error;
  ASSERT_TRUE(tape.parse(text, Extent::WholeText, error)) << error.message;
  std::vector<std::string_view> raws;
  for (std::uint32_t i = 0; i < tape.size(); ++i) raws.push_back(tape.raw(i));
  // Entries come in text order, a container before its contents and a key as an entry of its own.
  // The root ends at its closing brace, hence the two trailing spaces cut off; white space inside
  // a container stays, as in "{ }".
  const std::vector<std::string_view> expected = {
      std::string_view(text).substr(0, text.size() - 2),
      "\"k\\\"ey\"",
      "[ -1.50E+3 , 18446744073709551616, 7, -0, null,true , false,\"a\\u00e9\\n\" ,{ }, [[]] ]",
      "-1.50E+3",
      "18446744073709551616",
      "7",
      "-0",
      "null",
      "true",
      "false",
      "\"a\\u00e9\\n\"",
      "{ }",
      "[[]]",
      "[]",
  };
  EXPECT_EQ(raws, expected);
}

TEST(JsonParse, ReportsMalformedTextWithItsPosition) {
  struct Case {
    // A std::string rather than a pointer, because two cases hold a NUL byte that would otherwise
    // end the text early.
    std::string text;
    const char* expected;
  };
  // Columns count the bytes read on the line, usually up to and including the offending one: in
  // "trux" the x is the fourth. At the end of the text the column is the number of bytes on the
  // last line, so 0 for empty text. Bad UTF-8 is reported at the closing quote: "\xff" between
  // quotes gives column 3, not 2. 10e308 is out of range although its exponent alone would fit,
  // since it equals 1e309.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected value at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1, ]x", "trailing comma at line 1 column 5"},
      {"1e9999", "number out of range at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // raw surrogate
      {"{\"\xf4\x90\x80\x80\":1}",
       "invalid unicode code point at line 1 column 7"},  // above U+10FFFF
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"01", "trailing characters at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"10e308", "number out of range at line 1 column 6"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value());
    // The whole message is compared, so changing a word or a column in the reader breaks this
    // table.
    EXPECT_EQ(v.error(), c.expected);
  }
}

// Raw control characters are refused wherever they stand, also deep inside long strings
// that the reader scans sixteen bytes at a time; escaped ones are text like any other.
TEST(JsonParse, RawControlCharactersAreRefusedInLongStrings) {
  // Forty plain bytes carry the scan past two full blocks of sixteen, so the control character is
  // met in the third.
  const std::string pad(40, 'a');
  // Starts at 1 because NUL has its own case in the table of malformed texts.
  for (int c = 0x01; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    const std::string value = "\"" + pad + static_cast<char>(c) + "\"";
    auto v = parse(value);
    ASSERT_FALSE(v.has_value());
    // The character counts as read (a line feed starts line 2).
    const std::string message = "control character (\\u0000-\\u001F) found while parsing a string";
    // The opening quote and 40 pad bytes make 41, so the control character is byte 42.
    EXPECT_EQ(v.error(), message + at_position(value, 42));
    // The same string as a key, to cover that path too; the brace in front moves the position to
    // 43.
    const std::string in_key = "{" + value + ":1}";
    auto key = parse(in_key);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), message + at_position(in_key, 43));
  }
  std::string escaped = "\"" + pad + "\\u001e\\u001a\\n\"";
  auto ok = parse(escaped);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, Value(pad + "\x1e\x1a\n"));
}

TEST(JsonParse, NestingDeeperThan128LevelsIsRejected) {
  // 128 open containers are the most allowed; the 129th bracket is refused at its own position.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input must fail the same way, not exhaust the stack.
  const std::string huge(2'000'000, '[');
  auto h = parse(huge);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), "recursion limit exceeded at line 1 column 129");
  std::string mixed;
  // Each round adds five bytes, so 128 levels fill 640 and the 129th brace is byte 641. The text
  // is never closed, which shows that the limit is reported before the missing end. Objects count
  // towards it just as arrays do.
  for (int i = 0; i < 129; ++i) mixed += "{\"a\":";
  auto m = parse(mixed);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "recursion limit exceeded at line 1 column " + std::to_string(128 * 5 + 1));
}

TEST(JsonWrite, CompactSortedCanonical) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // 1e2 is a double, so it comes out as 100.0, while 12345678901234567890 fits in 64 unsigned bits
  // and keeps its integer form. In the last case the order follows the leading bytes 0x45, 0x65
  // and 0xC3.
  const std::vector<Case> cases = {
      {"{\"b\": 1, \"a\": [true, false, null], \"B\": {}}",
       "{\"B\":{},\"a\":[true,false,null],\"b\":1}"},
      {"{\"z\":{\"y\":1,\"x\":2},\"k\":3,\"k\":4}", "{\"k\":4,\"z\":{\"x\":2,\"y\":1}}"},
      {"[1.0, 1e2, 0.1, -0, -5, 2.5e-7, 1e300, 12345678901234567890]",
       "[1.0,100.0,0.1,-0.0,-5,2.5e-7,1e300,12345678901234567890]"},
      // Only the quotation mark, the backslash and control characters are escaped.
      {"\"a/b \\u00e9 \\\" \\\\ \\u0001 \\t\"", "\"a/b \xc3\xa9 \\\" \\\\ \\u0001 \\t\""},
      // Keys compare as bytes: upper case before lower case, ASCII before UTF-8.
      {"{\"\xc3\xa9\":1,\"e\":2,\"E\":3}", "{\"E\":3,\"e\":2,\"\xc3\xa9\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(to_string(*v), c.expected);
    // What is written reads back to the same value.
    auto again = parse(to_string(*v));
    ASSERT_TRUE(again.has_value());
    // This is where the added ".0" counts: a double written as "100" would be read back as an
    // unsigned integer.
    EXPECT_EQ(*again, *v);
  }
}

// The escaper itself is tested in base; here, that the writer's strings go through it.
TEST(JsonWrite, StringEscaping) {
  // The leading x shows that the function appends and leaves earlier content alone; empty text
  // still yields its two quotes.
  std::string out = "x";
  append_string(out, "");
  EXPECT_EQ(out, "x\"\"");
  out.clear();
  append_string(out, std::string("\0\x1f\x7f/\xc3\xa9\"\\\b\f\n\r\t", 13));
  EXPECT_EQ(out, "\"\\u0000\\u001f\x7f/\xc3\xa9\\\"\\\\\\b\\f\\n\\r\\t\"");
}

// Each becomes a null in its place, so the array keeps its three elements.
TEST(JsonWrite, NonFiniteDoublesAreNull) {
  EXPECT_EQ(to_string(Value(Array{Value(std::nan("")), Value(HUGE_VAL), Value(-HUGE_VAL)})),
            "[null,null,null]");
}

TEST(JsonWrite, ShortestFloats) {
  struct Case {
    float value;
    const char* expected;
  };
  // 1e6 is shorter than 1000000, but 100 is shorter than 1e+02, so only the first keeps an
  // exponent. Floats near 123456789 lie 8 apart, and the one stored is 123456792, which is what
  // gets written.
  const std::vector<Case> cases = {
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {1e20f, "1e20"},
      {1e-7f, "1e-7"},
      {100.0f, "100.0"},
      {1e6f, "1e6"},
      {0.1f, "0.1"},
      {3.4028235e38f, "3.4028235e38"},
      {1.17549435e-38f, "1.1754944e-38"},
      {123456789.0f, "123456792.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out = "x";
    append_f32(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.expected);
  }
}

TEST(JsonWrite, ShortestDoubles) {
  struct Case {
    double value;
    const char* expected;
  };
  // 0.1 + 0.2 needs all 17 digits to stay distinct from 0.3. 1e-100 checks that only leading zeros
  // leave the exponent, and 5e-324 is the smallest positive double.
  const std::vector<Case> cases = {
      {0.7, "0.7"},
      {1.0, "1.0"},
      {1e20, "1e20"},
      {1e-7, "1e-7"},
      {1e-100, "1e-100"},
      {2.5e300, "2.5e300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {HUGE_VAL, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    append_f64(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // Every written float parses back (as a double narrowed to float) to the same float.
  std::uint32_t bits = 0x3f800000;  // walk a spread of bit patterns
  // The unsigned arithmetic wraps modulo 2^32. With this multiplier and an odd increment the
  // sequence visits every 32-bit pattern before repeating, so the 20000 steps are all different;
  // the first is 1.0f.
  for (int i = 0; i < 20000; ++i, bits = bits * 2654435761u + 12345u) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Infinities and NaNs are written as null and have no number to read back.
    if (!std::isfinite(f)) continue;
    std::string out;
    append_f32(out, f);
    auto v = parse(out);
    ASSERT_TRUE(v.has_value()) << out;
    // Integral floats are covered too: their ".0" or exponent makes the reader choose double.
    ASSERT_TRUE(std::holds_alternative<double>(v->storage())) << out;
    // The text is rounded twice on the way back, to the nearest double and then to float; the
    // result must still be the starting value.
    EXPECT_EQ(static_cast<float>(std::get<double>(v->storage())), f) << out;
  }
}

}  // namespace
}  // namespace tollwick::json
