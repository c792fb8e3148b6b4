// Scoring of binned rows: leaf lookup by split columns, for callers that route many rows through one tree.
// The model-level operations (raw scores, predictions, correction lookup, the f64 ensemble value, multiclass
// scores) are members of Model and MultiClassModel in model.h, defined in score.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/model.h"

namespace kelvarion::engine {

// The column slices named by a tree's split axes, in split order (one per level).
using SplitColumns = std::vector<std::span<const std::uint8_t>>;

// Throws internal "tree scorer: split axis out of range" for an axis without a column.
SplitColumns tree_split_columns(const ObliviousTree& tree, std::span<const std::vector<std::uint8_t>> columns);

// Leaf index 0..8 of one row, read through the tree's split columns.
std::uint32_t tree_leaf_index_for_row_with_columns(const ObliviousTree& tree,
                                                   std::span<const std::span<const std::uint8_t>> split_columns,
                                                   std::size_t row);

// Row-steps of scoring `n_rows` rows (a row through the intercept, one tree or one correction table) and of
// the set-up of the trees and tables, every class of a multiclass model, saturating: what a prediction's time
// grows with besides its input's size.
std::uint64_t scoring_work(const Model& model, std::uint64_t n_rows);
std::uint64_t scoring_work(const MultiClassModel& model, std::uint64_t n_rows);

// The kernels of the full-matrix scorer. Each makes the same f32 additions in the same order for every row,
// so they give the same bits; Model::score_trees_prevalidated uses the fastest the processor offers.
enum class ScoreKernel : std::uint8_t { Portable, Avx2 };

bool score_kernel_available(ScoreKernel kernel);

// Model::score_trees_prevalidated with a chosen kernel; an unavailable kernel is an internal error.
void score_trees_prevalidated_with(ScoreKernel kernel, const Model& model, const data::BinnedMatrix& m,
                                   std::optional<std::span<const float>> offset, std::span<float> out);

}  // namespace kelvarion::engine
