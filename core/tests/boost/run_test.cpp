#include "engine/boost/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "data/exposure.h"
#include "engine/boost/refit.h"
#include "engine/boost/sampling.h"
#include "engine/boost/tree_weights.h"
#include "engine/score.h"
#include "error.h"
#include "fixtures.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "util/draws.h"
#include "util/pool.h"
#include "test_support.h"

using namespace kelvarion;
using engine::boost::fit_single;
using engine::boost::fit_single_with_raw;

using kelvarion::test_support::error_of;

namespace {

std::shared_ptr<const loss::Loss> squared() { return std::make_shared<loss::SquaredError>(); }
std::shared_ptr<const loss::Loss> poisson() { return std::make_shared<loss::Poisson>(); }

using test::spec_with;

std::vector<float> scored(const engine::Model& m, const data::BinnedMatrix& x,
                          std::optional<std::span<const float>> offset) {
  std::vector<float> out(x.n_rows);
  m.score_trees(x, offset, out);
  return out;
}

std::vector<float> logs(const std::vector<float>& v) {
  std::vector<float> out;
  for (float e : v) out.push_back(std::log(e));
  return out;
}

}  // namespace

TEST(FitSingle, OneSplitTreeByHand) {
  // Rows with codes 1, 1, 2, 2 and targets 1, 1, 3, 3. f0 is the mean 2; the gradients r - y are 1, 1, -1, -1
  // with unit hessians. The only threshold sends bin 1 left (leaf 1): G = 2, H = 2, so with lambda 1 and
  // learning rate 0.5 leaf 1 is 0.5 * -2 / 3 and leaf 0 is 0.5 * 2 / 3.
  const auto x = test::matrix_from_codes({{1, 1, 2, 2}}, {3});
  const std::vector<float> y = {1, 1, 3, 3};
  engine::Config c;
  c.n_trees = 1;
  c.learning_rate = 0.5f;
  c.lambda = 1.0f;
  const auto m = fit_single(c, x, y, spec_with(squared()), {});
  EXPECT_EQ(m.f0, 2.0f);
  ASSERT_EQ(m.trees.size(), 1u);
  EXPECT_EQ(m.trees[0].first, 1.0f);
  const auto& tree = m.trees[0].second;
  ASSERT_EQ(tree.depth, 1);
  EXPECT_EQ(tree.splits[0], (engine::Split{0, 1, false}));
  EXPECT_EQ(tree.leaves[1], static_cast<float>(0.5 * (-2.0 / 3.0)));
  EXPECT_EQ(tree.leaves[0], static_cast<float>(0.5 * (2.0 / 3.0)));
  for (std::size_t j = 2; j < 8; ++j) EXPECT_EQ(tree.leaves[j], 0.0f);
  // The model around the tree.
  EXPECT_EQ(m.link, loss::Link::Identity);
  EXPECT_EQ(m.schema.feature_names, std::vector<std::string>{"f0"});
  EXPECT_EQ(m.schema.objective, squared()->objective_tag());
  EXPECT_TRUE(engine::is_exact(m.mode));
  EXPECT_FALSE(m.correction.has_value());
  EXPECT_NO_THROW(m.validate());
}

TEST(FitSingle, ConstantTargetGrowsNoTree) {
  const auto x = test::matrix_from_codes({{1, 2, 1, 2, 3}}, {4});
  const std::vector<float> y(5, 4.0f);
  engine::Config c;
  c.n_trees = 10;
  const auto out = fit_single_with_raw(c, x, y, spec_with(squared()), {});
  EXPECT_EQ(out.model.f0, 4.0f);
  EXPECT_TRUE(out.model.trees.empty());
  EXPECT_EQ(out.raw, std::vector<float>(5, 4.0f));
}

