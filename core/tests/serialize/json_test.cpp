/*
 * Tests the low-level JSON pieces the document layer is built on. `format_document_float` is
 * pinned to its fixed and exponent layouts, and `JsonWriter` to its pretty layout and string
 * escapes. `JsonReader` is tested on unescaping, positioned syntax errors, depth-unlimited
 * skipping, its depth limit on read containers, and how it describes an unexpected value. Its
 * number conversions and `read_list`/`read_unsigned` range checks are tested too, as is
 * `debug_quoted`. A randomized test ties writer and reader together: every finite float and double
 * must read back bit for bit.
 */
#include "serialize/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "error.h"
#include "test_support.h"
#include "util/numfmt.h"

using kelvarion::serialize::debug_quoted;
using kelvarion::serialize::JsonKind;
using kelvarion::serialize::JsonReader;
using kelvarion::serialize::JsonWriter;
using kelvarion::test_support::error_of;
using kelvarion::util::format_document_float;

namespace {

constexpr float F_INF = std::numeric_limits<float>::infinity();
constexpr double D_INF = std::numeric_limits<double>::infinity();

// Parses one whole value (any kind) and checks that nothing follows it.
void skip_whole(std::string_view text) {
  // `finish` refuses anything but white space after the value, so the tests also cover trailing
  // text.
  JsonReader r(text);
  r.skip_value();
  r.finish();
}

}  // namespace

// Fixed notation for first-digit exponents -6..=12 (f32) and -5..=15 (f64), exponent notation with a sign
// outside; f32 values print their own shortest digits, not those of their f64 widening.
TEST(DocumentNumbers, FloatLayout) {
  struct Case {
    float v;
    const char* text;
  };
  // The pairs bracket each layout boundary, for example 1e-6f fixed against 1e-7f exponent, and
  // 1e12f fixed against 1e13f exponent. 123.456f prints as written because the f32 form uses the
  // float's own shortest digits.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {100.0f, "100.0"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {123.456f, "123.456"},
      {16777216.0f, "16777216.0"},
      {1e-6f, "0.000001"},
      {1.25e-6f, "0.00000125"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {-1.5e20f, "-1.5e+20"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {F_INF, "null"},
      {-F_INF, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_document_float(c.v), c.text) << c.text;
}

TEST(DocumentNumbers, DoubleLayout) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {-D_INF, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_document_float(c.v), c.text) << c.text;
}

TEST(JsonWriter, PrettyLayout) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.uint(1);
  w.key("list");
  w.begin_array();
  w.f32(0.5f);
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.key("x");
  w.null();
  w.end_object();
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("flag");
  w.boolean(false);
  w.key("big");
  w.f64(1e16);
  w.end_object();
  // Keys are followed by ": ", and empty containers stay on one line even inside a list. The f64
  // value 1e16 passes the fixed range, so it is written in exponent form.
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    0.5,\n"
            "    [],\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"flag\": false,\n"
            "  \"big\": 1e+16\n"
            "}");
}

TEST(JsonWriter, StringEscapes) {
  JsonWriter w;
  w.string("q\"b\\ \b\t\n\f\r \x01\x1f \x7f \xc3\xa9/");
  EXPECT_EQ(w.take(), "\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f \xc3\xa9/\"");
}

TEST(JsonReader, StringsUnescapeAndKeepUtf8) {
  struct Case {
    const char* json;
    const char* value;
  };
  // Covered: upper- and lower-case hex, a surrogate pair merged into one four-byte UTF-8 sequence,
  // raw multi-byte UTF-8 kept as bytes, and the empty string.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    // `peek` is called before `read_string`, as in every reader test here.
    ASSERT_EQ(r.peek(), JsonKind::String) << c.json;
    EXPECT_EQ(r.read_string(), c.value) << c.json;
    r.finish();
  }
}

