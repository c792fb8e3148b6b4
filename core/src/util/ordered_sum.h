// One-by-one f64 sums of f32 values in a fixed order, computed a segment at a time. A segment whose additions
// provably round nowhere is added as its own total; any other is replayed value by value. Either way the
// result is bit for bit the one-by-one sum, so a long sequential sum can be formed mostly in parallel.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

namespace kelvarion::util::ordered_sum {

// What a segment's values tell about any sum of some of them: the largest and smallest magnitudes, as f32
// bit patterns (which order like the magnitudes). The smallest is kept as (bits - 1), unsigned, so that a
// zero value wraps to the largest and never lowers it.
struct Bound {
  std::uint32_t max_bits = 0;
  std::uint32_t min_bits = 0xFFFFFFFFu;

  void add(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu;
    max_bits = std::max(max_bits, bits);
    min_bits = std::min(min_bits, bits - 1u);
  }
};

// Exponent of the lowest set bit of a non-zero finite double.
inline int lowest_bit(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) return -1074 + std::countr_zero(mant);
  return biased - 1075 + std::countr_zero(mant | (std::uint64_t{1} << 52));
}

// What is known of some values: each is an integer multiple of 2^q (q = INT_MAX: all are zero) and none is
// larger in magnitude than `largest`. Values of which nothing is known have an infinite `largest`.
struct Reach {
  int q = INT_MAX;
  double largest = 0.0;
};

inline constexpr Reach UNKNOWN_REACH{-1074, HUGE_VAL};

inline Reach reach_of(const Bound& b) {
  Reach r;
  if (b.min_bits != 0xFFFFFFFFu) {
    // An f32 of biased exponent e holds no bit below 2^(max(e, 1) - 150).
    const int e = static_cast<int>((b.min_bits + 1u) >> 23);
    r.q = std::max(e, 1) - 150;
  }
  r.largest = static_cast<double>(std::bit_cast<float>(b.max_bits));
  return r;
}

// The reach of the products x * y, x and y f32 values of the two reaches (exact in f64).
inline Reach product_reach(Reach x, Reach y) {
  if (x.q == INT_MAX || y.q == INT_MAX) return Reach{};
  return {x.q + y.q, x.largest * y.largest};
}

// True when adding `count` values of reach r one by one to `s` gives exactly s plus their sum formed from
// +0.0 in any order (which is then exact too). That holds when every partial sum, of either way, is an integer
// multiple of 2^q (q: the lowest bit any addend or s can hold) below 2^53 of them: then every partial sum is a
// double, no addition rounds, and both sides equal the exact total. A NaN or an infinity anywhere fails the
// test; so does s = -0.0, whose sign an exact total would not keep.
inline bool adds_exactly(double s, Reach r, std::uint64_t count) {
  if (s == 0.0 && std::signbit(s)) return false;
  int q = r.q;
  if (s != 0.0) q = std::min(q, lowest_bit(s));
  if (q == INT_MAX) return true;  // s and every value are zero
  // Every partial sum lies within |s| + count * largest; the margin covers this line's rounding.
  const double bound = (std::fabs(s) + static_cast<double>(count) * r.largest) * (1.0 + 0x1.0p-20);
  return bound < std::ldexp(1.0, std::min(53 + q, 1100));
}

// The same for `count` of a segment's f32 values.
inline bool adds_exactly(double s, const Bound& b, std::uint64_t count) { return adds_exactly(s, reach_of(b), count); }

}  // namespace kelvarion::util::ordered_sum
