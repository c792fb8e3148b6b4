// Check points of an explanation: which raw features a check visits, how their merged cells are walked
// (every joint cell, or a fixed hashed sample), and the two vectors a point becomes: one merged cell per raw
// feature (`x_cells`, where tables are read) and one representative model bin per axis (`rep_bins`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/model.h"
#include "explain/correction_groups.h"
#include "explain/tree_groups.h"
#include "explain/step_sums.h"

namespace kelvarion::explain {

struct MergedGrids;
struct TableBank;

// Walks of at most this many joint cells visit every cell; larger ones draw this many samples.
inline constexpr std::uint64_t CHECK_EXHAUSTIVE_LIMIT = std::uint64_t{1} << 20;
inline constexpr std::uint64_t CHECK_SAMPLE_COUNT = std::uint64_t{1} << 20;

// Sorted distinct raw features of every split of every tree.
// Throws internal "split axis {} absent from provenance".
std::vector<std::uint32_t> model_features(const engine::Model& model);

// Sorted union of `model_features` and the members of every effect table of the bank (the factored triples
// only hold split features, so they are not read).
std::vector<std::uint32_t> gate_features(const engine::Model& model, const TableBank& bank);

// Cell count of each participating feature's merged axis, and their product saturated at 2^64 - 1, so an
// overflowing product counts as larger than any limit.
struct CheckExtents {
  std::vector<std::uint64_t> extents;
  std::uint64_t joint = 1;

  bool exhaustive() const { return joint <= CHECK_EXHAUSTIVE_LIMIT; }
};
CheckExtents check_extents(std::span<const std::uint32_t> feats, const MergedGrids& grids);

// The seedless hash behind the sampled walks, for sample i at position j: the first two steps of the
// SplitMix64 finaliser over i * 0x9e3779b97f4a7c15 + j * 0xbf58476d1ce4e5b9 (wrapping).
constexpr std::uint64_t check_sample_hash(std::uint64_t i, std::uint64_t j) {
  const std::uint64_t s = i * 0x9e3779b97f4a7c15ULL + j * 0xbf58476d1ce4e5b9ULL;
  std::uint64_t z = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ULL;
  return z ^ (z >> 27);
}

// a mod d for every u64 a and d >= 1, as the sampled walks reduce their hashes, with two multiplications
// instead of a division. For d >= 2 the quotient is q = (t + ((a - t) >> 1)) >> (l - 1), where
// l = ceil(log2 d), t is the high word of m a and m = floor(2^64 (2^l - d) / d) + 1: exact for every a. For
// d = 1 the mask clears the remainder.
class ExactMod {
 public:
  explicit ExactMod(std::uint64_t d) : d_(d) {
    if (d <= 1) return;
    const int l = 64 - __builtin_clzll(d - 1);
    const std::uint64_t excess = (l == 64 ? 0 : std::uint64_t{1} << l) - d;  // 2^l - d, wrapping for l = 64
    m_ = static_cast<std::uint64_t>((static_cast<unsigned __int128>(excess) << 64) / d + 1);
    shift_ = l - 1;
    mask_ = ~std::uint64_t{0};
  }

  // Its constants, for the vector forms of the remainder.
  std::uint64_t divisor() const { return d_; }
  std::uint64_t multiplier() const { return m_; }
  int shift() const { return shift_; }
  std::uint64_t mask() const { return mask_; }

  std::uint64_t operator()(std::uint64_t a) const {
    const auto t = static_cast<std::uint64_t>((static_cast<unsigned __int128>(m_) * a) >> 64);
    const std::uint64_t q = (t + ((a - t) >> 1)) >> shift_;
    return (a - q * d_) & mask_;
  }

 private:
  std::uint64_t d_;
  std::uint64_t m_ = 0;
  int shift_ = 0;
  std::uint64_t mask_ = 0;
};

// Cells [0, n) of position j of the samples from `first` on: out[i] = check_sample_hash(first + i, j) mod the
// extent of `mod`, as a u32. Every kernel gives the same integers (the portable one is the definition).
void draw_sample_cells(LaneKernel kernel, std::uint64_t first, std::uint64_t j, const ExactMod& mod, std::size_t n,
                       std::uint32_t* out);

// A point is one cell per participating feature, in the order of the participating list.
using TupleVisit = std::function<void(std::span<const std::uint64_t> tuple)>;

// Calls `visit` with every joint cell in row-major order (last feature fastest; the empty list gives one
// empty point) when the joint count is at most 2^20, else with 2^20 uniform samples, cell j of sample i being
// check_sample_hash(i, j) mod extent j. The first error a visit throws ends the walk.
void enumerate_check_points(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                            const TupleVisit& visit);

class PointVectors;
class PointLayout;
class EnsembleAtPoint;
class CheckBatch;
using PointVisit = std::function<void(const PointVectors& point)>;

// The two vectors of a point, both as long as the merged grids and zero outside the participating features.
// Reused from point to point: a write with the features of the write before overwrites their slots, which
// are the only ones it can have set; other features zero both vectors first. So a point costs its own
// features, not the width of the model.
class PointVectors {
 public:
  explicit PointVectors(const MergedGrids& grids);

