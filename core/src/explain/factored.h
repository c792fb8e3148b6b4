// Factored three-way effects: an order-3 feature set too large for a dense table kept as one 2x2x2 box per
// tree over the three merged axes, centred under the reference weights, with what centring removed shed into
// the set's pair tables. Also the box algebra (side weights, centring, inner products, evaluation, export).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "engine/model.h"
#include "explain/accumulate.h"
#include "explain/budget.h"
#include "explain/feature_set.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/step_sums.h"
#include "util/cancel.h"

namespace kelvarion::explain {

// One tree's three-way step function. masks[k] has one entry per merged cell of axis position k (cell 0 is
// missing), 1 when the cell lies on the split's low side. Octant o has bit k set when position k is low:
// octant 0 is the all-high corner, octant 7 the all-low one.
struct TripleBox {
  std::array<std::vector<std::uint8_t>, 3> masks;
  std::array<double, 8> octants{};

  bool operator==(const TripleBox&) const = default;
};

// The mean removed along axis k for each combination j of the two other axes:
// j = 2 * (low on the lower remaining position) + (low on the higher remaining position).
using CapturedMeans = std::array<std::array<double, 4>, 3>;

// Per axis, the reference weight of the low cells (lo) and of the others (hi).
struct SideWeights {
  std::array<double, 3> lo{};
  std::array<double, 3> hi{};
};

struct FactoredBoxExport {
  std::array<float, 3> thresholds{};    // finite values at or below go low
  std::array<bool, 3> missing_left{};   // missing goes low
  std::array<double, 8> octants{};

  bool operator==(const FactoredBoxExport&) const = default;
};

struct FactoredTriple {
  std::vector<AxisId> axes;                     // the three members' axes, in set order
  std::array<std::vector<double>, 3> weights;   // copies of the members' reference weights
  std::vector<TripleBox> boxes;                 // one per tree of this support, in model order
  FeatureSet feature_set;
  double variance = 0.0;                        // weighted variance of the sum of the boxes

  // Weighted inner product of boxes a and b (indices into `boxes`).
  double inner(std::size_t a, std::size_t b) const;
  // Sum of the boxes at one merged cell per raw feature id.
  double eval(std::span<const std::uint32_t> x_cells) const;
  std::vector<FactoredBoxExport> export_boxes() const;
};

SideWeights side_weights(const TripleBox& box, const std::array<std::vector<double>, 3>& weights);

// Centres the octants along axes 0, 1, 2 in turn and returns what each pass removed.
CapturedMeans center_box_capturing(std::array<double, 8>& octants, const std::array<double, 3>& lo,
                                   const std::array<double, 3>& hi);

// The weighted variance of the sum of the boxes (centred): inner(i, i), then inner(i, j) + inner(i, j) for each
// later box j, for each box i in order, added from 0.0; bit for bit these inner products, found faster when
// every mask of an axis is the missing cell (or not) followed by a prefix of the finite cells.
double triple_variance(const FactoredTriple& triple);
// The same with a given lane kernel (which must be available) taking the products eight at a time: the same bits.
double triple_variance_with(LaneKernel kernel, const FactoredTriple& triple);

// Builds the triple of `set` (one box per tree whose support is exactly `set`), adds the captured means into
// the raw tables of the set's three pairs (creating them dense when absent) and drops a raw table of `set`.
FactoredTriple factored_shed_into_raw(const engine::Model& model, const FeatureSet& set,
                                      const MergedGrids& grids, const WeightCache& weights,
                                      std::map<FeatureSet, RawTable>& raw_tables);

// The same with the trees of `set` given (indices into model.trees, ascending) and the work counted on `meter`,
// which a loop over many sets shares so that it checks for cancellation across them.
FactoredTriple factored_shed_into_raw(const engine::Model& model, const FeatureSet& set,
                                      std::span<const std::size_t> trees_of_set, const MergedGrids& grids,
                                      const WeightCache& weights, std::map<FeatureSet, RawTable>& raw_tables,
                                      util::CancelMeter& meter);

// The trees of each deferred set, indices into model.trees in model order.
std::map<FeatureSet, std::vector<std::size_t>> trees_by_deferred_set(const engine::Model& model,
                                                                      const std::set<FeatureSet>& deferred);

// The trees of `set` in a map from trees_by_deferred_set: none where the set has no entry.
std::span<const std::size_t> trees_of_set(const std::map<FeatureSet, std::vector<std::size_t>>& trees_of,
                                          const FeatureSet& set);

// Counts against the budget, before any is made, the pair tables that shedding the `deferred` sets creates:
// each pair of a deferred set that `raw_tables` lacks and that lies within no dense table's set (purification
// makes those anyway, see dense_table_margins), each pair once however many sets share it. A pair past
// `per_table_cells` is refused (what = "table {pair}"), and the pairs' cells added onto `bank_total` past
// `bank_cells` (what = "bank"). Returns the bank total with the pairs.
std::uint64_t check_shed_budget(const std::set<FeatureSet>& deferred, const RawTables& raw_tables,
                                const MergedGrids& grids, const TableBudget& budget, std::uint64_t bank_total);

}  // namespace kelvarion::explain
