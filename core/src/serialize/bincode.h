// The binary value forms of model documents: little-endian, variable-length unsigned integers, raw IEEE
// floats, length-prefixed strings and lists, option tags and enumeration indices. Owns the byte writer, the
// bounded reader over a caller's slice, and the decoder failures with their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "util/cancel.h"

namespace kelvarion::serialize::bincode {

// Markers of the variable-length integer form; a first byte below U16_MARKER is the value itself.
inline constexpr std::uint8_t U16_MARKER = 251;
inline constexpr std::uint8_t U32_MARKER = 252;
inline constexpr std::uint8_t U64_MARKER = 253;
inline constexpr std::uint8_t U128_MARKER = 254;

// A list reserves at most this much element storage before its elements are actually read, and never more
// elements than the remaining input has bytes, so a declared count the input cannot back never becomes a
// large allocation.
inline constexpr std::size_t MAX_PREALLOC_BYTES = 1048576;

// The width a field expects and the width a marker announces, as failure texts name them.
enum class IntegerType : std::uint8_t { U16, U32, U64, U128, Usize, Reserved };
std::string_view integer_type_name(IntegerType t);

// One decoder failure. `text()` renders it as the failure's name followed by its details, e.g.
// "UnexpectedEnd { additional: 3 }", "InvalidBooleanValue(2)".
struct DecodeError {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,        // a = bytes missing
    InvalidIntegerType,   // expected, found
    InvalidBooleanValue,  // a = the byte
    UnexpectedVariant,    // a = the option tag byte (type "Option<T>", allowed 0..=1)
    Utf8,                 // a = valid_up_to, b = error length (0: the input ended inside a sequence)
    OtherString,          // message
  };
  Kind kind = Kind::UnexpectedEnd;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  IntegerType expected = IntegerType::U32;
  IntegerType found = IntegerType::U32;
  std::string message;

  std::string text() const;
};

// The serialization kind of PbError carrying the failure's text.
PbError serialization_error(const DecodeError& e);

// Where a UTF-8 check failed: the length of the valid prefix, and the length of the invalid sequence
// (0 when the input ends inside a sequence that could still be completed).
struct Utf8Failure {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};
// Empty when `bytes` is valid UTF-8 (surrogates, overlong forms and values above U+10FFFF are invalid).
std::optional<Utf8Failure> check_utf8(std::span<const std::uint8_t> bytes);

// Appends value forms to one growable byte vector. Allocation failure becomes the internal kind.
class Writer {
 public:
  void u8(std::uint8_t v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Shortest variable-length form of any unsigned value (u16, u32, lengths, counts, variant indices).
  void varint(std::uint64_t v);
  // The IEEE bit pattern, least significant byte first (NaN payloads and signs kept).
  void f32(float v);
  void f64(double v);
  // Byte length, then the bytes.
  void string(std::string_view s);
  void option_tag(bool present) { u8(present ? 1 : 0); }

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void append(const std::uint8_t* p, std::size_t n);
  std::vector<std::uint8_t> out_;
  util::ProgressCheck progress_;
};

// Reads value forms from the front of a caller's slice, advancing a position. Every failure throws the
// serialization kind of PbError with the decoder failure's text; nothing is allocated in proportion to a
// declared length that the remaining input cannot back.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  std::uint8_t u8();
  bool boolean();
  std::uint16_t u16();
  std::uint32_t u32();
  // A length or count (the widest form, up to 64 bits).
  std::uint64_t count();
  float f32();
  double f64();
  std::string string();
  // Present (1) or absent (0); any other byte is refused.
  bool option_tag();
  // A variant index below `n_variants`; otherwise the invalid-value failure naming "variant index 0 <= i < n".
  std::uint32_t variant(std::size_t n_variants);

  // How many list elements of `element_size` bytes to reserve for a declared count: every element of a
  // document takes at least one byte, so no more than the remaining input could hold, and at most
  // MAX_PREALLOC_BYTES of storage.
  std::size_t reserve_hint(std::uint64_t declared, std::size_t element_size) const;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  // The next n bytes; the end-of-input failure with the shortfall when fewer remain.
  const std::uint8_t* take(std::size_t n);
  // The value after a marker byte, for a field of width `expected` allowing markers up to `widest`.
  std::uint64_t varint(IntegerType expected, std::uint8_t widest_marker);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  util::ProgressCheck progress_;
};

// Throws the failure as the serialization kind.
[[noreturn]] void fail(const DecodeError& e);

}  // namespace kelvarion::serialize::bincode
