#include "explain/correction_fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "grid_models.h"
#include "test_support.h"
#include "util/numfmt.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;
using namespace testing;

constexpr std::array<float, 8> LEAVES{1.0f, -2.0f, 3.5f, 0.25f, 5.0f, -6.0f, 7.0f, 0.125f};

// Merged cells: f0 4, f1 3, f2 2 (no split).
engine::Model three_features() {
  return model({grid({1.0f, 2.0f, 3.0f}), grid({10.0f, 20.0f}), grid({0.5f, 1.5f})}, 0.25f,
               {{0.5f, tree({{1, 2, true}, {0, 1, false}}, LEAVES)}, {1.5f, tree({{0, 3, true}}, LEAVES)}});
}

// A correction over model `axes` laid out on merged cells, as the cell refit makes them, with distinct values.
engine::CorrectionTable merged_correction(const engine::Model& m, const MergedGrids& g,
                                          std::vector<std::uint32_t> axes, double scale) {
  engine::CorrectionTable c;
  std::size_t cells = 1;
  for (const std::uint32_t a : axes) {
    const MergedAxis& axis = g.axis(m.provenance[a].raw.value);
    c.shape.push_back(static_cast<std::uint32_t>(axis.n_cells()));
    std::vector<std::uint32_t> map;
    for (std::uint16_t b = 0; b < m.grids[a].n_bins; ++b) map.push_back(axis.model_bin_to_cell(static_cast<std::uint8_t>(b)));
    c.bin_to_cell.push_back(map);
    cells *= c.shape.back();
  }
  for (std::size_t i = 0; i < cells; ++i) c.values.push_back(scale * static_cast<double>(i + 1) - 0.5);
  c.axes = std::move(axes);
  return c;
}

// intercept + the raw tables reproduce the corrected model at every model bin.
void expect_reconstructs(const engine::Model& m, const MergedGrids& g, const RawAccumulation& acc) {
  for_each_model_row(m, [&](std::span<const std::uint8_t> row) {
    double total = acc.intercept;
    for (const auto& [set, table] : acc.tables) {
      std::vector<std::uint64_t> coord;
      for (const std::uint32_t raw : set) coord.push_back(g.axis(raw).model_bin_to_cell(row[g.axis(raw).model_axis]));
      total += *table.values.at(coord);
    }
    EXPECT_NEAR(total, m.ensemble_f64(row), 1e-12);
  });
}

TEST(CorrectionFold, AddsIntoExistingTablesAndCreatesMissingOnes) {
  // Under the second budget the pair table {0, 1} (12 cells) was accumulated sparse; folding adds into it
  // all the same.
  for (const TableBudget& budget : {TableBudget{}, TableBudget{OverflowPolicy::SparseFallback, 1.0, 4, 1000}}) {
    engine::Model m = three_features();
    const MergedGrids g = MergedGrids::from_model(m);
    const RawAccumulation before = accumulate(m, g, budget);
    m.correction = engine::CorrectionBank{{merged_correction(m, g, {0, 1}, 0.125),  // pair {0, 1} exists
                                           merged_correction(m, g, {1, 2}, -0.25),  // pair {1, 2} does not
                                           merged_correction(m, g, {2}, 2.0)}};
    RawAccumulation acc = accumulate(m, g, budget);
    EXPECT_EQ(acc.tables.at(FeatureSet{0, 1}).values.is_sparse(), budget.policy == OverflowPolicy::SparseFallback);
    fold_correction_into_raw(m, g, acc.tables);
    ASSERT_EQ(acc.tables.size(), 4u);
    // The existing table gained the correction cell by cell (values are row-major over the same cells).
    const std::vector<double> old01 = before.tables.at(FeatureSet{0, 1}).values.dense_values();
    const std::vector<double> new01 = acc.tables.at(FeatureSet{0, 1}).values.dense_values();
    ASSERT_EQ(new01.size(), old01.size());
    for (std::size_t i = 0; i < new01.size(); ++i) EXPECT_EQ(new01[i], m.correction->tables[0].values[i] + old01[i]);
    const RawTable& created = acc.tables.at(FeatureSet{1, 2});
    EXPECT_TRUE(created.values.is_dense());
    EXPECT_EQ(created.axes, g.axis_ids(FeatureSet{1, 2}));
    EXPECT_EQ(created.feature_set, (FeatureSet{1, 2}));
    EXPECT_EQ(created.values.dense_values(), m.correction->tables[1].values);
    expect_reconstructs(m, g, acc);
  }
}

