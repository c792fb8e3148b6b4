// Gradient histograms of one tree level: per leaf, candidate axis and bin, the sums of gradients, hessians
// and weights and the row count, in full f64 precision or from quantized gradients, plus sibling
// subtraction and the per-tree gradient quantizer. Sums are fixed by 8192-row chunks folded in chunk order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>  // util/checked.h names std::length_error
#include <string_view>
#include <tuple>
#include <vector>

#include "data/mod.h"
#include "loss/tag.h"
#include "util/checked.h"

namespace kelvarion::engine {

// The histogram of one tree level: four dense arrays of n_leaves * n_axes * n_bins cells, indexed by
// ((leaf * n_axes) + axis position) * n_bins + bin. n_bins is the largest bin count among the level's axes;
// cells beyond an axis's own bin count stay zero. Bin 0 is the missing bin.
struct Hist {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<double> wsum;
  std::vector<std::uint32_t> count;
  std::size_t n_leaves = 0;
  std::size_t n_axes = 0;
  std::size_t n_bins = 0;

  // Zeroed histogram; a shape that overflows or an allocation that fails is an internal error.
  static Hist try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins);

  // A zeroed vector of n 64-bit values, allocated fallibly ("{label} allocation failed").
  template <class T = double>
    requires(sizeof(T) == 8)
  static std::vector<T> try_zeroed_vec(std::size_t n, std::string_view label) {
    return util::alloc_vec<T>(n, label, T{});
  }

  // Offset of the first bin of (leaf, axis position); unchecked, callers stay within the shape.
  std::size_t offset(std::size_t leaf, std::size_t axis_pos) const { return (leaf * n_axes + axis_pos) * n_bins; }
  std::size_t n_cells() const { return g.size(); }

  bool operator==(const Hist&) const = default;
};

namespace hist {

// Rows at or above this count are histogrammed in chunks of CHUNK_ROWS rows.
inline constexpr std::size_t CHUNKED_MIN_ROWS = 32768;
inline constexpr std::size_t CHUNK_ROWS = 8192;

struct HistCell {
  double g = 0.0;
  double h = 0.0;
  std::uint32_t count = 0;
};

// The histogram of one axis: cells leaf-major (leaf * n_bins + bin) and a separate weight-sum array.
struct AxisHist {
  std::vector<HistCell> cells;
  std::vector<double> wsum;
  std::size_t n_leaves = 0;
  std::size_t n_bins = 0;

  static AxisHist try_zeros(std::size_t n_leaves, std::size_t n_bins);
};

// One quantized axis: separate arrays, leaf-major.
struct AxisQHist {
  std::vector<std::int64_t> g;
  std::vector<std::int64_t> h;
  std::vector<double> wsum;
  std::vector<std::uint32_t> count;
  std::size_t n_leaves = 0;
  std::size_t n_bins = 0;

  static AxisQHist try_zeros(std::size_t n_leaves, std::size_t n_bins);
};

struct QHistCell {
  std::int64_t g = 0;
  std::int64_t h = 0;
  std::uint32_t count = 0;
};

// One chunk's quantized axis histogram, cells packed for the accumulation loop.
struct AxisQHistHot {
  std::vector<QHistCell> cells;
  std::vector<double> wsum;
  std::size_t n_leaves = 0;
  std::size_t n_bins = 0;

  static AxisQHistHot try_zeros(std::size_t n_leaves, std::size_t n_bins);
};

// Quantized gradients of one tree: q stands for q / scale.
struct QuantGradHess {
  std::vector<std::int32_t> qg;
  std::vector<std::int32_t> qh;
  float scale_g = 1.0f;
  float scale_h = 1.0f;
};

// The grown rows of a level as consecutive blocks: the row list is their concatenation, in block order.
// Without `rows` a block is the run of consecutive rows first, first + 1, ... With `slots`, each row also
// carries its leaf slot at the level; without, the slot comes from elsewhere.
struct RowBlock {
  const std::uint32_t* rows = nullptr;
  const std::uint8_t* slots = nullptr;
  std::size_t len = 0;
  std::uint32_t first = 0;
};

// Chunk cells of the full-precision histograms, kept from level to level and tree to tree of a fit so that
// they are allocated once.
class LevelScratch {
 public:
  // At least n doubles, their contents unspecified; allocated fallibly ("axis histogram ghc").
  double* doubles(std::size_t n);

