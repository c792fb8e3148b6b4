#include "explain/accumulate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "error.h"
#include "explain/step_sums.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

FeatureSet tree_support(std::span<const data::AxisProvenance> provenance, std::span<const engine::Split> splits) {
  std::array<std::uint32_t, FeatureSet::MAX_MEMBERS> ids{};
  std::size_t n = 0;
  for (const engine::Split& s : splits) {
    if (s.axis >= provenance.size()) fail_internal(str("split axis ", s.axis, " absent from provenance"));
    const std::uint32_t raw = provenance[s.axis].raw.value;
    bool seen = false;
    for (std::size_t i = 0; i < n; ++i) seen = seen || ids[i] == raw;
    if (seen) continue;
    if (n == ids.size()) fail_internal("feature set holds more than three raw features");
    ids[n++] = raw;
  }
  return FeatureSet::from_ids(std::span<const std::uint32_t>(ids.data(), n));
}

namespace {

struct SplitPlace {
  std::uint32_t raw;
  std::size_t position;
};

// The raw feature a split tests and its position in `set`.
SplitPlace split_place(std::span<const data::AxisProvenance> provenance, const engine::Split& s,
                       const FeatureSet& set) {
  if (s.axis >= provenance.size()) fail_internal("split axis absent from provenance");
  const std::uint32_t raw = provenance[s.axis].raw.value;
  const std::optional<std::size_t> pos = set.position(raw);
  if (!pos) fail_internal("split raw feature absent from tree support");
  return {raw, *pos};
}

}  // namespace

void add_leaf_bits(std::span<const data::AxisProvenance> provenance, std::span<const engine::Split> splits,
                   const MergedGrids& grids, const FeatureSet& set,
                   std::array<std::vector<std::uint8_t>, FeatureSet::MAX_MEMBERS>& bits) {
  for (std::size_t d = 0; d < splits.size(); ++d) {
    const engine::Split& s = splits[d];
    const auto [raw, pos] = split_place(provenance, s, set);
    const MergedAxis& axis = grids.axis(raw);
    std::vector<std::uint8_t>& b = bits[pos];
    for (std::size_t c = 0; c < b.size(); ++c) {
      if (engine::split_goes_left(s, axis.rep_model_bin(c))) b[c] |= static_cast<std::uint8_t>(1u << d);
    }
  }
}

std::size_t leaf_index_for_tuple(std::span<const data::AxisProvenance> provenance,
                                 std::span<const engine::Split> splits, const MergedGrids& grids,
                                 const FeatureSet& set, std::span<const std::uint64_t> cells) {
  // An oblivious tree has at most three levels; a deeper one has no leaf among the eight.
  if (splits.size() > engine::MAX_DEPTH) fail_internal("oblivious leaf index escaped 0..8");
  std::size_t leaf = 0;
  for (std::size_t k = 0; k < splits.size(); ++k) {
    const engine::Split& s = splits[k];
    const auto [raw, pos] = split_place(provenance, s, set);
    if (pos >= cells.size()) fail_internal("tuple shorter than support");
    const std::uint8_t rep = grids.axis(raw).rep_model_bin(cells[pos]);
    if (engine::split_goes_left(s, rep)) leaf |= std::size_t{1} << k;
  }
  return leaf;
}

