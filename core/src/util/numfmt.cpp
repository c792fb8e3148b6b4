/*
 * Turns float and double values into text from their shortest round-trip decimal digits.
 * shortest_impl gets those digits and a decimal exponent from std::to_chars in scientific form;
 * format_impl lays them out in fixed notation with no exponent, and document_impl in fixed
 * notation that always shows a decimal point inside an exponent window, switching to d.ddde±x
 * outside it and writing null for NaN and infinities.
 */
#include "util/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kelvarion::util {
namespace {

template <class T>
ShortestDigits shortest_impl(T v) {
  ShortestDigits out;
  out.negative = std::signbit(v);
  // Zero of either sign gives digits "0" and exponent 0, with negative set for -0.
  if (v == 0) {
    out.digits.assign(1, '0');
    out.exponent = 0;
    return out;
  }
  // Scientific form gives the shortest digits without the exact-digit expansion that the fixed form
  // produces for large values.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value; fabs
  // leaves the sign to the negative flag.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // The exponent after 'e': "1.25e+20" gives digits "125" and exponent 20.
  out.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  return out;
}

template <class T>
std::string format_impl(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  ShortestDigits d = shortest_impl(v);
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out.push_back('0');
  } else if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits);
  } else if (d.exponent + 1 >= n) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

template <class T>
std::string document_impl(T v, int min_fixed, int max_fixed) {
  if (!std::isfinite(v)) return "null";
  const ShortestDigits d = shortest_impl(v);
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits == "0") {
    out.append("0.0");
    return out;
  }
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  // Window -6 to 12 for float, -5 to 15 for double; a double 1.25e20 becomes "1.25e+20".
  if (e < min_fixed || e > max_fixed) {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out.append(std::to_string(e < 0 ? -e : e));
  } else if (e < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits);
  } else if (e + 1 >= n) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out.append(".0");
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1));
  }
  return out;
}

}  // namespace

ShortestDigits shortest_digits(float v) { return shortest_impl(v); }
ShortestDigits shortest_digits(double v) { return shortest_impl(v); }
std::string format_float(float v) { return format_impl(v); }
std::string format_float(double v) { return format_impl(v); }
std::string format_document_float(float v) { return document_impl(v, -6, 12); }
std::string format_document_float(double v) { return document_impl(v, -5, 15); }

}  // namespace kelvarion::util
