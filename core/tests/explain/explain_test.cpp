#include "explain/explain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boost/fixtures.h"
#include "engine/boost/run.h"
#include "engine/model.h"
#include "error.h"
#include "explain/check_points.h"
#include "explain/correction_fold.h"
#include "explain/invariants.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/tensor.h"
#include "explain/tolerance.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "util/numfmt.h"
#include "test_support.h"

using kelvarion::test_support::error_of;

namespace {

using namespace kelvarion;
using namespace kelvarion::explain;
using engine::ObliviousTree;
using engine::Split;

ObliviousTree tree(std::vector<Split> splits, std::array<float, 8> leaves) {
  ObliviousTree t;
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

// Four numeric axes; trees of every order (two on {0, 1, 2}), and a one-axis correction on axis 3, which no
// tree splits on.
engine::Model rating_model() {
  engine::Model m;
  m.f0 = -1.5f;
  m.grids = {{{1.0f, 2.0f, 3.0f}, 5, 0},
             {{10.0f, 20.0f}, 4, 0},
             {{0.5f, 1.5f, 2.5f, 3.5f}, 6, 0},
             {{-1.0f, 1.0f}, 4, 0}};
  for (std::uint32_t a = 0; a < 4; ++a) m.provenance.push_back({data::FeatureId{a}, data::AxisKind::numeric()});
  m.trees = {
      {0.1f, tree({{0, 2, true}}, {0.4f, -0.3f})},
      {0.1f, tree({{2, 3, true}, {0, 1, false}, {1, 2, true}}, {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.25f})},
      {0.1f, tree({{1, 1, false}, {2, 1, true}}, {1.0f, -0.5f, 0.25f, 0.125f})},
      {0.1f, tree({{0, 3, true}, {1, 1, false}, {2, 1, false}}, {1.0f, 0.125f, -0.75f, 3.0f, -1.5f, 0.625f, 2.5f, -0.25f})},
      {0.1f, tree({{0, 1, false}, {2, 4, false}}, {-0.2f, 0.6f, 0.3f, -0.9f})},
  };
  engine::CorrectionTable c;
  c.axes = {3};
  c.shape = {2};  // no split on axis 3: one merged cell for missing, one for every value
  c.bin_to_cell = {{0, 1, 1, 1}};
  c.values = {0.05, -0.02};
  m.correction = engine::CorrectionBank{{c}};
  return m;
}

// Codes spread over every bin of every axis, some missing.
data::BinnedMatrix serve_rows(const engine::Model& m, std::uint32_t n_rows) {
  data::BinnedMatrix s;
  s.grids = m.grids;
  s.provenance = m.provenance;
  s.n_rows = n_rows;
  for (std::size_t a = 0; a < m.grids.size(); ++a) {
    std::vector<std::uint8_t> col;
    for (std::uint32_t r = 0; r < n_rows; ++r) {
      col.push_back(static_cast<std::uint8_t>((r * (3 + 2 * a) + a + r / 7) % m.grids[a].n_bins));
    }
    s.columns.push_back(std::move(col));
  }
  return s;
}

std::vector<std::vector<std::uint64_t>> all_points(const MergedGrids& g) {
  std::vector<std::uint32_t> extents;
  for (const auto& a : g.axes) extents.push_back(static_cast<std::uint32_t>(a.n_cells()));
  std::vector<std::vector<std::uint64_t>> out;
  std::vector<std::uint64_t> p(extents.size(), 0);
  do {
    out.push_back(p);
  } while (next_coord(p, extents));
  return out;
}

double bank_at(const TableBank& bank, const std::vector<std::uint32_t>& x) {
  double s = bank.intercept;
  for (const auto& t : bank.tables) s += eval_effect_table(t, x);
  for (const auto& t : bank.factored) s += t.eval(x);
  return s;
}

double worst_slice_mass(const EffectTable& t, const WeightCache& w) {
  double worst = 0.0;
  for (std::size_t k = 0; k < t.values.rank(); ++k) {
    std::map<std::vector<std::uint64_t>, double> mass;
    std::vector<std::uint64_t> coord(t.values.rank(), 0);
    do {
      auto rest = coord;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
      mass[rest] += w.axis_weights[t.feature_set[k]][coord[k]] * t.values.at(coord).value();
    } while (next_coord(coord, t.values.shape));
    for (const auto& [_, v] : mass) worst = std::max(worst, std::fabs(v));
  }
  return worst;
}

// Whatever the policy and measure, the bank is centred, counts every row once per table, and gives back the
// model (trees and correction) on every merged cell.
TEST(Explain, BankReconstructsTheModelOnEveryMergedCell) {
  const engine::Model m = rating_model();
  const data::BinnedMatrix serve = serve_rows(m, 61);
  const MergedGrids g = MergedGrids::from_model(m);
  struct Case {
    std::string name;
    RefMeasure measure;
    TableBudget budget;
    bool factored;
  };
  TableBudget small;
  small.per_table_cells = 60;  // the three-way table has 5 x 4 x 5 = 100 cells
  // The sparse policy keeps no table past one table's budget: centring would fill it (see below).
  const std::vector<Case> cases{
      {"default", ProductMarginals{1.0f}, TableBudget{}, false},
      {"uniform", Uniform{}, TableBudget{}, false},
      {"factored", ProductMarginals{0.5f}, small, true},
      {"error", ProductMarginals{2.0f}, TableBudget{OverflowPolicy::Error, 0.05, 100, 1000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TableBank bank = explain_with_budget(m, serve, c.measure, c.budget);
    const WeightCache w = build_weights(serve, g, c.measure);
    EXPECT_EQ(bank.reference_measure, c.measure);
    EXPECT_EQ(bank.grids, g.border_grids());

    bool has_triple_table = false;
    for (const auto& t : bank.tables) has_triple_table |= t.feature_set == FeatureSet{0, 1, 2};
    EXPECT_EQ(has_triple_table, !c.factored);
    if (c.factored) {
      ASSERT_EQ(bank.factored.size(), 1u);
      EXPECT_EQ(bank.factored[0].feature_set, (FeatureSet{0, 1, 2}));
      EXPECT_EQ(bank.factored[0].boxes.size(), 2u);
    } else {
      EXPECT_TRUE(bank.factored.empty());
    }

    for (const auto& p : all_points(g)) {
      std::vector<std::uint8_t> row(m.grids.size(), 0);
      for (std::size_t r = 0; r < p.size(); ++r) row[g.axes[r].model_axis] = g.axes[r].rep_model_bin(p[r]);
      const std::vector<std::uint32_t> x(p.begin(), p.end());
      ASSERT_NEAR(bank_at(bank, x), m.ensemble_f64(row), 1e-12);
    }
    for (const auto& t : bank.tables) {
      SCOPED_TRACE(to_display(t.feature_set));
      EXPECT_LE(worst_slice_mass(t, w), 1e-12);
      // Support: the serving rows counted in their merged cells.
      Tensor expected = Tensor::try_zeros(g.extents(t.feature_set));
      for (std::uint32_t r = 0; r < serve.n_rows; ++r) {
        std::vector<std::uint64_t> coord;
        for (const std::uint32_t f : t.feature_set) {
          coord.push_back(g.axes[f].model_bin_to_cell(serve.columns[g.axes[f].model_axis][r]));
        }
        expected.add(coord, 1.0);
      }
      EXPECT_EQ(t.support, expected);
    }
  }
}

// A fitted Poisson model: every invariant check passes inside the call, dense and factored alike, and the
// bank gives back the model on every merged cell.
TEST(Explain, FittedModelExplainsExactly) {
  const auto p = test::make_portfolio(3000, 21);
  engine::Config c;
  c.n_trees = 60;
  c.learning_rate = 0.2f;
  engine::FitSpec spec;
  spec.loss = std::make_shared<loss::Poisson>();
  spec.exposure = p.exposure;
  const engine::Model m = engine::boost::fit_single(c, p.matrix, p.counts, spec, {});
  ASSERT_GT(m.trees.size(), 10u);
  const MergedGrids g = MergedGrids::from_model(m);
  // One table's budget that holds the largest pair, which the shed may have to make, and no three-way table
  // over it.
  TableBudget small;
  small.per_table_cells = 0;
  for (std::size_t a = 0; a < g.axes.size(); ++a) {
    for (std::size_t b = a + 1; b < g.axes.size(); ++b) {
      small.per_table_cells = std::max(small.per_table_cells, g.axes[a].n_cells() * g.axes[b].n_cells());
    }
  }
  for (const TableBudget& budget : {TableBudget{}, small}) {
    const TableBank bank = explain_with_budget(m, p.matrix, ProductMarginals{1.0f}, budget);
    for (const auto& pt : all_points(g)) {
      std::vector<std::uint8_t> row(m.grids.size(), 0);
      for (std::size_t r = 0; r < pt.size(); ++r) row[g.axes[r].model_axis] = g.axes[r].rep_model_bin(pt[r]);
      const std::vector<std::uint32_t> x(pt.begin(), pt.end());
      ASSERT_NEAR(bank_at(bank, x), m.ensemble_f64(row), 1e-9);
    }
    if (budget.per_table_cells == small.per_table_cells) {
      EXPECT_FALSE(bank.factored.empty());
    }
  }
}

// y = f0 + s x (x0 + [x1 > 0] x2) fitted by 50 squared-error trees: an intercept that dwarfs the trees. The
// explained bank passes; with every table doubled and every variance zeroed it is refused, although the whole
// change stays below the tolerance scaled by the intercept that was used before (trees x 4 x 2^-23 x max(1, M),
// M the largest term of a raw score), which accepted it.
TEST(Explain, BankOfAModelFarFromZeroIsRefusedWithItsTablesDoubled) {
  constexpr std::uint32_t rows = 4000;
  std::vector<std::vector<std::uint8_t>> codes(3, std::vector<std::uint8_t>(rows));
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::size_t f = 0; f < 3; ++f) {
      codes[f][i] = static_cast<std::uint8_t>(1 + static_cast<int>(test::unit(f + 3, i) * 20));
    }
  }
  const data::BinnedMatrix matrix = test::matrix_from_codes(codes, {21, 21, 21});
  struct Case {
    double f0;
    double scale;
  };
  for (const Case& c : {Case{1e6, 1e-2}, Case{1e9, 1e3}}) {
    SCOPED_TRACE(c.f0);
    std::vector<float> y(rows);
    for (std::uint32_t i = 0; i < rows; ++i) {
      const double x0 = (codes[0][i] - 10.5) / 6.0, x1 = codes[1][i] - 10.5, x2 = (codes[2][i] - 10.5) / 6.0;
      y[i] = static_cast<float>(c.f0 + c.scale * (x0 + (x1 > 0 ? x2 : 0.0)));
    }
    const engine::Model m = engine::boost::fit_single(test::config_with(50, 0.1f), matrix, y,
                                                      test::spec_with(std::make_shared<loss::SquaredError>()), {});
    ASSERT_EQ(m.trees.size(), 50u);
    const TableBank bank = explain_with_budget(m, matrix, ProductMarginals{1.0f}, TableBudget{});
    const MergedGrids g = MergedGrids::from_model(m);
    const WeightCache w = build_weights(matrix, g, ProductMarginals{1.0f});
    ASSERT_EQ(error_of([&] { check_invariants(m, bank, w); }), "no error");

    TableBank tampered = bank;
    double moved = 0.0;
    for (EffectTable& t : tampered.tables) {
      double largest = 0.0;
      for (double& v : std::get<DenseValues>(t.values.data)) {
        largest = std::max(largest, std::fabs(v));
        v *= 2.0;
      }
      moved += largest;
      t.variance = 0.0;
    }
    const RoundingScale r = rounding_scale(m, feature_cells(g));
    const double before = exactness_tolerance(m.trees.size()) * std::max(1.0, r.largest);
    EXPECT_LT(moved, before);
    EXPECT_GT(moved, 100.0 * exactness_tolerances(m, feature_cells(g)).value);
    EXPECT_EQ(error_of([&] { check_invariants(m, tampered, w); }),
              "invariant violated: Reconstruction (ensemble == intercept + Σ tables)");
  }
}

// A correction over exactly the three features of a set too large for the per-table budget cannot be factored:
// its cells are arbitrary, not a sum of boxes, and a sparse table of them would hold every cell. Every policy
// refuses it with the table budget, as the table of its cells would exceed it; kept dense within the budget,
// the same model explains.
TEST(Explain, ThreeWayCorrectionOverASetOverTheBudgetIsRefusedByEveryPolicy) {
  engine::Model m = rating_model();
  const MergedGrids g = MergedGrids::from_model(m);
  engine::CorrectionTable c;
  c.axes = {0, 1, 2};
  for (std::uint32_t r = 0; r < 3; ++r) {
    c.shape.push_back(static_cast<std::uint32_t>(g.axes[r].n_cells()));
    std::vector<std::uint32_t> cells;
    for (std::uint16_t b = 0; b < m.grids[r].n_bins; ++b) {
      cells.push_back(g.axes[r].model_bin_to_cell(static_cast<std::uint8_t>(b)));
    }
    c.bin_to_cell.push_back(std::move(cells));
  }
  for (std::uint32_t i = 0; i < c.shape[0] * c.shape[1] * c.shape[2]; ++i) c.values.push_back(0.01 * (i % 7));
  m.correction->tables.push_back(std::move(c));
  const data::BinnedMatrix serve = serve_rows(m, 20);

  // The three-way table has 5 x 4 x 5 = 100 cells.
  const std::string over = "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 100 cells (budget 60)";
  struct Case {
    OverflowPolicy policy;
    double density_threshold;
    std::string expected;
  };
  const Case cases[] = {
      {OverflowPolicy::Factored, 0.05, over},
      {OverflowPolicy::Error, 0.05, over},
      {OverflowPolicy::SparseFallback, 0.05,
       "table budget exceeded: sparse table FeatureSet([0, 1, 2]) density 0.970000 exceeds threshold 0.050000 "
       "would materialize 100 cells (budget 60)"},
      // The trees' sparse table passes; the correction would write every cell of it.
      {OverflowPolicy::SparseFallback, 1.0, over},
  };
  for (const Case& k : cases) {
    TableBudget small;
    small.per_table_cells = 60;
    small.policy = k.policy;
    small.density_threshold = k.density_threshold;
    EXPECT_EQ(error_of([&] { explain_with_budget(m, serve, ProductMarginals{1.0f}, small); }), k.expected);
  }

  const TableBank bank = explain_with_budget(m, serve, ProductMarginals{1.0f}, TableBudget{});
  EXPECT_TRUE(bank.factored.empty());
  for (const auto& p : all_points(g)) {
    std::vector<std::uint8_t> row(m.grids.size(), 0);
    for (std::size_t r = 0; r < p.size(); ++r) row[g.axes[r].model_axis] = g.axes[r].rep_model_bin(p[r]);
    ASSERT_NEAR(bank_at(bank, std::vector<std::uint32_t>(p.begin(), p.end())), m.ensemble_f64(row), 1e-12);
  }
}

// A stored correction whose cells are not the merged ones explains: its borders join the merged grids, and the
// bank reproduces the model at every merged cell under the default budget and with the trees' triple factored.
// Over a triple the budget defers, the correction is refused with the table budget, as one on merged cells is.
TEST(Explain, CorrectionsWithCellsOfTheirOwnExplain) {
  struct Case {
    const char* name;
    engine::CorrectionTable table;
  };
  const Case cases[] = {
      {"coarser than the splits", {{0}, {2}, {{0, 1, 1, 1, 1}}, {0.0, 0.01}}},
      {"borders no split uses, out of order", {{3}, {3}, {{0, 2, 1, 2}}, {0.25, -0.5, 0.125}}},
      {"a pair", {{1, 3}, {2, 3}, {{0, 1, 1, 0}, {2, 1, 0, 0}}, {0.5, -0.25, 0.0, 1.0, 0.75, -1.5}}},
      {"the trees' triple",
       {{0, 1, 2},
        {2, 2, 2},
        {{1, 0, 0, 1, 1}, {0, 1, 1, 0}, {0, 0, 1, 1, 0, 1}},
        {0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7, -0.8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Model m = rating_model();
    m.correction->tables.push_back(c.table);
    const data::BinnedMatrix serve = serve_rows(m, 40);
    const MergedGrids g = MergedGrids::from_model(m);
    const bool over_triple = c.table.axes.size() == 3;
    TableBudget small;
    small.per_table_cells = 60;  // the trees' triple {0, 1, 2} is factored
    for (const TableBudget& budget : {TableBudget{}, small}) {
      if (over_triple && budget.per_table_cells == 60) {
        const std::uint64_t cells = g.axes[0].n_cells() * g.axes[1].n_cells() * g.axes[2].n_cells();
        EXPECT_EQ(error_of([&] { explain_with_budget(m, serve, ProductMarginals{1.0f}, budget); }),
                  "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize " + std::to_string(cells) +
                      " cells (budget 60)");
        continue;
      }
      const TableBank bank = explain_with_budget(m, serve, ProductMarginals{1.0f}, budget);
      EXPECT_EQ(bank.factored.size(), budget.per_table_cells == 60 ? 1u : 0u);
      for (const auto& p : all_points(g)) {
        std::vector<std::uint8_t> row(m.grids.size(), 0);
        for (std::size_t r = 0; r < p.size(); ++r) row[g.axes[r].model_axis] = g.axes[r].rep_model_bin(p[r]);
        ASSERT_NEAR(bank_at(bank, std::vector<std::uint32_t>(p.begin(), p.end())), m.ensemble_f64(row), 1e-12);
      }
    }
  }
}

// The smallest case: three features of one border each (3 x 3 x 3 merged cells), one tree over all three and a
// correction over them, under a budget of 26 cells a table.
TEST(Explain, SmallestThreeWayCorrectionOverAFactoredSet) {
  engine::Model m;
  m.f0 = 0.5f;
  for (std::uint32_t a = 0; a < 3; ++a) {
    m.grids.push_back({{0.0f}, 3, 0});
    m.provenance.push_back({data::FeatureId{a}, data::AxisKind::numeric()});
  }
  m.trees = {{1.0f, tree({{0, 1, false}, {1, 1, true}, {2, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8})}};
  engine::CorrectionTable c;
  c.axes = {0, 1, 2};
  c.shape = {3, 3, 3};
  c.bin_to_cell = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
  c.values.assign(27, 0.0);
  c.values[13] = 0.25;
  m.correction = engine::CorrectionBank{{c}};
  const data::BinnedMatrix serve = serve_rows(m, 9);
  TableBudget budget;
  budget.per_table_cells = 26;
  EXPECT_EQ(error_of([&] { explain_with_budget(m, serve, ProductMarginals{1.0f}, budget); }),
            "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 27 cells (budget 26)");
  budget.per_table_cells = 27;
  EXPECT_EQ(error_of([&] { explain_with_budget(m, serve, ProductMarginals{1.0f}, budget); }), "no error");
}

TEST(Explain, NoServingRowsGiveUniformWeightsAndEmptySupport) {
  const engine::Model m = rating_model();
  const data::BinnedMatrix serve = serve_rows(m, 0);
  const TableBank bank = explain_with_budget(m, serve, ProductMarginals{1.0f}, TableBudget{});
  const TableBank uniform = explain_with_budget(m, serve, Uniform{}, TableBudget{});
  ASSERT_FALSE(bank.tables.empty());
  EXPECT_NEAR(bank.intercept, uniform.intercept, 1e-12);
  for (const auto& t : bank.tables) {
    for (const double v : t.support.dense_values()) EXPECT_EQ(v, 0.0);
  }
}

TEST(Explain, ModelWithoutTreesIsItsIntercept) {
  engine::Model m = rating_model();
  m.trees.clear();
  m.correction.reset();
  const TableBank bank = explain_with_budget(m, serve_rows(m, 9), ProductMarginals{1.0f}, TableBudget{});
  EXPECT_TRUE(bank.tables.empty());
  EXPECT_TRUE(bank.factored.empty());
  EXPECT_EQ(bank.intercept, -1.5);
}

// Each refusal of the serving matrix, in the order the checks run; an approximate model is refused first.
TEST(Explain, RefusesApproximateModelsAndMismatchedServingRows) {
  const engine::Model m = rating_model();
  const data::BinnedMatrix good = serve_rows(m, 12);
  auto edited = [&](const std::function<void(data::BinnedMatrix&)>& edit) {
    data::BinnedMatrix s = good;
    edit(s);
    return s;
  };
  struct Case {
    std::string name;
    engine::Model model;
    data::BinnedMatrix serve;
    std::string error;
  };
  engine::Model approx = m;
  approx.mode = engine::Approximate{"soup of 3 bags is not exact"};
  const std::vector<Case> cases{
      {"approximate before any serving check", approx, edited([](auto& s) { s.columns.pop_back(); }),
       "exactness firewall: soup of 3 bags is not exact"},
      {"columns", m, edited([](auto& s) { s.columns.pop_back(); }),
       "shape mismatch: serve matrix has 3 columns, model has 4 features"},
      {"grids", m, edited([](auto& s) { s.grids.pop_back(); }),
       "shape mismatch: serve matrix has 3 grids, model has 4 features"},
      {"provenance", m, edited([](auto& s) { s.provenance.push_back(s.provenance[0]); }),
       "shape mismatch: serve matrix has 5 provenance entries, model has 4 features"},
      {"one border differs", m, edited([](auto& s) { s.grids[2].borders[1] = 1.25f; }),
       "shape mismatch: serve matrix grids do not match model grids"},
      {"n_bins differs", m, edited([](auto& s) { s.grids[0].n_bins = 6; }),
       "shape mismatch: serve matrix grids do not match model grids"},
      {"provenance kind differs", m,
       edited([](auto& s) { s.provenance[1].kind = data::AxisKind::categorical(cat::TsEncodingId{0}); }),
       "shape mismatch: serve matrix provenance does not match model provenance"},
      {"column length", m, edited([](auto& s) { s.columns[1].pop_back(); }),
       "shape mismatch: serve column 1 len 11 != n_rows 12"},
      {"code at n_bins", m, edited([](auto& s) { s.columns[2][7] = 6; }),
       "invalid input: serve column 2 row 7 bin 6 outside model grid n_bins 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { explain_with_budget(c.model, c.serve, ProductMarginals{1.0f}, TableBudget{}); }),
              c.error);
  }
  // The largest code of a grid is served.
  data::BinnedMatrix top = good;
  top.columns[2][7] = 5;
  EXPECT_EQ(error_of([&] { explain_with_budget(m, top, ProductMarginals{1.0f}, TableBudget{}); }), "no error");
}

// The budget reaches accumulation: under Error the three-way table is refused, under the default it is
// factored; a refused reference measure stops the call too.
TEST(Explain, BudgetAndMeasureRefusalsEndTheCall) {
  const engine::Model m = rating_model();
  const data::BinnedMatrix serve = serve_rows(m, 12);
  TableBudget strict;
  strict.policy = OverflowPolicy::Error;
  strict.per_table_cells = 60;
  EXPECT_EQ(error_of([&] { explain_with_budget(m, serve, ProductMarginals{1.0f}, strict); }),
            "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 100 cells (budget 60)");
  EXPECT_EQ(error_of([&] { explain_with_budget(m, serve, Joint{}, TableBudget{}); }),
            "invalid config: Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform");
}

// Two three-way trees over {0, 1, 2} and {0, 1, 3}, each feature cut once: 27 cells a triple, 9 a pair.
engine::Model two_triples() {
  engine::Model m = rating_model();
  m.trees = {
      {0.1f, tree({{2, 3, true}, {0, 1, false}, {1, 2, true}}, {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.25f})},
      {0.1f, tree({{3, 1, false}, {0, 1, false}, {1, 2, true}}, {1.0f, 0.125f, -0.75f, 3.0f, -1.5f, 0.625f, 2.5f, -0.25f})},
  };
  m.correction.reset();
  return m;
}

// Every table the call builds counts against the budget before it is made, each once, under every policy. The
// rating model's trees make dense tables of 150 cells ({0} 5, {0, 2} 25, {1, 2} 20, {0, 1, 2} 100) and its
// correction a table over {3} (2); factoring {0, 1, 2} leaves 52 and sheds into one new pair, {0, 1} (20), the
// two others being there. A correction over {1} lies within {1, 2}, whose margin purification makes anyway.
// The sparse policy keeps {0, 1, 2} past one table's 60 cells, and centring it would fill every cell. Two
// triples sharing the pair {0, 1} shed into five pairs, not six.
TEST(Explain, EveryTableTheCallBuildsCountsOnceAgainstTheBudget) {
  engine::Model within = rating_model();
  within.correction->tables.push_back({{1}, {4}, {{0, 1, 2, 3}}, {0.01, -0.02, 0.03, -0.04}});
  const engine::Model models[] = {rating_model(), within, two_triples()};
  const auto past = [](const char* what, std::uint64_t cells, std::uint64_t budget) {
    return util::str("table budget exceeded: ", what, " would materialize ", cells, " cells (budget ", budget, ")");
  };
  struct Case {
    const char* name;
    std::size_t model;
    TableBudget budget;
    std::string error;
  };
  const OverflowPolicy factored = OverflowPolicy::Factored;
  const OverflowPolicy sparse = OverflowPolicy::SparseFallback;
  const Case cases[] = {
      {"all dense, to the cell", 0, {factored, 0.05, 100, 152}, "no error"},
      {"all dense, one cell short", 0, {factored, 0.05, 100, 151}, past("bank", 152, 151)},
      {"a correction within a table", 1, {factored, 0.05, 100, 152}, "no error"},
      {"a correction within a table, one short", 1, {factored, 0.05, 100, 151}, past("bank", 152, 151)},
      {"the shed's new pair, to the cell", 0, {factored, 0.05, 60, 72}, "no error"},
      {"the shed's new pair, one short", 0, {factored, 0.05, 60, 71}, past("bank", 72, 71)},
      {"a kept sparse table", 0, {sparse, 1.0, 60, 1000}, past("table FeatureSet([0, 1, 2])", 100, 60)},
      {"a shared pair once", 2, {factored, 0.05, 26, 45}, "no error"},
      {"a shared pair once, one short", 2, {factored, 0.05, 26, 44}, past("bank", 45, 44)},
      {"a shed pair past one table", 2, {factored, 0.05, 8, 1000}, past("table FeatureSet([1, 2])", 9, 8)},
      {"two sparse triples", 2, {sparse, 1.0, 26, 1000}, past("table FeatureSet([0, 1, 2])", 27, 26)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Model& m = models[c.model];
    // Where every table fits one table's budget, the policy decides nothing.
    std::vector<TableBudget> budgets{c.budget};
    if (c.budget.per_table_cells >= 100) {
      for (const OverflowPolicy p : {OverflowPolicy::Error, OverflowPolicy::SparseFallback}) {
        budgets.push_back({p, 0.05, c.budget.per_table_cells, c.budget.bank_cells});
      }
    }
    for (const TableBudget& budget : budgets) {
      EXPECT_EQ(error_of([&] { explain_with_budget(m, serve_rows(m, 40), ProductMarginals{1.0f}, budget); }),
                c.error);
    }
  }
}

// y = f0 + scale x (a main effect, a pair and a triple) over three features of 20 bins and a missing one,
// fitted by depth-3 trees: the bank holds three main effects, three pairs and the triple.
struct FarThreeWay {
  data::BinnedMatrix matrix;
  engine::Model model;
};

FarThreeWay far_three_way(double f0, double scale) {
  constexpr std::uint32_t rows = 3000;
  std::vector<std::vector<std::uint8_t>> codes(3, std::vector<std::uint8_t>(rows));
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::size_t f = 0; f < 3; ++f) {
      codes[f][i] = static_cast<std::uint8_t>(1 + static_cast<int>(test::unit(f + 11, i) * 20));
    }
  }
  FarThreeWay out;
  out.matrix = test::matrix_from_codes(codes, {21, 21, 21});
  std::vector<float> y(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const double x0 = (codes[0][i] - 10.5) / 6.0, x1 = (codes[1][i] - 10.5) / 6.0, x2 = (codes[2][i] - 10.5) / 6.0;
    y[i] = static_cast<float>(f0 + scale * (x0 + x1 * x2 + (x0 > 0 && x1 > 0 ? x2 : -x2)));
  }
  out.model = engine::boost::fit_single(test::config_with(60, 0.2f), out.matrix, y,
                                        test::spec_with(std::make_shared<loss::SquaredError>()), {});
  return out;
}

// At f0 = 1e12 with effects of 1e6 the variance check allows the rounding of what it sums: the factored
// triples' inner products only where the bank factors a triple. Variances tampered by three times that bound
// are refused, on the dense bank and on the bank that factors the triple; the honest banks pass.
TEST(Explain, VarianceToleranceChargesTheInnerProductsOfFactoredTriplesOnly) {
  const FarThreeWay far = far_three_way(1e12, 1e6);
  const engine::Model& m = far.model;
  const MergedGrids g = MergedGrids::from_model(m);
  const WeightCache w = build_weights(far.matrix, g, ProductMarginals{1.0f});
  const std::vector<std::uint64_t> cells = feature_cells(g);
  std::uint64_t triple_cells = 1;
  for (const MergedAxis& a : g.axes) triple_cells *= a.n_cells();
  TableBudget factored;
  factored.per_table_cells = triple_cells - 1;
  const char* refused = "invariant violated: VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))";
  for (const TableBudget& budget : {TableBudget{}, factored}) {
    const bool factors = budget.per_table_cells < triple_cells;
    SCOPED_TRACE(factors);
    const TableBank bank = explain_with_budget(m, far.matrix, ProductMarginals{1.0f}, budget);
    ASSERT_EQ(bank.tables.size(), factors ? 6u : 7u);
    ASSERT_EQ(bank.factored.size(), factors ? 1u : 0u);
    ASSERT_EQ(error_of([&] { check_variance_sum(m, bank, w); }), "no error");

    // The tolerance of the check: the joint cells it walks, and the sets the bank factors.
    const CheckExtents ext = check_extents(gate_features(m, bank), g);
    ASSERT_TRUE(ext.exhaustive());
    std::vector<FeatureSet> sets;
    for (const FactoredTriple& t : bank.factored) sets.push_back(t.feature_set);
    const double joint = static_cast<double>(ext.joint);
    const double tol = exactness_tolerances(m, cells, joint, sets).variance;
    const double uncharged = exactness_tolerances(m, cells, joint).variance;
    ASSERT_GT(uncharged, 16.0 * exactness_tolerance(m.trees.size()));  // the rounding bound, not the floor
    if (factors) {
      EXPECT_GT(tol, 2.0 * uncharged);
    } else {
      EXPECT_EQ(tol, uncharged);
    }

    const std::vector<std::function<double&(TableBank&)>> targets = {
        [](TableBank& b) -> double& { return b.tables[0].variance; },
        [](TableBank& b) -> double& { return b.tables.back().variance; },
        [factors](TableBank& b) -> double& { return factors ? b.factored[0].variance : b.tables[3].variance; }};
    for (std::size_t k = 0; k < targets.size(); ++k) {
      for (const auto& [delta, expected] : {std::pair{3.0 * tol, refused}, std::pair{-3.0 * tol, refused},
                                            std::pair{0.5 * tol, "no error"}, std::pair{-0.5 * tol, "no error"}}) {
        TableBank tampered = bank;
        targets[k](tampered) += delta;
        EXPECT_EQ(error_of([&] { check_variance_sum(m, tampered, w); }), expected) << k << " " << delta;
      }
    }
  }
}

// Eight features of eight merged cells each, read by trees of every order (8^8 joint cells: the checks
// sample their points), then `unread` features with grids of their own that no tree reads.
engine::Model eight_feature_model(std::size_t unread) {
  engine::Model m;
  m.f0 = 0.75f;
  for (std::uint32_t a = 0; a < 8 + unread; ++a) {
    m.grids.push_back({{-2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f}, 8, 0});
    m.provenance.push_back({data::FeatureId{a}, data::AxisKind::numeric()});
  }
  for (std::uint32_t a = 0; a < 8; ++a) {
    for (std::uint8_t le = 1; le <= 6; ++le) m.trees.push_back({0.2f, tree({{a, le, le % 3 == 0}}, {0.1f * le, -0.3f})});
    m.trees.push_back({0.4f, tree({{a, 2, true}, {(a + 3) % 8, 5, false}}, {0.5f, -1.25f, 2.0f, 0.75f * a})});
    m.trees.push_back({0.1f, tree({{a, 4, false}, {(a + 1) % 8, 1, true}, {(a + 5) % 8, 3, false}},
                                  {1.0f, 0.125f, -0.75f, 3.0f, -1.5f, 0.625f, 2.5f, -0.25f * a})});
  }
  return m;
}

// Features no tree reads take no part in the checks: the same trees explain to the same bank, bit for bit,
// however many there are, and the same tampered bank is refused with the same invariant.
TEST(Explain, FeaturesNoTreeReadsChangeNeitherTheBankNorItsChecks) {
  const engine::Model narrow = eight_feature_model(0);
  const engine::Model wide = eight_feature_model(500);
  const TableBank want = explain_with_budget(narrow, serve_rows(narrow, 300), ProductMarginals{1.0f}, TableBudget{});
  const data::BinnedMatrix wide_rows = serve_rows(wide, 300);
  const TableBank got = explain_with_budget(wide, wide_rows, ProductMarginals{1.0f}, TableBudget{});
  ASSERT_FALSE(check_extents(gate_features(wide, got), MergedGrids::from_model(wide)).exhaustive());

  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.intercept), std::bit_cast<std::uint64_t>(want.intercept));
  ASSERT_EQ(got.tables.size(), want.tables.size());
  ASSERT_GT(want.tables.size(), 30u);
  for (std::size_t t = 0; t < want.tables.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(got.tables[t].feature_set, want.tables[t].feature_set);
    EXPECT_EQ(got.tables[t].axes, want.tables[t].axes);
    // Vectors of doubles compare by value: -0.0 and +0.0 would pass, so the bits are compared too.
    ASSERT_EQ(got.tables[t].values.dense_values(), want.tables[t].values.dense_values());
    for (std::size_t c = 0; c < want.tables[t].values.dense_values().size(); ++c) {
      EXPECT_EQ(std::signbit(got.tables[t].values.dense_values()[c]), std::signbit(want.tables[t].values.dense_values()[c]));
    }
    EXPECT_EQ(got.tables[t].support.dense_values(), want.tables[t].support.dense_values());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.tables[t].variance), std::bit_cast<std::uint64_t>(want.tables[t].variance));
  }
  ASSERT_EQ(got.grids.size(), 508u);
  EXPECT_TRUE(std::equal(want.grids.begin(), want.grids.end(), got.grids.begin()));

  // One cell of a main effect moved: every sample reaches each main-effect cell many times.
  const WeightCache weights = build_weights(wide_rows, MergedGrids::from_model(wide), ProductMarginals{1.0f});
  ASSERT_EQ(error_of([&] { check_invariants(wide, got, weights); }), "no error");
  TableBank tampered = got;
  std::get<DenseValues>(tampered.tables[0].values.data)[3] += 1e-3;
  EXPECT_EQ(error_of([&] { check_invariants(wide, tampered, weights); }),
            "invariant violated: Reconstruction (ensemble == intercept + Σ tables)");
}

}  // namespace
