// Growth of one oblivious tree: one shared split per level, at most three levels, chosen over gradient
// histograms by a regularised Newton gain under credibility limits, monotone directions, interaction groups,
// a table-budget penalty and optional deterministic noise. Leaf values are in leaf_values.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/mod.h"
#include "engine/fit_spec.h"
#include "engine/hist.h"
#include "engine/leaf_values.h"
#include "engine/model.h"
#include "loss/tag.h"

namespace kelvarion::engine::split {

// Penalty on candidates whose tables would outgrow a cell budget.
struct TableBudgetPenalty {
  double exponent = 0.0;
  std::uint64_t budget = 0;

  // 1 when the product of n_bins over `used_axes` and `axis` is within the budget, else
  // (budget / cells) ^ exponent. Internal errors for an axis without grid or an overflowing product.
  double multiplier(std::span<const data::BorderGrid> grids, std::span<const std::uint32_t> used_axes,
                    std::uint32_t axis) const;
  bool operator==(const TableBudgetPenalty&) const = default;
};

// Deterministic split-score noise of one level.
struct SplitNoise {
  std::uint64_t seed = 0;
  std::uint64_t stream = 0;  // the level
  double strength = 0.0;
  std::uint32_t t = 0;  // the round

  // strength * (2u - 1) / sqrt(t + 1), u in [0, 1) hashed from the candidate and the level.
  double adjustment(std::uint32_t axis, std::uint64_t bin_le, std::uint32_t missing_left) const noexcept;
};

// The growth parameters of one tree, built by the caller for every tree.
struct GrowParams {
  std::optional<double> max_delta_step;             // clamp of every Newton step when present (> 0)
  std::optional<TableBudgetPenalty> budget_penalty;  // present when the policy's beta > 0
  double lambda = 0.0;
  double l1_leaf = 0.0;
  double learning_rate = 0.0;  // this round's
  double min_split_gain = 0.0;  // a split's gain must be strictly greater
  std::uint64_t seed = 0;
  double random_strength = 0.0;  // 0: no noise
  std::optional<std::vector<FeatureGroup>> groups;
  std::optional<std::vector<std::uint8_t>> monotone;  // one code per axis
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;
  std::uint32_t round = 0;
  bool quantized = false;
  bool unit_weights = true;  // no row weights: a cell's weight sum is its count
  bool allow_sibling_subtraction = true;
  std::uint8_t max_order = 3;
};

// True when every constrained level's low side is <= (code 0) or >= (code 1) its high side. `values` holds
// 2^depth entries and `dirs` depth codes, else an internal error.
bool candidate_monotone_ok(std::span<const double> values, std::size_t depth, std::span<const std::uint8_t> dirs);

// The best split of one level.
struct SplitChoice {
  double gain = 0.0;
  std::uint32_t axis = 0;
  std::uint8_t bin_le = 0;
  bool missing_left = false;
  bool operator==(const SplitChoice&) const = default;
};

// What the split search of level `level` needs beside the histogram.
struct LevelSearch {
  std::span<const std::uint32_t> candidates;        // axis ids, in the histogram's axis order
  std::span<const std::size_t> n_data_bins;         // per candidate: grid n_bins - 1
  std::span<const double> budget_multipliers;       // per candidate, or empty for no penalty
  std::span<const std::uint8_t> level_dirs;         // monotone codes of the levels so far
  std::size_t level = 0;
};

// Scores every threshold and missing side of every candidate over `hist` (2^level leaves) and returns the
// best, or nothing when no candidate is acceptable.
std::optional<SplitChoice> find_best_split(const Hist& hist, const LevelSearch& search, const GrowParams& params);

struct GrownTree {
  ObliviousTree tree;
  std::vector<std::uint8_t> leaf_map;  // one byte per matrix row; bit i set when the row went left at level i
};

// Buffers a fit's trees share (histogram chunk cells, the rows handed from level to level, leaf-sum
// segments), so that growing a tree allocates little. A workspace serves one growth at a time.
struct GrowWorkspace {
  hist::LevelScratch hist;
  std::vector<std::uint32_t> level_rows;
  std::vector<std::uint8_t> level_slots;
  std::vector<LeafSumSegment> segments;
  // A row list the caller keeps unchanged while it uses the workspace (a fit's training rows): growth on
  // exactly that list looks at it once instead of once per tree.
  std::span<const std::uint32_t> fixed_rows;

  struct RowsSeen {
    bool distinct = true;
    std::uint32_t max_row = 0;
  };
  std::optional<RowsSeen> fixed_rows_seen;
  // The first level's chunk cells, already accumulated by the caller alongside the gradients, for growth on
  // rows 0 .. n-1 over exactly `level0_candidates` (level_zero_candidates of the round's axes) from those
  // gradients. The next growth takes it (or drops it when its rows or candidates differ) and clears it.
  const hist::LevelBuild* level0 = nullptr;
  std::vector<std::uint32_t> level0_candidates;
  // A leaf map the caller has finished with, of any content: the next growth on as many matrix rows takes
  // it instead of allocating one.
  std::vector<std::uint8_t> spare_leaf_map;
};

// Whether `rows` ascend strictly (so they are distinct) and their largest, looked at in parallel chunks.
GrowWorkspace::RowsSeen inspect_rows(std::span<const std::uint32_t> rows);

// The candidate axes of a tree's first level: the admissible ones among `axes`, in their order.
std::vector<std::uint32_t> level_zero_candidates(const data::BinnedMatrix& x, std::span<const std::uint32_t> axes,
                                                 const GrowParams& params);

// Grows one tree on `rows` over the candidate `axes` (both in the caller's order). `weight` holds one weight
// per matrix row and is read only without unit weights. Nothing when not even the first level splits.
std::optional<GrownTree> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& x, const loss::GradHess& gh,
                                                           std::span<const std::uint32_t> rows,
                                                           std::span<const std::uint32_t> axes,
                                                           const GrowParams& params, std::span<const float> weight);
// The same with the caller's workspace.
std::optional<GrownTree> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& x, const loss::GradHess& gh,
                                                           std::span<const std::uint32_t> rows,
                                                           std::span<const std::uint32_t> axes,
                                                           const GrowParams& params, std::span<const float> weight,
                                                           GrowWorkspace& workspace);

}  // namespace kelvarion::engine::split
