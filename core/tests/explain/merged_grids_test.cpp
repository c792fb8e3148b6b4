#include "explain/merged_grids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "grid_models.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;
using namespace testing;

// Borders [1, 2, 3] (n_bins 5) cut by bin_le 1 and 3: merged borders [1, 3].
engine::Model cut_twice() {
  return model({grid({1.0f, 2.0f, 3.0f}), grid({0.5f})}, 0.0f,
               {{1.0f, tree({{0, 1, false}}, {})}, {1.0f, tree({{0, 3, true}}, {})}});
}

TEST(MergedGrids, KeepsOnlyBordersSomeSplitUses) {
  const MergedGrids g = MergedGrids::from_model(cut_twice());
  ASSERT_EQ(g.size(), 2u);
  const MergedAxis& a = g.axis(0);
  EXPECT_EQ(a.borders, (std::vector<float>{1.0f, 3.0f}));
  EXPECT_EQ(a.model_border_index, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(a.model_axis, 0u);
  EXPECT_EQ(a.model_n_bins, 5u);
  EXPECT_EQ(a.n_cells(), 4u);
  // Model bins 0..4 -> cells 0, 1, 2, 2, 3; cells 0..3 -> representatives 0, 1, 2, 4.
  const std::vector<std::uint32_t> cells{0, 1, 2, 2, 3};
  for (std::uint8_t b = 0; b < 5; ++b) EXPECT_EQ(a.model_bin_to_cell(b), cells[b]) << int(b);
  const std::vector<std::uint8_t> reps{0, 1, 2, 4};
  for (std::uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(a.rep_model_bin(c), reps[c]) << c;
    EXPECT_EQ(a.model_bin_to_cell(a.rep_model_bin(c)), c);
  }
  // A feature no split uses: only the missing cell and one cell for every present value.
  const MergedAxis& unused = g.axis(1);
  EXPECT_TRUE(unused.borders.empty());
  EXPECT_EQ(unused.n_cells(), 2u);
  EXPECT_EQ(unused.model_bin_to_cell(2), 1u);
}

TEST(MergedGrids, EveryModelBinOfACellTakesTheSameBranches) {
  const engine::Model m = model({grid({-1.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f})}, 0.0f,
                                {{1.0f, tree({{0, 5, true}}, {})}, {1.0f, tree({{0, 2, false}}, {})},
                                 {1.0f, tree({{0, 2, true}}, {})}});
  const MergedGrids g = MergedGrids::from_model(m);
  const MergedAxis& a = g.axis(0);
  EXPECT_EQ(a.model_border_index, (std::vector<std::size_t>{1, 4}));  // repeats collapse
  for (std::uint8_t b = 0; b < a.model_n_bins; ++b) {
    const std::uint8_t rep = a.rep_model_bin(a.model_bin_to_cell(b));
    for (const auto& [alpha, t] : m.trees) {
      EXPECT_EQ(engine::split_goes_left(t.splits[0], b), engine::split_goes_left(t.splits[0], rep)) << int(b);
    }
  }
}

// A correction table's borders join the merged grids where its value changes between neighbouring present
// bins, so that every merged cell reads one value of it; where only its cell numbers change, none does. Axis 0
// has borders [1, 2, 3, 4] (six bins), cut by one split at border 1; the correction's cells and their values
// over bins 0..5:
TEST(MergedGrids, ACorrectionsValueChangesJoinTheSplits) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> cells;
    std::vector<double> values;
    std::vector<std::size_t> borders;  // model border indices
  };
  const Case cases[] = {
      {"the merged cells", {0, 1, 1, 2, 2, 2}, {0.5, 1.5, 2.5}, {1}},
      {"one cell", {0, 0, 0, 0, 0, 0}, {0.5}, {1}},
      {"missing shares a cell", {1, 1, 1, 0, 0, 0}, {0.5, 1.5}, {1}},
      {"a border of its own", {0, 1, 1, 1, 2, 2}, {0.5, 1.5, 2.5}, {1, 2}},
      {"cells out of order", {2, 1, 0, 1, 0, 1}, {0.5, 1.5, 2.5}, {0, 1, 2, 3}},
      {"the last border", {0, 1, 1, 2, 2, 3}, {0.5, 1.5, 2.5, 3.5}, {1, 3}},
      // The same values in other cells: no border of their own.
      {"two cells of one value", {0, 1, 1, 1, 2, 2}, {0.5, 1.5, 1.5}, {1}},
      {"cells out of order, one value", {2, 1, 0, 1, 0, 1}, {0.5, 0.5, 2.5}, {1}},
      {"every bin a cell of its own", {0, 1, 2, 3, 4, 5}, {9.0, 0.25, 0.25, 0.25, 0.75, 0.75}, {1, 2}},
      {"-0.0 is 0.0", {0, 1, 1, 2, 2, 2}, {0.5, 0.0, -0.0}, {1}},
      {"only missing differs", {0, 1, 2, 1, 2, 1}, {0.5, -0.25, -0.25}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Model m = model({grid({1.0f, 2.0f, 3.0f, 4.0f}), grid({0.5f})}, 0.0f, {{1.0f, tree({{0, 2, true}}, {})}});
    engine::CorrectionTable t;
    t.axes = {0};
    t.shape = {static_cast<std::uint32_t>(c.values.size())};
    t.bin_to_cell = {c.cells};
    t.values = c.values;
    m.correction = engine::CorrectionBank{{t}};
    const MergedGrids g = MergedGrids::from_model(m);
    EXPECT_EQ(g.axis(0).model_border_index, c.borders);
    for (std::uint8_t b = 0; b < 6; ++b) {
      EXPECT_EQ(c.values[c.cells[b]], c.values[c.cells[g.axis(0).rep_model_bin(g.axis(0).model_bin_to_cell(b))]])
          << int(b);
    }
    EXPECT_TRUE(g.axis(1).borders.empty());
  }
  // An axis the model does not have is passed over, for the fold to name.
  engine::Model m = cut_twice();
  m.correction = engine::CorrectionBank{{engine::CorrectionTable{{7}, {2}, {{0, 1, 0, 1, 0}}, {0.0, 1.0}}}};
  EXPECT_EQ(MergedGrids::from_model(m), MergedGrids::from_model(cut_twice()));
}