namespace {

std::string six_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Creates the raw table of `set` under the budget, or defers the set (returns false) under Factored.
bool create_table(const FeatureSet& set, const MergedGrids& grids, const TableBudget& budget,
                  std::uint64_t& bank_total, RawAccumulation& acc) {
  const std::vector<std::uint64_t> extents = grids.extents(set);
  const std::uint64_t cells = merged_cell_count(extents);
  Tensor values;
  if (cells <= budget.per_table_cells) {
    const std::uint64_t total = util::checked_add<std::uint64_t>(bank_total, cells, "bank cell count overflowed u64");
    if (total > budget.bank_cells) throw PbError::table_budget_exceeded("bank", total, budget.bank_cells);
    values = Tensor::try_zeros(extents);
    bank_total = total;
  } else {
    switch (budget.policy) {
      case OverflowPolicy::Error:
        throw PbError::table_budget_exceeded(str("table ", set), cells, budget.per_table_cells);
      case OverflowPolicy::SparseFallback:
        values = Tensor::try_sparse_zeros(extents);
        break;
      case OverflowPolicy::Factored:
        if (set.size() == 3) {
          util::with_alloc("deferred sets", [&] { acc.deferred.insert(set); });
          return false;
        }
        throw PbError::table_budget_exceeded(str("only order-3 effects can be factored; ", set), cells,
                                             budget.per_table_cells);
      default:
        fail_internal("unknown table overflow policy");
    }
  }
  RawTable table{std::move(values), grids.axis_ids(set), set};
  util::with_alloc("raw tables", [&] { acc.tables.emplace(set, std::move(table)); });
  return true;
}

// One tree laid out on its table. The side of each split is fixed per merged cell of its feature, so the
// low-side bits are worked out once per member and cell (low_bits[p][c]) and or-ed per tuple; this is
// leaf_index_for_tuple without the per-cell lookups. `step` is the same tree as a step over the table's
// coordinates (lane row = position), when every split's low cells have that form.
struct TreeOnTable {
  std::array<std::vector<std::uint8_t>, FeatureSet::MAX_MEMBERS> low_bits;
  std::array<double, engine::N_LEAVES> scaled{};
  std::optional<StepCode> step;
};

TreeOnTable tree_on_table(const engine::Model& model, const engine::ObliviousTree& tree, float alpha,
                          const FeatureSet& set, const MergedGrids& grids, const Tensor& t) {
  if (tree.splits.size() > engine::MAX_DEPTH) fail_internal("oblivious leaf index escaped 0..8");
  TreeOnTable out;
  for (std::size_t p = 0; p < set.size(); ++p) {
    const std::size_t n = p < t.shape.size() ? t.shape[p] : 0;
    out.low_bits[p] = util::alloc_vec<std::uint8_t>(n, "leaf bits", 0);
  }
  StepCode step;
  bool stepped = true;
  std::vector<std::uint8_t> low;
  for (std::size_t k = 0; k < tree.splits.size(); ++k) {
    const engine::Split& s = tree.splits[k];
    const auto [raw, pos] = split_place(model.provenance, s, set);
    if (pos >= t.shape.size()) fail_internal("tuple shorter than support");
    const MergedAxis& axis = grids.axis(raw);
    std::vector<std::uint8_t>& bits = out.low_bits[pos];
    low.assign(bits.size(), 0);
    for (std::size_t c = 0; c < bits.size(); ++c) {
      if (engine::split_goes_left(s, axis.rep_model_bin(c))) {
        bits[c] |= static_cast<std::uint8_t>(1u << k);
        low[c] = 1;
      }
    }
    stepped = stepped && set_level_from_mask(step, k, static_cast<std::uint32_t>(pos), low);
  }
  const double a = static_cast<double>(alpha);
  for (std::size_t l = 0; l < engine::N_LEAVES; ++l) out.scaled[l] = a * static_cast<double>(tree.leaves[l]);
  if (stepped) {
    step.values = out.scaled;
    out.step = step;
  }
  return out;
}

// Adds the tree's scaled leaf into every cell of its table.
void add_tree(const TreeOnTable& tree, Tensor& t) {
  std::array<std::uint64_t, FeatureSet::MAX_MEMBERS> coord_buf{};
  const std::span<std::uint64_t> coord(coord_buf.data(), t.shape.size());
  auto* dense = std::get_if<DenseValues>(&t.data);
  std::uint64_t flat = 0;
  do {
    std::size_t leaf = 0;
    for (std::size_t p = 0; p < coord.size(); ++p) leaf |= tree.low_bits[p][static_cast<std::size_t>(coord[p])];
    if (leaf >= engine::N_LEAVES) fail_internal("oblivious leaf index escaped 0..8");
    if (dense != nullptr) {
      // Row-major walk: the flat index of the k-th visited cell is k.
      if (flat >= dense->size()) throw PbError::shape_mismatch("tensor add coord out of range");
      double& cell = (*dense)[static_cast<std::size_t>(flat)];
      cell = tree.scaled[leaf] + cell;
    } else {
      const std::optional<double> old = t.at(coord);
      if (!old) throw PbError::shape_mismatch("tensor add coord out of range");
      t.set(coord, tree.scaled[leaf] + *old);
    }
    ++flat;
  } while (next_coord(coord, t.shape));
}

// Adds every tree of a dense table at once, each cell taking the trees' values in model order; false (and the
// table untouched) when a tree or the table has no lane form.
bool add_trees_in_lanes(std::span<const TreeOnTable> trees, Tensor& t) {
  std::vector<StepCode> steps;
  util::reserve_vec(steps, trees.size(), "tree steps");
  for (const TreeOnTable& tree : trees) {
    if (!tree.step) return false;
    steps.push_back(*tree.step);
  }
  return add_steps_in_lanes(steps, t);
}

}  // namespace

