/*
 * Purifies raw effect tables under a product of per-feature weights, working from order three down
 * to one. Each table is centred along each of its axes in turn, and the weighted mean that is
 * removed is added into the table one order lower, which is created as zeros over the merged
 * extents when absent. Order-one means go into the intercept instead. Axes and values are split
 * into two maps keyed by feature set, so lower tables can be inserted while one order is walked.
 * Each finished table then gets its variance under the weights and is packed, with the merged
 * border grids and the reference measure, into the bank.
 */
#include "explain/purify.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

namespace {

using AxesMap = std::map<FeatureSet, std::vector<AxisId>>;
using ValuesMap = std::map<FeatureSet, Tensor>;

// A tensor seen as outer x len x inner around one axis.
struct AxisSplit {
  std::uint64_t outer = 1;
  std::uint64_t len = 1;
  std::uint64_t inner = 1;
};

// Row-major flat index is (o * len + i) * inner + j. For shape {4, 5, 6} and k = 1 this gives
// outer 4, len 5, inner 6. Each product is checked for u64 overflow under `label`.
AxisSplit split_at(std::span<const std::uint32_t> shape, std::size_t k, const char* label) {
  AxisSplit s;
  for (std::size_t a = 0; a < k; ++a) s.outer = util::checked_mul<std::uint64_t>(s.outer, shape[a], label);
  s.len = shape[k];
  for (std::size_t a = k + 1; a < shape.size(); ++a) {
    s.inner = util::checked_mul<std::uint64_t>(s.inner, shape[a], label);
  }
  return s;
}

// The u32 extents are widened to the u64 extents that `Tensor::try_zeros` takes.
std::vector<std::uint64_t> widened(std::span<const std::uint32_t> shape) {
  return {shape.begin(), shape.end()};
}

// Weighted mean of `t` along axis k (no division: the weights sum to one), added cell by cell in row-major
// order of `t`.
Tensor mean_along(const Tensor& t, std::size_t k, const std::vector<double>& w) {
  if (k >= t.rank()) fail_internal("centering position escaped coord");
  const AxisSplit s = split_at(t.shape, k, "centering coord out of range");
  if (s.len > w.size()) fail_internal("centering cell escaped axis weights");
  // The result keeps every axis but k. A rank-1 input leaves no extents, so its mean is a rank-0
  // tensor of one cell, which the order-1 branch of purify requires.
  std::vector<std::uint64_t> extents;
  for (std::size_t a = 0; a < t.rank(); ++a) {
    if (a != k) extents.push_back(t.shape[a]);
  }
  Tensor mean = Tensor::try_zeros(extents);
  auto& m = std::get<DenseValues>(mean.data);
  const std::uint64_t cells = shape_cells(t.shape, "centering coord out of range");
  util::CancelMeter meter;
  if (const auto* dense = std::get_if<DenseValues>(&t.data)) {
    if (dense->size() != cells) fail_internal("centering coord out of range");
    std::uint64_t flat = 0;
    for (std::uint64_t o = 0; o < s.outer; ++o) {
      meter.add(s.len * s.inner);
      for (std::uint64_t i = 0; i < s.len; ++i) {
        for (std::uint64_t j = 0; j < s.inner; ++j, ++flat) {
          double& cell = m[o * s.inner + j];
          // Cell o, j collects w[i] times the value over i, which is the weighted mean along axis
          // k.
          cell = w[i] * (*dense)[flat] + cell;
        }
      }
    }
  } else {
    // Absent cells hold 0.0 and would add +0.0, which changes no sum that starts at +0.0.
    for (const auto& [flat, value] : std::get<SparseEntries>(t.data)) {
      meter.add(1);
      // Entries whose flat index lies past the shape's cell count are skipped rather than read.
      if (flat >= cells) continue;
      // Decodes flat into (o, i, j). With len 5 and inner 6, flat 47 gives o 1, i 2, j 5.
      const std::uint64_t o = flat / (s.len * s.inner);
      const std::uint64_t i = (flat / s.inner) % s.len;
      const std::uint64_t j = flat % s.inner;
      double& cell = m[o * s.inner + j];
      cell = w[i] * value + cell;
    }
  }
  return mean;
}

// T[u] -= M[u without k], every cell in row-major order.
void centre_along(Tensor& t, std::size_t k, const std::vector<double>& m) {
  const AxisSplit s = split_at(t.shape, k, "centering coord out of range");
  const std::uint64_t cells = shape_cells(t.shape, "centering coord out of range");
  // The mean must have one cell per (outer, inner) pair, as `mean_along` returns for the same
  // axis.
  if (m.size() != s.outer * s.inner) fail_internal("centering mean coord out of range");
  if (auto* dense = std::get_if<DenseValues>(&t.data)) {
    if (dense->size() != cells) fail_internal("centering coord out of range");
    util::CancelMeter meter;
    std::uint64_t flat = 0;
    for (std::uint64_t o = 0; o < s.outer; ++o) {
      meter.add(s.len * s.inner);
      for (std::uint64_t i = 0; i < s.len; ++i) {
        for (std::uint64_t j = 0; j < s.inner; ++j, ++flat) (*dense)[flat] -= m[o * s.inner + j];
      }
    }
    return;
  }
  // The sparse path goes through `update_cells`. Each flat index drops its axis-k coordinate to
  // find the mean cell it subtracts.
  update_cells(t, cells, [&](std::uint64_t flat, double old) {
    const std::uint64_t o = flat / (s.len * s.inner);
    const std::uint64_t j = flat % s.inner;
    return old - m[o * s.inner + j];
  });
}

// Adds the mean of a centred axis into the table one order lower, cell by cell: new = mean + old.
void cascade_into(Tensor& target, const Tensor& mean) {
  const auto& m = std::get<DenseValues>(mean.data);
  // A cascaded mean has exactly the lower table's shape, so the common case adds cell by cell
  // through `update_cells`.
  if (target.shape == mean.shape) {
    const std::uint64_t cells = shape_cells(target.shape, "cascade mean coord out of range");
    if (m.size() != cells) fail_internal("cascade mean coord out of range");
    // A dense target whose value count disagrees with its shape is refused as a shape mismatch
    // before anything is added.
    if (const auto* dense = std::get_if<DenseValues>(&target.data); dense && dense->size() != cells) {
      throw PbError::shape_mismatch("tensor add coord out of range");
    }
    update_cells(target, cells, [&](std::uint64_t flat, double old) { return m[flat] + old; });
    return;
  }
  // Shapes that disagree cannot come from a cascade; walk the target and let each read and add report it.
  std::vector<std::uint64_t> coord(target.rank(), 0);
  util::CancelMeter meter;
  do {
    meter.add(1);
    const auto value = mean.at(coord);
    if (!value) fail_internal("cascade mean coord out of range");
    target.add(coord, *value);
  } while (next_coord(coord, target.shape));
}

// Variance of one table under the product of its members' weights: s2 - s1^2.
double table_variance(const Tensor& t, const FeatureSet& set, const WeightCache& weights) {
  // Axis a of the table is weighted by the weights of member a of the set, so the table must not
  // have more axes than members.
  if (t.rank() > set.size()) fail_internal("variance axis escaped support");
  std::vector<const std::vector<double>*> ws;
  for (std::size_t a = 0; a < t.rank(); ++a) {
    ws.push_back(&weights.weights(set[a]));
    if (t.shape[a] > ws.back()->size()) fail_internal("variance cell escaped axis weights");
  }
  const std::uint64_t cells = shape_cells(t.shape, "variance coord out of range");
  double s1 = 0.0;
  double s2 = 0.0;
  std::vector<std::uint64_t> coord(t.rank(), 0);
  util::CancelMeter meter;
  auto accumulate_cell = [&](double v) {
    meter.add(1);
    double w = 1.0;
    // The joint weight of a cell is the product of its members' weights, taken from 1.0 in axis
    // order.
    for (std::size_t a = 0; a < coord.size(); ++a) w = w * (*ws[a])[coord[a]];
    s1 += w * v;
    s2 += v * (w * v);
  };
  if (const auto* dense = std::get_if<DenseValues>(&t.data)) {
    if (dense->size() != cells) fail_internal("variance coord out of range");
    std::uint64_t flat = 0;
    do {
      accumulate_cell((*dense)[flat++]);
    } while (next_coord(coord, t.shape));
  } else {
    // Absent cells hold 0.0 and add +0.0 to both sums, which starts and stays away from -0.0.
    for (const auto& [flat, value] : std::get<SparseEntries>(t.data)) {
      if (flat >= cells) continue;
      std::uint64_t rest = flat;
      // Recovers the coordinate from flat with the last axis fastest. For shape {3, 4}, flat 9
      // becomes {2, 1}.
      for (std::size_t a = coord.size(); a-- > 0;) {
        coord[a] = rest % t.shape[a];
        rest /= t.shape[a];
      }
      accumulate_cell(value);
    }
  }
  // With weights summing to one, s1 is the weighted mean and s2 the weighted mean square.
  return s2 - s1 * s1;
}

}  // namespace

