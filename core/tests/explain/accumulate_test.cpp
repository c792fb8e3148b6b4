#include "explain/accumulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "grid_models.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;
using namespace testing;

constexpr std::array<float, 8> LEAVES_A{1.0f, -2.0f, 3.5f, 0.25f, 5.0f, -6.0f, 7.0f, 0.125f};
constexpr std::array<float, 8> LEAVES_B{0.1f, 0.2f, -0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
constexpr std::array<float, 8> LEAVES_C{-1.5f, 2.25f, 3.0f, -4.0f, 0.3f, 9.0f, -0.7f, 11.0f};

// Trees 0 and 1 share the support {0, 2} (splits in different orders); tree 2 covers {0, 1, 2}; tree 3 has
// no split and lands in the table of the empty set.
engine::Model four_trees() {
  return model({grid({1.0f, 2.0f, 3.0f, 4.0f}), grid({10.0f, 20.0f}), grid({0.5f})}, 0.375f,
               {{0.5f, tree({{2, 1, true}, {0, 3, false}}, LEAVES_A)},
                {-1.25f, tree({{0, 1, true}, {2, 1, false}}, LEAVES_B)},
                {2.0f, tree({{1, 2, false}, {0, 2, true}, {2, 1, true}}, LEAVES_C)},
                {0.75f, tree({}, {3.0f})}});
}

// The merged cell of every member of `set` for one model row, in the set's order.
std::vector<std::uint64_t> cells_of(const MergedGrids& g, const FeatureSet& set, std::span<const std::uint8_t> row) {
  std::vector<std::uint64_t> cells;
  for (const std::uint32_t raw : set) cells.push_back(g.axis(raw).model_bin_to_cell(row[g.axis(raw).model_axis]));
  return cells;
}

// Each table at the cells of a model row equals the model's own leaf lookups of the trees of its support,
// added in tree order; intercept + every table reproduces the ensemble. Checked at every model bin.
void expect_tables_match_lookups(const engine::Model& m, const MergedGrids& g, const RawAccumulation& acc) {
  for_each_model_row(m, [&](std::span<const std::uint8_t> row) {
    std::map<FeatureSet, double> expected;
    for (const auto& [alpha, t] : m.trees) {
      double& e = expected[tree_support(m.provenance, t.splits)];
      e = static_cast<double>(alpha) * static_cast<double>(t.lookup(row)) + e;
    }
    ASSERT_EQ(expected.size(), acc.tables.size());
    double total = acc.intercept;
    for (const auto& [set, table] : acc.tables) {
      const std::optional<double> v = table.values.at(cells_of(g, set, row));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, expected.at(set)) << to_display(set);
      total += *v;
    }
    EXPECT_NEAR(total, m.ensemble_f64(row), 1e-12);
  });
}

TEST(Accumulate, TablesEqualTheModelAtEveryModelBin) {
  const engine::Model m = four_trees();
  const MergedGrids g = MergedGrids::from_model(m);
  const RawAccumulation acc = accumulate(m, g, TableBudget{});
  EXPECT_EQ(acc.intercept, 0.375);
  EXPECT_TRUE(acc.deferred.empty());
  std::vector<FeatureSet> keys;
  for (const auto& [set, table] : acc.tables) {
    keys.push_back(set);
    EXPECT_EQ(table.feature_set, set);
    EXPECT_EQ(table.axes, g.axis_ids(set));
    EXPECT_TRUE(table.values.is_dense());
  }
  EXPECT_EQ(keys, (std::vector<FeatureSet>{{}, {0, 1, 2}, {0, 2}}));
  expect_tables_match_lookups(m, g, acc);
}