TEST(FitSingle, FinalRawScoresEqualScoringOfTheModel) {
  const auto p = test::make_portfolio(3000, 3);
  const auto offset = logs(p.exposure);
  struct Case {
    const char* name;
    bool use_poisson;
    bool use_weights;
    std::optional<float> validation;
    std::optional<engine::MvsSpec> mvs;
    float colsample;
    engine::HistPrecision precision;
  };
  const Case cases[] = {
      {"plain squared error", false, false, std::nullopt, std::nullopt, 1.0f, engine::HistPrecision::Full},
      {"weighted with validation", false, true, 0.25f, std::nullopt, 1.0f, engine::HistPrecision::Full},
      {"poisson exposure mvs", true, false, std::nullopt, engine::MvsSpec{0.5f, 1}, 0.75f,
       engine::HistPrecision::Full},
      {"poisson validation quantized", true, true, 0.2f, std::nullopt, 1.0f, engine::HistPrecision::Quantized},
      {"squared error validation mvs", false, false, 0.2f, engine::MvsSpec{0.3f, 10}, 1.0f,
       engine::HistPrecision::Full},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    engine::Config c;
    c.n_trees = 10;
    c.learning_rate = 0.1f;
    c.validation_fraction = k.validation;
    c.early_stopping_rounds = 5;
    c.mvs = k.mvs;
    c.colsample_bytree = k.colsample;
    c.hist_precision = k.precision;
    c.leaf_refine_steps = 2;
    auto spec = spec_with(k.use_poisson ? poisson() : squared());
    if (k.use_weights) spec.weight = std::span<const float>(p.weights);
    if (k.use_poisson) spec.exposure = std::span<const float>(p.exposure);
    const auto& y = k.use_poisson ? p.counts : p.amounts;
    const auto out = fit_single_with_raw(c, p.matrix, y, spec, {});
    // Every round kept its tree, so the raw scores were only ever updated tree by tree.
    ASSERT_EQ(out.model.trees.size(), c.n_trees);
    std::optional<std::span<const float>> off;
    if (k.use_poisson) off = std::span<const float>(offset);
    EXPECT_EQ(out.raw, scored(out.model, p.matrix, off));
    EXPECT_NO_THROW(out.model.validate());
  }
}

TEST(FitSingle, RawScoresHoldATreeWhoseUpdateWaitedWhenTheNextRoundGrowsNothing) {
  // Without a validation split a tree's raw-score update waits for the next gradient pass. Here the first
  // tree fits the targets exactly (learning rate 1, no regularisation), so the second round grows nothing
  // and the rounds end: the returned raw scores must still hold the first tree. 40000 rows, so the first
  // level's chunks come from the gradient pass as well.
  const std::size_t n = 40000;
  std::vector<std::uint8_t> codes(n);
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    codes[i] = static_cast<std::uint8_t>(1 + i % 4);
    y[i] = codes[i] <= 2 ? -1.5f : 2.5f;
  }
  const auto x = test::matrix_from_codes({codes}, {5});
  engine::Config c = test::config_with(5, 1.0f);
  c.lambda = 0.0f;
  const auto out = fit_single_with_raw(c, x, y, spec_with(squared()), {});
  ASSERT_EQ(out.model.trees.size(), 1u);
  EXPECT_EQ(out.raw, scored(out.model, x, std::nullopt));
  for (std::size_t i = 0; i < n; i += 997) EXPECT_EQ(out.raw[i], y[i]) << i;
}

TEST(FitSingle, BitIdenticalWithOneAndEightThreads) {
  // Large enough for chunked loss evaluation (8192 rows) and chunked histograms (32768 rows).
  const auto p = test::make_portfolio(40000, 5);
  engine::Config c;
  c.n_trees = 12;
  c.learning_rate = 0.3f;
  c.validation_fraction = 0.1f;
  c.mvs = engine::MvsSpec{0.9f, 1};
  c.leaf_refine_steps = 1;
  c.random_strength = 0.5f;
  auto spec = spec_with(poisson());
  spec.exposure = std::span<const float>(p.exposure);
  spec.weight = std::span<const float>(p.weights);
  spec.seed = 99;
  engine::boost::RunOutcome one, eight;
  util::Pool(1).run([&] { one = fit_single_with_raw(c, p.matrix, p.counts, spec, {}); });
  util::Pool(8).run([&] { eight = fit_single_with_raw(c, p.matrix, p.counts, spec, {}); });
  ASSERT_FALSE(one.model.trees.empty());
  EXPECT_EQ(one.model, eight.model);
  EXPECT_EQ(one.raw, eight.raw);
}

