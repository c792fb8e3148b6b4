/*
 * Writes and reads the binary value forms. A Writer appends each value's little-endian bytes to
 * its vector, and a Reader consumes bytes from the front of a span, always through take. Each
 * decoder failure is filled into a DecodeError and thrown through fail as a serialization PbError,
 * whose text comes from DecodeError::text. Both classes call progress_.at with the current offset
 * before every append or take. Reader::string also checks the declared length against the
 * remaining input before anything is copied.
 */
#include "serialize/bincode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::serialize::bincode {

namespace {

// Label passed to util::with_alloc around the Writer's vector growth and the Reader's string copy.
constexpr std::string_view ALLOC_LABEL = "binary document";

// Quoted the way failure details write texts: double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += HEX[u >> 4];
          out += HEX[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Assembles a T from sizeof(T) bytes, least significant first; the caller must supply that many
// bytes, as take guarantees. Example: bytes 0x34 0x12 read as uint16 give 0x1234.
template <class T>
T read_le(const std::uint8_t* p) {
  T v = 0;
  // Each byte is cast to T before shifting, so an 8-byte value is shifted by up to 56 bits in T's
  // width rather than as a promoted int.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Continuation bytes have the pattern 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string_view integer_type_name(IntegerType t) {
  switch (t) {
    case IntegerType::U16: return "U16";
    case IntegerType::U32: return "U32";
    case IntegerType::U64: return "U64";
    case IntegerType::U128: return "U128";
    case IntegerType::Usize: return "Usize";
    case IntegerType::Reserved: return "Reserved";
  }
  // Reached only when t holds a value outside the listed enumerators.
  fail_internal("integer type out of range in integer_type_name");
}

// Only the fields that belong to kind are read; the others are ignored.
std::string DecodeError::text() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return util::str("UnexpectedEnd { additional: ", a, " }");
    case Kind::InvalidIntegerType:
      return util::str("InvalidIntegerType { expected: ", integer_type_name(expected),
                       ", found: ", integer_type_name(found), " }");
    case Kind::InvalidBooleanValue:
      return util::str("InvalidBooleanValue(", a, ")");
    case Kind::UnexpectedVariant:
      return util::str("UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: ",
                       a, " }");
    case Kind::Utf8:
      return util::str("Utf8 { inner: Utf8Error { valid_up_to: ", a, ", error_len: ",
                       b == 0 ? std::string("None") : util::str("Some(", b, ")"), " } }");
    case Kind::OtherString:
      return util::str("OtherString(", quoted(message), ")");
  }
  fail_internal("decode failure kind out of range in DecodeError::text");
}

PbError serialization_error(const DecodeError& e) { return PbError::serialization(e.text()); }

void fail(const DecodeError& e) { throw serialization_error(e); }