  // x_cells[f] = cell and rep_bins[model axis of f] = representative model bin of the cell, for each
  // position of `tuple`. Throws internal "check tuple shorter than feats" when the tuple is short.
  void assign(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple);

  std::span<const std::uint32_t> x_cells() const { return x_cells_; }
  std::span<const std::uint8_t> rep_bins() const { return rep_bins_; }

  // `assign` with the guard labels of the walk that calls it.
  void assign_labelled(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple,
                       const char* x_label, const char* rep_label);

  // `assign` of a point of a prepared walk whose cell at position j is cells[j * stride]; cannot fail.
  void assign_laid(const PointLayout& layout, const std::uint32_t* cells, std::size_t stride);
  // The same where every cell fits a byte, the cell of position j at lanes[raw id of j * STEP_LANES].
  void assign_lanes(const PointLayout& layout, const std::uint8_t* lanes);

 private:
  // Zeroes both vectors unless `feats` are those of the last write.
  void start_write(std::span<const std::uint32_t> feats);

  const MergedGrids* grids_;
  std::vector<std::uint32_t> x_cells_;
  std::vector<std::uint8_t> rep_bins_;
  std::vector<std::uint32_t> written_feats_;
};

// enumerate_check_points with every point already turned into its vectors.
void for_each_check_point(std::span<const std::uint32_t> feats, const MergedGrids& grids, const PointVisit& visit);

// The checks take the points of a walk in batches of up to CHECK_VALUE_BATCH, in walk order, each batch with
// the model's value at its points (`ensemble`, as Model::ensemble_f64 gives it) formed together. A batch is
// visited once it is full, and the last one when the walk ends; an error of the walk itself comes after the
// points before it have been visited. A visit takes the points one after another: the correction and any
// error of a point's value come when it asks for that value.
inline constexpr std::size_t CHECK_VALUE_BATCH = STEP_LANES;
using BatchVisit = std::function<void(const CheckBatch& batch)>;
void for_each_check_batch(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                          const EnsembleAtPoint& ensemble, const BatchVisit& visit);

// The same walk with its batches handed over a block at a time, in walk order: a visit that reads each of
// many tables at every point of the block, one table after another, finds a table still in the cache where
// it would have been evicted between two batches. Every batch of a block is full but the walk's last. A block
// holds as many batches as fit CHECK_BLOCK_BYTES, counting `extra_bytes` that the visit keeps per batch, and
// at most CHECK_BLOCK_MAX. All of a block's points are drawn before the visit judges the first of them; a
// visit that judges them in walk order keeps every outcome and error of the walk batch by batch, since
// drawing a point raises nothing that judging the points before it could have preceded (the walk's own
// errors come after the block's visit).
inline constexpr std::size_t CHECK_BLOCK_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t CHECK_BLOCK_MAX = 16;
using BlockVisit = std::function<void(std::span<const CheckBatch> block)>;
void for_each_check_block(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                          const EnsembleAtPoint& ensemble, std::size_t extra_bytes, const BlockVisit& visit);

// The same walks point by point: each point with the model's value there.
using ValuedVisit = std::function<void(const PointVectors& point, double model_value)>;
void for_each_valued_check_point(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                                 const EnsembleAtPoint& ensemble, const ValuedVisit& visit);

// The model's value at a point: engine::Model::ensemble_f64 at the point's `rep_bins` (f0, then each tree's
// weight x leaf in model order, then the correction), with each tree's leaf found without branches, since
// random points defeat branch prediction and the checks evaluate the model a million times. The trees of a small
// set of axes are read as one lookup, first (explain/tree_groups.h), the other trees of the same tests summed
// as one step (merge_identical_steps), and the correction per set of axes (explain/correction_groups.h): where
// no set is folded, no two other trees share their tests and the correction spans one set, the bits of
// ensemble_f64; else the same terms added in another grouping, within the rounding the checks' tolerances allow.
// A model whose trees the fast path cannot read (a split axis beyond the vector, more than three levels, a
// test without a one-byte form) and a vector of another length are handed to ensemble_f64 itself, so its
// errors stay exactly as they are.
//
// Without the intercept (`with_f0` false) the sum starts from 0.0 instead of f0: the value less f0, rounded
// at the magnitude of the trees and corrections alone, for the variance check.
class EnsembleAtPoint {
 public:
  EnsembleAtPoint(const engine::Model& model, std::size_t row_len, bool with_f0 = true);

