// The tables and factored triples of an explanation read at a whole batch of check points at once, for the
// checks that compare them with the model point by point. Each table is read for every point of the batch
// before the next table, so that the reads of a large table overlap instead of waiting one after another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "explain/check_points.h"
#include "explain/factored.h"
#include "explain/merged_grids.h"
#include "explain/step_sums.h"
#include "explain/tensor.h"

namespace kelvarion::explain {

// Items per call of the ranged eval: their values for a batch fill 16 KiB.
inline constexpr std::size_t SCORER_CHUNK = 32;
// The most bytes of tables and steps that the items of one call read: a run of items read at the points of
// several batches in turn stays in the first-level cache.
inline constexpr std::size_t SCORER_CHUNK_BYTES = std::size_t{32} << 10;

// One table to read: its values and the axes that say which raw feature each coordinate comes from.
struct ScoredTable {
  const Tensor* values = nullptr;
  std::span<const AxisId> axes;
};

// The value of item t (the tables in order, then the triples in order) at point i of a batch is
// values[t * STEP_LANES + i]: bit for bit what reading the table cell gives; for a triple, the terms of
// FactoredTriple::eval with the boxes of the same tests summed first (merge_identical_steps), another grouping
// of the same additions within the rounding the checks allow, and its bits where no two boxes share tests.
// `usable` is false when some point of the walk over `feats` could make a reading fail (a coordinate beyond
// its table, a feature beyond the cell vector, a cell beyond a box's mask) or a triple has no step form;
// the caller then reads point by point, where each failure is raised as it always was.
class BatchScorer {
 public:
  // `kernel` reads the dense tables and sums the triples' steps; every kernel gives the same bits.
  BatchScorer(std::vector<ScoredTable> tables, std::span<const FactoredTriple> triples,
              std::span<const std::uint32_t> feats, const MergedGrids& grids,
              LaneKernel kernel = fastest_lane_kernel());

  bool usable() const { return usable_; }
  std::size_t n_items() const { return tables_.size() + triples_.size(); }
  // `values` holds n_items() x STEP_LANES entries. Only when usable() and the batch's cells are in lanes.
  void eval(const CheckBatch& batch, std::span<double> values) const;
  // The same for items [from, to) only, item from + t at values[t * STEP_LANES + i]: a caller that takes the
  // items a few at a time keeps their values in cache.
  void eval(const CheckBatch& batch, std::size_t from, std::size_t to, std::span<double> values) const;
  // Whether `batch` is read in lanes: usable(), and the batch's cells in lanes.
  bool reads(const CheckBatch& batch) const { return usable_ && batch.cells_in_lanes(); }
  // For each run of items in order, and each batch b of `block` that is read in lanes, in turn: the run's values
  // at the batch's points into `values` (as the ranged eval gives them), then take(b, from, to). A run is at
  // most SCORER_CHUNK items, and no more than SCORER_CHUNK_BYTES of what they read unless it is a single item,
  // so it stays in the first-level cache while the block's batches read it.
  template <class Take>
  void eval_block(std::span<const CheckBatch> block, std::span<double> values, Take&& take) const {
    std::size_t from = 0;
    for (const std::size_t to : run_ends_) {
      for (std::size_t b = 0; b < block.size(); ++b) {
        if (!reads(block[b])) continue;
        eval(block[b], from, to, values);
        take(b, from, to);
      }
      from = to;
    }
  }

 private:
  struct Table {
    const Tensor* values = nullptr;
    const double* dense = nullptr;  // the dense cells, or null for sparse storage
    std::size_t rank = 0;
    std::array<std::uint32_t, 3> raw{};
    std::array<std::uint64_t, 3> extent{};
    bool gather = false;  // dense, and its flat indices fit the vector kernels
  };

  // The bytes each item reads, for the runs.
  std::size_t item_bytes(std::size_t item) const;

  std::vector<Table> tables_;
  std::vector<std::vector<StepCode>> triples_;
  std::vector<std::size_t> run_ends_;  // the end of each run of items eval_block reads; none unless usable
  LaneKernel kernel_;
  bool usable_ = true;
};

}  // namespace kelvarion::explain
