// Invariant checks on banks decomposed here independently of the explanation pipeline (the exact weighted
// ANOVA of the model's values over the merged cells under product weights), then broken on purpose.
#include "explain/invariants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "explain/accumulate.h"
#include "explain/check_points.h"
#include "explain/grid_models.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "explain/tolerance.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;

const std::string RECONSTRUCTION = "invariant violated: Reconstruction (ensemble == intercept + Σ tables)";
const std::string MASS = "invariant violated: MassConservation (signed w-mass conserved)";
const std::string PURITY = "invariant violated: Decomposability (purity: every table slice has w-mean zero)";
const std::string VARIANCE = "invariant violated: VarianceSum (σ²(F) == Σ σ²(f_u))";
const std::string THREE_WAY = "invariant violated: ThreeWayEqual (tree == table == Shapley sum)";
const std::string PASS = "no error";
const std::string SHAP_ESCAPED = "internal bug: shap raw index escaped phi";
const std::string TABLE_SHORT = "internal bug: effect-table coordinate out of range";

data::BorderGrid grid_of(std::vector<float> borders) {
  data::BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

engine::ObliviousTree tree_of(std::vector<engine::Split> splits, std::vector<float> leaves) {
  engine::ObliviousTree t;
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  for (std::size_t i = 0; i < leaves.size(); ++i) t.leaves[i] = leaves[i];
  return t;
}

void add_axis(engine::Model& m, std::uint32_t raw, std::vector<float> borders) {
  m.grids.push_back(grid_of(std::move(borders)));
  m.provenance.push_back({data::FeatureId{raw}, data::AxisKind::numeric()});
}

// Two features: raw 0 on axis 0 (borders 1, 2, 3), raw 1 on axis 1 (borders 10, 20). A depth-2 tree on both
// and a stump on raw 0; merged cells: raw 0 keeps borders 1 and 3 (4 cells), raw 1 keeps 20 (3 cells).
engine::Model two_feature_model(bool with_correction) {
  engine::Model m;
  m.f0 = 0.125f;
  add_axis(m, 0, {1.0f, 2.0f, 3.0f});
  add_axis(m, 1, {10.0f, 20.0f});
  m.trees.emplace_back(0.5f, tree_of({{0, 1, false}, {1, 2, true}}, {1.0f, -2.0f, 0.5f, 3.0f}));
  m.trees.emplace_back(1.0f, tree_of({{0, 3, true}}, {0.25f, -0.75f}));
  if (with_correction) {
    engine::CorrectionTable c;
    c.axes = {1};
    c.shape = {3};
    c.bin_to_cell = {{0, 1, 1, 2}};
    c.values = {0.25, -0.5, 0.125};
    m.correction = engine::CorrectionBank{{c}};
  }
  return m;
}

WeightCache two_feature_weights() {
  WeightCache w;
  w.axis_weights = {{0.125, 0.375, 0.25, 0.25}, {0.25, 0.5, 0.25}};
  w.measure = ProductMarginals{};
  return w;
}

double weighted_variance(const std::vector<double>& v, const std::vector<double>& w) {
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    s1 += w[i] * v[i];
    s2 += v[i] * (w[i] * v[i]);
  }
  return s2 - s1 * s1;
}

EffectTable table_of(const MergedGrids& grids, std::vector<std::uint32_t> raws, std::vector<double> values,
                     double variance) {
  EffectTable t;
  t.feature_set = FeatureSet::from_ids(raws);
  t.axes = grids.axis_ids(t.feature_set);
  for (const AxisId& a : t.axes) t.values.shape.push_back(a.n_cells);
  t.values.data = std::move(values);
  t.support = t.values;
  t.variance = variance;
  return t;
}

// The model's value at every merged cell (a, b), then intercept + main effects + pair effect under the
// product weights: mu = E[T], m0 = E[T | a] - mu, m1 = E[T | b] - mu, p = T - m0 - m1 - mu.
TableBank decompose_two_features(const engine::Model& model, const WeightCache& w) {
  const MergedGrids grids = MergedGrids::from_model(model);
  const std::vector<double>& w0 = w.axis_weights[0];
  const std::vector<double>& w1 = w.axis_weights[1];
  const std::size_t n0 = w0.size(), n1 = w1.size();
  std::vector<double> t(n0 * n1);
  for (std::size_t a = 0; a < n0; ++a) {
    for (std::size_t b = 0; b < n1; ++b) {
      const std::vector<std::uint8_t> row{grids.axes[0].rep_model_bin(a), grids.axes[1].rep_model_bin(b)};
      t[a * n1 + b] = model.ensemble_f64(row);
    }
  }
  double mu = 0.0;
  std::vector<double> m0(n0, 0.0), m1(n1, 0.0);
  for (std::size_t a = 0; a < n0; ++a) {
    for (std::size_t b = 0; b < n1; ++b) {
      mu += w0[a] * w1[b] * t[a * n1 + b];
      m0[a] += w1[b] * t[a * n1 + b];
      m1[b] += w0[a] * t[a * n1 + b];
    }
  }
  for (double& v : m0) v -= mu;
  for (double& v : m1) v -= mu;
  std::vector<double> p(n0 * n1), wp(n0 * n1);
  for (std::size_t a = 0; a < n0; ++a) {
    for (std::size_t b = 0; b < n1; ++b) {
      p[a * n1 + b] = t[a * n1 + b] - m0[a] - m1[b] - mu;
      wp[a * n1 + b] = w0[a] * w1[b];
    }
  }
  TableBank bank;
  bank.intercept = mu;
  bank.grids = grids.border_grids();
  bank.reference_measure = w.measure;
  bank.tables.push_back(table_of(grids, {0}, m0, weighted_variance(m0, w0)));
  bank.tables.push_back(table_of(grids, {0, 1}, p, weighted_variance(p, wp)));
  bank.tables.push_back(table_of(grids, {1}, m1, weighted_variance(m1, w1)));
  return bank;
}

