/*
 * Refits all leaf values of the ensemble jointly while keeping each tree's alpha and splits. Every
 * row's leaf in every tree is looked up once into a row-major table. The leaf values form a vector
 * theta with eight columns per tree, and a row's raw score is f0 plus its offset plus the sum of
 * alpha times leaf value over the trees. Each iteration takes gradients at the current raw scores,
 * builds ridge-regularised normal equations for the Newton working response, solves them by
 * Cholesky, and line-searches from the old theta toward the solution. Monotone constraints are
 * reapplied at the end, and the raw scores are rebuilt if any leaf moved.
 */
#include "engine/boost/refit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/boost/dense.h"
#include "engine/split.h"
#include "error.h"
#include "util/checked.h"
#include "util/pool.h"

namespace kelvarion::engine::boost {

namespace {

constexpr double F32_MAX = 3.4028234663852886e38;

bool representable(double v) { return std::isfinite(v) && std::fabs(v) <= F32_MAX; }

// Tree 2, leaf 5 gives column 21; every tree owns eight columns whatever its depth.
std::size_t column_of(std::size_t tree, std::uint8_t leaf) {
  const std::size_t base = util::checked_mul(tree, std::size_t{8}, "refit column offset overflow");
  return util::checked_add(base, static_cast<std::size_t>(leaf), "refit column offset overflow");
}

// The normal equations A theta = b of the Newton working response at `raw`: rows with h > 0 add
// h * x x' to A and h * z x to b, x holding tree t's alpha at column 8t + leaf. Sums run in row order.
void normal_equations(const FitContext& ctx, const Trees& trees, std::span<const std::uint8_t> membership,
                      const loss::GradHess& gh, std::span<const float> raw, std::vector<double>& a,
                      std::vector<double>& b) {
  const std::size_t n_trees = trees.size();
  const std::size_t p = b.size();
  const std::size_t n = raw.size();
  bool alphas_finite = true;
  std::vector<double> alpha = util::alloc_vec<double>(n_trees, "refit normal matrix");
  for (std::size_t t = 0; t < n_trees; ++t) {
    alpha[t] = static_cast<double>(trees[t].first);
    alphas_finite = alphas_finite && std::isfinite(trees[t].first);
  }
  // Pass 1, sequential: checks, working responses and b. Rows that contribute are recorded in order.
  std::vector<std::uint32_t> used_rows;
  std::vector<double> used_h;
  util::reserve_vec(used_rows, n, "refit normal matrix");
  util::reserve_vec(used_h, n, "refit normal matrix");
  for (std::size_t r = 0; r < n; ++r) {
    const double g = static_cast<double>(gh.g[r]);
    const double h = static_cast<double>(gh.h[r]);
    if (!std::isfinite(g) || !std::isfinite(h)) throw PbError::invalid_input("refit gradients must be finite");
    // Rows with a zero or negative hessian add nothing to A or b.
    if (h <= 0.0) continue;
    double base = static_cast<double>(ctx.f0);
    if (ctx.offset) {
      if (r >= ctx.offset->size()) fail_internal("refit offset row escaped");
      base += static_cast<double>((*ctx.offset)[r]);
    }
    // z is the Newton working response minus the part not carried by the leaves, so solving for
    // theta fits the alpha-weighted leaf values to it.
    const double z = (static_cast<double>(raw[r]) - g / h) - base;
    // This check runs only once some row has a positive hessian.
    if (!alphas_finite) throw PbError::invalid_input("refit tree alpha must be finite");
    for (std::size_t t = 0; t < n_trees; ++t) {
      // leaf_from_membership checks every leaf of each contributing row, which lets pass 2 index
      // the table without checks.
      const std::size_t col = column_of(t, leaf_from_membership(membership, r, t, n_trees));
      if (col >= p) fail_internal("vector add escaped");
      const double w_t = h * alpha[t];
      b[col] += z * w_t;
    }
    used_rows.push_back(static_cast<std::uint32_t>(r));
    used_h.push_back(h);
  }
  // Pass 2: A. Each block of A rows (one tree) is owned by one task and receives its additions in row
  // order, so the sums are those of one sequential pass whatever the number of threads.
  util::parallel_tasks(n_trees, [&](std::size_t t) {
    double* a_data = a.data();
    for (std::size_t k = 0; k < used_rows.size(); ++k) {
      const std::size_t r = used_rows[k];
      const std::uint8_t* leaves = membership.data() + r * n_trees;
      const double w_t = used_h[k] * alpha[t];
      // Task t writes only rows 8t to 8t+7 of A, so no two tasks write the same cell.
      double* a_row = a_data + (8 * t + leaves[t]) * p;
      for (std::size_t u = 0; u < n_trees; ++u) a_row[8 * u + leaves[u]] += w_t * alpha[u];
    }
  });
}

}  // namespace

std::uint8_t leaf_from_membership(std::span<const std::uint8_t> membership, std::size_t row, std::size_t tree,
                                  std::size_t n_trees) {
  // In a four-tree table, row 3 and tree 1 sit at index 13.
  const std::size_t at = util::checked_add(util::checked_mul(row, n_trees, "leaf membership offset overflow"), tree,
                                           "leaf membership offset overflow");
  if (at >= membership.size()) fail_internal("leaf membership lookup escaped");
  const std::uint8_t leaf = membership[at];
  if (leaf > 7) fail_internal("leaf membership value escaped 0..8");
  return leaf;
}

std::vector<std::uint8_t> leaf_memberships(const Trees& trees, const data::BinnedMatrix& matrix) {
  const std::size_t n = matrix.n_rows;
  const std::size_t n_trees = trees.size();
  const std::size_t cells = util::checked_mul(n, n_trees, "leaf membership shape overflow");
  auto out = util::alloc_vec<std::uint8_t>(cells, "leaf membership", 0);
  std::vector<SplitColumns> cols;
  cols.reserve(n_trees);
  for (const auto& [alpha, tree] : trees) cols.push_back(tree_split_columns(tree, matrix.columns));
  auto leaves = util::alloc_vec<std::uint8_t>(n, "leaf membership", 0);
  for (std::size_t t = 0; t < n_trees; ++t) {
    // One buffer holds each tree's leaves in turn, and its values are scattered into column t of
    // the row-major table.
    tree_leaves_of_rows(trees[t].second, cols[t], leaves);
    for (std::size_t r = 0; r < n; ++r) out[r * n_trees + t] = leaves[r];
  }
  return out;
}

std::vector<double> collect_leaf_theta(const Trees& trees, std::size_t expected) {
  std::vector<double> theta;
  util::reserve_vec(theta, expected, "refit theta");
  for (const auto& [alpha, tree] : trees) {
    // Values are tree-major, eight per tree, matching column_of.
    for (float v : tree.leaves) theta.push_back(static_cast<double>(v));
  }
  if (theta.size() != expected) fail_internal("refit theta length mismatch");
  return theta;
}

std::vector<float> raw_from_theta(std::optional<std::span<const float>> offset, const Trees& trees,
                                  std::span<const std::uint8_t> membership, std::span<const double> theta, float f0) {
  const std::size_t n_trees = trees.size();
  // The row count comes from the table, so with no trees the result is empty.
  const std::size_t n = n_trees == 0 ? 0 : membership.size() / n_trees;
  auto out = util::alloc_vec<float>(n, "refit raw");
  std::vector<double> alpha(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) alpha[t] = static_cast<double>(trees[t].first);
  for (std::size_t r = 0; r < n; ++r) {
    double acc = static_cast<double>(f0);
    if (offset) {
      if (r >= offset->size()) fail_internal("refit offset row escaped");
      acc += static_cast<double>((*offset)[r]);
    }
    const std::uint8_t* leaves = membership.data() + r * n_trees;
    for (std::size_t t = 0; t < n_trees; ++t) {
      // A stored leaf past 7 would address the next tree's leaves, which still lie inside theta.
      if (leaves[t] > 7) fail_internal("leaf membership value escaped 0..8");
      const std::size_t col = column_of(t, leaves[t]);
      if (col >= theta.size()) fail_internal("refit theta lookup escaped");
      acc += theta[col] * alpha[t];
    }
    if (!representable(acc)) throw PbError::invalid_input("refit raw score is not finite/representable as f32");
    out[r] = static_cast<float>(acc);
  }
  return out;
}

void fully_corrective_refit(const std::optional<boosters::RefitSpec>& refit, const FitContext& ctx, Trees& trees,
                            std::vector<float>& raw) {
  // Without a refit spec, trees and raw are left unchanged.
  if (!refit) return;
  const std::size_t n_trees = trees.size();
  // Splits do not change during the refit, so memberships are computed once and reused by every
  // iteration and by the final rebuild.
  const std::vector<std::uint8_t> membership = leaf_memberships(trees, ctx.matrix);
  const std::size_t p = util::checked_mul(n_trees, std::size_t{8}, "refit normal matrix shape overflow");
  const double l2 = static_cast<double>(refit->l2);
  loss::GradHess scratch;
  std::size_t iterations = 0;
  while (iterations < refit->max_iter) {
    ctx.objective.grad_hess(ctx.y, raw, ctx.weights, scratch);
    if (scratch.g.size() != raw.size() || scratch.h.size() != raw.size()) {
      throw PbError::shape_mismatch("refit GradHess length does not match raw");
    }
    const std::size_t cells = util::checked_mul(p, p, "refit normal matrix shape overflow");
    auto a = util::alloc_vec<double>(cells, "refit normal matrix", 0.0);
    auto b = util::alloc_vec<double>(p, "refit rhs", 0.0);
    normal_equations(ctx, trees, membership, scratch, raw, a, b);
    ++iterations;
    // The ridge sits on the diagonal; a column that no contributing row reaches has only this term
    // and a zero right-hand side, so its solved value is zero when l2 is positive.
    for (std::size_t i = 0; i < p; ++i) add_matrix(a, p, i, i, l2);
    const std::vector<double> theta_new = cholesky_solve(a, b, p);
    // Frees the p by p matrix before the line search.
    a = {};

    const std::vector<double> theta_old = collect_leaf_theta(trees, p);
    const double dev0 = static_cast<double>(ctx.objective.deviance(ctx.y, raw, ctx.weights));
    if (theta_old.size() != theta_new.size()) {
      throw PbError::shape_mismatch("refit theta interpolation length mismatch");
    }
    // A dev0 of 100 gives a tolerance of 1.01e-8.
    const double tol = (std::fabs(dev0) + 1.0) * 1e-10;
    double step = 1.0;
    std::optional<std::vector<double>> accepted_theta;
    std::vector<float> accepted_raw;
    double accepted_dev = 0.0;
    // Step 1 takes the solution outright; each failure halves the distance from the old theta, for
    // at most 32 trials.
    for (int trial = 0; trial < 32; ++trial) {
      std::vector<double> theta_t;
      util::reserve_vec(theta_t, p, "refit theta interpolation");
      for (std::size_t i = 0; i < p; ++i) theta_t.push_back(theta_old[i] + step * (theta_new[i] - theta_old[i]));
      std::vector<float> raw_t = raw_from_theta(ctx.offset, trees, membership, theta_t, ctx.f0);
      const double dev_t = static_cast<double>(ctx.objective.deviance(ctx.y, raw_t, ctx.weights));
      // A trial may raise the deviance by up to tol and still be accepted.
      if (std::isfinite(dev_t) && dev_t <= dev0 + tol) {
        accepted_theta = std::move(theta_t);
        accepted_raw = std::move(raw_t);
        accepted_dev = dev_t;
        break;
      }
      step *= 0.5;
    }
    // When every trial fails, this iteration changes neither the leaves nor raw.
    if (!accepted_theta) break;
    for (std::size_t t = 0; t < n_trees; ++t) {
      for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t at = 8 * t + j;
        if (at >= accepted_theta->size()) fail_internal("refit theta write lookup escaped");
        const double v = (*accepted_theta)[at];
        if (!representable(v)) throw PbError::invalid_input("refit leaf value is not finite/representable as f32");
        trees[t].second.leaves[j] = static_cast<float>(v);
      }
    }
    if (accepted_raw.size() != raw.size()) fail_internal("refit raw length changed");
    raw = std::move(accepted_raw);
    // A deviance change within tol counts as convergence.
    if (std::fabs(dev0 - accepted_dev) <= tol) break;
  }

  // Clamping after the refit can move leaves away from the solved values, so raw is rebuilt from
  // the clamped leaves, but only when some leaf changed.
  if (!ctx.monotone) return;
  bool changed = false;
  for (auto& [alpha, tree] : trees) {
    const auto before = tree.leaves;
    split::clamp_monotone(tree.leaves, tree.splits, tree.depth, ctx.monotone);
    changed = changed || before != tree.leaves;
  }
  if (!changed) return;
  const std::vector<double> theta = collect_leaf_theta(trees, p);
  std::vector<float> repaired = raw_from_theta(ctx.offset, trees, membership, theta, ctx.f0);
  if (repaired.size() != raw.size()) fail_internal("refit raw length changed after monotone clamp");
  raw = std::move(repaired);
}

}  // namespace kelvarion::engine::boost