TEST(CorrectionFold, AxesWhoseRawIdsRunBackwardsAreNotTransposed) {
  // Axis 0 carries raw feature 1 and axis 1 raw feature 0, so the correction's first axis is the set's
  // second member; extents 4 and 3 differ, so a transposed fold would put values in the wrong cells.
  engine::Model m = model({grid({1.0f, 2.0f, 3.0f}), grid({10.0f, 20.0f})}, 0.0f,
                          {{1.0f, tree({{0, 1, true}, {0, 2, false}, {1, 1, false}}, LEAVES)}});
  m.provenance = {{data::FeatureId{1}, data::AxisKind::numeric()}, {data::FeatureId{0}, data::AxisKind::numeric()}};
  const MergedGrids g = MergedGrids::from_model(m);
  m.correction = engine::CorrectionBank{{merged_correction(m, g, {0, 1}, 0.75)}};
  EXPECT_EQ(m.correction->tables[0].shape, (std::vector<std::uint32_t>{4, 3}));
  RawAccumulation acc = accumulate(m, g, TableBudget{});
  fold_correction_into_raw(m, g, acc.tables);
  EXPECT_EQ(acc.tables.at(FeatureSet{0, 1}).values.shape, (std::vector<std::uint32_t>{3, 4}));
  expect_reconstructs(m, g, acc);
}