std::vector<double>& dense(EffectTable& t) { return std::get<DenseValues>(t.values.data); }

struct Check {
  std::string name;
  std::function<void(const engine::Model&, const TableBank&, const WeightCache&)> run;
};

const std::vector<Check>& all_checks() {
  static const std::vector<Check> checks = {
      {"reconstruction", [](const auto& m, const auto& b, const auto&) { check_reconstruction(m, b); }},
      {"mass", [](const auto& m, const auto& b, const auto& w) { check_mass_conservation(m, b, w); }},
      {"purity", [](const auto& m, const auto& b, const auto& w) { check_purity(m, b, w); }},
      {"variance", [](const auto& m, const auto& b, const auto& w) { check_variance_sum(m, b, w); }},
      {"three-way", [](const auto& m, const auto& b, const auto&) { check_three_way_equal(m, b); }},
      {"all", [](const auto& m, const auto& b, const auto& w) { check_invariants(m, b, w); }},
  };
  return checks;
}

struct Breakage {
  std::string name;
  bool with_correction;                 // model side
  bool fold_correction;                 // whether the bank was decomposed from the corrected model
  std::function<void(TableBank&)> hurt;  // the deliberate fault
  std::vector<std::string> expected;    // per check, in all_checks() order
};

TEST(InvariantChecks, CorrectBanksPassAndEachFaultIsNamedByItsInvariant) {
  const double d = 1e-3;
  const std::vector<Breakage> cases = {
      {"correct bank", false, false, [](TableBank&) {}, {PASS, PASS, PASS, PASS, PASS, PASS}},
      {"correct bank of a corrected model", true, true, [](TableBank&) {}, {PASS, PASS, PASS, PASS, PASS, PASS}},
      {"pair table stored sparse",
       false,
       false,
       [](TableBank& b) {
         SparseEntries e;
         const std::vector<double>& v = dense(b.tables[1]);
         for (std::size_t i = 0; i < v.size(); ++i) {
           if (v[i] != 0.0) e.emplace_back(i, v[i]);
         }
         b.tables[1].values.data = e;
       },
       {PASS, PASS, PASS, PASS, PASS, PASS}},
      // The correction enters the model value at every point and the model's mass.
      {"correction not folded into the bank", true, false, [](TableBank&) {},
       {RECONSTRUCTION, MASS, PASS, VARIANCE, THREE_WAY, RECONSTRUCTION}},
      {"one pair cell off", false, false, [d](TableBank& b) { dense(b.tables[1])[5] += d; },
       {RECONSTRUCTION, PASS, PURITY, PASS, THREE_WAY, RECONSTRUCTION}},
      // Mass moved from the intercept into a main effect: every point still adds up.
      {"intercept moved into a main effect", false, false,
       [d](TableBank& b) {
         b.intercept -= d;
         for (double& v : dense(b.tables[0])) v += d;
       },
       {PASS, MASS, PURITY, PASS, PASS, MASS}},
      // A non-centred function of raw 0 moved from the pair into the main effect of raw 0.
      {"slice mean moved between tables", false, false,
       [d](TableBank& b) {
         dense(b.tables[0])[1] += d;
         for (std::size_t c = 0; c < 3; ++c) dense(b.tables[1])[1 * 3 + c] -= d;
       },
       {PASS, PASS, PURITY, PASS, PASS, PURITY}},
      {"a table variance off", false, false, [d](TableBank& b) { b.tables[2].variance += d; },
       {PASS, PASS, PASS, VARIANCE, PASS, VARIANCE}},
      // A difference that is not a number passes every comparison.
      {"a table value that is not a number", false, false,
       [](TableBank& b) { dense(b.tables[1])[0] = std::numeric_limits<double>::quiet_NaN(); },
       {PASS, PASS, PASS, PASS, PASS, PASS}},
      // Only the Shapley values read the bank's grids: the last check alone fails.
      {"bank lost the grid of raw 1", false, false, [](TableBank& b) { b.grids.pop_back(); },
       {PASS, PASS, PASS, PASS, SHAP_ESCAPED, SHAP_ESCAPED}},
      // The last check fails at the first point, yet the variance check runs before it and is reported.
      {"bank lost a grid and a table variance is off", false, false,
       [d](TableBank& b) {
         b.grids.pop_back();
         b.tables[2].variance += d;
       },
       {PASS, PASS, PASS, VARIANCE, SHAP_ESCAPED, VARIANCE}},
      // A table shorter than its feature's cells: the first point past its end names the read, in the joint
      // walk as in the reconstruction alone.
      {"pair table one cell short", false, false, [](TableBank& b) { b.tables[1].values.shape[1] -= 1; },
       {TABLE_SHORT, PASS, PURITY, PASS, TABLE_SHORT, TABLE_SHORT}},
      {"bank lost a grid and one pair cell is off", false, false,
       [d](TableBank& b) {
         b.grids.pop_back();
         dense(b.tables[1])[5] += d;
       },
       {RECONSTRUCTION, PASS, PURITY, PASS, SHAP_ESCAPED, RECONSTRUCTION}},
  };
  for (const Breakage& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Model model = two_feature_model(c.with_correction);
    const WeightCache w = two_feature_weights();
    TableBank bank = decompose_two_features(two_feature_model(c.fold_correction), w);
    c.hurt(bank);
    for (std::size_t k = 0; k < all_checks().size(); ++k) {
      EXPECT_EQ(error_of([&] { all_checks()[k].run(model, bank, w); }), c.expected[k]) << all_checks()[k].name;
    }
  }
}

