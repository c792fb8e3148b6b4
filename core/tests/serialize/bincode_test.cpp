// Byte forms of the binary document primitives: variable-length integers at every marker boundary, raw
// floats bit for bit, strings, option tags, variant indices, and every decoder failure with its text.
#include "serialize/bincode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelvarion::serialize::bincode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::error_of;

// Every decoder failure text carries this prefix before the inner failure.
std::string serr(const std::string& failure) { return "serialization: " + failure; }

// A varint is one byte for 0 to 250. Otherwise a marker byte is followed by a little-endian
// payload: 251 for two bytes, 252 for four, 253 for eight. For example, 300 = 0x012C is written
// 251, 44, 1. Each case is the shortest form for its value.
TEST(BincodeVarint, ShortestFormAtEveryBoundaryAndReadBackAtEveryWidth) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {1, {1}},
      {250, {250}},  // the largest one-byte value
      {251, {251, 251, 0}},
      {255, {251, 255, 0}},
      {300, {251, 44, 1}},
      {65535, {251, 255, 255}},
      {65536, {252, 0, 0, 1, 0}},
      {0x12345678, {252, 0x78, 0x56, 0x34, 0x12}},
      {4294967295u, {252, 255, 255, 255, 255}},
      {4294967296u, {253, 0, 0, 0, 0, 1, 0, 0, 0}},
      {0x0102030405060708u, {253, 8, 7, 6, 5, 4, 3, 2, 1}},
      {std::numeric_limits<std::uint64_t>::max(), {253, 255, 255, 255, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    Writer w;
    w.varint(c.v);
    EXPECT_EQ(w.bytes(), c.bytes);

    // count reads every width up to 64 bits and must stop exactly after the bytes of the form.
    Reader counts(c.bytes);
    EXPECT_EQ(counts.count(), c.v);
    EXPECT_EQ(counts.position(), c.bytes.size());
    // Values up to 0xFFFFFFFF use at most marker 252, which u32 accepts. u16 is checked only where
    // the value fits the two-byte form.
    if (c.v <= 0xFFFFFFFFu) {
      Reader r(c.bytes);
      EXPECT_EQ(r.u32(), c.v);
      EXPECT_EQ(r.remaining(), 0u);
    }
    if (c.v <= 0xFFFFu) {
      Reader r(c.bytes);
      EXPECT_EQ(r.u16(), c.v);
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}

TEST(BincodeVarint, LongerFormsThanNeededAreAccepted) {
  // A wider form than needed is accepted as long as its marker fits the field, so 5 written with
  // marker 251 still reads as 5.
  EXPECT_EQ(Reader(Bytes{251, 5, 0}).u16(), 5);
  EXPECT_EQ(Reader(Bytes{251, 3, 0}).count(), 3u);
  EXPECT_EQ(Reader(Bytes{252, 3, 0, 0, 0}).u32(), 3u);
  EXPECT_EQ(Reader(Bytes{253, 7, 0, 0, 0, 0, 0, 0, 0}).count(), 7u);
}

// u16 accepts markers up to 251, u32 up to 252 and count up to 253. A wider marker, 254 (a 128-bit
// form) or 255 (reserved), is an integer-type failure naming both widths.
TEST(BincodeVarint, MarkersWiderThanTheFieldAreRefused) {
  struct Case {
    const char* field;
    std::uint8_t marker;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"u16", 252, "InvalidIntegerType { expected: U16, found: U32 }"},
      {"u16", 253, "InvalidIntegerType { expected: U16, found: U64 }"},
      {"u16", 254, "InvalidIntegerType { expected: U16, found: U128 }"},
      {"u16", 255, "InvalidIntegerType { expected: U16, found: Reserved }"},
      {"u32", 253, "InvalidIntegerType { expected: U32, found: U64 }"},
      {"u32", 254, "InvalidIntegerType { expected: U32, found: U128 }"},
      {"u32", 255, "InvalidIntegerType { expected: U32, found: Reserved }"},
      {"count", 254, "InvalidIntegerType { expected: Usize, found: U128 }"},
      {"count", 255, "InvalidIntegerType { expected: Usize, found: Reserved }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.marker));
    // Enough bytes after the marker that only the marker itself can be the fault.
    Bytes bytes(17, 0);
    bytes[0] = c.marker;
    const std::string field = c.field;
    const std::string got = error_of([&] {
      Reader r(bytes);
      if (field == "u16") r.u16();
      if (field == "u32") r.u32();
      if (field == "count") r.count();
    });
    EXPECT_EQ(got, serr(c.failure));
  }
}

// additional is the number of bytes missing for that single read. For example, {252, 1} holds one
// of four payload bytes, so it is short by 3. On empty input the marker or the single byte itself
// is short by 1.
TEST(BincodeReader, EndOfInputCarriesTheShortfallOfThatRead) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint64_t additional;
  };
  const std::vector<Case> cases = {
      {"u8", {}, 1},
      {"bool", {}, 1},
      {"u16", {}, 1},
      {"u16", {251, 1}, 1},
      {"u32", {252, 1}, 3},
      {"count", {253}, 8},
      {"count", {253, 1, 2, 3, 4, 5, 6, 7}, 1},
      {"f32", {1}, 3},
      {"f64", {}, 8},
      {"f64", {1, 2, 3, 4, 5}, 3},
      {"option", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    const std::string got = error_of([&] {
      Reader r(c.bytes);
      if (what == "u8") r.u8();
      if (what == "bool") r.boolean();
      if (what == "u16") r.u16();
      if (what == "u32") r.u32();
      if (what == "count") r.count();
      if (what == "f32") r.f32();
      if (what == "f64") r.f64();
      if (what == "option") r.option_tag();
    });
    EXPECT_EQ(got, serr("UnexpectedEnd { additional: " + std::to_string(c.additional) + " }"));
  }
}

// Floats are written as their raw IEEE bits, least significant byte first, with no canonicalising,
// so sign, NaN payloads and subnormals survive. Results are compared as bit patterns because NaN
// never equals itself.
TEST(BincodeFloat, BitPatternsLeastSignificantByteFirstIncludingNanPayloads) {
  struct F32Case {
    std::uint32_t bits;
    Bytes bytes;
  };
  const std::vector<F32Case> f32_cases = {
      {std::bit_cast<std::uint32_t>(0.5f), {0, 0, 0, 0x3F}},
      {std::bit_cast<std::uint32_t>(-0.0f), {0, 0, 0, 0x80}},
      {std::bit_cast<std::uint32_t>(1.0f), {0, 0, 0x80, 0x3F}},
      {0x7F800000u, {0, 0, 0x80, 0x7F}},              // +inf
      {0x7FC00001u, {1, 0, 0xC0, 0x7F}},              // quiet NaN with a payload
      {0xFF800001u, {1, 0, 0x80, 0xFF}},              // negative signalling NaN
      {0x00000001u, {1, 0, 0, 0}},                    // smallest subnormal
  };
  for (const F32Case& c : f32_cases) {
    SCOPED_TRACE(c.bits);
    Writer w;
    w.f32(std::bit_cast<float>(c.bits));
    EXPECT_EQ(w.bytes(), c.bytes);
    Reader r(c.bytes);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32()), c.bits);
  }

  struct F64Case {
    std::uint64_t bits;
    Bytes bytes;
  };
  const std::vector<F64Case> f64_cases = {
      {std::bit_cast<std::uint64_t>(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {std::bit_cast<std::uint64_t>(-0.0), {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {0xFFF8000000000123u, {0x23, 0x01, 0, 0, 0, 0, 0xF8, 0xFF}},  // negative NaN with a payload
      {0x7FF0000000000000u, {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}},        // +inf
  };
  for (const F64Case& c : f64_cases) {
    SCOPED_TRACE(c.bits);
    Writer w;
    w.f64(std::bit_cast<double>(c.bits));
    EXPECT_EQ(w.bytes(), c.bytes);
    Reader r(c.bytes);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.f64()), c.bits);
  }
}

TEST(BincodeScalars, BoolAndOptionTagsAcceptOnlyZeroAndOne) {
  Writer w;
  w.boolean(false);
  w.boolean(true);
  w.option_tag(false);
  w.option_tag(true);
  // u8 writes a single raw byte, so 255 is a value here and not the reserved varint marker.
  w.u8(255);
  EXPECT_EQ(w.bytes(), (Bytes{0, 1, 0, 1, 255}));

  Reader r(w.bytes());
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.option_tag());
  EXPECT_TRUE(r.option_tag());
  EXPECT_EQ(r.u8(), 255);  // one raw byte, never a variable-length form
  EXPECT_EQ(r.remaining(), 0u);

  // Any byte other than 0 or 1 is refused by both readers. A boolean reports InvalidBooleanValue,
  // while an option tag reports an unexpected variant outside 0..1.
  for (const std::uint8_t b : {std::uint8_t{2}, std::uint8_t{255}}) {
    SCOPED_TRACE(b);
    const Bytes bytes = {b};
    EXPECT_EQ(error_of([&] { Reader(bytes).boolean(); }),
              serr("InvalidBooleanValue(" + std::to_string(b) + ")"));
    EXPECT_EQ(error_of([&] { Reader(bytes).option_tag(); }),
              serr("UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: " +
                   std::to_string(b) + " }"));
  }
}