namespace {

// Training rows pull the two groups toward 0 and 10; validation rows sit at 2 and 8. With lambda 0 every
// tree moves a group's prediction by the learning rate times its training residual, so the prediction of
// group k after t trees is target_k + (f0 - target_k) * (1 - lr)^t, and the validation deviance first falls
// and then rises.
struct EarlyStopCase {
  data::BinnedMatrix x;
  std::vector<float> y;
  std::vector<std::uint32_t> validation;
  double f0 = 0;
};

EarlyStopCase early_stop_case(float fraction, std::uint64_t seed) {
  EarlyStopCase e;
  const std::uint32_t n = 60;
  std::vector<std::uint8_t> codes(n);
  for (std::uint32_t i = 0; i < n; ++i) codes[i] = static_cast<std::uint8_t>(1 + i % 2);
  e.x = test::matrix_from_codes({codes}, {3});
  e.validation = *engine::boost::carve_validation_rows(n, fraction, seed).validation_rows;
  std::vector<bool> is_val(n, false);
  for (auto v : e.validation) is_val[v] = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool low = codes[i] == 1;
    e.y.push_back(is_val[i] ? (low ? 2.0f : 8.0f) : (low ? 0.0f : 10.0f));
    e.f0 += e.y.back();
  }
  e.f0 /= n;
  return e;
}

double model_validation_deviance(const EarlyStopCase& e, std::size_t trees, double lr) {
  double dev = 0;
  for (auto v : e.validation) {
    const double target = e.x.columns[0][v] == 1 ? 0.0 : 10.0;
    const double pred = target + (e.f0 - target) * std::pow(1.0 - lr, static_cast<double>(trees));
    dev += 0.5 * (pred - e.y[v]) * (pred - e.y[v]);
  }
  return dev;
}

}  // namespace

TEST(FitSingle, EarlyStoppingKeepsTheLastStrictImprovement) {
  const auto e = early_stop_case(0.5f, 7);
  const double lr = 0.25;
  // The analytic best tree count: the first minimum of the validation deviance.
  std::size_t best = 0;
  for (std::size_t t = 1; t <= 40; ++t) {
    if (model_validation_deviance(e, t, lr) < model_validation_deviance(e, best, lr)) best = t;
  }
  ASSERT_GT(best, 1u);
  ASSERT_LT(best, 20u);
  // Its neighbours are clearly worse, far beyond f32 rounding.
  ASSERT_GT(model_validation_deviance(e, best + 1, lr) - model_validation_deviance(e, best, lr), 1e-3);
  for (std::uint32_t rounds : {1u, 3u, 1000u}) {
    engine::Config c;
    c.n_trees = 40;
    c.learning_rate = static_cast<float>(lr);
    c.lambda = 0.0f;
    c.validation_fraction = 0.5f;
    c.early_stopping_rounds = rounds;
    auto spec = spec_with(squared());
    spec.seed = 7;
    const auto out = fit_single_with_raw(c, e.x, e.y, spec, {});
    EXPECT_EQ(out.model.trees.size(), best) << rounds;
    // The raw scores were rebuilt for the kept trees.
    EXPECT_EQ(out.raw, scored(out.model, e.x, std::nullopt));
  }
}

TEST(FitSingle, ValidationThatNeverImprovesLeavesNoTrees) {
  auto e = early_stop_case(0.5f, 11);
  // Validation rows contradict the training rows: every tree moves them away.
  std::vector<bool> is_val(e.y.size(), false);
  for (auto v : e.validation) is_val[v] = true;
  for (std::size_t i = 0; i < e.y.size(); ++i) {
    if (is_val[i]) e.y[i] = e.x.columns[0][i] == 1 ? 10.0f : 0.0f;
  }
  engine::Config c;
  c.n_trees = 10;
  c.validation_fraction = 0.5f;
  c.early_stopping_rounds = 2;
  auto spec = spec_with(squared());
  spec.seed = 11;
  const auto out = fit_single_with_raw(c, e.x, e.y, spec, {});
  EXPECT_TRUE(out.model.trees.empty());
  EXPECT_EQ(out.raw, std::vector<float>(e.y.size(), out.model.f0));
}

