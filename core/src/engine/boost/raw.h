// Raw scores and row subsets: adding a new tree to the raw scores, the deviance of chosen rows, owned row
// subsets of the fit inputs, and the resolution of the caller's monotone map to one code per axis. Every
// broken index is reported as an internal error naming its place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "data/mod.h"
#include "engine/fit_spec.h"
#include "engine/model.h"
#include "engine/score.h"
#include "loss/loss.h"

namespace kelvarion::engine::boost {

// The ensemble under construction: (alpha, tree) pairs in growth order.
using Trees = std::vector<std::pair<float, ObliviousTree>>;

// Monotone code of an axis left free.
inline constexpr std::uint8_t MONOTONE_FREE = 3;

// The fit inputs restricted to chosen rows, owned (outer bags and greedy selection).
struct OwnedFitData {
  data::BinnedMatrix matrix;  // columns restricted, grids and provenance copied
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
};

// Leaf (0..7) of every row 0..out.size()-1 under `tree`, read through its split columns. Errors are those
// of tree_leaf_index_for_row_with_columns.
void tree_leaves_of_rows(const ObliviousTree& tree, const SplitColumns& columns, std::span<std::uint8_t> out);

// raw[i] += the tree's leaf for every row, in f32 (the tree's weight is not applied). With a leaf map the
// leaf of row i is map[i]; otherwise the tree is walked on the row's codes.
void update_raw(std::span<float> raw, std::span<const std::vector<std::uint8_t>> columns, const ObliviousTree& tree,
                std::optional<std::span<const std::uint8_t>> leaf_map);

// raw[i] += leaves[map[i]] for the rows i in [begin, end), on the calling thread (the caller spreads ranges
// over the pool). A map entry of eight or more is the internal error of update_raw, the rows before it in
// the range updated.
void add_leaves_from_map(std::span<float> raw, const std::array<float, N_LEAVES>& leaves,
                         std::span<const std::uint8_t> map, std::size_t begin, std::size_t end);

// Covered rows take their leaf from the map, walked rows from a walk of the tree.
void update_raw_split(std::span<float> raw, std::span<const std::vector<std::uint8_t>> columns,
                      const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                      std::span<const std::uint32_t> covered, std::span<const std::uint32_t> walked);

// The objective's deviance over the listed rows, widened to f64.
double deviance_for_rows(const loss::Loss& objective, std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight, std::span<const std::uint32_t> rows);

// Owned copy of the inputs at `rows` (in list order; rows may repeat).
OwnedFitData row_subset(const data::BinnedMatrix& matrix, std::span<const float> y,
                        std::optional<std::span<const float>> weight, std::optional<std::span<const float>> exposure,
                        std::span<const std::uint32_t> rows);

// values[rows[i]] in list order; `label` names the buffer in its errors.
std::vector<float> gather_f32(std::string_view label, std::span<const float> values,
                              std::span<const std::uint32_t> rows);
std::vector<float> gather_rows(std::span<const float> values, std::span<const std::uint32_t> rows);

// One code per axis: 0 or 1 where the map constrains the axis, MONOTONE_FREE elsewhere. Names must be the
// default feature names f0, f1, ... (an optional '+' and leading zeros are accepted).
std::vector<std::uint8_t> resolve_monotone(const FitSpec& spec, std::size_t n_axes);

}  // namespace kelvarion::engine::boost