// variant(n) reads a u32 varint and accepts only indices below n, so 2 passes with three variants.
TEST(BincodeVariant, IndexBelowTheCountIsReadAndAnyOtherIsAnInvalidValue) {
  Writer w;
  w.varint(2);
  Reader ok(w.bytes());
  EXPECT_EQ(ok.variant(3), 2u);

  struct Case {
    Bytes bytes;
    std::size_t n_variants;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {{3}, 3, "OtherString(\"invalid value: integer `3`, expected variant index 0 <= i < 3\")"},
      {{2}, 2, "OtherString(\"invalid value: integer `2`, expected variant index 0 <= i < 2\")"},
      {{6}, 6, "OtherString(\"invalid value: integer `6`, expected variant index 0 <= i < 6\")"},
      {{252, 0, 0, 0, 1}, 3,
       "OtherString(\"invalid value: integer `16777216`, expected variant index 0 <= i < 3\")"},
      // A variant index is a u32: a 64-bit form is an integer-width failure, not a value failure.
      {{253, 0, 0, 0, 0, 0, 0, 0, 0}, 3, "InvalidIntegerType { expected: U32, found: U64 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(error_of([&] { Reader(c.bytes).variant(c.n_variants); }), serr(c.failure));
  }
}

// A string is its byte length as a varint followed by the raw bytes with no terminator. Length
// counts bytes, not characters, and a zero byte is kept as content; 300 bytes take the prefix 251,
// 44, 1.
TEST(BincodeString, ByteLengthThenBytesWithoutTerminator) {
  const std::string long_text(300, 'x');
  struct Case {
    std::string text;
    Bytes prefix;
  };
  const std::vector<Case> cases = {
      {"", {0}},
      {"abc", {3}},
      {"\xC3\xA9", {2}},                   // two UTF-8 bytes, one character
      {std::string("a\0b", 3), {3}},       // an embedded zero byte is content
      {long_text, {251, 44, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    Writer w;
    w.string(c.text);
    Bytes expected = c.prefix;
    expected.insert(expected.end(), c.text.begin(), c.text.end());
    EXPECT_EQ(w.bytes(), expected);
    Reader r(w.bytes());
    EXPECT_EQ(r.string(), c.text);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// The shortfall is the declared length minus the bytes left after the length. For example, {5,
// 'a', 'b'} declares 5 with 2 present, so it is short by 3. With the largest count and two bytes
// behind it, the shortfall is 2^64 - 1 - 2.
TEST(BincodeString, DeclaredLengthBeyondTheInputIsAShortfallBeforeAnyAllocation) {
  struct Case {
    Bytes bytes;
    std::string additional;
  };
  const std::vector<Case> cases = {
      {{5, 'a', 'b'}, "3"},
      {{1}, "1"},
      // The largest count with nothing behind it: refused by comparison, never reserved.
      {{253, 255, 255, 255, 255, 255, 255, 255, 255}, "18446744073709551615"},
      {{253, 255, 255, 255, 255, 255, 255, 255, 255, 'a', 'b'}, "18446744073709551613"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.additional);
    EXPECT_EQ(error_of([&] { Reader(c.bytes).string(); }),
              serr("UnexpectedEnd { additional: " + c.additional + " }"));
  }
}

TEST(BincodeString, InvalidUtf8NamesTheValidPrefixAndTheInvalidSequence) {
  // error_len is the length of the maximal invalid prefix of a sequence (None when the input stops inside a
  // sequence that could still be completed), the usual UTF-8 decoder convention.
  struct Case {
    Bytes text;
    const char* inner;
  };
  const std::vector<Case> cases = {
      {{0xFF}, "valid_up_to: 0, error_len: Some(1)"},
      {{'a', 0x80}, "valid_up_to: 1, error_len: Some(1)"},                // lone continuation byte
      {{0xC0, 0x80}, "valid_up_to: 0, error_len: Some(1)"},               // overlong two-byte form
      {{0xE0, 0x80, 0x80}, "valid_up_to: 0, error_len: Some(1)"},         // overlong three-byte form
      {{0xED, 0xA0, 0x80}, "valid_up_to: 0, error_len: Some(1)"},         // surrogate U+D800
      {{0xF4, 0x90, 0x80, 0x80}, "valid_up_to: 0, error_len: Some(1)"},   // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, "valid_up_to: 0, error_len: Some(1)"},
      {{'a', 'b', 0xE2, 0x82, 'A'}, "valid_up_to: 2, error_len: Some(2)"},
      {{0xF0, 0x9F, 0x98, 'A'}, "valid_up_to: 0, error_len: Some(3)"},
      {{'a', 0xC3}, "valid_up_to: 1, error_len: None"},                   // ends inside a sequence
      {{0xF0, 0x9F, 0x98}, "valid_up_to: 0, error_len: None"},
      {{0xC3, 0xA9, 0xE0, 0xA0}, "valid_up_to: 2, error_len: None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    // Every test text is under 251 bytes, so its length prefix is one byte.
    Bytes bytes = {static_cast<std::uint8_t>(c.text.size())};
    bytes.insert(bytes.end(), c.text.begin(), c.text.end());
    EXPECT_EQ(error_of([&] { Reader(bytes).string(); }),
              serr(std::string("Utf8 { inner: Utf8Error { ") + c.inner + " } }"));
  }

  // The edges of every range are valid: U+007F, U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000,
  // U+10FFFF.
  const Bytes valid = {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF, 0xEE, 0x80,
                       0x80, 0xEF, 0xBF, 0xBF, 0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF};
  // check_utf8 returns an empty optional when the whole input is valid, and string() then returns
  // the bytes unchanged.
  EXPECT_FALSE(check_utf8(valid).has_value());
  Bytes framed = {static_cast<std::uint8_t>(valid.size())};
  framed.insert(framed.end(), valid.begin(), valid.end());
  EXPECT_EQ(Reader(framed).string(), std::string(valid.begin(), valid.end()));
}

TEST(BincodeReader, ReadsAdvanceThroughAMixedSequenceAndStopAtItsEnd) {
  Writer w;
  w.varint(300);
  w.string("id");
  w.f32(0.25f);
  w.u8(7);
  w.f64(-2.5);
  w.option_tag(true);
  w.boolean(true);
  const Bytes bytes = w.take();
  // The sizes are 300 as a three-byte varint, "id" as a one-byte length plus two bytes, f32 4, u8
  // 1, f64 8, and one byte each for the option tag and the boolean: 19 in all.
  ASSERT_EQ(bytes.size(), 3u + 3u + 4u + 1u + 8u + 1u + 1u);

  Reader r(bytes);
  EXPECT_EQ(r.count(), 300u);
  EXPECT_EQ(r.position(), 3u);
  EXPECT_EQ(r.string(), "id");
  EXPECT_EQ(r.f32(), 0.25f);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.f64(), -2.5);
  EXPECT_TRUE(r.option_tag());
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.position(), bytes.size());
  // Once every byte is consumed, any further read fails with a shortfall of 1.
  EXPECT_EQ(error_of([&] { r.u8(); }), serr("UnexpectedEnd { additional: 1 }"));
}

// Every element takes at least one byte, so a list never reserves more elements than the input has bytes
// left, and never more than MAX_PREALLOC_BYTES of storage, whatever count it declares.
TEST(BincodeReader, ListReservationIsBoundedByTheRemainingInputAndTheCap) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint8_t> large(2 * MAX_PREALLOC_BYTES, 0);
  const Reader roomy(large);
  // reserve_hint(count, element size) gives the smallest of the count, the bytes left and
  // MAX_PREALLOC_BYTES divided by the element size. With twice the cap of input, only the count or
  // the cap binds; for example, the largest count with 4-byte elements gives cap / 4.
  EXPECT_EQ(roomy.reserve_hint(10, 4), 10u);
  EXPECT_EQ(roomy.reserve_hint(most, 4), MAX_PREALLOC_BYTES / 4);
  EXPECT_EQ(roomy.reserve_hint(most, 24), MAX_PREALLOC_BYTES / 24);
  EXPECT_EQ(roomy.reserve_hint(MAX_PREALLOC_BYTES / 8, 8), MAX_PREALLOC_BYTES / 8);
  EXPECT_EQ(roomy.reserve_hint(most, 1), MAX_PREALLOC_BYTES);

  const std::vector<std::uint8_t> small = {253, 255, 255, 255, 255, 255, 255, 255, 255, 7, 7, 7};
  Reader r(small);
  // Before anything is read, all 12 bytes remain, so even the largest count is cut to 12.
  EXPECT_EQ(r.reserve_hint(most, 4), small.size());
  EXPECT_EQ(r.count(), most);
  // After the nine-byte count, 3 bytes remain and bound the hint, while a count of 2 stays at 2.
  EXPECT_EQ(r.reserve_hint(most, 4), 3u);
  EXPECT_EQ(r.reserve_hint(2, 4), 2u);
  for (int i = 0; i < 3; ++i) (void)r.u8();
  // With no bytes left, no elements are reserved whatever the count.
  EXPECT_EQ(r.reserve_hint(most, 1), 0u);
}

}  // namespace
}  // namespace kelvarion::serialize::bincode
