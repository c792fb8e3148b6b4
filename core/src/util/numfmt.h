// Number text: the one owner of how numbers are written in messages and model documents. Both use the
// shortest digits that read back to the same value; messages lay them out positionally, documents in the
// JSON layout (".0" on integral values, exponent notation outside a fixed range).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvarion::util {

// Shortest round-trip decimal digits of a finite value: value = 0.d1d2d3... * 10^(exponent+1),
// i.e. `digits` with the decimal point after the first digit, scaled by 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int exponent = 0;    // decimal exponent of the first digit
};
ShortestDigits shortest_digits(float v);
ShortestDigits shortest_digits(double v);

// Positional layout: "0.1", "100000000000000000000", "0.0000001", "NaN", "inf", "-inf", "-0", "1".
std::string format_float(float v);
std::string format_float(double v);

// Document layout of the same digits: "0.1", "100.0", "-0.0", "1e+13", "1.5e-7"; "null" for NaN and
// infinities. Fixed notation while the first digit's exponent lies in -6..=12 (f32) or -5..=15 (f64);
// exponent notation outside, with the sign always written.
std::string format_document_float(float v);
std::string format_document_float(double v);

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void append(std::string& out, float v) { out.append(format_float(v)); }
inline void append(std::string& out, double v) { out.append(format_float(v)); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
inline void append(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    out.append(std::to_string(static_cast<long long>(v)));
  } else {
    out.append(std::to_string(static_cast<unsigned long long>(v)));
  }
}
// Any other type supplies `to_display(x)` found by argument-dependent lookup (e.g. FeatureId -> "FeatureId(3)").
template <class T>
  requires requires(const T& x) { to_display(x); }
inline void append(std::string& out, const T& x) { out.append(to_display(x)); }
}  // namespace detail

// Concatenates the display forms of its arguments: str("max_bin must be >= 2, got ", 1).
template <class... Args>
std::string str(const Args&... args) {
  std::string out;
  (detail::append(out, args), ...);
  return out;
}

}  // namespace kelvarion::util
