/*
 * Checks, before purification, that the raw accumulation rebuilds the model at every check point.
 * It gathers every raw feature that the model or any table or triple reads, walks the check points
 * in blocks, and compares each point's ensemble value with intercept plus raw tables plus triples.
 * A batch the BatchScorer can read is summed in SIMD lanes, one row of sums per batch. Any other
 * batch falls back to point_value, which reads each table cell directly. The first point that
 * differs beyond the tolerance fails as internal.
 */
#include "explain/raw_check.h"

#include <algorithm>
#include <array>
#include <vector>

#include "error.h"
#include "explain/batch_scorer.h"
#include "explain/check_points.h"
#include "explain/tolerance.h"
#include "util/checked.h"

namespace kelvarion::explain {

namespace {

// The raw table's value at the point's merged cells.
double raw_table_value(const RawTable& table, std::span<const std::uint32_t> x_cells) {
  const Tensor& t = table.values;
  // Each axis must match one tensor dimension, or the coordinate loop below would index past the
  // shape.
  if (table.axes.size() != t.shape.size()) fail_internal("raw checkpoint coord out of range");
  // A row-major flat index: shape {4, 3} and cells (2, 1) give (0·4 + 2)·3 + 1 = 7. The overflow
  // checks turn a wrapped index into the same internal failure instead of a read of the wrong
  // cell.
  std::uint64_t flat = 0;
  for (std::size_t k = 0; k < table.axes.size(); ++k) {
    const std::uint32_t raw = table.axes[k].raw;
    if (raw >= x_cells.size()) fail_internal("raw checkpoint x_cells missing raw");
    const std::uint64_t c = x_cells[raw];
    if (c >= t.shape[k]) fail_internal("raw checkpoint coord out of range");
    if (__builtin_mul_overflow(flat, static_cast<std::uint64_t>(t.shape[k]), &flat) ||
        __builtin_add_overflow(flat, c, &flat)) {
      fail_internal("raw checkpoint coord out of range");
    }
  }
  const std::optional<double> v = t.at_flat(flat);
  if (!v) fail_internal("raw checkpoint coord out of range");
  return *v;
}

}  // namespace

void verify_raw_accumulation(const engine::Model& model, const RawAccumulation& raw,
                             std::span<const FactoredTriple> triples, const MergedGrids& grids) {
  // The tolerance depends on the model and on each feature's merged cell count.
  const double tol = exactness_tolerances(model, feature_cells(grids)).value;

  std::vector<std::uint32_t> feats = model_features(model);
  // feats becomes the sorted union, without duplicates, of the model's features and every table's
  // and triple's members; both the scorer and the block walk take it.
  for (const auto& [set, table] : raw.tables) feats.insert(feats.end(), set.begin(), set.end());
  for (const FactoredTriple& t : triples) feats.insert(feats.end(), t.feature_set.begin(), t.feature_set.end());
  std::sort(feats.begin(), feats.end());
  feats.erase(std::unique(feats.begin(), feats.end()), feats.end());

  // The tables' side at one point, read as the check defines it.
  const auto point_value = [&](const PointVectors& point) {
    double tables_value = raw.intercept;
    for (const auto& [set, table] : raw.tables) tables_value += raw_table_value(table, point.x_cells());
    for (const FactoredTriple& t : triples) tables_value += t.eval(point.x_cells());
    return tables_value;
  };

  std::vector<ScoredTable> tables;
  util::reserve_vec(tables, raw.tables.size(), "raw check tables");
  for (const auto& [set, table] : raw.tables) tables.push_back({&table.values, table.axes});
  const BatchScorer scorer(std::move(tables), triples, feats, grids);
  std::vector<double> values;
  // Only the lane path needs this buffer: one STEP_LANES row per item of a chunk, which eval_block
  // fills before each callback.
  if (scorer.usable()) values = util::alloc_vec<double>(SCORER_CHUNK * STEP_LANES, "raw check values");

  const EnsembleAtPoint ensemble(model, grids.size());
  std::vector<double> sides;
  // Per batch of a block, its points' sums: intercept first, then the items in order, each item read at every
  // point of the block before the next, before any point is judged.
  const std::size_t side_bytes = STEP_LANES * sizeof(double);
  for_each_check_block(feats, grids, ensemble, side_bytes, [&](std::span<const CheckBatch> block) {
    // The buffer only grows, so it is reused across blocks; each batch owns one STEP_LANES row.
    if (sides.size() < block.size() * STEP_LANES) {
      sides = util::alloc_vec<double>(block.size() * STEP_LANES, "raw check values");
    }
    for (std::size_t b = 0; b < block.size(); ++b) {
      // Only batches in lanes start from the intercept here; point_value adds the intercept itself
      // for the others.
      if (scorer.reads(block[b])) {
        std::fill_n(sides.begin() + static_cast<std::ptrdiff_t>(b * STEP_LANES), STEP_LANES, raw.intercept);
      }
    }
    // The callback gets batch b and the items [from, to) of one chunk. It adds each item's row to
    // the batch's sums, but only for the batch's real points, which may be fewer than STEP_LANES.
    scorer.eval_block(block, values, [&](std::size_t b, std::size_t from, std::size_t to) {
      double* side = sides.data() + b * STEP_LANES;
      for (std::size_t t = 0; t < to - from; ++t) {
        const double* v = values.data() + t * STEP_LANES;
        for (std::size_t i = 0; i < block[b].size(); ++i) side[i] += v[i];
      }
    });
    for (std::size_t b = 0; b < block.size(); ++b) {
      const CheckBatch& batch = block[b];
      const bool in_lanes = scorer.reads(batch);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const double model_value = batch.model_value(i);
        const double tables_value = in_lanes ? sides[b * STEP_LANES + i] : point_value(batch.point(i));
        if (differs_beyond(model_value, tables_value, tol)) {
          fail_internal("raw accumulation does not reconstruct the ensemble");
        }
      }
    }
  });
}

}  // namespace kelvarion::explain
