// Tree weights (alphas) moved by momentum or DART, and the raw scores rebuilt from them. A plain round
// appends its tree with alpha 1.0; momentum extrapolates every alpha along its last change, DART drops a
// random subset of trees for a round's gradients and rescales the dropped trees and the new one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/mod.h"
#include "engine/boost/raw.h"

namespace kelvarion::engine::boost {

// The alphas in tree order; each must be finite.
std::vector<float> collect_tree_alphas(const Trees& trees);

// Writes alpha i into tree i; stops at the first non-finite alpha (earlier trees keep their new alpha).
void set_tree_alphas(Trees& trees, std::span<const float> alphas);

// (m + 1) * current_i - m * previous_i in f32, previous_i = 0 for trees added since.
std::vector<float> combine_alphas(std::span<const float> current, std::span<const float> previous, float m);

// The momentum of round r: 1 - 2 / (r + 2) in f32.
float momentum_for_round(std::uint32_t round);

// One byte per tree, 1 when the tree is dropped this round; empty without a drop rate.
std::vector<std::uint8_t> dart_drop_mask(std::optional<float> drop_rate, std::uint64_t seed, std::uint32_t round,
                                         std::size_t n_trees);

// The raw scores without the dropped trees' contributions (f64 sums, stored as f32).
std::vector<float> raw_minus_dropped(std::span<const float> raw, const data::BinnedMatrix& matrix,
                                     const Trees& trees, std::span<const std::uint8_t> mask);

// Rescales the dropped trees by k / (k + 1) when normalising and returns the new tree's alpha.
float apply_dart_normalization(Trees& trees, std::span<const std::uint8_t> mask, bool normalize);

// f0 + offset + sum of alpha * leaf over all trees, per row, in f64 and stored as f32.
std::vector<float> raw_from_tree_alphas(std::optional<std::span<const float>> offset,
                                        const data::BinnedMatrix& matrix, const Trees& trees, float f0);

}  // namespace kelvarion::engine::boost