TEST(Accumulate, SupportIsSortedWhateverTheSplitOrder) {
  std::vector<data::BorderGrid> grids(8, grid({0.0f}));
  grids[2] = grid({1.0f, 2.0f, 3.0f});
  grids[5] = grid({-1.0f, 1.0f});
  grids[7] = grid({4.0f, 8.0f});
  const engine::Model m = model(grids, 0.0f, {{1.5f, tree({{5, 2, true}, {2, 1, false}, {7, 1, true}}, LEAVES_C)}});
  const FeatureSet support = tree_support(m.provenance, m.trees[0].second.splits);
  EXPECT_EQ(support, (FeatureSet{2, 5, 7}));
  const MergedGrids g = MergedGrids::from_model(m);
  const RawAccumulation acc = accumulate(m, g, TableBudget{});
  ASSERT_EQ(acc.tables.size(), 1u);
  EXPECT_TRUE(acc.tables.contains(support));
  expect_tables_match_lookups(m, g, acc);
  // leaf_index_for_tuple takes its bits in split order, as the model's own lookup does.
  for_each_model_row(m, [&](std::span<const std::uint8_t> row) {
    const std::size_t leaf =
        leaf_index_for_tuple(m.provenance, m.trees[0].second.splits, g, support, cells_of(g, support, row));
    EXPECT_EQ(m.trees[0].second.leaves[leaf], m.trees[0].second.lookup(row));
  });
}

TEST(Accumulate, TreeOperationErrors) {
  const engine::Model m = four_trees();
  const MergedGrids g = MergedGrids::from_model(m);
  const std::vector<engine::Split> splits{{2, 1, true}, {0, 3, false}};
  const std::vector<std::uint64_t> cells{1, 1};
  EXPECT_EQ(error_of([&] { tree_support(m.provenance, std::vector<engine::Split>{{0, 1, true}, {3, 1, true}}); }),
            "internal bug: split axis 3 absent from provenance");
  EXPECT_EQ(error_of([&] { leaf_index_for_tuple(m.provenance, splits, g, FeatureSet{0}, cells); }),
            "internal bug: split raw feature absent from tree support");
  EXPECT_EQ(error_of([&] { leaf_index_for_tuple(m.provenance, splits, g, FeatureSet{0, 2}, std::vector<std::uint64_t>{1}); }),
            "internal bug: tuple shorter than support");
  EXPECT_EQ(leaf_index_for_tuple(m.provenance, {}, g, FeatureSet{}, {}), 0u);

  // Trees deeper than three levels are not oblivious trees of this system: a fourth distinct feature, or a
  // fourth level on a repeated feature, is refused rather than explained from its first three levels.
  engine::Model deep = model(std::vector<data::BorderGrid>(4, grid({0.0f, 1.0f})), 0.0f, {});
  deep.trees = {{1.0f, tree({{0, 1, true}, {1, 1, true}, {2, 1, true}, {3, 1, true}}, LEAVES_A)}};
  EXPECT_EQ(error_of([&] { accumulate(deep, MergedGrids::from_model(deep), TableBudget{}); }),
            "internal bug: feature set holds more than three raw features");
  deep.trees = {{1.0f, tree({{0, 1, true}, {1, 1, true}, {2, 1, true}, {0, 2, true}}, LEAVES_A)}};
  EXPECT_EQ(error_of([&] { accumulate(deep, MergedGrids::from_model(deep), TableBudget{}); }),
            "internal bug: oblivious leaf index escaped 0..8");
}

// Merged cells: f0 4 (two borders used), f1 3, f2 3. Tables: {0, 1} 12 cells, {0, 1, 2} 36, {2} 3.
engine::Model budget_model() {
  return model({grid({1.0f, 2.0f, 3.0f}), grid({10.0f, 20.0f}), grid({0.5f, 1.5f})}, -0.5f,
               {{1.0f, tree({{0, 1, true}, {1, 2, false}}, LEAVES_A)},
                {0.5f, tree({{2, 2, false}, {0, 3, true}, {1, 2, true}}, LEAVES_B)},
                {0.25f, tree({{1, 2, true}, {2, 2, true}, {0, 1, false}}, LEAVES_C)},
                {2.0f, tree({{2, 2, true}}, LEAVES_A)}});
}

