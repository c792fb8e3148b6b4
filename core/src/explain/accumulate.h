// Raw accumulation: every tree's scaled leaves added into one raw (unpurified) table per feature set over
// merged cells, under the table budget (dense, sparse, deferred to factoring, or refused); plus the tree
// operations later steps share: a tree's support and the leaf of a tuple of merged cells.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "data/mod.h"
#include "engine/model.h"
#include "explain/budget.h"
#include "explain/feature_set.h"
#include "explain/merged_grids.h"
#include "explain/tensor.h"

namespace kelvarion::explain {

struct RawTable {
  Tensor values;
  std::vector<AxisId> axes;  // one per member, ascending raw id
  FeatureSet feature_set;

  bool operator==(const RawTable&) const = default;
};

using RawTables = std::map<FeatureSet, RawTable>;

struct RawAccumulation {
  double intercept = 0.0;               // the model's f0 widened
  RawTables tables;
  std::set<FeatureSet> deferred;        // order-3 sets left to factoring
  std::uint64_t counted_cells = 0;      // its dense tables' cells and sparse tables' entries: the bank's count
};

// The raw features the tree splits on, each once, ascending.
FeatureSet tree_support(std::span<const data::AxisProvenance> provenance, std::span<const engine::Split> splits);

// Leaf index (bit k set when the tuple's cell lies on the low side of split k) of a tuple holding one merged
// cell per member of `set`, in the set's order.
std::size_t leaf_index_for_tuple(std::span<const data::AxisProvenance> provenance,
                                 std::span<const engine::Split> splits, const MergedGrids& grids,
                                 const FeatureSet& set, std::span<const std::uint64_t> cells);

// Sets in bits[p][c] the leaf bits that merged cell c of position p of `set` sets (bit d when the cell's
// representative model bin lies on the low side of split d). Each bits[p] is sized by the caller, one cell for
// a position the set lacks; the tree has at most three levels.
void add_leaf_bits(std::span<const data::AxisProvenance> provenance, std::span<const engine::Split> splits,
                   const MergedGrids& grids, const FeatureSet& set,
                   std::array<std::vector<std::uint8_t>, FeatureSet::MAX_MEMBERS>& bits);

// What becomes of the sparse tables (SparseFallback). Kept: each is accumulated in set order, its entries
// counted against the bank as they are stored. Refused: an explanation centres every table, which would give
// every cell of a sparse one a value, so none can reach its bank (check_centred_budget); the first in set order
// is refused as soon as its density is known (by its density past the threshold, else by its cells), before
// any table is summed or any other sparse table visited.
enum class SparseTables : std::uint8_t { Kept, Refused };

RawAccumulation accumulate(const engine::Model& model, const MergedGrids& grids, const TableBudget& budget,
                           SparseTables sparse = SparseTables::Kept);

// The sets of the dense tables in `tables` and every set within one of them: purification makes a table for
// each anyway, as a margin of the dense table, and no larger than it (every merged axis has a cell or more).
// The budget counts the dense table, so a table over such a set is not a new table for the bank.
std::set<FeatureSet> dense_table_margins(const RawTables& tables);

}  // namespace kelvarion::explain
