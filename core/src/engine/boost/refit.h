// Fully corrective refit: every leaf of every tree re-estimated at once by ridge-regularised Newton steps
// (dense normal equations, guarded Cholesky solve, backtracking line search), splits, tree weights and the
// intercept kept fixed; then every tree repaired against the monotone constraints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosters/config.h"
#include "data/mod.h"
#include "engine/boost/raw.h"
#include "loss/loss.h"

namespace kelvarion::engine::boost {

// What the refit reads of the run; every slice covers all rows of the matrix (validation rows included).
struct FitContext {
  const loss::Loss& objective;
  const data::BinnedMatrix& matrix;
  std::span<const float> y;
  std::span<const float> weights;
  std::optional<std::span<const float>> offset;
  std::optional<std::span<const std::uint8_t>> monotone;
  float f0 = 0.0f;
};

// Rewrites the leaves of all trees and the raw scores; nothing happens without a RefitSpec. On success the
// leaves and raw agree; a line search that finds no acceptable step ends the refit without error.
void fully_corrective_refit(const std::optional<boosters::RefitSpec>& refit, const FitContext& ctx, Trees& trees,
                            std::vector<float>& raw);

// Leaf of every (row, tree), row-major: entry (r, t) at r * T + t.
std::vector<std::uint8_t> leaf_memberships(const Trees& trees, const data::BinnedMatrix& matrix);

// The u8 leaf at row * n_trees + tree, checked.
std::uint8_t leaf_from_membership(std::span<const std::uint8_t> membership, std::size_t row, std::size_t tree,
                                  std::size_t n_trees);

// The eight leaves of every tree in order, widened to f64; the result must have `expected` entries.
std::vector<double> collect_leaf_theta(const Trees& trees, std::size_t expected);

// Raw scores of all rows with leaf values from `theta` and weights from `trees`.
std::vector<float> raw_from_theta(std::optional<std::span<const float>> offset, const Trees& trees,
                                  std::span<const std::uint8_t> membership, std::span<const double> theta, float f0);

}  // namespace kelvarion::engine::boost