TEST(InvariantChecks, InvariantKindCarriesTheInvariant) {
  const engine::Model model = two_feature_model(false);
  const WeightCache w = two_feature_weights();
  TableBank bank = decompose_two_features(model, w);
  bank.tables[2].variance += 1.0;
  try {
    check_invariants(model, bank, w);
    FAIL() << "expected a VarianceSum failure";
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvariantViolated);
    EXPECT_EQ(e.invariant(), Invariant::VarianceSum);
  }
}

// A model whose n trees all have zero leaves: its mass is f0 = 0 and the tolerance is max(n, 1) x 4 x 2^-23.
engine::Model zero_trees(std::size_t n) {
  engine::Model m;
  add_axis(m, 0, {1.0f});
  for (std::size_t i = 0; i < n; ++i) m.trees.emplace_back(1.0f, tree_of({{0, 1, false}}, {0.0f, 0.0f}));
  return m;
}

TEST(InvariantTolerance, DifferenceEqualToToleranceAndNaNPassOneUlpMoreFails) {
  const double inf = std::numeric_limits<double>::infinity();
  WeightCache w;
  w.axis_weights = {{0.25, 0.25, 0.5}};
  for (const std::size_t n_trees : {0, 1, 3}) {
    SCOPED_TRACE(n_trees);
    const engine::Model model = zero_trees(n_trees);
    const double tol = static_cast<double>(std::max<std::size_t>(n_trees, 1)) * 4.0 * 0x1p-23;
    EXPECT_EQ(exactness_tolerance(n_trees), tol);
    struct Case {
      double intercept;
      std::string expected;
    };
    const Case cases[] = {
        {tol, PASS},
        {-tol, PASS},
        {std::nextafter(tol, inf), MASS},
        {std::nextafter(-tol, -inf), MASS},
        {std::numeric_limits<double>::quiet_NaN(), PASS},
    };
    for (const Case& c : cases) {
      TableBank bank;
      bank.intercept = c.intercept;
      EXPECT_EQ(error_of([&] { check_mass_conservation(model, bank, w); }), c.expected) << c.intercept;
    }
    // A slice mass of exactly tol passes; one unit in the last place more fails.
    const MergedGrids grids = MergedGrids::from_model(model);
    for (const auto& [value, expected] :
         {std::pair{4.0 * tol, PASS}, std::pair{std::nextafter(4.0 * tol, inf), PURITY},
          std::pair{-4.0 * tol, PASS}, std::pair{std::nextafter(-4.0 * tol, -inf), PURITY}}) {
      TableBank bank;
      WeightCache two;
      two.axis_weights = {{0.25, 0.5, 0.25}};
      // Raw 0's table: 0.25 x value in the first slice, the rest zero.
      bank.tables.push_back(table_of(grids, {0}, {value, 0.0, 0.0}, 0.0));
      EXPECT_EQ(error_of([&] { check_purity(model, bank, two); }), expected) << value;
    }
  }
}