// Dense tables pass. The first sparse one in set order throws, reporting its full cell count
// against the per-table limit.
void check_centred_budget(const RawTables& tables, const TableBudget& budget) {
  for (const auto& [set, table] : tables) {
    if (!table.values.is_sparse()) continue;
    const std::uint64_t cells = shape_cells(table.values.shape, "merged tensor cell count overflowed u64");
    throw PbError::table_budget_exceeded(util::str("table ", set), cells, budget.per_table_cells);
  }
}

TableBank purify(RawAccumulation raw, const WeightCache& weights, const MergedGrids& grids, PurifyMode mode) {
  // Only SinglePass is accepted; any other mode is an invalid config.
  if (mode != PurifyMode::SinglePass) {
    throw PbError::invalid_config("v1 purify is SinglePass only (product/uniform w)");
  }
  AxesMap axes;
  ValuesMap values;
  // The raw tables are moved out, so `raw` no longer holds them after this loop.
  for (auto& [set, table] : raw.tables) {
    axes.insert_or_assign(set, std::move(table.axes));
    values.insert_or_assign(set, std::move(table.values));
  }
  raw.tables.clear();
  double intercept = raw.intercept;

  // An order's means land only in the order below, so walking downward leaves each table complete
  // before it is centred.
  for (std::size_t order = 3; order >= 1; --order) {
    // The sets are copied first because cascading inserts new lower-order entries into `values`
    // while this order is walked.
    std::vector<FeatureSet> snapshot;
    for (const auto& [set, _] : values) {
      if (set.size() == order) snapshot.push_back(set);
    }
    for (const FeatureSet& set : snapshot) {
      // Axes are centred one after another. The mean along a later axis is taken from the table
      // already centred along the earlier ones.
      for (std::size_t k = 0; k < order; ++k) {
        if (k >= set.size()) fail_internal("purify axis position escaped support");
        const std::vector<double>& w = weights.weights(set[k]);
        const auto it = values.find(set);
        if (it == values.end()) fail_internal("purify support vanished");
        Tensor& table = it->second;
        const Tensor mean = mean_along(table, k, w);
        // After this step the table's weighted mean along axis k is zero, within rounding.
        centre_along(table, k, std::get<DenseValues>(mean.data));
        if (order == 1) {
          const auto& m = std::get<DenseValues>(mean.data);
          if (mean.rank() != 0 || m.size() != 1) fail_internal("order-1 mean is not a scalar");
          // An order-one table's mean has no lower table to go to, so it is folded into the
          // intercept.
          intercept = intercept + m[0];
          continue;
        }
        const FeatureSet lower = set.without(k);
        // A lower table that no raw table supplied starts as zeros over the merged extents of its
        // features, with matching axes.
        if (!values.contains(lower)) {
          axes.insert_or_assign(lower, grids.axis_ids(lower));
          values.insert_or_assign(lower, Tensor::try_zeros(grids.extents(lower)));
        }
        const auto target = values.find(lower);
        if (target == values.end()) fail_internal("cascade target vanished");
        cascade_into(target->second, mean);
      }
    }
  }

  TableBank bank;
  util::reserve_vec(bank.tables, values.size(), "effect table list");
  for (auto& [set, table] : values) {
    const auto axes_it = axes.find(set);
    if (axes_it == axes.end()) fail_internal("table lost its axes");
    EffectTable effect;
    effect.axes = axes_it->second;
    // The variance is taken on the centred values, before they are moved into the effect.
    effect.variance = table_variance(table, set, weights);
    // The support starts as zeros over the same extents as the values.
    effect.support = Tensor::try_zeros(widened(table.shape));
    effect.values = std::move(table);
    effect.feature_set = set;
    bank.tables.push_back(std::move(effect));
  }
  bank.grids = grids.border_grids();
  bank.reference_measure = weights.measure;
  bank.intercept = intercept;
  return bank;
}

}  // namespace kelvarion::explain
