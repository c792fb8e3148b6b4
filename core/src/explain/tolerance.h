// The exactness tolerances shared by the raw accumulation check and the invariant checks, and their comparison
// rule: a pair fails only when the absolute difference is strictly greater, so equality and NaN pass.
//
// Each tolerance is the larger of the absolute one, n x 4 x 2^-23 for n trees (sixteen times that for the
// variance), and a bound on the f64 rounding of what the check compares. With u = 2^-53, a sum formed by
// additions whose partial sums stay within P in magnitude is off by at most u x P per addition. The model gives
// the magnitudes, never the bank under test, so a broken bank cannot widen its own check:
//   S = the sum over the terms after the intercept (trees, corrections) of each one's largest |value|;
//   Q = the same, each term of k features counted 3^k - 1 times: purification splits a term into centred
//       components on its 2^k - 1 nonempty subsets, the one on j features at most 2^j times the term, so the
//       bank's tables and boxes at a point sum to at most Q in magnitude (a factored box, centred along three
//       axes, is at most 8 times its tree);
//   L = trees + corrections + 1, and K = the most merged cells of one feature.
// Value (the model against the bank or the raw tables): the model adds L - 1 terms to f0 (or sums some of them
// by group first, as the checks read the trees of a small set, the trees of the same tests and the correction
// tables per set of axes: no more additions, and every partial sum still within A), the bank at most
// 7 (L - 1) tables and boxes to its intercept (a triple's boxes of the same tests summed first, again no more
// additions and every partial sum a sum of some of its terms), which purification reached in at most L more
// additions, each partial sum within A = |f0| + S + Q: 9 L x A in all. Centring rounds a table cell when it subtracts a
// mean and again when the lower table adds it (the same value both times, so the mean's own rounding cancels
// at a point), at most 12 times along the passes over a term's seven tables (24 x Q). A weighted mean sums at
// most K cells with weights summing to one, within Q: it leaves each of the up to three centred axes, and the
// check's own slice sum, off by K x Q (4K x Q). So value = u (9 L A + (24 + 4K) Q).
// Centred (slice means, box means, the Shapley sum against the tables' sum): the intercept is in none of these
// sums, so A gives way to Q: u (9 L + 24 + 4K) Q.
// Mass: the value bound plus each tree's and correction's own sum over the cells of its support (C terms,
// partial sums within its largest term): u (9 L A + (24 + 4K) Q + sum of C x term). A tree whose mass is taken
// from its sides' weights instead rounds within (8 N + 32) x term for N the cells of its axes summed, and is
// taken so only where that is at most C x term (explain/tree_mass.h).
// Variance: both sides are quadratic forms of values less f0, at most S in magnitude, and Sum E[t^2] over the
// centred tables is the model's variance, at most S^2. The model's variance sums J cells (the joint cells
// walked; for the grouped moments a group's atoms along three axes, the cells of a shared pair and one group
// per term) for its first and second moments and their total weight (4 J S^2), each value off by L u S
// (2 L S^2); a table's variance sums its cells (at most T, the cells of the largest table the merged grids
// allow), each triple the bank factors the 64-term inner products of B_t^2 pairs of its boxes, which come from
// its own B_t trees alone, with largest terms summing to S_t (64 (B_t^2 + 64) S_t^2), and the F triples' sum
// as much again per triple (64 F S_t^2); and a table off by its centring roundings (24 u Q at most) moves its
// variance by at most twice that times its spread (48 S Q). So variance = u ((4 J + 2 L + T) S^2 +
// sum over factored t of 64 (B_t^2 + 64 + F) S_t^2 + 48 S Q). A bank without factored triples pays nothing for
// them, and with them never more than 64 (B^2 + 64 + F) S^2 for B the most trees of one of them.
// These are worst-case bounds, with no safety factor: the sums of the mass check reach a tenth of theirs when
// the trees are small beside f0 and every addition rounds the same way. Where every term is at most one they
// stay below the absolute tolerances (the value bounds up to millions of trees, the variance bound up to about
// a thousand trees over one three-feature set), so those hold exactly there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model.h"
#include "explain/feature_set.h"

namespace kelvarion::explain {

struct MergedGrids;

// f32 machine epsilon, 2^-23; f64 unit roundoff, 2^-53.
inline constexpr double F32_EPSILON = 0x1p-23;
inline constexpr double F64_UNIT_ROUNDOFF = 0x1p-53;

// Variance comparisons allow sixteen times the absolute value tolerance.
inline constexpr double VARIANCE_TOLERANCE_FACTOR = 16.0;

// max(trees, 1) x 4 x 2^-23 in f64: a model without trees gets the tolerance of one tree.
inline double exactness_tolerance(std::size_t n_trees) {
  return static_cast<double>(std::max<std::size_t>(n_trees, 1)) * 4.0 * F32_EPSILON;
}

// The merged cells of every raw feature, indexed by raw id.
std::vector<std::uint64_t> feature_cells(const MergedGrids& grids);

// The magnitudes and counts of the bounds above, read from the model and its features' merged cells. Values
// that are not finite are left out: they make the compared sums infinite or NaN whatever the tolerance.
struct RoundingScale {
  double intercept = 0.0;    // |f0|
  double terms = 0.0;        // S
  double spread = 0.0;       // Q
  double cell_terms = 0.0;   // sum over trees and corrections of (cells of the support) x (largest term)
  double largest = 0.0;      // M: the largest of |f0| and every term
  double count = 1.0;        // L
  double cells = 2.0;        // K
  double table_cells = 1.0;  // T: the three largest cell counts multiplied
};
RoundingScale rounding_scale(const engine::Model& model, std::span<const std::uint64_t> cells);

struct Tolerances {
  double value = 0.0;
  double centred = 0.0;
  double mass = 0.0;
  double variance = 0.0;
};
// J of the grouped moments: K^2 + 3 K + L (a group's atoms along three axes, a shared pair's cells, a group
// per term).
double grouped_moment_cells(const engine::Model& model, std::span<const std::uint64_t> cells);

// The factored triples' part of the variance bound: sum over the distinct sets of `factored` of
// 64 (B_t^2 + 64 + F) S_t^2, read from the trees over exactly each set (0 without factored sets).
double factored_variance_terms(const engine::Model& model, std::span<const FeatureSet> factored);

// `variance_cells` is J: the joint cells the model's variance is summed over (at most the 2^20 of a walk);
// `factored`: the three-feature sets the bank holds as factored triples.
Tolerances exactness_tolerances(const engine::Model& model, std::span<const std::uint64_t> cells,
                                double variance_cells = 0x1p20, std::span<const FeatureSet> factored = {});

// |value| > tol; false for NaN.
inline bool exceeds_tolerance(double value, double tol) { return std::fabs(value) > tol; }

// |a - b| > tol; false when the difference is NaN.
inline bool differs_beyond(double a, double b, double tol) { return exceeds_tolerance(a - b, tol); }

}  // namespace kelvarion::explain
