// The exactness tolerance shared by the raw accumulation check and the invariant checks, and its comparison
// rule: a pair fails only when the absolute difference is strictly greater, so equality and NaN pass.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kelvarion::explain {

// f32 machine epsilon, 2^-23.
inline constexpr double F32_EPSILON = 0x1p-23;

// max(trees, 1) x 4 x 2^-23 in f64: a model without trees gets the tolerance of one tree.
inline double exactness_tolerance(std::size_t n_trees) {
  return static_cast<double>(std::max<std::size_t>(n_trees, 1)) * 4.0 * F32_EPSILON;
}

// |value| > tol; false for NaN.
inline bool exceeds_tolerance(double value, double tol) { return std::fabs(value) > tol; }

// |a - b| > tol; false when the difference is NaN.
inline bool differs_beyond(double a, double b, double tol) { return exceeds_tolerance(a - b, tol); }

}  // namespace kelvarion::explain