TEST(FitSingle, ExposureEntersRawScoresButNotTheIntercept) {
  // Every row claims at rate 0.5 per unit of exposure: f0 = ln(sum y / sum exposure) = ln 0.5, and
  // the raw scores carry ln(exposure) on top.
  const auto x = test::matrix_from_codes({{1, 2, 1, 2}}, {3});
  const std::vector<float> exposure = {1.0f, 2.0f, 4.0f, 8.0f};
  const std::vector<float> y = {0.5f, 1.0f, 2.0f, 4.0f};
  engine::Config c;
  c.n_trees = 3;
  auto spec = spec_with(poisson());
  spec.exposure = std::span<const float>(exposure);
  const auto out = fit_single_with_raw(c, x, y, spec, {});
  EXPECT_NEAR(out.model.f0, std::log(0.5), 1e-6);
  EXPECT_TRUE(out.model.trees.empty());  // nothing left to explain
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out.raw[i], out.model.f0 + std::log(exposure[i]));
}

TEST(FitSingle, ReanchoringOnABalancedModelChangesNothingBeyondF32Precision) {
  // Squared error with lambda 0 keeps the weighted residual total at zero tree after tree, so the
  // reanchoring shift is rounding noise.
  const auto p = test::make_portfolio(2000, 9);
  engine::Config c;
  c.n_trees = 15;
  c.learning_rate = 0.3f;
  c.lambda = 0.0f;
  const auto spec = spec_with(squared());
  const auto plain = fit_single(c, p.matrix, p.amounts, spec, {});
  c.reanchor = true;
  const auto anchored = fit_single(c, p.matrix, p.amounts, spec, {});
  EXPECT_EQ(plain.trees, anchored.trees);
  EXPECT_NEAR(anchored.f0, plain.f0, 4 * std::fabs(plain.f0) * 1.2e-7);
  const auto a = plain.predict_binned(p.matrix, std::nullopt);
  const auto b = anchored.predict_binned(p.matrix, std::nullopt);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5 * (1 + std::fabs(a[i])));
}

TEST(FitSingle, ReanchoredPoissonMatchesTheObservedTotal) {
  const auto p = test::make_portfolio(3000, 13);
  engine::Config c;
  c.n_trees = 20;
  c.learning_rate = 0.3f;
  c.reanchor = true;
  auto spec = spec_with(poisson());
  spec.exposure = std::span<const float>(p.exposure);
  spec.weight = std::span<const float>(p.weights);
  const auto m = fit_single(c, p.matrix, p.counts, spec, {});
  const auto offset = logs(p.exposure);
  const auto pred = m.predict_binned(p.matrix, std::span<const float>(offset));
  double predicted = 0, observed = 0;
  for (std::size_t i = 0; i < pred.size(); ++i) {
    predicted += p.weights[i] * static_cast<double>(pred[i]);
    observed += p.weights[i] * static_cast<double>(p.counts[i]);
  }
  EXPECT_NEAR(predicted / observed, 1.0, 1e-5);
}

TEST(FitSingle, DartAndMomentumKeepRawScoresConsistent) {
  const auto p = test::make_portfolio(1500, 17);
  struct Case {
    const char* name;
    std::optional<boosters::DartSpec> dart;
    std::optional<boosters::Acceleration> acceleration;
  };
  const Case cases[] = {
      {"dart normalized", boosters::DartSpec{0.3f, true}, std::nullopt},
      {"dart plain", boosters::DartSpec{0.3f, false}, std::nullopt},
      {"nesterov", std::nullopt, boosters::Acceleration::Nesterov},
      {"agbm", std::nullopt, boosters::Acceleration::Agbm},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    engine::Config c;
    c.n_trees = 8;
    c.learning_rate = 0.2f;
    c.dart = k.dart;
    c.acceleration = k.acceleration;
    const auto out = fit_single_with_raw(c, p.matrix, p.amounts, spec_with(squared()), {});
    ASSERT_FALSE(out.model.trees.empty());
    if (k.acceleration == boosters::Acceleration::Agbm) {
      EXPECT_GT(out.model.trees.size(), c.n_trees);  // a second tree per round
    }
    bool weights_moved = false;
    for (const auto& [alpha, tree] : out.model.trees) weights_moved = weights_moved || alpha != 1.0f;
    EXPECT_EQ(weights_moved, !(k.dart && !k.dart->normalize)) << "tree weights";
    // The raw scores are rebuilt in f64 from the weights: scoring in f32 agrees to rounding.
    const auto s = scored(out.model, p.matrix, std::nullopt);
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(out.raw[i], s[i], 1e-4) << i;
  }
}

