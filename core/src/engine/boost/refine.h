// Leaf refinement: a few damped Newton steps on all leaves of a freshly grown tree at once, each kept only
// when it strictly lowers the training deviance. Squared error is refined in closed form from per-leaf sums;
// every other objective through its gradient and deviance operations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "data/mod.h"
#include "engine/model.h"
#include "engine/split.h"
#include "loss/loss.h"

namespace kelvarion::engine::boost {

// Rewrites tree.leaves in place; on failure the tree keeps the leaves of its last accepted step.
// `base_raw` holds all rows' raw scores before the new tree; `rows` are the training rows refined on; the
// leaf map is given only when the tree was grown on all training rows.
void refine_tree_leaves_after_grow(std::uint8_t steps, std::uint8_t backtracks, const loss::Loss& objective,
                                   std::span<const float> y, std::span<const float> weights,
                                   std::span<const float> base_raw, const data::BinnedMatrix& matrix,
                                   std::span<const std::uint32_t> rows,
                                   std::optional<std::span<const std::uint8_t>> monotone, ObliviousTree& tree,
                                   const split::GrowParams& params,
                                   std::optional<std::span<const std::uint8_t>> leaf_map);

// One leaf's step: -soft(G, l1) / (H + lambda), clamped to the maximum delta step, times the learning rate.
float incremental_leaf_delta(double g, double h, double lambda, double l1, std::optional<double> max_delta_step,
                             double learning_rate);

// out[i] = base[i] + leaves[memberships[i]].
void fill_leaf_raw_contiguous(std::span<float> out, std::span<const float> base,
                              std::span<const std::uint8_t> memberships, const std::array<float, 8>& leaves);

// out[rows[i]] = base[rows[i]] + leaves[memberships[i]]; other entries untouched.
void apply_membership_leaves(std::span<float> out, std::span<const float> base, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> memberships, const std::array<float, 8>& leaves);

}  // namespace kelvarion::engine::boost