// Each sequence is judged by its first byte's width; the second byte's allowed range depends on the first
// (no overlong forms, no surrogates, nothing above U+10FFFF). error_len counts the bytes of the maximal
// invalid prefix; an input that ends inside a still-possible sequence reports no length.
std::optional<Utf8Failure> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF fall through to the else branch and fail with length 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms.
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // E0 requires a second byte of at least A0 (otherwise overlong), and ED at most 9F
      // (otherwise a surrogate). Likewise F0 requires at least 90, and F4 at most 8F so the value
      // stays within U+10FFFF.
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    } else {
      return Utf8Failure{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Example: E2 82 at the very end gives {i, 0}, because the sequence could still be
      // completed.
      if (i + k >= n) return Utf8Failure{i, 0};
      const std::uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
      // Example: E2 41 fails at k=1, giving {i, 1}; E2 82 41 fails at k=2, giving {i, 2}.
      if (!ok) return Utf8Failure{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

// ---- Writer ---------------------------------------------------------------------------------------------

void Writer::append(const std::uint8_t* p, std::size_t n) {
  progress_.at(out_.size());
  util::with_alloc(ALLOC_LABEL, [&] { out_.insert(out_.end(), p, p + n); });
}

void Writer::u8(std::uint8_t v) { append(&v, 1); }

void Writer::varint(std::uint64_t v) {
  std::array<std::uint8_t, 9> buf{};
  std::size_t len = 0;
  auto put_le = [&](std::uint64_t x, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) buf[len++] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  // Examples: 250 becomes the single byte FA, 251 becomes FB FB 00, 70000 becomes FC 70 11 01 00,
  // and 2^32 becomes FD followed by 8 bytes. U128_MARKER is never written, and the 9-byte buffer
  // fits a marker plus 8 bytes.
  if (v < U16_MARKER) {
    buf[len++] = static_cast<std::uint8_t>(v);
  } else if (v <= 0xFFFF) {
    buf[len++] = U16_MARKER;
    put_le(v, 2);
  } else if (v <= 0xFFFFFFFF) {
    buf[len++] = U32_MARKER;
    put_le(v, 4);
  } else {
    buf[len++] = U64_MARKER;
    put_le(v, 8);
  }
  append(buf.data(), len);
}

void Writer::f32(float v) {
  // bit_cast keeps the exact bit pattern, so round-tripping through f32 in Reader restores the
  // same value bits.
  const auto bits = std::bit_cast<std::uint32_t>(v);
  std::array<std::uint8_t, 4> buf{};
  for (std::size_t i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  append(buf.data(), buf.size());
}

void Writer::f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  std::array<std::uint8_t, 8> buf{};
  for (std::size_t i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  append(buf.data(), buf.size());
}

void Writer::string(std::string_view s) {
  // The prefix counts bytes, not characters, and no UTF-8 check is made on write.
  varint(s.size());
  append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ---- Reader ---------------------------------------------------------------------------------------------

const std::uint8_t* Reader::take(std::size_t n) {
  const std::size_t rest = remaining();
  if (n > rest) {
    DecodeError e;
    e.kind = DecodeError::Kind::UnexpectedEnd;
    // Example: with 3 bytes left, a request for 8 reports "additional: 5".
    e.a = n - rest;
    fail(e);
  }
  progress_.at(pos_);
  // The pointer aims into the caller's input, not a copy, and is only as valid as that span.
  const std::uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint8_t Reader::u8() { return *take(1); }

bool Reader::boolean() {
  const std::uint8_t b = u8();
  if (b > 1) {
    DecodeError e;
    e.kind = DecodeError::Kind::InvalidBooleanValue;
    e.a = b;
    fail(e);
  }
  return b == 1;
}

std::uint64_t Reader::varint(IntegerType expected, std::uint8_t widest_marker) {
  const std::uint8_t first = u8();
  if (first < U16_MARKER) return first;
  // A marker wider than the field allows is refused: a u16 field that sees 252 reports found U32.
  // Byte 255 maps to Reserved.
  if (first <= widest_marker) {
    switch (first) {
      case U16_MARKER: return read_le<std::uint16_t>(take(2));
      case U32_MARKER: return read_le<std::uint32_t>(take(4));
      case U64_MARKER: return read_le<std::uint64_t>(take(8));
      default: break;
    }
  }
  DecodeError e;
  e.kind = DecodeError::Kind::InvalidIntegerType;
  e.expected = expected;
  switch (first) {
    case U32_MARKER: e.found = IntegerType::U32; break;
    case U64_MARKER: e.found = IntegerType::U64; break;
    case U128_MARKER: e.found = IntegerType::U128; break;
    default: e.found = IntegerType::Reserved; break;
  }
  // fail is [[noreturn]], so no value is returned after it.
  fail(e);
}

// The cast cannot drop bits, because widest_marker U16_MARKER admits only a value of at most
// 0xFFFF; u32 works the same way with U32_MARKER.
std::uint16_t Reader::u16() { return static_cast<std::uint16_t>(varint(IntegerType::U16, U16_MARKER)); }

std::uint32_t Reader::u32() { return static_cast<std::uint32_t>(varint(IntegerType::U32, U32_MARKER)); }

std::uint64_t Reader::count() { return varint(IntegerType::Usize, U64_MARKER); }

float Reader::f32() { return std::bit_cast<float>(read_le<std::uint32_t>(take(4))); }

double Reader::f64() { return std::bit_cast<double>(read_le<std::uint64_t>(take(8))); }

std::string Reader::string() {
  const std::uint64_t len = count();
  const std::size_t rest = remaining();
  // Compared before anything is reserved: a declared length the input cannot back is a shortfall.
  if (len > rest) {
    DecodeError e;
    e.kind = DecodeError::Kind::UnexpectedEnd;
    e.a = len - rest;
    fail(e);
  }
  // len is at most rest here, so it fits in size_t.
  const auto n = static_cast<std::size_t>(len);
  const std::uint8_t* p = take(n);
  std::string s = util::with_alloc(ALLOC_LABEL, [&] { return std::string(reinterpret_cast<const char*>(p), n); });
  // The check runs after take, so on failure the position has already moved past the string's
  // bytes.
  if (const auto bad = check_utf8({p, n})) {
    DecodeError e;
    e.kind = DecodeError::Kind::Utf8;
    e.a = bad->valid_up_to;
    e.b = bad->error_len;
    fail(e);
  }
  return s;
}

bool Reader::option_tag() {
  const std::uint8_t b = u8();
  if (b > 1) {
    DecodeError e;
    e.kind = DecodeError::Kind::UnexpectedVariant;
    e.a = b;
    fail(e);
  }
  return b == 1;
}

std::uint32_t Reader::variant(std::size_t n_variants) {
  // The index is read as a u32, so a U64 or wider marker fails as InvalidIntegerType before the
  // range check. Example: n_variants=3 and i=3 gives "expected variant index 0 <= i < 3".
  const std::uint32_t i = u32();
  if (i >= n_variants) {
    DecodeError e;
    e.kind = DecodeError::Kind::OtherString;
    e.message = util::str("invalid value: integer `", i, "`, expected variant index 0 <= i < ", n_variants);
    fail(e);
  }
  return i;
}

std::size_t Reader::reserve_hint(std::uint64_t declared, std::size_t element_size) const {
  // An element_size of 0 counts as 1, avoiding division by zero. Example: with 16-byte elements,
  // 100 bytes remaining and a declared count of 1e9, the cap is min(65536, 100) = 100; a declared
  // count of 5 gives 5.
  const std::size_t cap = std::min(MAX_PREALLOC_BYTES / (element_size == 0 ? 1 : element_size), remaining());
  return declared < cap ? static_cast<std::size_t>(declared) : cap;
}

}  // namespace kelvarion::serialize::bincode