TEST(FitSingle, InputChecks) {
  const auto x = test::matrix_from_codes({{1, 2, 1}}, {3});
  const std::vector<float> y3 = {1, 2, 3};
  const std::vector<float> y2 = {1, 2};
  const std::vector<float> w4 = {1, 1, 1, 1};
  engine::Config good;
  engine::Config bad;
  bad.n_trees = 0;
  auto weighted = spec_with(squared());
  weighted.weight = std::span<const float>(w4);
  auto bad_monotone = spec_with(squared());
  bad_monotone.monotone["f1"] = 0;
  EXPECT_EQ(error_of([&] { fit_single(bad, x, y3, spec_with(squared()), {}); }),
            "invalid config: n_trees must be > 0");
  EXPECT_EQ(error_of([&] { fit_single(good, x, y2, spec_with(squared()), {}); }),
            "shape mismatch: y len 2 != n_rows 3");
  EXPECT_EQ(error_of([&] { fit_single(good, x, y3, weighted, {}); }), "shape mismatch: weight len 4 != n_rows 3");
  EXPECT_EQ(error_of([&] { fit_single(good, x, y3, bad_monotone, {}); }),
            "invalid config: monotone feature `f1` is outside 1 model axes");
  engine::Config val = good;
  val.validation_fraction = 0.5f;
  const auto x1 = test::matrix_from_codes({{1}}, {3});
  const std::vector<float> y1 = {1};
  EXPECT_EQ(error_of([&] { fit_single(val, x1, y1, spec_with(squared()), {}); }),
            "invalid config: validation_fraction requires at least two rows");
}

TEST(FitSingle, MomentumWeightTable) {
  // Round 0 appends alpha 1. Round 1 (m = 1/3) extrapolates [1] against no previous weights to 4/3 and
  // appends 1. Round 2 (m = 1/2) extrapolates [4/3, 1] against the previous [1]: 1.5 * 4/3 - 0.5 * 1 and
  // 1.5 * 1 - 0, then appends 1. Every product and difference is an f32 operation.
  const auto p = test::make_portfolio(800, 51);
  engine::Config c;
  c.n_trees = 3;
  c.learning_rate = 0.1f;
  c.acceleration = boosters::Acceleration::Nesterov;
  const auto m = fit_single(c, p.matrix, p.amounts, spec_with(squared()), {});
  ASSERT_EQ(m.trees.size(), 3u);
  const float m1 = 1.0f - 2.0f / 3.0f;
  const float a0_r1 = (m1 + 1.0f) * 1.0f - m1 * 0.0f;
  const float a0_r2 = 1.5f * a0_r1 - 0.5f * 1.0f;
  const float a1_r2 = 1.5f * 1.0f - 0.5f * 0.0f;
  EXPECT_EQ(m.trees[0].first, a0_r2);
  EXPECT_EQ(m.trees[1].first, a1_r2);
  EXPECT_EQ(m.trees[2].first, 1.0f);
  EXPECT_NEAR(a0_r2, 1.5f, 1e-6);
}

TEST(FitSingle, DartWeightTable) {
  // The weights follow the drop draws: in round r tree t is dropped when unit(draw_key(seed, SALT_DART, r, t))
  // is below the rate; with normalisation the k dropped trees are scaled by k / (k + 1) and the new tree
  // enters with 1 / (k + 1).
  const auto p = test::make_portfolio(800, 53);
  engine::Config c;
  c.n_trees = 8;
  c.learning_rate = 0.1f;
  c.dart = boosters::DartSpec{0.4f, true};
  auto spec = spec_with(squared());
  spec.seed = 5;
  const auto m = fit_single(c, p.matrix, p.amounts, spec, {});
  ASSERT_EQ(m.trees.size(), 8u);
  std::vector<float> expected;
  bool some_drop = false;
  for (std::uint32_t r = 0; r < 8; ++r) {
    std::vector<std::size_t> dropped;
    for (std::size_t t = 0; t < expected.size(); ++t) {
      if (util::unit_from_mix(util::draw_key(5, util::SALT_DART, r, t)) < static_cast<double>(0.4f)) {
        dropped.push_back(t);
      }
    }
    float alpha = 1.0f;
    if (!dropped.empty()) {
      some_drop = true;
      const float k = static_cast<float>(dropped.size());
      const float k1 = static_cast<float>(dropped.size() + 1);
      for (auto t : dropped) expected[t] *= k / k1;
      alpha = 1.0f / k1;
    }
    expected.push_back(alpha);
  }
  ASSERT_TRUE(some_drop);
  std::vector<float> got;
  for (const auto& [alpha, tree] : m.trees) got.push_back(alpha);
  EXPECT_EQ(got, expected);
}