RawAccumulation accumulate(const engine::Model& model, const MergedGrids& grids, const TableBudget& budget) {
  const bool sparse_fallback = budget.policy == OverflowPolicy::SparseFallback;
  if (sparse_fallback &&
      !(std::isfinite(budget.density_threshold) && budget.density_threshold >= 0.0 && budget.density_threshold <= 1.0)) {
    throw PbError::invalid_config("SparseFallback density_threshold must be finite and in [0, 1]");
  }

  RawAccumulation acc;
  acc.intercept = static_cast<double>(model.f0);
  std::uint64_t bank_total = 0;
  // Every tree is placed (its table made under the budget, its splits read) in model order, which is where
  // every error arises; the trees of one table are then added together, which touches each table once.
  std::map<FeatureSet, std::vector<TreeOnTable>> by_table;
  for (const auto& [alpha, tree] : model.trees) {
    const FeatureSet set = tree_support(model.provenance, tree.splits);
    if (acc.deferred.contains(set)) continue;
    if (!acc.tables.contains(set) && !create_table(set, grids, budget, bank_total, acc)) continue;
    const auto it = acc.tables.find(set);
    if (it == acc.tables.end()) fail_internal("raw table vanished after insert");
    TreeOnTable placed = tree_on_table(model, tree, alpha, set, grids, it->second.values);
    util::with_alloc("raw table trees", [&] { by_table[set].push_back(std::move(placed)); });
  }
  for (const auto& [set, trees] : by_table) {
    Tensor& values = acc.tables.at(set).values;
    if (add_trees_in_lanes(trees, values)) continue;
    for (const TreeOnTable& tree : trees) add_tree(tree, values);
  }

  if (sparse_fallback) {
    for (const auto& [set, table] : acc.tables) {
      const auto* entries = std::get_if<SparseEntries>(&table.values.data);
      if (entries == nullptr) continue;
      std::uint64_t cells = 1;
      for (const std::uint32_t e : table.values.shape) {
        cells = util::checked_mul<std::uint64_t>(cells, e, "merged tensor cell count overflowed u64");
      }
      const double density = static_cast<double>(entries->size()) / static_cast<double>(cells);
      if (density > budget.density_threshold) {
        throw PbError::table_budget_exceeded(str("sparse table ", set, " density ", six_decimals(density),
                                                 " exceeds threshold ", six_decimals(budget.density_threshold)),
                                             cells, budget.per_table_cells);
      }
    }
  }
  acc.dense_cells = bank_total;
  return acc;
}

}  // namespace kelvarion::explain