// Over several axes a border joins where the value changes for some cell the other axes' bins read; each
// table is compared on its own and every border some table needs joins. Axis 0 as above (split at border 1),
// axis 1 with borders [0.5, 1.5] (four bins) and no split.
TEST(MergedGrids, ACorrectionOverSeveralAxesChangesForSomeCellOfTheOthers) {
  // Axis 0: bins 4 and 5 in cell 1 (border 2); axis 1: bin 3 in cell 1 (border 1), missing with bins 1, 2.
  const std::vector<std::uint32_t> cells0{0, 0, 0, 0, 1, 1};
  const std::vector<std::uint32_t> cells1{0, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<engine::CorrectionTable> tables;
    std::vector<std::size_t> borders0;
    std::vector<std::size_t> borders1;
  };
  const Case cases[] = {
      {"differs in one column", {{{0, 1}, {2, 2}, {cells0, cells1}, {1.0, 2.0, 1.0, 3.0}}}, {1, 2}, {1}},
      {"the same along axis 0", {{{0, 1}, {2, 2}, {cells0, cells1}, {1.0, 2.0, 1.0, 2.0}}}, {1}, {1}},
      {"the same along axis 1", {{{0, 1}, {2, 2}, {cells0, cells1}, {1.0, 1.0, 2.0, 2.0}}}, {1, 2}, {}},
      // Cell 2 of axis 1 is read by no bin: that its values differ along axis 0 makes no border.
      {"differs where no bin reads", {{{0, 1}, {2, 3}, {cells0, cells1}, {1.0, 2.0, 7.0, 1.0, 2.0, 8.0}}}, {1}, {1}},
      {"zero", {{{0, 1}, {2, 2}, {cells0, cells1}, {0.0, -0.0, 0.0, 0.0}}}, {1}, {}},
      // Their sum is the same on both sides of axis 0's border 3, but each table is folded on its own.
      {"two tables, flat in sum",
       {{{0}, {2}, {{0, 0, 0, 0, 0, 1}}, {0.0, 1.0}},
        {{0, 1}, {2, 2}, {{0, 0, 0, 0, 0, 1}, cells1}, {1.0, 2.0, 0.0, 1.0}}},
       {1, 3},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Model m =
        model({grid({1.0f, 2.0f, 3.0f, 4.0f}), grid({0.5f, 1.5f})}, 0.0f, {{1.0f, tree({{0, 2, true}}, {})}});
    m.correction = engine::CorrectionBank{c.tables};
    const MergedGrids g = MergedGrids::from_model(m);
    EXPECT_EQ(g.axis(0).model_border_index, c.borders0);
    EXPECT_EQ(g.axis(1).model_border_index, c.borders1);
  }
}

TEST(MergedGrids, BinOutsideTheModelGrid) {
  const MergedGrids g = MergedGrids::from_model(cut_twice());
  EXPECT_EQ(g.axis(0).model_bin_to_cell(4), 3u);
  EXPECT_EQ(error_of([&] { g.axis(0).model_bin_to_cell(5); }),
            "invalid input: model bin 5 outside grid n_bins 5 for axis 0");
  EXPECT_EQ(error_of([&] { g.axis(0).rep_model_bin(4); }), "internal bug: merged cell escaped border index");
}

TEST(MergedGrids, DescriptorsAndBankGrids) {
  const MergedGrids g = MergedGrids::from_model(cut_twice());
  const AxisId id = g.axis_id(0);
  EXPECT_EQ(id, (AxisId{{1.0f, 3.0f}, 0, 4}));
  const std::vector<data::BorderGrid> grids = g.border_grids();
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_EQ(grids[0], grid({1.0f, 3.0f}));
  EXPECT_EQ(grids[1], grid({}));
  EXPECT_EQ(g.axis_ids(FeatureSet{1, 0}), (std::vector<AxisId>{id, AxisId{{}, 1, 2}}));
  EXPECT_EQ(g.extents(FeatureSet{0, 1}), (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(error_of([&] { g.axis_id(2); }), "internal bug: merged grid missing raw feature 2");
  EXPECT_EQ(error_of([&] { g.axis_ids(FeatureSet{0, 7, 9}); }), "internal bug: merged grid missing raw feature 7");
}

TEST(MergedGrids, CategoricalRawIdsMayComeInAnyAxisOrder) {
  engine::Model m = model({grid({1.0f, 2.0f}), grid({5.0f})}, 0.0f, {{1.0f, tree({{0, 2, false}, {1, 1, false}}, {})}});
  m.provenance = {{data::FeatureId{1}, data::AxisKind::categorical(cat::TsEncodingId{0})},
                  {data::FeatureId{0}, data::AxisKind::numeric()}};
  const MergedGrids g = MergedGrids::from_model(m);
  EXPECT_EQ(g.axis(1).model_axis, 0u);
  EXPECT_EQ(g.axis(1).borders, (std::vector<float>{2.0f}));
  EXPECT_EQ(g.axis(0).model_axis, 1u);
  EXPECT_EQ(g.axis(0).borders, (std::vector<float>{5.0f}));
}

TEST(MergedGrids, RefusedLayoutsAndBrokenModels) {
  using data::AxisKind;
  using data::FeatureId;
  struct Case {
    const char* name;
    void (*edit)(engine::Model&);
    std::string text;
  };
  const std::vector<Case> cases{
      {"missing axis", [](engine::Model& m) { m.provenance[1].kind = AxisKind::missing(); },
       "invalid config: explain does not support a standalone Missing axis kind"},
      {"raw beyond axes", [](engine::Model& m) { m.provenance[1].raw = FeatureId{2}; },
       "invalid config: raw feature id 2 out of range 0..2 (v1 explain)"},
      {"two encodings of one feature",
       [](engine::Model& m) {
         m.provenance[0] = {FeatureId{1}, AxisKind::categorical(cat::TsEncodingId{0})};
         m.provenance[1] = {FeatureId{1}, AxisKind::categorical(cat::TsEncodingId{1})};
       },
       "invalid config: raw feature 1 maps to >1 axis (unsupported in v1 explain)"},
      {"split axis beyond provenance", [](engine::Model& m) { m.trees[0].second.splits[0].axis = 2; },
       "internal bug: split axis 2 absent from provenance"},
      {"split bin_le 0", [](engine::Model& m) { m.trees[0].second.splits[0].bin_le = 0; },
       "internal bug: split bin_le 0 has no interior border"},
      {"split axis beyond grids", [](engine::Model& m) { m.grids.pop_back(); m.trees[0].second.splits[0].axis = 1; },
       "internal bug: split axis 1 absent from grids"},
      {"split beyond borders", [](engine::Model& m) { m.trees[0].second.splits[0].bin_le = 4; },
       "internal bug: split bin_le 4 escapes grid borders"},
      {"grid without bins", [](engine::Model& m) { m.grids[1].n_bins = 0; },
       "invalid input: model grid 1 has n_bins=0"},
      {"axis without grid", [](engine::Model& m) { m.grids.pop_back(); },
       "internal bug: merged-grid axis absent from model grids"},
  };
  for (const Case& c : cases) {
    engine::Model m = cut_twice();
    c.edit(m);
    EXPECT_EQ(error_of([&] { MergedGrids::from_model(m); }), c.text) << c.name;
  }
}

TEST(MergedGrids, RepresentativeBinMustFitAByte) {
  MergedAxis a{{1.0f}, {254}, 0, 255};
  EXPECT_EQ(error_of([&] { a.rep_model_bin(2); }), "internal bug: representative model bin exceeded u8");
  a.model_border_index = {253};
  EXPECT_EQ(a.rep_model_bin(2), 255u);
  MergedGrids g;
  g.axes.push_back(MergedAxis{std::vector<float>(65'534, 0.0f), {}, 0, 0});
  EXPECT_EQ(error_of([&] { g.border_grids(); }), "internal bug: merged grid n_bins exceeded u16");
  g.axes[0].borders.resize(65'533);
  EXPECT_EQ(g.border_grids()[0].n_bins, 65'535u);
}

}  // namespace
}  // namespace kelvarion::explain