namespace {

// The leaf every row reaches in `tree`.
std::vector<std::uint32_t> leaves_of_rows(const engine::ObliviousTree& tree, const data::BinnedMatrix& x) {
  const auto cols = engine::tree_split_columns(tree, x.columns);
  std::vector<std::uint32_t> out(x.n_rows);
  for (std::uint32_t r = 0; r < x.n_rows; ++r) out[r] = engine::tree_leaf_index_for_row_with_columns(tree, cols, r);
  return out;
}

// A refit with squared error and unit weights solves its ridge system in one Newton step, after which every
// reached leaf of every tree satisfies alpha * sum over the leaf's rows of (y - raw) = l2 * leaf. The largest
// departure from that over all trees tells whether the last step of a run was a refit of exactly its trees.
double ridge_residual(const engine::Model& m, const data::BinnedMatrix& x, const std::vector<float>& y,
                      const std::vector<float>& raw, double l2) {
  double worst = 0;
  for (const auto& [alpha, tree] : m.trees) {
    std::array<double, 8> sums{};
    std::array<bool, 8> reached{};
    const auto leaves = leaves_of_rows(tree, x);
    for (std::size_t r = 0; r < y.size(); ++r) {
      sums[leaves[r]] += static_cast<double>(y[r]) - static_cast<double>(raw[r]);
      reached[leaves[r]] = true;
    }
    for (std::size_t j = 0; j < 8; ++j) {
      if (!reached[j]) continue;
      worst = std::max(worst, std::fabs(alpha * sums[j] - l2 * tree.leaves[j]));
    }
  }
  return worst;
}

// Four two-code axes crossed in full, 25 rows a cell; the target adds 8, 4, 2 and 1 for code 2 on axes 0 to
// 3. Stumps at learning rate 0.1 keep splitting the axis with the largest residual effect. Growth alone needs
// seven trees to bring axis 0's effect below axis 1's, while a refit removes the effect of every axis that
// already has a tree, so the next tree moves to the next axis: the split axes record when the refits ran.
struct AxisDesign {
  data::BinnedMatrix x;
  std::vector<float> y;
};

AxisDesign axis_design() {
  std::vector<std::vector<std::uint8_t>> cols(4);
  AxisDesign d;
  for (std::uint32_t cell = 0; cell < 16; ++cell) {
    for (int rep = 0; rep < 25; ++rep) {
      float target = 0;
      for (std::uint32_t a = 0; a < 4; ++a) {
        const bool high = ((cell >> a) & 1u) != 0;
        cols[a].push_back(high ? 2 : 1);
        if (high) target += static_cast<float>(8 >> a);
      }
      d.y.push_back(target);
    }
  }
  d.x = test::matrix_from_codes(std::move(cols), {3, 3, 3, 3});
  return d;
}

}  // namespace

TEST(FitSingle, PeriodicRefitRunsEveryKTrees) {
  const auto d = axis_design();
  struct Case {
    std::optional<std::uint32_t> every_k;
    std::uint32_t n_trees;
    std::vector<std::uint32_t> axes;
  };
  const Case cases[] = {
      {3u, 7, {0, 0, 0, 1, 1, 1, 2}},      // refits after trees 3 and 6, then a final one for the seventh
      {3u, 6, {0, 0, 0, 1, 1, 1}},         // the refit after tree 6 is the last
      {2u, 5, {0, 0, 1, 1, 2}},            // after trees 2 and 4, then a final one
      {1u, 4, {0, 1, 2, 3}},               // after every tree
      {8u, 5, {0, 0, 0, 0, 0}},            // never due: only the final refit
      {std::nullopt, 5, {0, 0, 0, 0, 0}},  // no period: only the final refit
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "every " << k.every_k.value_or(0) << ", " << k.n_trees << " trees");
    engine::Config c = test::config_with(k.n_trees, 0.1f);
    c.lambda = 0.0f;
    c.refit = boosters::RefitSpec{k.every_k, 1.0f, 5};
    auto spec = spec_with(squared());
    spec.interaction.max_order = 1;
    const auto out = fit_single_with_raw(c, d.x, d.y, spec, {});
    std::vector<std::uint32_t> axes;
    for (const auto& [alpha, tree] : out.model.trees) {
      ASSERT_EQ(tree.depth, 1);
      axes.push_back(tree.splits[0].axis);
    }
    EXPECT_EQ(axes, k.axes);
    // The run ended with a refit of all its trees, periodic or final.
    EXPECT_LT(ridge_residual(out.model, d.x, d.y, out.raw, 1.0), 1e-2);
    const auto s = scored(out.model, d.x, std::nullopt);
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(out.raw[i], s[i], 1e-5) << i;
  }
}