// The two-feature model with f0, every leaf and every correction value multiplied by `scale`.
engine::Model scaled_two_feature_model(bool with_correction, double scale) {
  engine::Model m = two_feature_model(with_correction);
  m.f0 = static_cast<float>(static_cast<double>(m.f0) * scale);
  for (auto& [alpha, tree] : m.trees) {
    for (float& leaf : tree.leaves) leaf = static_cast<float>(static_cast<double>(leaf) * scale);
  }
  if (m.correction) {
    for (double& v : m.correction->tables[0].values) v *= scale;
  }
  return m;
}

// The tolerances of a model: its merged cells, and J = 2^20 cells for the variance.
Tolerances tolerances_of(const engine::Model& m) {
  return exactness_tolerances(m, feature_cells(MergedGrids::from_model(m)));
}

TEST(InvariantTolerance, MagnitudesAreTheModelsTermsAndUnitScaleKeepsTheAbsoluteTolerances) {
  const double base = exactness_tolerance(2);
  struct Case {
    std::string name;
    engine::Model model;
    double largest;  // M
    double terms;    // S
    double spread;   // Q
  };
  engine::Model unreachable = two_feature_model(false);
  unreachable.trees[1].second.leaves[5] = 1e6f;  // a stump reaches leaves 0 and 1 only
  engine::Model not_finite = two_feature_model(false);
  not_finite.trees[0].second.leaves[1] = std::numeric_limits<float>::infinity();
  engine::Model corrected = two_feature_model(true);
  corrected.correction->tables[0].values[1] = -3.5;
  engine::Model far = two_feature_model(false);
  far.f0 = -1e12f;
  // The pair tree's largest term is 0.5 x 3 (two features: 8 components), the stump's 1.0 x 0.75 (2).
  const Case cases[] = {
      {"unit scale", two_feature_model(false), 1.5, 2.25, 8 * 1.5 + 2 * 0.75},
      {"unreachable leaf", unreachable, 1.5, 2.25, 8 * 1.5 + 2 * 0.75},
      {"infinite leaf", not_finite, 1.5, 2.25, 8 * 1.5 + 2 * 0.75},
      {"correction", corrected, 3.5, 5.75, 8 * 1.5 + 2 * 0.75 + 2 * 3.5},
      {"1e9", scaled_two_feature_model(true, 1e9), 1.5e9, 2.25e9 + 0.5e9, (8 * 1.5 + 2 * 0.75 + 2 * 0.5) * 1e9},
      {"intercept", far, -static_cast<double>(-1e12f), 2.25, 8 * 1.5 + 2 * 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint64_t> cells = feature_cells(MergedGrids::from_model(c.model));
    const RoundingScale r = rounding_scale(c.model, cells);
    EXPECT_EQ(r.largest, c.largest);
    EXPECT_DOUBLE_EQ(r.terms, c.terms);
    EXPECT_DOUBLE_EQ(r.spread, c.spread);
    const Tolerances t = exactness_tolerances(c.model, cells);
    // Every bound is a multiple of 2^-53: far below the absolute tolerance until the terms reach 1e7 or so.
    if (c.largest <= 1e6) {
      EXPECT_EQ(t.value, base);
      EXPECT_EQ(t.centred, base);
      EXPECT_EQ(t.mass, base);
      EXPECT_EQ(t.variance, 16.0 * base);
    } else {
      EXPECT_GT(t.value, base);
      EXPECT_LT(t.value, 1e-10 * (r.intercept + r.terms + r.spread));
    }
  }
  // The intercept is in the value bound only: the bounds of the centred sums and the variance see the trees.
  const engine::Model far_1e9 = [] {
    engine::Model m = scaled_two_feature_model(false, 1e9);
    m.f0 = 1e15f;
    return m;
  }();
  const Tolerances near = tolerances_of(scaled_two_feature_model(false, 1e9));
  const Tolerances t = tolerances_of(far_1e9);
  EXPECT_GT(t.value, 1e3 * near.value);
  EXPECT_EQ(t.centred, near.centred);
  EXPECT_EQ(t.variance, near.variance);
}

// A thousand trees each reaching +-1 (stumps, pairs and triples in turn) and f0 = 1: at M = 1, with S = 1000,
// every tolerance is the absolute one.
TEST(InvariantTolerance, TermsAtMostOneGiveExactlyTheAbsoluteTolerances) {
  engine::Model m;
  for (std::uint32_t f = 0; f < 3; ++f) add_axis(m, f, {1.0f, 2.0f, 3.0f});
  m.f0 = 1.0f;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    std::vector<engine::Split> splits;
    for (std::uint32_t k = 0; k <= i % 3; ++k) {
      splits.push_back({k, static_cast<std::uint8_t>(1 + (i + k) % 3), i % 2 == 0});
    }
    m.trees.emplace_back(1.0f, tree_of(splits, {1.0f, -1.0f, 0.5f, -0.5f, 1.0f, 1.0f, -1.0f, 0.25f}));
  }
  const Tolerances t = tolerances_of(m);
  const double base = exactness_tolerance(1000);
  EXPECT_EQ(t.value, base);
  EXPECT_EQ(t.centred, base);
  EXPECT_EQ(t.mass, base);
  EXPECT_EQ(t.variance, 16.0 * base);
  // Its 333 trees over {0, 1, 2} factored: their inner products stay within the absolute tolerance too.
  const std::vector<FeatureSet> factored = {FeatureSet{0, 1, 2}};
  ASSERT_GT(factored_variance_terms(m, factored), 0.0);
  const std::vector<std::uint64_t> cells = feature_cells(MergedGrids::from_model(m));
  EXPECT_EQ(exactness_tolerances(m, cells, 0x1p20, factored).variance, 16.0 * base);
}