 private:
  std::vector<double> buf_;
};

// Where a level's rows find their leaf: every row in slot 0 (one leaf), the blocks' own slot bytes, or the
// leaf map.
enum class SlotSource : std::uint8_t { None, Blocks, LeafMap };

// A full-precision level histogram in its steps: the chunk cells are laid out when it is made, each chunk is
// accumulated by itself (from the gradients as they are at that moment, so that a chunk can follow the
// writing of its own gradients), and the chunks are folded in chunk order. The arguments are those of
// build_level; the gradients, weights, leaf map, matrix and scratch must outlive it.
class LevelBuild {
 public:
  LevelBuild(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const RowBlock> blocks,
             std::uint32_t max_row, SlotSource source, std::span<const std::uint8_t> leaf_map,
             std::span<const std::uint8_t> slot_leaf, std::size_t n_leaves, std::span<const std::uint32_t> axes,
             std::span<const float> weight, LevelScratch& scratch);

  // Chunks of CHUNK_ROWS positions of the row list from CHUNKED_MIN_ROWS on, else one.
  std::size_t n_chunks() const { return n_ch_; }
  // Every axis of chunk c, on the calling thread.
  void accumulate_chunk(std::size_t c) const;
  // Every chunk, on the pool.
  void accumulate_all() const;
  // The level histogram: each cell's chunks added in chunk order.
  Hist fold() const;

 private:
  void accumulate(std::size_t chunk, std::size_t group) const;

  const loss::GradHess& gh_;
  std::vector<RowBlock> blocks_;
  SlotSource source_;
  const std::uint8_t* leaf_map_;
  std::vector<std::uint8_t> slot_leaf_;
  std::size_t n_leaves_;
  const float* weight_;  // null with unit weights
  std::vector<std::size_t> nb_;
  std::size_t max_nb_ = 0;
  std::size_t n_axes_ = 0;
  std::vector<std::size_t> starts_;
  std::size_t n_ = 0;
  std::vector<const std::uint8_t*> cols_;
  std::vector<std::size_t> off_;
  std::size_t per_chunk_ = 0;
  bool chunked_ = false;
  std::size_t n_ch_ = 0;
  double* base_ = nullptr;
  std::size_t n_groups_ = 0;
};

// Full-precision level histogram of the rows in `blocks` (every row below `max_row` + 1, which the caller
// has checked against the gradients, the weights and the leaf map). A row of slot s lands in leaf
// slot_leaf[s] of the result, which has n_leaves leaves and the candidate `axes` in order. `weight` is read
// only when it is not empty (else the fit has unit weights). Chunks of 8192 rows from 32768 rows on, each
// summed in row order and all folded in chunk order.
Hist build_level(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const RowBlock> blocks,
                 std::uint32_t max_row, SlotSource source, std::span<const std::uint8_t> leaf_map,
                 std::span<const std::uint8_t> slot_leaf, std::size_t n_leaves, std::span<const std::uint32_t> axes,
                 std::span<const float> weight, LevelScratch& scratch);

// Full-precision histogram of a level over `rows` (grown rows, leaf ids from `leaf_map`, one byte per matrix
// row), n_leaves leaves and the candidate `axes` in order. `weight` (one per matrix row) is read only when
// `unit_weights` is false; with unit weights a cell's weight sum is its count.
Hist build_histogram(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                     std::span<const std::uint8_t> leaf_map, std::size_t n_leaves,
                     std::span<const std::uint32_t> axes, std::span<const float> weight, bool unit_weights);

// The same from quantized gradients; the result is dequantised to f64.
Hist build_quantized_histogram(const data::BinnedMatrix& x, const QuantGradHess& q,
                               std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                               std::size_t n_leaves, std::span<const std::uint32_t> axes,
                               std::span<const float> weight, bool unit_weights);

// Quantizes every row's gradient and hessian to i32 with stochastic rounding of exact halves.
QuantGradHess quantize_grad_hess(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round);

// (parent leaf, smaller child, larger child).
using SiblingTriple = std::tuple<std::size_t, std::size_t, std::size_t>;

// Fills every larger child as parent minus smaller child; axis_map[a] is the parent position of child axis a.
void subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingTriple> triples,
                           std::span<const std::size_t> axis_map);

// One axis over one run of rows, in row order, into `out` (which must have the axis's shape).
void accumulate_axis_sequential(std::span<const std::uint8_t> col, const loss::GradHess& gh,
                                std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                std::span<const float> weight, bool unit_weights, AxisHist& out);
void accumulate_axis_quantized_sequential(std::span<const std::uint8_t> col, const QuantGradHess& q,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const std::uint8_t> leaf_map, std::span<const float> weight,
                                          bool unit_weights, AxisQHistHot& out);

// Adds one chunk into an axis total (sums, counts with overflow check).
void add_qhot_into_qhist(AxisQHist& total, const AxisQHistHot& chunk);

}  // namespace hist
}  // namespace kelvarion::engine