  double operator()(std::span<const std::uint8_t> rep_bins) const;

  // Whether tree_sums can be used for points of this length: every tree is read by the fast path.
  bool batched(std::size_t row_len) const { return fast_ && row_len == row_len_; }
  // Whether the value reads the point beyond its trees; without a correction, with_correction adds 0.0.
  bool corrected() const { return model_->correction.has_value(); }
  // For each of the STEP_LANES points of `bin_lanes` (one row per model axis, row_len rows), f0 plus every
  // tree's weight x leaf, the folded sets' lookups first and the other trees in model order, twins merged: the
  // value before its correction, as operator() adds it. Only when batched().
  void tree_sums(const std::uint8_t* bin_lanes, std::span<double> out) const;
  // The value of a point from its tree sum: ensemble_f64 adds the correction last.
  double with_correction(double tree_sum, std::span<const std::uint8_t> rep_bins) const {
    return tree_sum + correction_(rep_bins);
  }

 private:
  const engine::Model* model_;
  std::size_t row_len_ = 0;
  double start_ = 0.0;
  bool fast_ = false;
  TreeGroups trees_;             // the trees, folded per small set of axes, the rest as steps
  CorrectionGroups correction_;  // the correction folded per set of axes
};

// Up to CHECK_VALUE_BATCH points of a walk, in walk order: each point's two vectors, and the same points in
// byte lanes (explain/step_sums.h) for the batched evaluations: the lane row of raw feature f holds the
// points' cells of f, that of model axis a their representative bins on a (both 0 outside the walk's
// features). Lanes beyond size() hold no point of this batch. A prepared walk writes only the lanes; a
// point's vectors are then written when they are first asked for.
class CheckBatch {
 public:
  // The lanes are the caller's, one row per merged feature each: `bin_lanes` may be shared by batches filled
  // one after another, since a batch reads them only while it is sealed.
  CheckBatch(const MergedGrids& grids, const EnsembleAtPoint& ensemble, std::span<std::uint8_t> cell_lanes,
             std::span<std::uint8_t> bin_lanes);

  std::size_t size() const { return n_; }
  const PointVectors& point(std::size_t i) const;
  // Rows by raw feature id (as many as merged grids); only when cells_in_lanes().
  const std::uint8_t* cell_lanes() const { return cells_.data(); }
  // False when a cell of this batch is beyond one byte.
  bool cells_in_lanes() const { return !wide_cells_; }

  // The model's value at point i, the correction included; throws the error ensemble_f64 would.
  double model_value(std::size_t i) const;

  // Walk side: the next point (its error leaves the batch as it was), the values of a finished batch, and
  // emptying it for the next.
  void add(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple, const char* x_label,
           const char* rep_label);
  void seal();
  void clear() {
    n_ = 0;
    wide_cells_ = false;
  }
  // The prepared walk's side: the layout every later point follows, then points by their tuples or as a
  // block of sampled points from sample `first` on, up to the batch's end.
  void prepare(const PointLayout& layout);
  void add_laid(std::span<const std::uint64_t> tuple);
  void add_samples(std::uint64_t first, std::uint64_t end);

 private:
  // Point i's vectors, made (with those before it) if they are not yet.
  PointVectors& point_slot(std::size_t i) const;

  const MergedGrids* grids_;
  const EnsembleAtPoint* ensemble_;
  bool batched_ = false;
  LaneKernel kernel_;  // the samples' draw
  const PointLayout* layout_ = nullptr;
  mutable std::vector<PointVectors> points_;
  mutable std::array<bool, CHECK_VALUE_BATCH> written_{};  // whether points_[i] holds point i
  // Position j of point i at j * CHECK_VALUE_BATCH + i; none where every cell fits a byte and the cell lanes
  // hold them.
  std::vector<std::uint32_t> laid_cells_;
  std::span<std::uint8_t> cells_;
  std::span<std::uint8_t> bins_;
  std::vector<double> sums_;
  std::size_t n_ = 0;
  bool wide_cells_ = false;
};

}  // namespace kelvarion::explain
