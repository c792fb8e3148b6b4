#include "explain/accumulate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "error.h"
#include "explain/purify.h"
#include "explain/step_sums.h"
#include "util/cancel.h"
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

// Adds the tree's scaled leaf into every cell of its dense table.
void add_tree(const TreeOnTable& tree, Tensor& t) {
  std::array<std::uint64_t, FeatureSet::MAX_MEMBERS> coord_buf{};
  const std::span<std::uint64_t> coord(coord_buf.data(), t.shape.size());
  auto& dense = std::get<DenseValues>(t.data);
  std::uint64_t flat = 0;
  do {
    std::size_t leaf = 0;
    for (std::size_t p = 0; p < coord.size(); ++p) leaf |= tree.low_bits[p][static_cast<std::size_t>(coord[p])];
    if (leaf >= engine::N_LEAVES) fail_internal("oblivious leaf index escaped 0..8");
    // Row-major walk: the flat index of the k-th visited cell is k.
    if (flat >= dense.size()) throw PbError::shape_mismatch("tensor add coord out of range");
    double& cell = dense[static_cast<std::size_t>(flat)];
    cell = tree.scaled[leaf] + cell;
    ++flat;
  } while (next_coord(coord, t.shape));
}

// The trees' steps in model order, or nothing when a tree has no step form.
std::optional<std::vector<StepCode>> steps_of(std::span<const TreeOnTable> trees) {
  std::vector<StepCode> steps;
  util::reserve_vec(steps, trees.size(), "tree steps");
  for (const TreeOnTable& tree : trees) {
    if (!tree.step) return std::nullopt;
    steps.push_back(*tree.step);
  }
  return steps;
}

// Cells summed at a time where the trees have no lane form: one pass of each tree over them.
constexpr std::size_t SPARSE_BLOCK = 1024;

// Sums the trees into the cells of a sparse table cell by cell in row-major order, each cell starting from its
// entry (0.0 where it has none) and taking the trees in model order (cell = scaled + cell), and makes the sums
// that are not 0.0 its entries: the entries adding the trees one by one through Tensor::set leaves, without a
// search and an insertion per cell. Only the first `keep` are stored; returns the count of non-zero cells.
std::uint64_t add_trees_sparse(std::span<const TreeOnTable> trees, Tensor& t, std::uint64_t cells, std::uint64_t keep) {
  AscendingCells old(t);
  SparseBuilder next(keep);
  util::CancelMeter meter;
  const std::uint64_t work = std::max<std::uint64_t>(trees.size(), 1);
  const std::optional<std::vector<StepCode>> steps = steps_of(trees);
  std::optional<CellBlocks> blocks = steps ? CellBlocks::over(t.shape) : std::nullopt;
  if (blocks) {
    alignas(64) std::array<double, STEP_LANES> acc{};
    while (const std::size_t m = blocks->next()) {
      meter.add(STEP_LANES * work);
      const std::uint64_t start = blocks->start();
      for (std::size_t i = 0; i < m; ++i) acc[i] = *old.at(start + i);
      sum_steps(*steps, blocks->lanes(), acc);
      for (std::size_t i = 0; i < m; ++i) next.put(start + i, acc[i]);
    }
  } else {
    const std::size_t rank = t.shape.size();
    std::array<std::uint64_t, FeatureSet::MAX_MEMBERS> coord_buf{};
    const std::span<std::uint64_t> coord(coord_buf.data(), rank);
    std::vector<std::array<std::uint32_t, FeatureSet::MAX_MEMBERS>> block_coords =
        util::alloc_vec<std::array<std::uint32_t, FeatureSet::MAX_MEMBERS>>(SPARSE_BLOCK, "sparse accumulation");
    std::vector<double> acc = util::alloc_vec<double>(SPARSE_BLOCK, "sparse accumulation");
    for (std::uint64_t start = 0; start < cells; start += SPARSE_BLOCK) {
      meter.add(SPARSE_BLOCK * work);
      const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(SPARSE_BLOCK, cells - start));
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t p = 0; p < rank; ++p) block_coords[i][p] = static_cast<std::uint32_t>(coord[p]);
        acc[i] = *old.at(start + i);
        next_coord(coord, t.shape);
      }
      for (const TreeOnTable& tree : trees) {
        for (std::size_t i = 0; i < m; ++i) {
          std::size_t leaf = 0;
          for (std::size_t p = 0; p < rank; ++p) leaf |= tree.low_bits[p][block_coords[i][p]];
          if (leaf >= engine::N_LEAVES) fail_internal("oblivious leaf index escaped 0..8");
          acc[i] = tree.scaled[leaf] + acc[i];
        }
      }
      for (std::size_t i = 0; i < m; ++i) next.put(start + i, acc[i]);
    }
  }
  next.put_past(std::get<SparseEntries>(t.data), cells);
  const std::uint64_t non_zero = next.non_zero();
  t.data = next.take();
  return non_zero;
}