// The factored part of the variance bound, 64 (B_t^2 + 64 + F) S_t^2 per distinct factored set: the trees over
// exactly that set (in any split order) and their largest terms; pairs and other triples add nothing.
TEST(InvariantTolerance, FactoredTermsReadTheTreesOfEachFactoredSet) {
  engine::Model m;
  for (std::uint32_t f = 0; f < 4; ++f) add_axis(m, f, {1.0f, 2.0f, 3.0f});
  const std::vector<float> leaves = {1.0f, -4.0f, 0.5f, 2.0f, -1.0f, 3.0f, 0.25f, -2.0f};
  m.trees.emplace_back(0.5f, tree_of({{0, 1, true}, {1, 2, false}, {2, 3, true}}, leaves));       // {0, 1, 2}: 2
  m.trees.emplace_back(0.75f, tree_of({{2, 1, false}, {1, 1, true}, {0, 2, true}}, leaves));      // {0, 1, 2}: 3
  m.trees.emplace_back(0.25f, tree_of({{3, 1, true}, {0, 1, false}, {1, 3, true}}, leaves));      // {0, 1, 3}: 1
  m.trees.emplace_back(5.0f, tree_of({{0, 2, true}, {1, 2, false}}, {1.0f, -2.0f, 0.5f, 3.0f}));  // a pair
  const FeatureSet first{0, 1, 2};
  const FeatureSet second{0, 1, 3};
  struct Case {
    std::vector<FeatureSet> sets;
    double expected;
  };
  const Case cases[] = {
      {{}, 0.0},
      {{first}, 64.0 * (4.0 + 64.0 + 1.0) * 25.0},
      {{first, first}, 64.0 * (4.0 + 64.0 + 1.0) * 25.0},
      {{second, first}, 64.0 * (4.0 + 64.0 + 2.0) * 25.0 + 64.0 * (1.0 + 64.0 + 2.0) * 1.0},
      {{FeatureSet{1, 2, 3}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets.size());
    EXPECT_EQ(factored_variance_terms(m, c.sets), c.expected);
  }
}

TEST(InvariantTolerance, ScaledBanksPassAndACellOffByTwiceTheToleranceIsNamed) {
  const WeightCache w = two_feature_weights();
  for (const double scale : {1.0, 1e5, 1e9, 1e12}) {
    for (const bool with_correction : {false, true}) {
      SCOPED_TRACE(scale);
      SCOPED_TRACE(with_correction);
      const engine::Model m = scaled_two_feature_model(with_correction, scale);
      const TableBank bank = decompose_two_features(m, w);
      EXPECT_EQ(error_of([&] { check_invariants(m, bank, w); }), PASS);
      const Tolerances tol = tolerances_of(m);
      // One pair cell moved by a fraction of the tolerance passes; twice it is refused by the first check
      // that reads the cell.
      for (const auto& [factor, expected] : {std::pair{0.5, PASS}, std::pair{2.0, RECONSTRUCTION},
                                             std::pair{-2.0, RECONSTRUCTION}}) {
        TableBank broken = bank;
        dense(broken.tables[1])[7] += factor * tol.value;
        EXPECT_EQ(error_of([&] { check_invariants(m, broken, w); }), expected) << factor;
      }
      // The intercept off by twice the tolerance breaks the mass too; the variance by twice its own.
      TableBank shifted = bank;
      shifted.intercept += 2.0 * tol.value;
      EXPECT_EQ(error_of([&] { check_mass_conservation(m, shifted, w); }), MASS);
      TableBank spread = bank;
      spread.tables[0].variance += 2.0 * tol.variance;
      EXPECT_EQ(error_of([&] { check_variance_sum(m, spread, w); }), VARIANCE);
    }
  }
}

// The two-feature model with intercept f0 and every leaf times `scale`: the y = 1e6 + 1e-2 x (...) is
// f0 = 1e6 with terms of 1e-2.
engine::Model shifted_two_feature_model(float f0, double scale) {
  engine::Model m = scaled_two_feature_model(false, scale);
  m.f0 = f0;
  return m;
}

TEST(InvariantTolerance, TamperedBanksAreRefusedAtEveryScale) {
  const WeightCache w = two_feature_weights();
  struct Scale {
    float f0;
    double terms;
  };
  for (const Scale& sc : {Scale{0.125f, 1.0}, Scale{1e6f, 1e-2}, Scale{1e9f, 1e3}, Scale{1e12f, 1e9}}) {
    SCOPED_TRACE(sc.f0);
    const engine::Model m = shifted_two_feature_model(sc.f0, sc.terms);
    const TableBank bank = decompose_two_features(m, w);
    ASSERT_EQ(error_of([&] { check_invariants(m, bank, w); }), PASS);
    const Tolerances tol = tolerances_of(m);
    // Up to f0 = 1e6 the rounding is below the absolute tolerance; the largest cell is far above it.
    if (sc.f0 <= 1e6f) {
      EXPECT_EQ(tol.value, exactness_tolerance(2));
    }
    double largest = 0.0;
    for (const EffectTable& t : bank.tables) {
      for (const double v : std::get<DenseValues>(t.values.data)) largest = std::max(largest, std::fabs(v));
    }
    ASSERT_GT(largest, 1e3 * tol.value);

    // Every table doubled, values and variances alike: the tables stay centred and the intercept keeps the
    // mass, but neither the model's values nor its variance are rebuilt.
    TableBank doubled = bank;
    for (EffectTable& t : doubled.tables) {
      for (double& v : dense(t)) v *= 2.0;
      t.variance *= 4.0;
    }
    EXPECT_EQ(error_of([&] { check_invariants(m, doubled, w); }), RECONSTRUCTION);
    EXPECT_EQ(error_of([&] { check_mass_conservation(m, doubled, w); }), PASS);
    EXPECT_EQ(error_of([&] { check_purity(m, doubled, w); }), PASS);
    EXPECT_EQ(error_of([&] { check_variance_sum(m, doubled, w); }), VARIANCE);

    // Every variance zeroed: the variance alone is off.
    TableBank flat = bank;
    for (EffectTable& t : flat.tables) t.variance = 0.0;
    EXPECT_EQ(error_of([&] { check_invariants(m, flat, w); }), VARIANCE);

    // One pair cell moved by three times the value tolerance, the rounding the check allows, is refused by
    // the first check that reads it; by half of the smaller tolerance it passes. (Past f0 = 1e9 the centred
    // tolerance, which leaves the intercept out, is the smaller, and moving a cell by more breaks its slices.)
    const double within = 0.5 * std::min(tol.value, tol.centred);
    for (const auto& [delta, expected] :
         {std::pair{within, PASS}, std::pair{-within, PASS}, std::pair{3.0 * tol.value, RECONSTRUCTION},
          std::pair{-3.0 * tol.value, RECONSTRUCTION}}) {
      TableBank moved = bank;
      dense(moved.tables[1])[7] += delta;
      EXPECT_EQ(error_of([&] { check_invariants(m, moved, w); }), expected) << delta;
    }
    // A main-effect cell moved by three times the tolerance of centred sums breaks its slice mean.
    TableBank uncentred = bank;
    dense(uncentred.tables[2])[1] += 3.0 * tol.centred / w.axis_weights[1][1];
    EXPECT_EQ(error_of([&] { check_purity(m, uncentred, w); }), PURITY);
  }
}

// An additive model over seven features with 8 merged cells each (8^7 > 2^20 joint cells), so the
// reconstruction and three-way checks sample uniformly and the variance check samples under the weights.
constexpr std::uint32_t ADDITIVE_FEATURES = 7;
constexpr std::uint8_t ADDITIVE_BORDERS = 6;
constexpr std::size_t ADDITIVE_CELLS = ADDITIVE_BORDERS + 2;

struct Additive {
  engine::Model model;
  WeightCache weights;
  TableBank bank;
};

Additive additive_model() {
  Additive a;
  std::vector<float> borders;
  for (int k = 0; k < ADDITIVE_BORDERS; ++k) borders.push_back(static_cast<float>(k));
  for (std::uint32_t f = 0; f < ADDITIVE_FEATURES; ++f) add_axis(a.model, f, borders);
  a.model.f0 = -0.5f;
  for (std::uint32_t f = 0; f < ADDITIVE_FEATURES; ++f) {
    for (std::uint8_t k = 1; k <= ADDITIVE_BORDERS; ++k) {
      const float lo = static_cast<float>((k * 7 + f * 3) % 11) * 0.125f - 0.5f;
      const float hi = static_cast<float>((k * 5 + f) % 13) * 0.0625f;
      a.model.trees.emplace_back(0.25f, tree_of({{f, k, (k + f) % 2 == 0}}, {hi, lo}));
    }
  }
  const MergedGrids grids = MergedGrids::from_model(a.model);
  a.bank.grids = grids.border_grids();
  a.bank.intercept = static_cast<double>(a.model.f0);
  for (std::uint32_t f = 0; f < ADDITIVE_FEATURES; ++f) {
    // Weights proportional to (cell + 1 + f), normalised.
    std::vector<double> w(ADDITIVE_CELLS);
    double s = 0.0;
    for (std::size_t c = 0; c < ADDITIVE_CELLS; ++c) s += (w[c] = static_cast<double>(c + 1 + f));
    for (double& x : w) x /= s;
    a.weights.axis_weights.push_back(w);
    // Main effect of raw f: the sum of its trees at each cell, centred.
    std::vector<double> v(ADDITIVE_CELLS, 0.0);
    for (std::size_t c = 0; c < ADDITIVE_CELLS; ++c) {
      std::vector<std::uint8_t> row(ADDITIVE_FEATURES, 0);
      row[f] = grids.axes[f].rep_model_bin(c);
      for (const auto& [alpha, tree] : a.model.trees) {
        if (a.model.provenance[tree.splits[0].axis].raw.value == f) {
          v[c] += static_cast<double>(alpha) * static_cast<double>(tree.lookup(row));
        }
      }
    }
    double mean = 0.0;
    for (std::size_t c = 0; c < ADDITIVE_CELLS; ++c) mean += w[c] * v[c];
    for (double& x : v) x -= mean;
    a.bank.intercept += mean;
    a.bank.tables.push_back(table_of(grids, {f}, v, weighted_variance(v, w)));
  }
  return a;
}

// The model's mass written out as the odometer walk over each tree's support, one tuple at a time.
double reference_mass(const engine::Model& m, const WeightCache& w) {
  double mass = static_cast<double>(m.f0);
  for (const auto& [alpha, t] : m.trees) mass += testing::reference_tree_mass(m, t, w) * static_cast<double>(alpha);
  return mass;
}

TEST(InvariantChecks, MassIsTheOdometerSumToTheLastBit) {
  // Three features; trees of order 0 to 3, levels in any axis order, missing sent low.
  engine::Model base;
  add_axis(base, 0, {1.0f, 2.0f, 3.0f});
  add_axis(base, 1, {10.0f, 20.0f});
  add_axis(base, 2, {-1.0f, 0.0f, 1.0f, 2.0f});
  const std::vector<std::pair<float, engine::ObliviousTree>> trees = {
      {0.1f, tree_of({}, {0.7f})},
      {0.3f, tree_of({{1, 1, true}}, {0.3f, -0.9f})},
      {0.7f, tree_of({{2, 3, false}, {0, 2, true}}, {1.1f, -0.2f, 0.6f, 0.35f})},
      {0.05f, tree_of({{2, 2, true}, {0, 3, false}, {1, 2, true}}, {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f})},
      {0.9f, tree_of({{1, 2, false}, {0, 1, true}, {2, 4, false}}, {0.3f, 0.6f, -0.7f, 0.9f, 0.2f, -0.4f, 0.8f, -0.6f})},
  };
  // Every merged border is used, so the cells are 5, 4 and 5. Weights with long expansions, so that a product
  // or a sum taken in another order rounds differently.
  WeightCache w;
  w.axis_weights = {{1.0 / 3, 1.0 / 7, 1.0 / 11, 0.2, 1.0 / 13},
                    {1.0 / 9, 0.3, 1.0 / 17, 0.4},
                    {1.0 / 19, 0.2, 1.0 / 23, 0.3, 1.0 / 29}};
  // Each tree alone (f0 0, so its mass is the whole sum and no low bit is absorbed), then all with f0.
  std::vector<engine::Model> models;
  for (const auto& t : trees) {
    engine::Model m = base;
    m.trees = {t};
    models.push_back(m);
  }
  engine::Model all = base;
  all.trees = trees;
  all.f0 = -0.3f;
  models.push_back(all);
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < models.size(); ++c) {
    SCOPED_TRACE(c);
    const engine::Model& m = models[c];
    const double mass = reference_mass(m, w);
    const double tol = exactness_tolerance(m.trees.size());
    // Around both edges of the tolerance band: a mass one unit in the last place off moves an edge.
    for (const double edge : {mass + tol, mass - tol}) {
      double intercept = edge;
      for (int i = 0; i < 4; ++i) intercept = std::nextafter(intercept, -inf);
      for (int i = 0; i < 8; ++i, intercept = std::nextafter(intercept, inf)) {
        TableBank bank;
        bank.intercept = intercept;
        const std::string expected = std::fabs(mass - intercept) > tol ? MASS : PASS;
        EXPECT_EQ(error_of([&] { check_mass_conservation(m, bank, w); }), expected) << i;
      }
    }
  }
}

