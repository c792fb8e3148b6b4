// IEEE 754 total order for floats: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN. Sorting that must be
// reproducible bit for bit (borders, pairs) uses it; "equal" elsewhere stays ordinary ==.
#pragma once

#include <bit>
#include <cstdint>

namespace kelvarion::util {

constexpr std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

constexpr std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

template <class T>
constexpr bool total_less(T a, T b) {
  return total_order_key(a) < total_order_key(b);
}

}  // namespace kelvarion::util