// The most non-zero cells a sparse table of `cells` cells may have: the largest n whose density n / cells, in
// f64 as the refusal computes it, is not above the threshold (in [0, 1]).
std::uint64_t allowed_non_zero(std::uint64_t cells, double threshold) {
  const double c = static_cast<double>(cells);
  const double f = std::floor(threshold * c);
  std::uint64_t n = f >= c ? cells : static_cast<std::uint64_t>(f);
  while (n < cells && !(static_cast<double>(n + 1) / c > threshold)) ++n;
  while (n > 0 && static_cast<double>(n) / c > threshold) --n;
  return n;
}

// Accumulates the trees of a sparse table and refuses it as soon as its count of non-zero cells is known to
// put its density above the threshold. Storage stops at the count the threshold allows, and at the room the bank
// has left, so a table never holds more than threshold x cells entries and the bank never more than its
// budget; the count goes on to the last cell, so the refusal names the table's whole density, or the bank's
// whole count. `keep` false stores nothing: only the density is wanted.
void accumulate_sparse(const FeatureSet& set, std::span<const TreeOnTable> trees, Tensor& t, double threshold,
                       const TableBudget& budget, std::uint64_t& bank_total, bool keep) {
  const std::uint64_t cells = shape_cells(t.shape, "merged tensor cell count overflowed u64");
  const std::uint64_t room = budget.bank_cells - std::min(bank_total, budget.bank_cells);
  const std::uint64_t stored = keep ? std::min(allowed_non_zero(cells, threshold), room) : 0;
  const std::uint64_t non_zero = add_trees_sparse(trees, t, cells, stored);
  const double density = static_cast<double>(non_zero) / static_cast<double>(cells);
  if (density > threshold) {
    throw PbError::table_budget_exceeded(
        str("sparse table ", set, " density ", six_decimals(density), " exceeds threshold ", six_decimals(threshold)),
        cells, budget.per_table_cells);
  }
  if (!keep) return;
  const std::uint64_t total = util::checked_add<std::uint64_t>(bank_total, non_zero, "bank cell count overflowed u64");
  if (total > budget.bank_cells) throw PbError::table_budget_exceeded("bank", total, budget.bank_cells);
  bank_total = total;
}

// Adds every tree of a dense table at once, each cell taking the trees' values in model order; false (and the
// table untouched) when a tree or the table has no lane form.
bool add_trees_in_lanes(std::span<const TreeOnTable> trees, Tensor& t) {
  const std::optional<std::vector<StepCode>> steps = steps_of(trees);
  return steps && add_steps_in_lanes(*steps, t);
}

}  // namespace

RawAccumulation accumulate(const engine::Model& model, const MergedGrids& grids, const TableBudget& budget,
                           SparseTables sparse) {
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
  // Only SparseFallback makes sparse tables, and only it refuses them for their density.
  const double threshold = sparse_fallback ? budget.density_threshold : 1.0;
  if (sparse == SparseTables::Refused) {
    // The first sparse table in set order decides the refusal before any table is summed: past the threshold
    // by its density, within it by its cells. Nothing of it is stored.
    for (const auto& [set, trees] : by_table) {
      Tensor& values = acc.tables.at(set).values;
      if (!values.is_sparse()) continue;
      accumulate_sparse(set, trees, values, threshold, budget, bank_total, false);
      check_centred_budget(acc.tables, budget);
      fail_internal("a sparse table passed the centred budget");
    }
  }
  // In ascending set order, so the first sparse table past the threshold is the one refused. Every sparse table
  // has a tree here: it was made for one.
  for (const auto& [set, trees] : by_table) {
    Tensor& values = acc.tables.at(set).values;
    if (values.is_sparse()) {
      accumulate_sparse(set, trees, values, threshold, budget, bank_total, true);
      continue;
    }
    if (add_trees_in_lanes(trees, values)) continue;
    util::CancelMeter meter;
    for (const TreeOnTable& tree : trees) {
      meter.add(std::get<DenseValues>(values.data).size());
      add_tree(tree, values);
    }
  }
  acc.counted_cells = bank_total;
  return acc;
}

std::set<FeatureSet> dense_table_margins(const RawTables& tables) {
  std::set<FeatureSet> out;
  for (const auto& [set, table] : tables) {
    if (!table.values.is_dense()) continue;
    util::check_cancel();
    // Every non-empty subset of at most three members: the masks 1..2^n-1 over the positions.
    const std::size_t n = set.size();
    for (std::uint32_t mask = 1; mask < (1u << n); ++mask) {
      std::array<std::uint32_t, FeatureSet::MAX_MEMBERS> ids{};
      std::size_t m = 0;
      for (std::size_t p = 0; p < n; ++p) {
        if ((mask >> p) & 1u) ids[m++] = set[p];
      }
      const FeatureSet sub = FeatureSet::from_ids(std::span<const std::uint32_t>(ids.data(), m));
      util::with_alloc("table margins", [&] { out.insert(sub); });
    }
  }
  return out;
}

}  // namespace kelvarion::explain