// A stored correction with cells of its own is laid on the merged cells, whose grids joined its borders: the
// copy predicts as the model does at every model bin, bit for bit, and folds into tables that reproduce it.
TEST(CorrectionFold, CellsOfTheirOwnAreLaidOnTheMergedCells) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> axes;
    std::vector<std::vector<std::uint32_t>> cells;  // per axis, model bin -> cell
  };
  // Merged cells before joining: f0 4 (borders 0 and 2 of three), f1 3 (border 1 of two), f2 2.
  const Case cases[] = {
      {"coarser than the splits", {0}, {{0, 1, 1, 1, 1}}},
      {"borders no split uses, numbered downwards", {2}, {{0, 2, 1, 1}}},
      {"a pair, cells out of order", {0, 1}, {{1, 0, 2, 0, 1}, {0, 0, 1, 1}}},
      {"a triple, missing in a present cell", {0, 1, 2}, {{1, 1, 0, 0, 1}, {2, 0, 1, 2}, {0, 1, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Model m = three_features();
    engine::CorrectionTable t;
    t.axes = c.axes;
    t.bin_to_cell = c.cells;
    std::size_t cells = 1;
    for (const auto& map : c.cells) {
      t.shape.push_back(*std::max_element(map.begin(), map.end()) + 1);
      cells *= t.shape.back();
    }
    for (std::size_t i = 0; i < cells; ++i) t.values.push_back(0.375 * static_cast<double>(i) - 1.0 / 3.0);
    m.correction = engine::CorrectionBank{{merged_correction(m, MergedGrids::from_model(m), {1}, 0.5), t}};

    const MergedGrids g = MergedGrids::from_model(m);
    const std::optional<engine::Model> relaid = laid_on_merged_cells(m, g);
    ASSERT_TRUE(relaid.has_value());
    // Both tables: the first was laid on the cells before the second's borders joined.
    for (const engine::CorrectionTable& laid : relaid->correction->tables) {
      for (std::size_t k = 0; k < laid.axes.size(); ++k) {
        const MergedAxis& axis = g.axis(m.provenance[laid.axes[k]].raw.value);
        EXPECT_EQ(laid.shape[k], axis.n_cells());
        for (std::uint8_t b = 0; b < m.grids[laid.axes[k]].n_bins; ++b) {
          EXPECT_EQ(laid.bin_to_cell[k][b], axis.model_bin_to_cell(b));
        }
      }
    }
    EXPECT_EQ(relaid->correction->tables[1].axes, t.axes);
    for_each_model_row(
        m, [&](std::span<const std::uint8_t> row) { EXPECT_EQ(relaid->ensemble_f64(row), m.ensemble_f64(row)); });
    // Laid on the merged cells, it joins no border and is laid as it is.
    EXPECT_EQ(MergedGrids::from_model(*relaid), g);
    EXPECT_FALSE(laid_on_merged_cells(*relaid, g).has_value());
    RawAccumulation acc = accumulate(*relaid, g, TableBudget{});
    fold_correction_into_raw(*relaid, g, acc.tables);
    expect_reconstructs(m, g, acc);
  }

  // The cell refit's layout, and a table that does not hold together, are left as they are.
  engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  m.correction = engine::CorrectionBank{{merged_correction(m, g, {0, 2}, 0.25)}};
  EXPECT_FALSE(laid_on_merged_cells(m, g).has_value());
  const engine::CorrectionTable broken[] = {
      {{0}, {2}, {{0, 1, 1, 1, 1}}, {0.5}},                                      // too few values
      {{0}, {2}, {{0, 1, 1, 1}}, {0.5, 0.25}},                                   // a bin short
      {{0}, {2}, {{0, 1, 2, 1, 1}}, {0.5, 0.25}},                                // a cell past the shape
      {{1, 0}, {2, 2}, {{0, 1, 1, 0}, {0, 1, 1, 1, 1}}, {0.5, 0.25, 0.0, 1.0}},  // axes out of order
      {{0, 1}, {2}, {{0, 1, 1, 1, 1}}, {0.5, 0.25}},                             // a shape short
  };
  for (const engine::CorrectionTable& t : broken) {
    m.correction = engine::CorrectionBank{{t}};
    EXPECT_FALSE(laid_on_merged_cells(m, MergedGrids::from_model(m)).has_value());
  }
}

// Tables that add nothing anywhere are left out of the copy laid on the merged cells and make no raw table, so
// the raw tables are those of the other tables alone, bit for bit.
TEST(CorrectionFold, ZeroTablesAreNeitherLaidOutNorFolded) {
  engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  const engine::CorrectionTable pair = merged_correction(m, g, {0, 1}, 0.125);
  engine::CorrectionTable zero_on_merged = merged_correction(m, g, {1, 2}, 0.0);
  for (double& v : zero_on_merged.values) v = 0.0;
  const engine::CorrectionTable zero_of_its_own{{2}, {2}, {{1, 0, 0, 0}}, {-0.0, 0.0}};

  m.correction = engine::CorrectionBank{{pair}};
  RawAccumulation expected = accumulate(m, g, TableBudget{});
  fold_correction_into_raw(m, g, expected.tables);

  m.correction = engine::CorrectionBank{{zero_of_its_own, pair, zero_on_merged}};
  EXPECT_EQ(MergedGrids::from_model(m), g);
  const std::optional<engine::Model> relaid = laid_on_merged_cells(m, g);
  ASSERT_TRUE(relaid.has_value());
  ASSERT_EQ(relaid->correction->tables.size(), 2u);
  EXPECT_EQ(relaid->correction->tables[0].values, pair.values);
  EXPECT_EQ(relaid->correction->tables[1].axes, zero_on_merged.axes);
  for (const engine::Model* folded : {static_cast<const engine::Model*>(&m), &*relaid}) {
    RawAccumulation acc = accumulate(*folded, g, TableBudget{});
    fold_correction_into_raw(*folded, g, acc.tables);
    EXPECT_EQ(acc.tables, expected.tables);
  }
  // On the merged cells already, the zero table needs no copy.
  m.correction = engine::CorrectionBank{{pair, zero_on_merged}};
  EXPECT_FALSE(laid_on_merged_cells(m, g).has_value());
}

// Every table a correction makes counts against the budget, whatever the policy, before any is made: its set's
// table against one table's cells, and onto the dense tables accumulation made (16 cells here: {0, 1} and {0})
// its copy on the merged cells and the raw table the fold creates against the bank's, unless that table lies
// within a dense table's set.
TEST(CorrectionFold, TheTablesACorrectionMakesCountAgainstTheBudget) {
  const engine::Model trees = three_features();
  const MergedGrids g = MergedGrids::from_model(trees);
  // Cells of their own, on merged cells once laid (no value changes between present bins): f0 4, f2 2 cells.
  const engine::CorrectionTable coarse0{{0}, {2}, {{0, 1, 1, 1, 1}}, {0.5, 0.25}};
  const engine::CorrectionTable renumbered2{{2}, {2}, {{1, 0, 0, 0}}, {0.25, 0.5}};
  const engine::CorrectionTable triple = merged_correction(trees, g, {0, 1, 2}, 1.0);
  const engine::CorrectionTable pair12 = merged_correction(trees, g, {1, 2}, 1.0);
  engine::CorrectionTable zero_triple = merged_correction(trees, g, {0, 1, 2}, 0.0);
  for (double& v : zero_triple.values) v = 0.0;
  const engine::CorrectionTable broken{{0, 1}, {2}, {{0, 1, 1, 1, 1}}, {0.5, 0.25}};
  struct Case {
    const char* name;
    std::vector<engine::CorrectionTable> tables;
    std::uint64_t per_table;
    std::uint64_t bank;
    std::string error;
  };
  const auto past_bank = [](std::uint64_t cells, std::uint64_t budget) {
    return util::str("table budget exceeded: bank would materialize ", cells, " cells (budget ", budget, ")");
  };
  const std::string triple_over =
      "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 24 cells (budget 23)";
  const std::string pair_over = "table budget exceeded: table FeatureSet([1, 2]) would materialize 6 cells (budget 5)";
  const Case cases[] = {
      {"a triple past one table", {triple}, 23, 1000, triple_over},
      {"a triple within it", {triple}, 24, 40, "no error"},
      {"a triple's new table past the bank", {triple}, 24, 39, past_bank(40, 39)},
      {"a pair past one table", {pair12}, 5, 1000, pair_over},
      {"a pair whose table exists", {merged_correction(trees, g, {0, 1}, 1.0)}, 12, 16, "no error"},
      // Within {0, 1}: purification makes its table anyway, a margin of a table the bank counts.
      {"a feature within a table's set", {merged_correction(trees, g, {1}, 1.0)}, 12, 16, "no error"},
      {"and one of its own beside it", {merged_correction(trees, g, {1}, 1.0), renumbered2}, 12, 19, past_bank(20, 19)},
      {"a feature of its own, its copy", {coarse0}, 12, 19, past_bank(20, 19)},
      {"a feature of its own, its copy and its table", {renumbered2}, 12, 20, "no error"},
      {"one cell past the bank", {renumbered2}, 12, 19, past_bank(20, 19)},
      // Two copies, one table.
      {"twice over one feature", {renumbered2, renumbered2}, 12, 22, "no error"},
      {"twice, past the bank", {renumbered2, renumbered2}, 12, 21, past_bank(22, 21)},
      {"zero over a triple past one table", {zero_triple}, 23, 16, "no error"},
      {"a table that does not hold together", {broken}, 1, 16, "no error"},
  };
  const RawAccumulation acc = accumulate(trees, g, TableBudget{});
  EXPECT_EQ(acc.counted_cells, 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Model m = trees;
    m.correction = engine::CorrectionBank{c.tables};
    ASSERT_EQ(MergedGrids::from_model(m), g);
    for (const OverflowPolicy policy :
         {OverflowPolicy::Error, OverflowPolicy::SparseFallback, OverflowPolicy::Factored}) {
      const TableBudget budget{policy, 0.05, c.per_table, c.bank};
      EXPECT_EQ(error_of([&] { check_correction_budget(m, g, acc, budget); }), c.error);
    }
  }
}

TEST(CorrectionFold, RefusedCorrections) {
  engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  RawAccumulation acc = accumulate(m, g, TableBudget{});

  engine::CorrectionTable short_shape = merged_correction(m, g, {0, 1}, 1.0);
  short_shape.shape[0] -= 1;
  m.correction = engine::CorrectionBank{{short_shape}};
  EXPECT_EQ(error_of([&] { fold_correction_into_raw(m, g, acc.tables); }),
            "internal bug: correction shape [3, 3] != merged extents [4, 3] for FeatureSet([0, 1])");

  engine::CorrectionTable beyond = merged_correction(m, g, {1}, 1.0);
  beyond.axes = {5};
  m.correction = engine::CorrectionBank{{beyond}};
  EXPECT_EQ(error_of([&] { fold_correction_into_raw(m, g, acc.tables); }),
            "internal bug: correction axis 5 absent from provenance");

  engine::CorrectionTable few_values = merged_correction(m, g, {1}, 1.0);
  few_values.values.pop_back();
  m.correction = engine::CorrectionBank{{few_values}};
  EXPECT_EQ(error_of([&] { fold_correction_into_raw(m, g, acc.tables); }),
            "internal bug: correction flat index escaped values during fold");
}

TEST(CorrectionFold, NoCorrectionChangesNothing) {
  engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  RawAccumulation acc = accumulate(m, g, TableBudget{});
  const RawTables before = acc.tables;
  fold_correction_into_raw(m, g, acc.tables);
  EXPECT_EQ(acc.tables, before);
  m.correction = engine::CorrectionBank{};
  fold_correction_into_raw(m, g, acc.tables);
  EXPECT_EQ(acc.tables, before);
}

EffectTable zero_table(const MergedGrids& g, const FeatureSet& set, bool sparse = false) {
  const std::vector<std::uint64_t> extents = g.extents(set);
  EffectTable t;
  t.values = sparse ? Tensor::try_sparse_zeros(extents) : Tensor::try_zeros(extents);
  t.support = Tensor::try_zeros(extents);
  t.axes = g.axis_ids(set);
  t.feature_set = set;
  return t;
}

data::BinnedMatrix serve(const engine::Model& m, std::vector<std::vector<std::uint8_t>> columns) {
  data::BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(columns[0].size());
  x.columns = std::move(columns);
  x.grids = m.grids;
  x.provenance = m.provenance;
  return x;
}

TEST(Support, CountsServingRowsPerCell) {
  const engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  // f0 bins 0 (missing), 1, 2, 4 -> cells 0, 1, 2, 3; f1 bins 3, 1, 0, 3 -> cells 2, 1, 0, 2 (bin_le 2 only).
  const data::BinnedMatrix x = serve(m, {{0, 1, 2, 4, 4}, {3, 1, 0, 3, 3}, {1, 1, 1, 1, 1}});
  std::vector<EffectTable> tables{zero_table(g, FeatureSet{0}), zero_table(g, FeatureSet{0, 1})};
  fill_support(tables, g, x);
  EXPECT_EQ(tables[0].support.dense_values(), (std::vector<double>{1, 1, 1, 2}));
  // Row-major over 4 x 3 cells: (0, 2), (1, 1), (2, 0), (3, 2) twice.
  std::vector<double> pair(12, 0.0);
  pair[0 * 3 + 2] = 1;
  pair[1 * 3 + 1] = 1;
  pair[2 * 3 + 0] = 1;
  pair[3 * 3 + 2] = 2;
  EXPECT_EQ(tables[1].support.dense_values(), pair);
}

TEST(Support, EachMemberReadsTheColumnOfItsOwnAxis) {
  // Axis 0 carries raw feature 1 (merged cells 0..3) and axis 1 raw feature 0 (cells 0..2); the table's
  // coordinates run in raw order, so the first comes from column 1 and the second from column 0.
  engine::Model m = model({grid({1.0f, 2.0f, 3.0f}), grid({10.0f, 20.0f})}, 0.0f,
                          {{1.0f, tree({{0, 1, true}, {0, 2, false}, {1, 1, false}}, LEAVES)}});
  m.provenance = {{data::FeatureId{1}, data::AxisKind::numeric()}, {data::FeatureId{0}, data::AxisKind::numeric()}};
  const MergedGrids g = MergedGrids::from_model(m);
  // Column 0 bins 1, 2, 3, 0 -> raw 1 cells 1, 2, 3, 0; column 1 bins 2, 0, 1, 3 -> raw 0 cells 2, 0, 1, 2.
  const data::BinnedMatrix x = serve(m, {{1, 2, 3, 0}, {2, 0, 1, 3}});
  std::vector<EffectTable> tables{zero_table(g, FeatureSet{0, 1})};
  ASSERT_EQ(tables[0].support.shape, (std::vector<std::uint32_t>{3, 4}));
  fill_support(tables, g, x);
  std::vector<double> expected(12, 0.0);
  for (const auto& [r0, r1] : std::vector<std::pair<int, int>>{{2, 1}, {0, 2}, {1, 3}, {2, 0}}) expected[r0 * 4 + r1] = 1;
  EXPECT_EQ(tables[0].support.dense_values(), expected);
}

TEST(Support, Errors) {
  const engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  data::BinnedMatrix x = serve(m, {{1, 2}, {1, 1}});  // no column for axis 2
  std::vector<EffectTable> tables{zero_table(g, FeatureSet{0, 1})};
  // A table reads only its members' columns.
  fill_support(tables, g, x);
  EXPECT_EQ(tables[0].support.dense_values()[1 * 3 + 1], 1.0);
  EXPECT_EQ(tables[0].support.dense_values()[2 * 3 + 1], 1.0);
  tables = {zero_table(g, FeatureSet{1, 2})};
  EXPECT_EQ(error_of([&] { fill_support(tables, g, x); }), "shape mismatch: serve matrix missing column 2 for support");
  x.columns[1].pop_back();
  tables = {zero_table(g, FeatureSet{0, 1})};
  EXPECT_EQ(error_of([&] { fill_support(tables, g, x); }), "internal bug: support row escaped column");
  x = serve(m, {{1, 5}, {1, 1}, {1, 1}});
  tables = {zero_table(g, FeatureSet{0})};
  EXPECT_EQ(error_of([&] { fill_support(tables, g, x); }), "invalid input: model bin 5 outside grid n_bins 5 for axis 0");

  // No rows: every count stays zero and no column is read.
  data::BinnedMatrix none;
  tables = {zero_table(g, FeatureSet{0, 1})};
  fill_support(tables, g, none);
  EXPECT_EQ(tables[0].support.dense_values(), std::vector<double>(12, 0.0));
}

// The support a row-by-row walk leaves after rows [0, stop): each row adds 1.0 onto its cell's current value,
// the flat index formed over `shape` (the support's own extents).
std::vector<double> walked_support(const MergedGrids& g, const FeatureSet& set, std::vector<std::uint32_t> shape,
                                   std::vector<double> start, const data::BinnedMatrix& x, std::uint32_t stop) {
  for (std::uint32_t r = 0; r < stop; ++r) {
    std::size_t flat = 0;
    for (std::size_t p = 0; p < set.size(); ++p) {
      const MergedAxis& axis = g.axis(set[p]);
      flat = flat * shape[p] + axis.model_bin_to_cell(x.columns[axis.model_axis][r]);
    }
    start[flat] = 1.0 + start[flat];
  }
  return start;
}

TEST(Support, AnErrorLeavesTheRowsBeforeItCountedAndTheRestUntouched) {
  const engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> columns;
    std::uint32_t n_rows;
    std::vector<std::uint32_t> support_shape;  // the merged extents are {4, 3}
    std::uint32_t failing_row;
    std::string error;
  };
  const std::vector<Case> cases{
      {"bin outside the grid mid-way", {{1, 2, 3, 4, 1}, {0, 1, 2, 9, 1}}, 5, {4, 3}, 3,
       "invalid input: model bin 9 outside grid n_bins 4 for axis 1"},
      // Member 0's bad bin is met before member 1's short column at the same row.
      {"first member's error first", {{1, 2, 7, 1}, {1, 1}}, 4, {4, 3}, 2,
       "invalid input: model bin 7 outside grid n_bins 5 for axis 0"},
      {"short column", {{1, 2, 3, 4}, {1, 3}}, 4, {4, 3}, 2, "internal bug: support row escaped column"},
      // A support narrower than the merged axis: the first row whose cell lies beyond it fails.
      {"cell beyond the support", {{1, 4, 2, 3}, {0, 1, 3, 0}}, 4, {4, 2}, 2,
       "shape mismatch: tensor add coord out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> columns = c.columns;
    columns.emplace_back(c.n_rows, std::uint8_t{1});  // f2 has a cell for every row
    data::BinnedMatrix x = serve(m, columns);
    x.n_rows = c.n_rows;
    std::vector<EffectTable> tables{zero_table(g, FeatureSet{2}), zero_table(g, FeatureSet{0, 1}),
                                    zero_table(g, FeatureSet{2})};
    const std::vector<std::uint64_t> shape64(c.support_shape.begin(), c.support_shape.end());
    tables[1].support = Tensor::try_zeros(shape64);
    const std::size_t cells = static_cast<std::size_t>(c.support_shape[0]) * c.support_shape[1];
    EXPECT_EQ(error_of([&] { fill_support(tables, g, x); }), c.error);
    // The table before the failing one counts every row; the one after is never reached.
    EXPECT_EQ(tables[0].support.dense_values(), (std::vector<double>{0.0, static_cast<double>(c.n_rows)}));
    EXPECT_EQ(tables[1].support.dense_values(),
              walked_support(g, FeatureSet{0, 1}, c.support_shape, std::vector<double>(cells, 0.0), x,
                             c.failing_row));
    EXPECT_EQ(tables[2].support.dense_values(), std::vector<double>(2, 0.0));
  }
}

TEST(Support, CountsLandOnWhatTheCellAlreadyHolds) {
  const engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  // Three rows in each of f0's four cells.
  const data::BinnedMatrix x = serve(m, {{0, 1, 2, 4, 4, 2, 1, 0, 0, 1, 2, 4}});
  // 1.0 + 2^53 rounds back to 2^53 at every step, so adding the count at once (2^53 + 3 -> 2^53 + 4) would
  // differ; -1.0 passes through zero; -0.0 counts like zero.
  const std::vector<std::vector<double>> starts{
      {0.5, -1.0, 0x1p53, -0.0},
      {std::numeric_limits<double>::quiet_NaN(), 0.0, 1e300, -0x1p53},
  };
  for (const std::vector<double>& start : starts) {
    std::vector<EffectTable> tables{zero_table(g, FeatureSet{0})};
    for (std::uint64_t c = 0; c < 4; ++c) tables[0].support.set(std::vector<std::uint64_t>{c}, start[c]);
    fill_support(tables, g, x);
    const std::vector<double> got = tables[0].support.dense_values();
    const std::vector<double> want = walked_support(g, FeatureSet{0}, {4}, start, x, x.n_rows);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
      SCOPED_TRACE(c);
      if (std::isnan(want[c])) {
        EXPECT_TRUE(std::isnan(got[c]));
      } else {
        EXPECT_EQ(got[c], want[c]);
      }
    }
  }
  EXPECT_EQ(walked_support(g, FeatureSet{0}, {4}, {0.5, -1.0, 0x1p53, -0.0}, x, x.n_rows),
            (std::vector<double>{3.5, 2.0, 0x1p53, 3.0}));
}

TEST(Support, SparseSupportCountsLikeDense) {
  const engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  const data::BinnedMatrix x = serve(m, {{0, 1, 2, 4, 4}, {3, 1, 0, 3, 3}, {1, 1, 1, 1, 1}});
  std::vector<EffectTable> tables{zero_table(g, FeatureSet{0, 1}), zero_table(g, FeatureSet{0, 1})};
  tables[1].support = Tensor::try_sparse_zeros(g.extents(FeatureSet{0, 1}));
  fill_support(tables, g, x);
  EXPECT_TRUE(tables[1].support.is_sparse());
  EXPECT_EQ(tables[1].support.dense_values(), tables[0].support.dense_values());
  EXPECT_EQ(tables[0].support.dense_values(),
            walked_support(g, FeatureSet{0, 1}, {4, 3}, std::vector<double>(12, 0.0), x, x.n_rows));
}

TEST(EffectTableEval, ReadsTheCellOfEachMember) {
  const engine::Model m = three_features();
  const MergedGrids g = MergedGrids::from_model(m);
  EffectTable dense = zero_table(g, FeatureSet{0, 2});
  dense.values.set(std::vector<std::uint64_t>{3, 1}, 4.5);
  EffectTable sparse = zero_table(g, FeatureSet{0, 2}, true);
  sparse.values.set(std::vector<std::uint64_t>{3, 1}, 4.5);
  for (const EffectTable* t : {&dense, &sparse}) {
    EXPECT_EQ(eval_effect_table(*t, std::vector<std::uint32_t>{3, 7, 1}), 4.5);
    EXPECT_EQ(eval_effect_table(*t, std::vector<std::uint32_t>{2, 0, 1}), 0.0);
    EXPECT_EQ(error_of([&] { eval_effect_table(*t, std::vector<std::uint32_t>{3, 0}); }),
              "shape mismatch: x_cells missing raw feature 2 for table eval");
    EXPECT_EQ(error_of([&] { eval_effect_table(*t, std::vector<std::uint32_t>{4, 0, 0}); }),
              "internal bug: effect-table coordinate out of range");
  }
  EffectTable intercept_like = zero_table(g, FeatureSet{});
  intercept_like.values.set(std::vector<std::uint64_t>{}, -1.0);
  EXPECT_EQ(eval_effect_table(intercept_like, {}), -1.0);
}

}  // namespace
}  // namespace kelvarion::explain