TEST(Accumulate, BudgetLimitsAreInclusive) {
  const engine::Model m = budget_model();
  const MergedGrids g = MergedGrids::from_model(m);
  for (const OverflowPolicy policy : {OverflowPolicy::Error, OverflowPolicy::SparseFallback, OverflowPolicy::Factored}) {
    const RawAccumulation acc = accumulate(m, g, TableBudget{policy, 0.05, 36, 51});
    ASSERT_EQ(acc.tables.size(), 3u);
    for (const auto& [set, table] : acc.tables) EXPECT_TRUE(table.values.is_dense());
    expect_tables_match_lookups(m, g, acc);
    EXPECT_EQ(error_of([&] { accumulate(m, g, TableBudget{policy, 0.05, 36, 50}); }),
              "table budget exceeded: bank would materialize 51 cells (budget 50)");
  }
}

TEST(Accumulate, OversizedTableUnderEachPolicy) {
  const engine::Model m = budget_model();
  const MergedGrids g = MergedGrids::from_model(m);
  EXPECT_EQ(error_of([&] { accumulate(m, g, TableBudget{OverflowPolicy::Error, 0.05, 35, 1000}); }),
            "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 36 cells (budget 35)");

  // Factored: the three-way set is deferred, every tree of it skipped, and its cells count nowhere
  // (a bank budget of exactly the other two tables passes).
  const RawAccumulation factored = accumulate(m, g, TableBudget{OverflowPolicy::Factored, 0.05, 35, 15});
  EXPECT_EQ(factored.deferred, (std::set<FeatureSet>{{0, 1, 2}}));
  EXPECT_FALSE(factored.tables.contains(FeatureSet{0, 1, 2}));
  EXPECT_EQ(factored.tables.size(), 2u);
  EXPECT_EQ(error_of([&] { accumulate(m, g, TableBudget{OverflowPolicy::Factored, 0.05, 11, 1000}); }),
            "table budget exceeded: only order-3 effects can be factored; FeatureSet([0, 1]) would materialize 12 "
            "cells (budget 11)");

  // Sparse fallback: the same values as dense, stored sparse, every stored entry (all 36 cells are non-zero)
  // counted in the bank with the dense tables' 15 cells; one entry past the bank is refused, with the whole
  // count, and stores no more than the bank has room for.
  const RawAccumulation sparse = accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, 1.0, 35, 51});
  EXPECT_TRUE(sparse.tables.at(FeatureSet{0, 1, 2}).values.is_sparse());
  EXPECT_EQ(std::get<SparseEntries>(sparse.tables.at(FeatureSet{0, 1, 2}).values.data).size(), 36u);
  EXPECT_EQ(sparse.counted_cells, 51u);
  expect_tables_match_lookups(m, g, sparse);
  for (const std::uint64_t bank : {50u, 15u}) {
    EXPECT_EQ(error_of([&] { accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, 1.0, 35, bank}); }),
              "table budget exceeded: bank would materialize 51 cells (budget " + std::to_string(bank) + ")");
  }
  // A table past its density is refused by its density, whatever the bank's room.
  EXPECT_EQ(error_of([&] { accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, 0.5, 35, 15}); }),
            "table budget exceeded: sparse table FeatureSet([0, 1, 2]) density 1.000000 exceeds threshold 0.500000 "
            "would materialize 36 cells (budget 35)");
}

// One feature with 20 merged cells (18 trees cut at bins 1..18, all zero but the first), so the only non-zero
// cells are the low side of bin_le 1: cell 1, plus the missing cell when missing goes left.
engine::Model one_hot_cells(bool missing_left) {
  std::vector<float> borders;
  for (int i = 0; i < 18; ++i) borders.push_back(static_cast<float>(i));
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  trees.push_back({1.0f, tree({{0, 1, missing_left}}, {0.0f, 4.0f})});
  for (std::uint8_t b = 2; b <= 18; ++b) trees.push_back({1.0f, tree({{0, b, true}}, {})});
  return model({grid(borders)}, 0.0f, std::move(trees));
}

