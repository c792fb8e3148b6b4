// The exactness tolerance shared by the raw accumulation check and the invariant checks, and its comparison
// rule: a pair fails only when the absolute difference is strictly greater, so equality and NaN pass.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/model.h"

namespace kelvarion::explain {

// f32 machine epsilon, 2^-23.
inline constexpr double F32_EPSILON = 0x1p-23;

// Variance comparisons allow sixteen times the value tolerance, on the square of the magnitude.
inline constexpr double VARIANCE_TOLERANCE_FACTOR = 16.0;

// max(trees, 1) x 4 x 2^-23 in f64: a model without trees gets the tolerance of one tree.
inline double exactness_tolerance(std::size_t n_trees) {
  return static_cast<double>(std::max<std::size_t>(n_trees, 1)) * 4.0 * F32_EPSILON;
}

// The largest absolute term a raw score is summed from: the intercept, a tree's weight x leaf (the leaves its
// levels can reach), a correction cell. Values that are not finite are left out: they make the compared sums
// infinite or NaN whatever the tolerance.
double raw_score_magnitude(const engine::Model& model);

// The tolerances of a model's checks. Every compared value is a sum of at most n + 2 of the terms above (or
// weighted means and differences of such sums), each at most M in magnitude, so its f64 rounding is below
// about (n + 2)^2 x 2^-53 x M: a bound proportional to M, and below n x 4 x 2^-23 x M for any tree count
// below 2^31. The base n x 4 x 2^-23 is sized for raw scores of order one, so the value tolerance is the base
// x max(1, M): the base itself where M <= 1, and the same bound relative to M above. A variance is a quadratic
// form of the same values, so its rounding scales with M^2: 16 x the base x max(1, M)^2.
struct Tolerances {
  double value = 0.0;
  double variance = 0.0;
};
Tolerances exactness_tolerances(const engine::Model& model);

// |value| > tol; false for NaN.
inline bool exceeds_tolerance(double value, double tol) { return std::fabs(value) > tol; }

// |a - b| > tol; false when the difference is NaN.
inline bool differs_beyond(double a, double b, double tol) { return exceeds_tolerance(a - b, tol); }

}  // namespace kelvarion::explain