// Syntax failures carry the offending character's line and column (bytes, from 1); the end of the input is
// reported at its last character.
TEST(JsonReader, SyntaxErrorsWithPositions) {
  struct Case {
    std::string json;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1]\n  x", "trailing characters at line 2 column 3"},
      {"[\n1,\n\n}", "expected value at line 4 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":[1,{\"b\":2}", "EOF while parsing a list at line 1 column 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { skip_whole(c.json); }), std::string("serialization: ") + c.error) << c.json;
  }
}

TEST(JsonReader, SkipsWellFormedValuesOfAnyShape) {
  // Skipping checks syntax only, so duplicate keys pass here, while the document reader refuses
  // them.
  const std::string texts[] = {
      "null", "true", "-0.5e-3", "\"s\\n\"", "[]", "{}", " [ 1 , { \"k\" : [ null , { } ] } , \"x\" ] ",
      "{\"dup\":1,\"dup\":2}",
  };
  for (const auto& t : texts) EXPECT_EQ(error_of([&] { skip_whole(t); }), "no error") << t;
}

// Skipping has no depth limit and no recursion: a value nested far deeper than any stack could recurse is
// passed over, and an unterminated one fails cleanly.
TEST(JsonReader, SkipsDeepNestingWithoutRecursion) {
  // A million levels, far past any recursion depth the stack could take.
  constexpr std::size_t DEPTH = 1'000'000;
  std::string deep = std::string(DEPTH, '[') + std::string(DEPTH, ']');
  EXPECT_EQ(error_of([&] { skip_whole(deep); }), "no error");

  std::string objects;
  for (std::size_t i = 0; i < DEPTH; ++i) objects += "{\"k\":";
  objects += "0";
  objects += std::string(DEPTH, '}');
  EXPECT_EQ(error_of([&] { skip_whole(objects); }), "no error");

  const std::string open(DEPTH, '[');
  EXPECT_EQ(error_of([&] { skip_whole(open); }),
            "serialization: EOF while parsing a list at line 1 column " + std::to_string(DEPTH));
}

// Containers the documents read are counted: level 128 (the outermost being level 1) is refused.
TEST(JsonReader, RecursionLimitOnReadContainers) {
  const std::string text(200, '[');
  JsonReader r(text);
  // Levels 1 to `MAX_DEPTH - 1` open normally. Opening the next one fails at its bracket, column
  // 128.
  for (std::size_t level = 1; level < JsonReader::MAX_DEPTH; ++level) {
    ASSERT_EQ(r.peek(), JsonKind::Array);
    r.begin_array();
  }
  EXPECT_EQ(error_of([&] { r.begin_array(); }), "serialization: recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, DescribesUnexpectedValues) {
  struct Case {
    const char* json;
    const char* found;
  };
  // Integers that fit 64 bits are described as integers; 2^64 falls back to floating point.
  // Floating values are always shown in fixed notation with at least one decimal, so exponents are
  // expanded (1e-7 becomes 0.0000001). Strings are shown in `debug_quoted` form.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"1.5", "floating point `1.5`"},
      {"2e0", "floating point `2.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"-0.0", "floating point `-0.0`"},
      {"1.5e20", "floating point `150000000000000000000.0`"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    EXPECT_EQ(r.describe_unexpected(), c.found) << c.json;
  }
}

TEST(JsonReader, NumbersConvertToNearestFloat) {
  struct Case {
    const char* json;
    float f32;
  };
  // 16777217 is 2^24 + 1, which f32 cannot hold, so it rounds to 2^24. 1e39 overflows f32 and
  // becomes infinity, and 1e-50 underflows to zero.
  const Case cases[] = {
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"-0.0", -0.0f},
      {"3", 3.0f},
      {"1e39", F_INF},
      {"-1e39", -F_INF},
      {"1e-50", 0.0f},
      {"3.4028235e+38", std::numeric_limits<float>::max()},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    r.peek();
    const float v = r.number_f32(r.read_number(), 0);
    // Comparing sign bits catches a lost -0.0, which the equality check below would accept.
    EXPECT_EQ(std::signbit(v), std::signbit(c.f32)) << c.json;
    EXPECT_EQ(v, c.f32) << c.json;
  }
  JsonReader huge("1e400");
  huge.peek();
  const auto n = huge.read_number();
  // 1e400 overflows even a double, so both conversions refuse it, where f32 alone turned 1e39 into
  // infinity.
  EXPECT_EQ(error_of([&] { (void)huge.number_f64(n, 0); }), "serialization: number out of range at line 1 column 1");
  EXPECT_EQ(error_of([&] { (void)huge.number_f32(n, 0); }), "serialization: number out of range at line 1 column 1");
  JsonReader tiny("-1e-400");
  tiny.peek();
  // An underflow to zero keeps the sign of the text.
  const double t = tiny.number_f64(tiny.read_number(), 0);
  EXPECT_EQ(t, 0.0);
  EXPECT_TRUE(std::signbit(t));
}

// The integer and list readers every record reader shares: the range is the caller's, the failure names the
// caller's type, and "-0" is zero.
TEST(JsonReader, UnsignedFieldsAndLists) {
  struct Case {
    const char* json;
    std::uint64_t max;
    const char* outcome;  // the values read, or the error
  };
  // `max` is the caller's range and the name is the caller's type. Integers beyond the 64-bit
  // ranges are parsed as floating point, so they fail as a type error, not a value error.
  const Case cases[] = {
      {"[0, 255, -0]", 255, "0 255 0"},
      {"[4294967295]", 4294967295u, "4294967295"},
      {"[]", 255, ""},
      {"[256]", 255, "serialization: invalid value: integer `256`, expected u8 at line 1 column 2"},
      {"[1, -1]", 255, "serialization: invalid value: integer `-1`, expected u8 at line 1 column 5"},
      {"[1.0]", 255, "serialization: invalid type: floating point `1.0`, expected u8 at line 1 column 2"},
      {"[1e2]", 255, "serialization: invalid type: floating point `100.0`, expected u8 at line 1 column 2"},
      {"[18446744073709551616]", 255,
       "serialization: invalid type: floating point `18446744073709552000.0`, expected u8 at line 1 column 2"},
      {"[-9223372036854775809]", 255,
       "serialization: invalid type: floating point `-9223372036854776000.0`, expected u8 at line 1 column 2"},
      {"[\"1\"]", 255, "serialization: invalid type: string \"1\", expected u8 at line 1 column 2"},
      {"[null]", 255, "serialization: invalid type: null, expected u8 at line 1 column 2"},
      {" {\"a\": 1}", 255, "serialization: invalid type: map, expected a sequence at line 1 column 2"},
      {"7", 255, "serialization: invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"[1,]", 255, "serialization: trailing comma at line 1 column 4"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string err = error_of([&] {
      JsonReader r(c.json);
      std::string values;
      // `read_list` calls the lambda once per element, and the lambda reads exactly one value from
      // the same reader.
      r.read_list([&] {
        if (!values.empty()) values += ' ';
        values += std::to_string(r.read_unsigned(c.max, c.max == 255 ? "u8" : "u32"));
      });
      r.finish();
      got = values;
    });
    // A success is compared by the values read, a failure by its whole message.
    EXPECT_EQ(err == "no error" ? got : err, c.outcome) << c.json;
  }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("x"), "\"x\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted(std::string("\t\n\r\0\x1b\x7f", 6)), "\"\\t\\n\\r\\0\\u{1b}\\u{7f}\"");
  // The two-byte sequence for U+0085 is a control and is escaped. The other two-byte sequence is
  // kept as raw bytes.
  EXPECT_EQ(debug_quoted("\xc2\x85 \xc3\xa9"), "\"\\u{85} \xc3\xa9\"");
}

// Every finite value written in the document layout reads back to the same bits (sign of zero included),
// across the whole exponent range: the shortest digits and both layouts must agree with the reader.
TEST(DocumentNumbers, WrittenFloatsReadBackBitForBit) {
  // A 64-bit xorshift generator with shifts 13, 7, 17. Each draw gives a double from all 64 bits
  // and a float from the low 32, so both cover every exponent.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = next();
    const auto f_bits = static_cast<std::uint32_t>(bits);
    float f = 0.0f;
    std::memcpy(&f, &f_bits, sizeof f);
    double d = 0.0;
    std::memcpy(&d, &bits, sizeof d);
    // Non-finite values are skipped because they are written as null, which does not read back as
    // a number.
    if (std::isfinite(f)) {
      const std::string text = format_document_float(f);
      JsonReader r(text);
      ASSERT_EQ(r.peek(), JsonKind::Number) << text;
      const float back = r.number_f32(r.read_number(), 0);
      r.finish();
      std::uint32_t back_bits = 0;
      std::memcpy(&back_bits, &back, sizeof back);
      // Comparing bits, not values, means a lost -0.0 sign or a one-ulp error in the shortest
      // digits fails the test.
      ASSERT_EQ(back_bits, f_bits) << text;
    }
    if (std::isfinite(d)) {
      const std::string text = format_document_float(d);
      JsonReader r(text);
      ASSERT_EQ(r.peek(), JsonKind::Number) << text;
      const double back = r.number_f64(r.read_number(), 0);
      r.finish();
      std::uint64_t back_bits = 0;
      std::memcpy(&back_bits, &back, sizeof back);
      ASSERT_EQ(back_bits, bits) << text;
    }
  }
}
