// Quantile border grids: turns one numeric column (with optional row weights) into the BorderGrid it is binned
// on, by weighted quantiles of its finite values, a seeded subsample for large columns, an optional minimum of
// rows per bin and a refill of unused bins. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/mod.h"

namespace kelvarion::data::grid {

// One finite value of a column with its weight widened to f64.
struct WeightedValue {
  float value = 0.0f;
  double weight = 1.0;
  bool operator==(const WeightedValue&) const = default;
};

// The grid of one column. `feature` is the raw feature (or column) index; it only enters the subsample seed.
// Throws InvalidConfig (bad config), ShapeMismatch "weight len {} != column len {}", InvalidInput
// "sample weights must be finite and >= 0" / "non-positive total weight in binning subsample".
BorderGrid build_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                      const BinConfig& config, std::uint64_t seed, std::uint32_t feature);

// Weighted-quantile borders of `pairs` (sorted ascending by value in total order, ties by weight): at most
// max_bin - 1 borders, ascending, equal neighbours removed. Throws InvalidInput
// "non-positive total weight in binning subsample" when there are no pairs or their total weight is not > 0.
std::vector<float> quantile_borders(std::span<const WeightedValue> pairs, std::uint8_t max_bin);

}  // namespace kelvarion::data::grid