TEST(InvariantChecks, VarianceBeyondTheWalkLimitIsExact) {
  Additive a = additive_model();
  ASSERT_FALSE(check_extents(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}, MergedGrids::from_model(a.model)).exhaustive());
  EXPECT_EQ(error_of([&] { check_invariants(a.model, a.bank, a.weights); }), PASS);
  double total = 0.0;
  for (const EffectTable& t : a.bank.tables) total += t.variance;
  ASSERT_GT(total, 0.01);

  // The tables' variance off by more than the variance tolerance is refused, however many joint cells there
  // are; within it, it passes.
  const MergedGrids additive_grids = MergedGrids::from_model(a.model);
  // Eight merged cells a feature: the grouped moments sum 8 x 8 + 3 x 8 cells and one group per tree.
  const std::vector<std::uint64_t> cells = feature_cells(additive_grids);
  ASSERT_EQ(grouped_moment_cells(a.model, cells),
            8.0 * 8.0 + 3.0 * 8.0 + static_cast<double>(a.model.trees.size() + 1));
  const double tol_v = exactness_tolerances(a.model, cells, grouped_moment_cells(a.model, cells)).variance;
  ASSERT_EQ(tol_v, 16.0 * exactness_tolerance(a.model.trees.size()));
  for (const auto& [delta, expected] : {std::pair{0.5 * tol_v, PASS}, std::pair{-0.5 * tol_v, PASS},
                                        std::pair{2.0 * tol_v, VARIANCE}, std::pair{-2.0 * tol_v, VARIANCE},
                                        std::pair{0.04 * total, VARIANCE}}) {
    Additive broken = a;
    broken.bank.tables[3].variance += delta;
    EXPECT_EQ(error_of([&] { check_variance_sum(broken.model, broken.bank, broken.weights); }), expected) << delta;
  }

  // Within 2^20 joint cells as well: 4% too much fails on the exhaustive two-feature bank.
  const engine::Model small = two_feature_model(false);
  const WeightCache w = two_feature_weights();
  TableBank bank = decompose_two_features(small, w);
  for (EffectTable& t : bank.tables) t.variance *= 1.04;
  EXPECT_EQ(error_of([&] { check_variance_sum(small, bank, w); }), VARIANCE);
}