TEST(FitSingle, RefitDueAtTheLastTreeIsNotRepeated) {
  // One Poisson Newton iteration per refit does not converge, so a second refit of the same trees moves the
  // leaves again: a run whose last tree falls due must equal the plain run refitted once by hand, and the run
  // that refits only at the end.
  const auto p = test::make_portfolio(600, 23);
  const std::uint32_t n_trees = 4;
  const boosters::RefitSpec once{std::nullopt, 1.0f, 1};
  auto spec = spec_with(poisson());
  spec.exposure = std::span<const float>(p.exposure);
  engine::Config c = test::config_with(n_trees, 0.3f);
  const auto plain = fit_single_with_raw(c, p.matrix, p.counts, spec, {});
  ASSERT_EQ(plain.model.trees.size(), n_trees);
  const std::vector<float> offset = data::exposure::compute_offset(p.exposure, p.matrix.n_rows);
  const std::vector<float> unit(p.matrix.n_rows, 1.0f);
  const std::span<const float> off(offset);
  const engine::boost::FitContext ctx{*spec.loss, p.matrix, p.counts, unit, off, std::nullopt, plain.model.f0};
  auto by_hand = plain.model.trees;
  auto by_hand_raw = plain.raw;
  engine::boost::fully_corrective_refit(once, ctx, by_hand, by_hand_raw);
  ASSERT_NE(by_hand, plain.model.trees);
  auto twice = by_hand;
  auto twice_raw = by_hand_raw;
  engine::boost::fully_corrective_refit(once, ctx, twice, twice_raw);
  ASSERT_NE(twice, by_hand) << "a second refit must be visible";

  using Period = std::optional<std::uint32_t>;
  for (const Period every_k : {Period(n_trees), Period()}) {
    SCOPED_TRACE(testing::Message() << "every " << every_k.value_or(0));
    c.refit = boosters::RefitSpec{every_k, once.l2, once.max_iter};
    const auto out = fit_single_with_raw(c, p.matrix, p.counts, spec, {});
    EXPECT_EQ(out.model.trees, by_hand);
    EXPECT_EQ(out.raw, by_hand_raw);
  }
}

TEST(FitSingle, TruncatedRunRefitsItsKeptTreesOnlyWhenNoRefitSawThem) {
  // Stumps on one two-code axis all share one structure, so a ridge refit of T trees gives every tree the
  // same leaf for group j, S_j / (T * n_j + l2), with S_j the sum of y - f0 over the group's n_j rows
  // (validation rows included): the kept leaves name the number of trees of the refit that wrote them.
  // Growth alone gives the lowest validation deviance after three trees; a refit moves each group to about
  // its all-row mean, further from the validation targets, so no refit result becomes the best.
  const auto e = early_stop_case(0.5f, 7);
  const double l2 = 1.0;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> every_k;
    std::size_t refit_trees;
  };
  const Case cases[] = {
      {"refit after the best tree", 4u, 4},
      {"refit at the stopping tree", 5u, 5},
      {"period beyond the stopping tree", 6u, 3},
      {"final refit only", std::nullopt, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    engine::Config c = test::config_with(40, 0.25f);
    c.lambda = 0.0f;
    c.validation_fraction = 0.5f;
    c.early_stopping_rounds = 2;  // the run stops after tree 5
    c.refit = boosters::RefitSpec{k.every_k, static_cast<float>(l2), 5};
    auto spec = spec_with(squared());
    spec.seed = 7;
    const auto out = fit_single_with_raw(c, e.x, e.y, spec, {});
    ASSERT_EQ(out.model.trees.size(), 3u);
    std::array<double, 3> sum{}, count{};
    for (std::size_t r = 0; r < e.y.size(); ++r) {
      sum[e.x.columns[0][r]] += static_cast<double>(e.y[r]) - static_cast<double>(out.model.f0);
      count[e.x.columns[0][r]] += 1;
    }
    for (const auto& [alpha, tree] : out.model.trees) {
      const auto leaves = leaves_of_rows(tree, e.x);
      for (std::size_t r = 0; r < 2; ++r) {
        const std::uint8_t code = e.x.columns[0][r];
        const double expected = sum[code] / (static_cast<double>(k.refit_trees) * count[code] + l2);
        EXPECT_NEAR(tree.leaves[leaves[r]], expected, 1e-5) << "code " << int(code);
      }
    }
    const auto s = scored(out.model, e.x, std::nullopt);
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(out.raw[i], s[i], 1e-5) << i;
  }
}

