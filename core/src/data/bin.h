// Binning of numeric columns into one-byte codes: the code of a value against a grid, a whole column against a
// grid (serving), and numeric-only training binning that builds one grid per column in parallel.
// Categorical and mixed binning live in data/bin_cat.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/mod.h"

namespace kelvarion::data::bin {

// The code of one value: NaN -> grid.missing_bin, else 1 + the number of borders strictly below it.
// Throws Internal "bin index exceeded u8 (borders.len() > 253?)" when that count exceeds 254.
std::uint8_t bin(const BorderGrid& grid, float value);

// `bin` applied to every value, in order; a long column in parallel chunks within a call run through a pool.
std::vector<std::uint8_t> bin_values(std::span<const float> values, const BorderGrid& grid);

// Numeric-only training binning: column j gets build_grid(column, weights, config, seed, j) and its codes;
// provenance (raw j, Numeric). Columns are processed one parallel task each on the current pool; when several
// fail, the error of the lowest column index is reported.
BinnedMatrix bin_columns(std::span<const std::vector<float>> columns, std::optional<std::span<const float>> weights,
                         const BinConfig& config, std::uint64_t seed);

// The feature index bin_columns gives column j: internal error "feature index exceeded u32" past u32.
std::uint32_t numeric_feature_index(std::size_t j);

// bin_columns on columns handed over: each column's storage is released as soon as it is coded.
BinnedMatrix bin_owned_columns(std::vector<std::vector<float>>&& columns, std::optional<std::span<const float>> weights,
                               const BinConfig& config, std::uint64_t seed);

}  // namespace kelvarion::data::bin