TEST(Accumulate, SparseDensityThreshold) {
  const TableBudget budget{OverflowPolicy::SparseFallback, 0.05, 19, 1000};
  const engine::Model one = one_hot_cells(false);
  const RawAccumulation acc = accumulate(one, MergedGrids::from_model(one), budget);
  const Tensor& t = acc.tables.at(FeatureSet{0}).values;
  EXPECT_EQ(t.shape, (std::vector<std::uint32_t>{20}));
  EXPECT_EQ(std::get<SparseEntries>(t.data), (SparseEntries{{1, 4.0}}));

  const engine::Model two = one_hot_cells(true);
  EXPECT_EQ(error_of([&] { accumulate(two, MergedGrids::from_model(two), budget); }),
            "table budget exceeded: sparse table FeatureSet([0]) density 0.100000 exceeds threshold 0.050000 would "
            "materialize 20 cells (budget 19)");
  TableBudget loose = budget;
  loose.density_threshold = 0.1;
  EXPECT_EQ(accumulate(two, MergedGrids::from_model(two), loose).tables.size(), 1u);
}

// Merged cells: f0 7, f1 6, f2 9, so the triple's 378 cells run over five full blocks of 64 and a part. Trees:
// two that cancel to exactly zero in every cell (the second's leaves permuted for its split order), one that
// then makes a corner non-zero again, -0.0 leaves, 1e20 + 1 - 1e20 on a corner (zero in this order, 1 in
// another), a NaN leaf on a corner, and one-feature and two-feature trees for tables of lower order.
engine::Model cancelling_trees() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto corner = [](float v) { return std::array<float, 8>{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, v}; };
  return model(
      {grid({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}), grid({1.0f, 2.0f, 3.0f, 4.0f}),
       grid({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f})},
      0.0f,
      {{0.5f, tree({{0, 2, true}, {1, 3, false}, {2, 4, true}}, LEAVES_A)},
       {-0.5f,
        tree({{2, 4, true}, {0, 2, true}, {1, 3, false}}, {1.0f, 5.0f, -2.0f, -6.0f, 3.5f, 7.0f, 0.25f, 0.125f})},
       {1.0f, tree({{0, 4, false}, {2, 7, true}, {1, 2, true}}, corner(1.5f))},
       {1.0f, tree({{1, 2, true}, {0, 5, false}, {2, 2, false}}, {-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 2.0f, -0.0f, 0.0f})},
       {1.0f, tree({{2, 3, true}, {0, 3, true}, {1, 4, true}}, corner(1e20f))},
       {1.0f, tree({{2, 6, false}, {1, 4, true}, {0, 3, false}}, corner(1.0f))},
       {1.0f, tree({{0, 3, true}, {2, 3, true}, {1, 4, true}}, corner(-1e20f))},
       {2.0f, tree({{0, 1, false}, {1, 1, false}, {2, 1, false}}, corner(nan))},
       {1.0f, tree({{1, 3, true}}, {0.75f, -0.75f})},
       {0.5f, tree({{2, 5, false}, {0, 3, true}}, {1.0f, 0.0f, -1.0f, 0.0f})},
       {0.5f, tree({{0, 3, true}, {2, 5, false}}, {-1.0f, 0.0f, 1.0f, 0.0f})}});
}

// A sparse table as the accumulation defines it: every tree of its set, in model order, added cell by cell
// through Tensor::at and Tensor::set (the old value read, the scaled leaf added to it, the sum written back).
Tensor sparse_by_cells(const engine::Model& m, const MergedGrids& g, const FeatureSet& set) {
  Tensor t = Tensor::try_sparse_zeros(g.extents(set));
  for (const auto& [alpha, tr] : m.trees) {
    if (tree_support(m.provenance, tr.splits) != set) continue;
    std::vector<std::uint64_t> coord(set.size(), 0);
    do {
      const std::size_t leaf = leaf_index_for_tuple(m.provenance, tr.splits, g, set, coord);
      t.set(coord, static_cast<double>(alpha) * static_cast<double>(tr.leaves[leaf]) + *t.at(coord));
    } while (next_coord(coord, t.shape));
  }
  return t;
}