TEST(FitSingle, AgbmRoundKeepsItsFirstTreeWhenTheSecondCannotGrow) {
  // At learning rate 1 with lambda 0 a stump fits the two groups exactly, so the round's second tree finds no
  // gain above min_split_gain. In round 1 the momentum (alpha 4/3) overshoots, the first tree grows again and
  // again leaves nothing for the second: each round keeps its first tree and the rounds go on.
  const auto x = test::matrix_from_codes({{1, 1, 2, 2, 1, 2, 1, 2}}, {3});
  const std::vector<float> y = {1, 1, 3, 3, 1, 3, 1, 3};
  engine::Config c = test::config_with(2, 1.0f);
  c.lambda = 0.0f;
  c.min_split_gain = 1e-6f;
  c.acceleration = boosters::Acceleration::Agbm;
  const auto out = fit_single_with_raw(c, x, y, spec_with(squared()), {});
  ASSERT_EQ(out.model.trees.size(), 2u);
  const float m1 = engine::boost::momentum_for_round(1);
  EXPECT_EQ(out.model.trees[0].first, (m1 + 1.0f) * 1.0f - m1 * 0.0f);
  EXPECT_EQ(out.model.trees[1].first, 1.0f);
  const auto& first = out.model.trees[0].second;
  EXPECT_EQ(first.leaves[leaves_of_rows(first, x)[0]], -1.0f);
  const auto s = scored(out.model, x, std::nullopt);
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_NEAR(out.raw[i], s[i], 1e-6) << i;
    EXPECT_NEAR(out.raw[i], y[i], 1e-6) << i;
  }
}

TEST(FitSingle, AgbmPatienceCountsTreesNotRounds) {
  // Validation is best after round 0 (its two trees) and worse after every later round. The run stops once the
  // trees grown since the best reach the patience: with two trees a round, patience 2s - 1 and 2s both stop s
  // rounds after the best. Truncation keeps round 0's trees with the weights the last round's momentum gave
  // them, so those weights tell how many rounds ran.
  const auto e = early_stop_case(0.5f, 7);
  const float m1 = engine::boost::momentum_for_round(1);
  const float m2 = engine::boost::momentum_for_round(2);
  const float m3 = engine::boost::momentum_for_round(3);
  const float after_1 = (m1 + 1.0f) * 1.0f - m1 * 0.0f;        // 4/3
  const float after_2 = (m2 + 1.0f) * after_1 - m2 * 1.0f;     // 3/2
  const float after_3 = (m3 + 1.0f) * after_2 - m3 * after_1;  // 8/5
  const std::pair<std::uint32_t, float> cases[] = {{1, after_1}, {2, after_1}, {3, after_2},
                                                   {4, after_2}, {5, after_3}, {6, after_3}};
  for (const auto& [patience, weight] : cases) {
    SCOPED_TRACE(testing::Message() << "patience " << patience);
    engine::Config c = test::config_with(40, 0.3f);
    c.lambda = 0.0f;
    c.validation_fraction = 0.5f;
    c.early_stopping_rounds = patience;
    c.acceleration = boosters::Acceleration::Agbm;
    auto spec = spec_with(squared());
    spec.seed = 7;
    const auto m = fit_single(c, e.x, e.y, spec, {});
    ASSERT_EQ(m.trees.size(), 2u);
    EXPECT_FLOAT_EQ(m.trees[0].first, weight);
    EXPECT_FLOAT_EQ(m.trees[1].first, weight);
  }
}
