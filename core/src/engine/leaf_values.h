// Leaf values of an oblivious tree whose splits are fixed: one regularised Newton step per leaf scaled by
// the learning rate, repair of the values against the levels' monotone directions, and optional shrinkage
// along the tree's paths toward their ancestors (path smoothing); also the refit of a grown tree's leaves.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/mod.h"
#include "engine/model.h"
#include "engine/route.h"
#include "loss/tag.h"
#include "util/ordered_sum.h"

namespace kelvarion::engine::split {

struct GrowParams;  // split.h

// Monotone direction codes, one byte per axis; any other value leaves the axis unconstrained.
inline constexpr std::uint8_t MONO_NON_DECREASING = 0;
inline constexpr std::uint8_t MONO_NON_INCREASING = 1;
inline constexpr std::uint8_t MONO_NONE = 3;

// G soft-thresholded by l1_leaf: sign(G) * max(|G| - l1_leaf, 0) when l1_leaf > 0, else G. A NaN sum stays
// NaN (its sign is NaN), so a broken gradient sum is refused downstream instead of becoming a zero step.
inline double soft_threshold(double g, double l1_leaf) {
  if (l1_leaf <= 0.0 || std::isnan(g)) return g;
  return std::copysign(1.0, g) * std::fmax(std::fabs(g) - l1_leaf, 0.0);
}

// The regularised Newton step of sums G and H: 0 when H + lambda <= 0; G soft-thresholded by l1_leaf when
// l1_leaf > 0; clamped to [-max_delta_step, +max_delta_step] when present (NaN passes the clamp).
double newton_step(double g, double h, double lambda, double l1_leaf, std::optional<double> max_delta_step);

// Per-leaf sums of a tree's rows.
struct LeafAggregates {
  std::array<double, N_LEAVES> g{};
  std::array<double, N_LEAVES> h{};
  std::array<std::uint64_t, N_LEAVES> n{};
  bool operator==(const LeafAggregates&) const = default;
};

// Grown rows per segment of the leaf sums; a chunk of 8192 rows holds eight segments.
inline constexpr std::size_t SUM_SEGMENT = 1024;

// One segment of grown rows: each leaf's sums of g and h and its row count, and bounds of all the segment's
// values. The sums are formed in no particular order: they are used only where the bounds prove that every
// order, row order included, gives them exactly.
struct LeafSumSegment {
  std::array<double, N_LEAVES> g{};
  std::array<double, N_LEAVES> h{};
  std::array<std::uint32_t, N_LEAVES> n{};
  util::ordered_sum::Bound g_bound;
  util::ordered_sum::Bound h_bound;
};

// Fills the segments of positions [b, e) of `rows` (b a multiple of SUM_SEGMENT, e the end of a segment or
// of the rows), starting at segments[0], each row counted in the leaf of its leaf-map entry (masked to
// three bits). Rows must be in range. Returns the bitwise or of the entries seen, so that the caller can
// check them.
unsigned fill_leaf_segments(std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                            std::span<const std::uint8_t> leaf_map, const loss::GradHess& gh,
                            LeafSumSegment* segments);

// The same while routing: each row's entry first gains its split bit and is written back. `consecutive`
// says that rows[i] is i for every position (the list is then not read).
void route_into_leaf_segments(std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                              std::span<std::uint8_t> leaf_map, const LevelRoute& route, const loss::GradHess& gh,
                              LeafSumSegment* segments, bool consecutive = false);

// Both in the given form (a form the processor lacks is an internal error) on g and h given apart, so that
// tests can compare the forms, also on arrays too large to hold in memory.
unsigned fill_leaf_segments(KernelForm form, std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                            std::span<const std::uint8_t> leaf_map, std::span<const float> g,
                            std::span<const float> h, LeafSumSegment* segments);
void route_into_leaf_segments(KernelForm form, std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                              std::span<std::uint8_t> leaf_map, const LevelRoute& route, std::span<const float> g,
                              std::span<const float> h, LeafSumSegment* segments, bool consecutive = false);

// The per-leaf sums of `rows` in row order (exactly those of one pass adding row after row) from their
// segments: a segment is taken whole where that provably equals adding its rows, else its rows are added
// again one by one. Rows and leaf ids must have been checked (every leaf id below n_leaves).
LeafAggregates combine_leaf_segments(std::span<const LeafSumSegment> segments, const loss::GradHess& gh,
                                     std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                     std::size_t n_leaves);

// learning_rate * Newton step per leaf below n_leaves from the leaf sums; the other entries are 0.
std::array<float, N_LEAVES> leaf_values_from_sums(double lambda, double l1_leaf, double learning_rate,
                                                  std::optional<double> max_delta_step, const LeafAggregates& sums,
                                                  std::size_t n_leaves);

// learning_rate * Newton step per leaf id below 2^depth over `rows` (leaf ids from `leaf_map`, one byte per
// matrix row); the other entries are 0. A value that is not finite or beyond the f32 range is invalid input.
std::array<float, N_LEAVES> leaf_values(double lambda, double l1_leaf, double learning_rate,
                                        std::optional<double> max_delta_step, const loss::GradHess& gh,
                                        std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                        std::size_t depth);

// Repairs the values so that each constrained level's low (left) side respects its direction: violating
// pairs are replaced by their mean, pass after pass, at most 64 passes.
void clamp_monotone(std::array<float, N_LEAVES>& leaves, std::span<const Split> splits, std::size_t depth,
                    std::optional<std::span<const std::uint8_t>> monotone);

// A view of an optional per-axis code list.
inline std::optional<std::span<const std::uint8_t>> monotone_view(const std::optional<std::vector<std::uint8_t>>& m) {
  if (!m) return std::nullopt;
  return std::span<const std::uint8_t>(*m);
}

LeafAggregates leaf_aggregates(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const std::uint8_t> leaf_map, std::size_t depth);

// Shrinks every node toward its parent with strength `path_smooth` (nothing when it is not a positive finite
// number); the leaves end up as (value * n + s * parent) / (s + n).
void apply_path_smooth(std::array<float, N_LEAVES>& leaves, const LeafAggregates& agg, std::size_t depth,
                       double lambda, double l1_leaf, double learning_rate, std::optional<double> max_delta_step,
                       double path_smooth);

// Recomputes a grown tree's leaves on `rows`, keeping its splits: Newton values, monotone repair and, when
// the parameters ask for it, path smoothing and a second repair.
void refit_tree_leaves(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                       ObliviousTree& tree, const GrowParams& params);

}  // namespace kelvarion::engine::split