// Entries as (flat index, value bits): NaN and the sign of zero compare exactly.
std::vector<std::pair<std::uint64_t, std::uint64_t>> entry_bits(const Tensor& t) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [flat, v] : std::get<SparseEntries>(t.data)) out.emplace_back(flat, std::bit_cast<std::uint64_t>(v));
  return out;
}

TEST(Accumulate, SparseTablesHoldExactlyTheEntriesCellByCellSetsLeave) {
  const engine::Model m = cancelling_trees();
  const MergedGrids g = MergedGrids::from_model(m);
  const RawAccumulation acc = accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, 1.0, 5, 1000});
  EXPECT_EQ(acc.tables.size(), 3u);
  for (const auto& [set, table] : acc.tables) {
    ASSERT_TRUE(table.values.is_sparse()) << to_display(set);
    const Tensor expected = sparse_by_cells(m, g, set);
    EXPECT_EQ(table.values.shape, expected.shape) << to_display(set);
    EXPECT_EQ(entry_bits(table.values), entry_bits(expected)) << to_display(set);
  }
  // The cases the trees were made for are there: most cells cancelled, some came back, and the NaN corner.
  const auto& triple = std::get<SparseEntries>(acc.tables.at(FeatureSet{0, 1, 2}).values.data);
  EXPECT_GT(triple.size(), 21u);
  EXPECT_LT(triple.size(), 357u);
  EXPECT_TRUE(std::any_of(triple.begin(), triple.end(), [](const auto& e) { return std::isnan(e.second); }));
  // The dense tables hold the same values.
  const RawAccumulation dense = accumulate(m, g, TableBudget{OverflowPolicy::Error, 0.05, 1000, 1000});
  for (const auto& [set, table] : acc.tables) {
    const std::vector<double> a = table.values.dense_values();
    const std::vector<double> b = dense.tables.at(set).values.dense_values();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != 0.0 || b[i] != 0.0) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << to_display(set) << i;
      }
    }
  }
}