TEST(InvariantChecks, SampledReconstructionFindsABrokenCell) {
  Additive a = additive_model();
  // Every sample draws each feature's cell uniformly, so a main-effect cell is reached many times.
  dense(a.bank.tables[2])[5] += 1e-3;
  EXPECT_EQ(error_of([&] { check_reconstruction(a.model, a.bank); }), RECONSTRUCTION);
  EXPECT_EQ(error_of([&] { check_three_way_equal(a.model, a.bank); }), THREE_WAY);
}

TEST(InvariantChecks, ModelWithoutTreesAndBankWithoutTables) {
  engine::Model model;
  add_axis(model, 0, {1.0f});
  model.f0 = 1.5f;
  WeightCache w;
  w.axis_weights = {{0.5, 0.5}};  // no split: raw 0 has two merged cells
  TableBank bank;
  bank.intercept = 1.5;
  bank.grids.resize(1);
  EXPECT_EQ(error_of([&] { check_invariants(model, bank, w); }), PASS);
  bank.intercept = 1.5 + 1e-5;
  EXPECT_EQ(error_of([&] { check_invariants(model, bank, w); }), RECONSTRUCTION);
  EXPECT_EQ(error_of([&] { check_mass_conservation(model, bank, w); }), MASS);
}

// A triple over raws {0, 1, 2}: every mask is low on cells 0 and 1, and the weights [0.25, 0.25, 0.5] put half
// the weight on each side, so octants alternating in sign with the number of low axes are centred.
TEST(InvariantChecks, UncentredFactoredBoxFailsPurityWhileTablesArePure) {
  const engine::Model model = zero_trees(0);
  WeightCache w;
  w.axis_weights = {{0.25, 0.25, 0.5}, {0.25, 0.25, 0.5}, {0.25, 0.25, 0.5}};
  TableBank bank;
  FactoredTriple triple;
  triple.feature_set = FeatureSet{0, 1, 2};
  TripleBox box;
  for (auto& m : box.masks) m = {1, 1, 0};
  for (std::size_t o = 0; o < 8; ++o) box.octants[o] = (std::popcount(o) % 2 == 0 ? 0.5 : -0.5);
  triple.boxes.push_back(box);
  bank.factored.push_back(triple);
  EXPECT_EQ(error_of([&] { check_purity(model, bank, w); }), PASS);

  bank.factored[0].boxes[0].octants[3] += 1e-3;
  EXPECT_EQ(error_of([&] { check_purity(model, bank, w); }), PURITY);
  // The check centres a copy: the bank is unchanged.
  EXPECT_EQ(bank.factored[0].boxes[0].octants[3], 0.5 + 1e-3);

  // A missing weight vector is an internal error, not an invariant failure.
  WeightCache two;
  two.axis_weights = {{0.5, 0.5}, {0.5, 0.5}};
  EXPECT_EQ(error_of([&] { check_purity(model, bank, two); }), "internal bug: weight cache missing raw feature 2");
}

}  // namespace
}  // namespace kelvarion::explain
