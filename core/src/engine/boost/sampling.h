// Deterministic selections of a boosting run: the validation split carved once per run, the minimal-variance
// row sample and the axis sample drawn every round. Every choice is keyed by draw_key, so it never depends
// on thread count or scheduling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/config.h"
#include "loss/tag.h"

namespace kelvarion::engine::boost {

struct ValidationSplit {
  std::vector<std::uint32_t> train_rows;                       // ascending
  std::optional<std::vector<std::uint32_t>> validation_rows;  // ascending; absent without a fraction
};

// Splits 0..n-1 into training and validation rows: the ceil(n * fraction) rows with the smallest keys
// (at least 1, at most n - 1) form the validation set.
ValidationSplit carve_validation_rows(std::uint32_t n, std::optional<float> validation_fraction, std::uint64_t seed);

// MVS: weighted sampling without replacement by exponential keys ln(u) / max(|(g, h)|, 1e-12). Returns the
// chosen training rows, ascending; all of them without `mvs` or when the sample would take every row.
std::vector<std::uint32_t> sample_rows(const std::optional<MvsSpec>& mvs, const loss::GradHess& gradients,
                                       std::uint64_t seed, std::uint32_t round,
                                       std::span<const std::uint32_t> train_rows);

// The ceil(a * colsample_bytree) axes with the smallest keys (keyed by axis id), ascending.
std::vector<std::uint32_t> sample_axes(float colsample_bytree, std::span<const std::uint32_t> axes,
                                       std::uint64_t seed, std::uint32_t round);

}  // namespace kelvarion::engine::boost