TEST(Accumulate, SparseRefusalNamesTheDensityOfEveryCell) {
  // The first sparse table in set order whose density is above the threshold is refused, with the density of
  // its whole count even though it stops being stored at the threshold.
  const engine::Model m = cancelling_trees();
  const MergedGrids g = MergedGrids::from_model(m);
  std::map<FeatureSet, std::size_t> non_zero;
  for (const FeatureSet& set : {FeatureSet{0, 1, 2}, FeatureSet{0, 2}, FeatureSet{1}}) {
    non_zero[set] = std::get<SparseEntries>(sparse_by_cells(m, g, set).data).size();
  }
  const auto cells = [&](const FeatureSet& set) {
    std::uint64_t n = 1;
    for (const std::uint64_t e : g.extents(set)) n *= e;
    return n;
  };
  const auto density = [&](const FeatureSet& set) {
    return static_cast<double>(non_zero[set]) / static_cast<double>(cells(set));
  };
  const auto six = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return std::string(buf);
  };
  const double triple = density(FeatureSet{0, 1, 2});
  ASSERT_GT(triple, 0.05);
  ASSERT_LT(triple, 0.95);
  for (const double threshold : {0.0, 0.05, triple * 0.999}) {
    EXPECT_EQ(error_of([&] {
                accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, threshold, 5, 1000});
              }),
              "table budget exceeded: sparse table FeatureSet([0, 1, 2]) density " + six(triple) +
                  " exceeds threshold " + six(threshold) + " would materialize 378 cells (budget 5)")
        << threshold;
  }
  // At exactly its density the triple passes, with every entry; the next table past the threshold is refused.
  const FeatureSet next = density(FeatureSet{0, 2}) > triple ? FeatureSet{0, 2} : FeatureSet{1};
  ASSERT_GT(density(next), triple);
  EXPECT_EQ(error_of([&] {
              accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, triple, 5, 1000});
            }),
            "table budget exceeded: sparse table " + to_display(next) + " density " + six(density(next)) +
                " exceeds threshold " + six(triple) + " would materialize " + std::to_string(cells(next)) +
                " cells (budget 5)");
  const double highest = std::max({triple, density(FeatureSet{0, 2}), density(FeatureSet{1})});
  const RawAccumulation acc = accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, highest, 5, 1000});
  const FeatureSet all{0, 1, 2};
  EXPECT_EQ(std::get<SparseEntries>(acc.tables.at(all).values.data).size(), non_zero[all]);

  // As an explanation accumulates: the first sparse table in set order decides, by its density past the
  // threshold, else by its cells, which centring would fill, whatever the tables after it hold.
  const std::string by_cells = "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 378 cells (budget 5)";
  for (const double threshold : {0.05, triple, highest}) {
    EXPECT_EQ(error_of([&] {
                accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, threshold, 5, 1000}, SparseTables::Refused);
              }),
              threshold < triple ? "table budget exceeded: sparse table FeatureSet([0, 1, 2]) density " + six(triple) +
                                       " exceeds threshold " + six(threshold) + " would materialize 378 cells (budget 5)"
                                 : by_cells)
        << threshold;
  }
  // Without a sparse table nothing changes.
  const engine::Model b = budget_model();
  const MergedGrids bg = MergedGrids::from_model(b);
  const RawAccumulation kept = accumulate(b, bg, TableBudget{OverflowPolicy::Error, 0.05, 36, 51});
  const RawAccumulation refused =
      accumulate(b, bg, TableBudget{OverflowPolicy::SparseFallback, 0.05, 36, 51}, SparseTables::Refused);
  EXPECT_EQ(refused.tables, kept.tables);
  EXPECT_EQ(refused.counted_cells, 51u);
}

TEST(Accumulate, DensityThresholdIsCheckedOnlyUnderSparseFallback) {
  const engine::Model m = budget_model();
  const MergedGrids g = MergedGrids::from_model(m);
  const std::string refused = "invalid config: SparseFallback density_threshold must be finite and in [0, 1]";
  for (const double threshold : {std::numeric_limits<double>::quiet_NaN(), 1.5, -0.25,
                                 std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(error_of([&] { accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, threshold, 36, 1000}); }),
              refused);
    for (const OverflowPolicy p : {OverflowPolicy::Error, OverflowPolicy::Factored}) {
      EXPECT_EQ(accumulate(m, g, TableBudget{p, threshold, 36, 1000}).tables.size(), 3u);
    }
  }
  for (const double threshold : {0.0, 1.0}) {
    EXPECT_EQ(accumulate(m, g, TableBudget{OverflowPolicy::SparseFallback, threshold, 36, 1000}).tables.size(), 3u);
  }
}

TEST(Accumulate, DefaultBudget) {
  // What an explanation gets when the caller names no overflow policy.
  const TableBudget b;
  EXPECT_EQ(b.policy, OverflowPolicy::Factored);
  EXPECT_EQ(b.density_threshold, 0.05);
  EXPECT_EQ(b.per_table_cells, 2'000'000u);
  EXPECT_EQ(b.bank_cells, 32'000'000u);
  EXPECT_EQ(static_cast<std::uint64_t>(OverflowPolicy::Error), 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(OverflowPolicy::SparseFallback), 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(OverflowPolicy::Factored), 2u);
}

TEST(Accumulate, NoTreesGiveOnlyTheIntercept) {
  const engine::Model m = model({grid({1.0f})}, 2.5f, {});
  const RawAccumulation acc = accumulate(m, MergedGrids::from_model(m), TableBudget{});
  EXPECT_EQ(acc.intercept, 2.5);
  EXPECT_TRUE(acc.tables.empty());
  EXPECT_TRUE(acc.deferred.empty());
}

}  // namespace
}  // namespace kelvarion::explain
