// Queries on banks made by the full explanation of a hand-built three-feature model: Sobol shares of a purified
// bank sum to 1, and at every serving row the bank's score equals the model's raw value and the Shapley values
// sum to it minus the intercept, with the three-way effect held as a dense table or as a factored triple.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "explain/explain.h"
#include "explain/merged_grids.h"
#include "explain/queries.h"
#include "explain/tolerance.h"

namespace kelvarion::explain {
namespace {

engine::ObliviousTree tree_of(std::vector<engine::Split> splits, std::vector<float> leaves) {
  engine::ObliviousTree t;
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  for (std::size_t i = 0; i < leaves.size(); ++i) t.leaves[i] = leaves[i];
  return t;
}

// Raw features 0..2 carry the trees. With `correction`, raw 3 (no split uses it: two merged cells) carries a
// correction table, so it takes part only through the effect table the correction is folded into.
engine::Model three_feature_model(bool correction) {
  engine::Model m;
  m.f0 = -0.3f;
  const std::uint32_t n_axes = correction ? 4 : 3;
  for (std::uint32_t f = 0; f < n_axes; ++f) {
    data::BorderGrid g;
    g.borders = {0.5f, 1.5f, 2.5f, 3.5f};
    g.n_bins = 6;
    m.grids.push_back(g);
    m.provenance.push_back({data::FeatureId{f}, data::AxisKind::numeric()});
  }
  m.trees.emplace_back(0.5f, tree_of({{0, 2, false}, {1, 3, true}}, {1.0f, -2.0f, 0.5f, 3.0f}));
  m.trees.emplace_back(1.0f, tree_of({{2, 1, true}}, {0.25f, -0.75f}));
  m.trees.emplace_back(0.25f, tree_of({{2, 3, true}, {0, 4, false}, {1, 1, false}},
                                      {0.1f, -0.4f, 0.7f, 0.2f, -1.1f, 0.9f, 0.3f, -0.6f}));
  m.trees.emplace_back(0.75f, tree_of({{1, 2, false}}, {-0.2f, 0.6f}));
  if (correction) {
    engine::CorrectionTable t;
    t.axes = {3};
    t.shape = {2};
    t.bin_to_cell = {{0, 1, 1, 1, 1, 1}};
    t.values = {0.375, -0.125};
    m.correction = engine::CorrectionBank{{t}};
  }
  return m;
}

data::BinnedMatrix serving_rows(const engine::Model& m, std::uint32_t n) {
  data::BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = n;
  std::uint64_t state = 12345;
  for (std::size_t f = 0; f < m.grids.size(); ++f) {
    std::vector<std::uint8_t> col(n);
    for (std::uint32_t r = 0; r < n; ++r) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      col[r] = static_cast<std::uint8_t>((state >> 33) % 6);  // codes 0 (missing) to 5
    }
    x.columns.push_back(std::move(col));
  }
  return x;
}

TEST(ExplainedBankQueries, SharesSumToOneAndShapleyValuesSumToTheModelMinusIntercept) {
  TableBudget factored;
  factored.per_table_cells = 20;  // the three-way set (80 cells) is factored, the {0, 1} pair (20) is not
  struct Case {
    std::string name;
    bool correction;
    RefMeasure measure;
    TableBudget budget;
    std::size_t n_factored;
  };
  const Case cases[] = {
      {"product marginals, dense", false, ProductMarginals{1.0f}, TableBudget{}, 0},
      {"uniform, dense", false, Uniform{}, TableBudget{}, 0},
      {"product marginals, factored", false, ProductMarginals{0.5f}, factored, 1},
      {"correction on an unsplit feature, factored", true, ProductMarginals{1.0f}, factored, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Model model = three_feature_model(c.correction);
    const data::BinnedMatrix serve = serving_rows(model, 300);
    const MergedGrids grids = MergedGrids::from_model(model);
    const double tol = exactness_tolerance(model.trees.size());
    const std::size_t n_raw = model.grids.size();
    const TableBank bank = explain_with_budget(model, serve, c.measure, c.budget);
    ASSERT_EQ(bank.factored.size(), c.n_factored);

    const std::vector<SobolEntry> shares = sobol(bank);
    ASSERT_EQ(shares.size(), bank.n_tables());
    double sum = 0.0;
    for (const SobolEntry& e : shares) sum += e.share;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (std::size_t i = 1; i < shares.size(); ++i) EXPECT_GE(shares[i - 1].share, shares[i].share);

    if (c.correction) {
      // The correction makes the only table over raw 3.
      ASSERT_EQ(bank.tables.back().feature_set, FeatureSet{3});
    }

    std::vector<std::uint32_t> x_cells(n_raw);
    std::vector<std::uint8_t> row(n_raw);
    for (std::uint32_t r = 0; r < serve.n_rows; ++r) {
      for (std::uint32_t f = 0; f < n_raw; ++f) {
        row[f] = serve.columns[f][r];
        x_cells[f] = grids.axes[f].model_bin_to_cell(row[f]);
      }
      const double model_value = model.ensemble_f64(row);
      const double bank_score = score(bank, x_cells);
      EXPECT_NEAR(bank_score, model_value, tol) << "row " << r;
      double phi_sum = 0.0;
      for (const double phi : shap(bank, x_cells)) phi_sum += phi;
      EXPECT_NEAR(phi_sum, model_value - bank.intercept, tol) << "row " << r;
    }
  }
}

// Shapley values and scores of two fixed banks, bit for bit: the dense and the factored explanation of the
// model above at the first serving rows. Pinned so that a faster evaluation cannot drift by a rounding.
TEST(ExplainedBankQueries, ShapleyValuesAndScoresOfFixedBanksArePinned) {
  TableBudget factored;
  factored.per_table_cells = 20;
  struct Case {
    std::string name;
    TableBudget budget;
    // Per row: the score, then the Shapley value of raw features 0, 1, 2, as f64 bit patterns.
    std::vector<std::array<std::uint64_t, 4>> pinned;
  };
  const Case cases[] = {
      {"dense",
       TableBudget{},
       {{0x3fde666654000003ULL, 0x3fc8d102d97007b8ULL, 0xbfd3e0ad29a0bb48ULL, 0x3fdffb29f9d614b1ULL},
        {0x3fe8000000000000ULL, 0x3fe320924e713addULL, 0x3fe5a6943c312505ULL, 0xbfe3b8da962bb140ULL},
        {0x3fb9999960000000ULL, 0xbfcb08d76788901bULL, 0xbfc5066251889019ULL, 0x3fd88a9b1d75ed5fULL},
        {0x3ff7999995000000ULL, 0x3fe671b15a330c2bULL, 0x3fc748e31d62607cULL, 0x3fdffb29f9d614b1ULL}}},
      {"factored",
       factored,
       {{0x3fde666654000002ULL, 0x3fc8d102d97007b8ULL, 0xbfd3e0ad29a0bb48ULL, 0x3fdffb29f9d614b2ULL},
        {0x3fe7ffffffffffffULL, 0x3fe320924e713addULL, 0x3fe5a6943c312505ULL, 0xbfe3b8da962bb140ULL},
        {0x3fb9999960000003ULL, 0xbfcb08d76788901cULL, 0xbfc5066251889018ULL, 0x3fd88a9b1d75ed5fULL},
        {0x3ff7999995000001ULL, 0x3fe671b15a330c2bULL, 0x3fc748e31d62607cULL, 0x3fdffb29f9d614b2ULL}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Model model = three_feature_model(false);
    const data::BinnedMatrix serve = serving_rows(model, 300);
    const MergedGrids grids = MergedGrids::from_model(model);
    const TableBank bank = explain_with_budget(model, serve, ProductMarginals{1.0f}, c.budget);
    std::vector<std::array<std::uint64_t, 4>> got;
    std::vector<std::uint32_t> x_cells(3);
    for (std::uint32_t r = 0; r < c.pinned.size(); ++r) {
      for (std::uint32_t f = 0; f < 3; ++f) x_cells[f] = grids.axes[f].model_bin_to_cell(serve.columns[f][r]);
      const std::vector<double> phi = shap(bank, x_cells);
      got.push_back({std::bit_cast<std::uint64_t>(score(bank, x_cells)), std::bit_cast<std::uint64_t>(phi[0]),
                     std::bit_cast<std::uint64_t>(phi[1]), std::bit_cast<std::uint64_t>(phi[2])});
    }
    EXPECT_EQ(got, c.pinned);
  }
}

}  // namespace
}  // namespace kelvarion::explain
