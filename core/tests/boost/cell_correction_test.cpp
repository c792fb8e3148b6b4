#include "engine/boost/cell_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/boost/outer_bag.h"
#include "engine/boost/run.h"
#include "engine/boost/soup.h"
#include "error.h"
#include "fixtures.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "util/draws.h"
#include "util/pool.h"
#include "test_support.h"

using kelvarion::test_support::error_of;

namespace {

using namespace kelvarion;
using engine::Config;
using engine::FitSpec;
using engine::Model;
using engine::boost::BagOob;
using engine::boost::BagPlan;
using engine::boost::WeightedModel;
namespace eb = engine::boost;
using OuterBag = boosters::EnsembleSpec::OuterBag;
using Supports = std::vector<std::vector<std::uint32_t>>;

constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float INFf = std::numeric_limits<float>::infinity();
const cat::CatEncoderStore NO_ENCODERS{};

engine::ObliviousTree tree_on(std::vector<std::uint32_t> axes) {
  engine::ObliviousTree t;
  for (const std::uint32_t a : axes) t.splits.push_back(engine::Split{a, 1, false});
  t.depth = static_cast<std::uint8_t>(axes.size());
  return t;
}

Model model_with_trees(const std::vector<std::vector<std::uint32_t>>& trees) {
  Model m;
  for (const auto& axes : trees) m.trees.emplace_back(1.0f, tree_on(axes));
  return m;
}

TEST(CellCorrection, HoldoutBuckets) {
  EXPECT_EQ(eb::holdout_bucket(0), 0u) << "row 0 is always held out when out of bag";
  EXPECT_EQ(eb::holdout_bucket(1), 79u) << "the top seven bits of 0x9E3779B97F4A7C15";
  std::uint64_t held = 0;
  const std::uint64_t n = 128'000;
  for (std::uint64_t i = 0; i < n; ++i) {
    ASSERT_LT(eb::holdout_bucket(i), 128u);
    held += eb::holdout_bucket(i) < eb::HOLDOUT_BUCKETS ? 1 : 0;
  }
  // The golden-ratio sequence is equidistributed: close to 19 of every 128 rows.
  EXPECT_NEAR(static_cast<double>(held) / static_cast<double>(n), 19.0 / 128.0, 0.002);
}

TEST(CellCorrection, SupportsFromTrees) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint32_t>> trees;
    Supports expected;
  };
  const std::vector<Case> cases = {
      {"no trees", {}, {}},
      {"depth-1 trees give singles only", {{3}, {1}, {3}}, {{1}, {3}}},
      {"a depth-3 tree", {{5, 2, 9}}, {{2}, {5}, {9}, {2, 5}, {2, 9}, {5, 9}}},
      {"pairs across trees, ascending", {{4, 0}, {4, 1}, {2}}, {{0}, {1}, {2}, {4}, {0, 4}, {1, 4}}},
      {"an axis repeated in a tree counts once", {{3, 3}, {7, 3, 7}}, {{3}, {7}, {3, 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(eb::correction_supports(model_with_trees(c.trees)), c.expected) << c.name;
}

TEST(CellCorrection, SettingsOfTheCorrectionFit) {
  const cell_refit::CellRefitConfig c = eb::cell_refit_config(boosters::CellRefitSpec{0.7, 1.5});
  EXPECT_EQ(c, (cell_refit::CellRefitConfig{0.7, 1.5, 30, 100, 1e-4, 1'000'000, 24}));
}

// Three bags over five rows. Row 3 is drawn by every bag; the others are out of bag in one to three bags.
TEST(CellCorrection, OutOfBagMeanCarriesTheOffset) {
  const std::vector<BagOob> bags = {
      {{0, 1, 0, 1, 0}, {0.5f, 0.0f, 1.0f, 0.0f, -2.0f}},
      {{0, 0, 1, 1, 0}, {1.5f, 3.0f, 0.0f, 0.0f, 0.25f}},
      {{1, 1, 1, 1, 0}, {0.0f, 0.0f, 0.0f, 0.0f, 0.1f}},
  };
  const float f0 = -0.75f;
  const eb::OobMean plain = eb::oob_mean_raw(bags, 5, f0, std::nullopt);
  EXPECT_EQ(plain.count, (std::vector<std::uint32_t>{2, 1, 1, 0, 3}));
  const std::vector<float> means = {1.0f, 3.0f, 1.0f, f0, static_cast<float>((-2.0 + 0.25 + double{0.1f}) / 3.0)};
  EXPECT_EQ(plain.raw, means);

  const std::vector<float> offset = {std::log(0.5f), 0.0f, std::log(2.0f), std::log(0.1f), -1.0f};
  const eb::OobMean with = eb::oob_mean_raw(bags, 5, f0, offset);
  EXPECT_EQ(with.count, plain.count);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(with.raw[i], means[i] + offset[i]) << "row " << i;
}

// A scripted objective: the deviance of a trial is looked up by its first raw score, which the guard sets to
// base + delta x scale = scale.
class ScriptedLoss final : public loss::Loss {
 public:
  explicit ScriptedLoss(std::map<float, float> by_scale) : by_scale_(std::move(by_scale)) {}
  void grad_hess(loss::Slice, loss::Slice, loss::Slice, loss::GradHess&) const override {}
  double init_score(loss::Slice, loss::Slice, std::optional<loss::Slice>) const override { return 0.0; }
  loss::Link link() const override { return loss::Link::Identity; }
  float pred_from_raw(float raw) const override { return raw; }
  float deviance(loss::Slice, loss::Slice raw, loss::Slice) const override { return by_scale_.at(raw[0]); }
  loss::Metric default_metric() const override { return {}; }
  loss::ObjectiveTag objective_tag() const override { return {}; }

 private:
  std::map<float, float> by_scale_;
};

TEST(CellCorrection, GuardPicksTheShrinkFactor) {
  struct Case {
    std::string name;
    std::vector<float> deviance;  // at scales 0, 0.25, 0.5, 0.75, 1
    float scale;
  };
  const std::vector<Case> cases = {
      {"lowest at one half", {5, 4, 3, 4, 5}, 0.5f},
      {"every scaled correction worse", {1, 2, 3, 4, 5}, 0.0f},
      {"ties keep the smaller scale", {1, 1, 1, 1, 1}, 0.0f},
      {"later ties keep the earlier scale", {3, NaNf, 2, 4, 2}, 0.5f},
      {"strictly lower wins", {5, 5, 5, 5, std::nextafter(5.0f, 0.0f)}, 1.0f},
      {"every deviance NaN", {NaNf, NaNf, NaNf, NaNf, NaNf}, 0.0f},
      {"NaN at zero lets the first number win", {NaNf, NaNf, 7, NaNf, 6}, 1.0f},
      {"infinite at zero is not the best", {INFf, 9, 8, 9, 9}, 0.5f},
      {"infinite everywhere", {INFf, INFf, INFf, INFf, INFf}, 0.0f},
      {"minus infinity at zero stays the best", {-INFf, 1, 0, -1, -5}, 0.0f},
  };
  for (const Case& c : cases) {
    std::map<float, float> script;
    for (std::size_t k = 0; k < 5; ++k) script[eb::GUARD_SCALES[k]] = c.deviance[k];
    const ScriptedLoss loss(script);
    const std::vector<float> one = {1.0f};
    const eb::GuardChoice got = eb::choose_guard_scale(loss, one, std::vector<float>{0.0f}, one, one);
    EXPECT_EQ(got.scale, c.scale) << c.name;
    ASSERT_EQ(got.deviances.size(), 5u) << c.name;
  }
  const ScriptedLoss never({});
  const eb::GuardChoice none = eb::choose_guard_scale(never, {}, {}, {}, {});
  EXPECT_EQ(none.scale, 1.0f) << "no held-out rows keep the whole correction";
  EXPECT_TRUE(none.deviances.empty());
}

// Squared error on rows whose targets sit half a correction away: the trial scores are base + delta x s in
// f32, and the deviances are the objective's own.
TEST(CellCorrection, GuardDeviancesAreTheObjectives) {
  const loss::SquaredError se;
  const std::vector<float> base = {0.5f, -1.0f, 2.0f, 0.0f};
  const std::vector<float> delta = {1.0f, -0.5f, 0.25f, 2.0f};
  const std::vector<float> w = {1.0f, 2.0f, 0.5f, 1.5f};
  std::vector<float> y;
  for (std::size_t i = 0; i < 4; ++i) y.push_back(base[i] + 0.5f * delta[i]);
  const eb::GuardChoice got = eb::choose_guard_scale(se, y, base, delta, w);
  EXPECT_EQ(got.scale, 0.5f);
  ASSERT_EQ(got.deviances.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    std::vector<float> trial;
    for (std::size_t i = 0; i < 4; ++i) trial.push_back(base[i] + delta[i] * eb::GUARD_SCALES[k]);
    EXPECT_EQ(got.deviances[k], se.deviance(y, trial, w)) << "scale " << eb::GUARD_SCALES[k];
  }
  EXPECT_EQ(got.deviances[2], 0.0f);
  // A failing deviance is the guard's failure.
  const std::vector<float> zero_w(4, 0.0f);
  EXPECT_NE(error_of([&] { (void)eb::choose_guard_scale(se, y, base, delta, zero_w); }), "no error");
}

// Claims proportional to exposure, exposure set by axis 0, and a true effect on axis 1 only. The soup model
// is its intercept (zero leaves on both axes) and every bag scores it, so the out-of-bag score is f0. With
// the exposure offset in the out-of-bag score, axis 0 has nothing left to correct; without it, the axis-0
// table would absorb log-exposure (a Newton residual of e - 1 = -0.9 on the short-exposure rows).
TEST(CellCorrection, ExposureOffsetIsNotFittedAsAnEffect) {
  const std::uint32_t n = 800;
  std::vector<std::vector<std::uint8_t>> cols(2, std::vector<std::uint8_t>(n));
  std::vector<float> exposure(n);
  std::vector<float> y(n);
  const float rate = 0.5f;
  for (std::uint32_t i = 0; i < n; ++i) {
    cols[0][i] = static_cast<std::uint8_t>(1 + i % 2);
    cols[1][i] = static_cast<std::uint8_t>(1 + (i / 2) % 2);
    exposure[i] = cols[0][i] == 1 ? 0.1f : 1.0f;
    y[i] = rate * exposure[i] * (cols[1][i] == 1 ? 1.2f : 0.8f);
  }
  const data::BinnedMatrix matrix = test::matrix_from_codes(cols, {3, 3});
  Model soup;
  soup.f0 = std::log(rate);
  soup.grids = matrix.grids;
  soup.provenance = matrix.provenance;
  soup.link = loss::Link::Log;
  soup.schema.feature_names = {"f0", "f1"};
  soup.schema.feature_kinds = {data::AxisKind::numeric(), data::AxisKind::numeric()};
  soup.schema.objective = loss::Poisson().objective_tag();
  soup.trees.emplace_back(1.0f, tree_on({0}));
  soup.trees.emplace_back(1.0f, tree_on({1}));
  ASSERT_NO_THROW(soup.validate());

  std::vector<BagOob> bags(2);
  for (std::size_t b = 0; b < 2; ++b) {
    bags[b].in_bag.assign(n, 0);
    bags[b].oob_raw.assign(n, 0.0f);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Bag b draws the rows of one quarter pattern, so every row is out of bag in one bag.
      bags[b].in_bag[i] = ((i / 4) % 2 == b) ? 1 : 0;
      if (bags[b].in_bag[i] == 0) bags[b].oob_raw[i] = soup.f0;
    }
  }
  FitSpec spec;
  spec.loss = std::make_shared<loss::Poisson>();
  spec.exposure = std::span<const float>(exposure);
  Model corrected = soup;
  eb::attach_cell_correction(corrected, bags, matrix, y, spec, boosters::CellRefitSpec{0.1, 2.0});
  ASSERT_TRUE(corrected.correction.has_value()) << "the axis-1 effect is real";
  const auto& tables = corrected.correction->tables;
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].axes, std::vector<std::uint32_t>{0});
  EXPECT_EQ(tables[1].axes, std::vector<std::uint32_t>{1});
  for (std::size_t c = 0; c < tables[0].values.size(); ++c) {
    EXPECT_LT(std::abs(tables[0].values[c]), 1e-3) << "axis 0 cell " << c << " fitted the exposure";
  }
  // Axis 1 moves toward +0.2 and -0.2 (Newton steps of m - 1), shrunk by the ridge.
  EXPECT_GT(tables[1].values[1], 0.1);
  EXPECT_LT(tables[1].values[2], -0.1);
}

// One axis of 3 bins (codes 1 and 2) and a soup that splits it with zero leaves, so every out-of-bag score is
// f0 = 0. Two bags each leave out every other row; with `all_in_bag` both draw every row. Under squared error
// the Newton residual of a fit row is its target: +1 on code 1, -1 on code 2. Held-out rows target `held`
// times that, which decides how much of the fitted correction the guard keeps.
struct GuardCase {
  data::BinnedMatrix matrix;
  std::vector<float> y;
  std::vector<BagOob> bags;
  Model soup;
  FitSpec spec;
};

GuardCase guard_case(float held, bool all_in_bag) {
  const std::uint32_t n = 512;
  GuardCase c;
  std::vector<std::vector<std::uint8_t>> cols(1, std::vector<std::uint8_t>(n));
  c.y.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    cols[0][i] = static_cast<std::uint8_t>(1 + (i / 3) % 2);
    const float target = cols[0][i] == 1 ? 1.0f : -1.0f;
    c.y[i] = eb::holdout_bucket(i) < eb::HOLDOUT_BUCKETS ? held * target : target;
  }
  c.matrix = test::matrix_from_codes(cols, {3});
  c.soup.grids = c.matrix.grids;
  c.soup.provenance = c.matrix.provenance;
  c.soup.link = loss::Link::Identity;
  c.soup.schema.feature_names = {"f0"};
  c.soup.schema.feature_kinds = {data::AxisKind::numeric()};
  c.soup.schema.objective = loss::SquaredError().objective_tag();
  c.soup.trees.emplace_back(1.0f, tree_on({0}));
  c.bags.resize(2);
  for (std::size_t b = 0; b < 2; ++b) {
    c.bags[b].oob_raw.assign(n, 0.0f);
    c.bags[b].in_bag.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) c.bags[b].in_bag[i] = all_in_bag || i % 2 == b ? 1 : 0;
  }
  c.spec.loss = std::make_shared<loss::SquaredError>();
  return c;
}

// The tables the correction fit gives for the guard fixture's fit rows, before the guard.
std::vector<engine::CorrectionTable> fitted_tables(const GuardCase& c, const boosters::CellRefitSpec& refit) {
  const std::size_t n = c.y.size();
  std::vector<double> residual(n, 0.0);
  std::vector<double> weight(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (eb::holdout_bucket(i) < eb::HOLDOUT_BUCKETS) continue;
    residual[i] = c.y[i];
    weight[i] = 1.0;
  }
  return cell_refit::fit_cell_correction(c.soup, c.matrix.columns, residual, weight, Supports{{0}},
                                         eb::cell_refit_config(refit));
}

TEST(CellCorrection, GuardKeepsHalvesOrDropsTheFittedTables) {
  const boosters::CellRefitSpec refit{1.0, 2.0};
  struct Case {
    const char* name;
    float held;   // held-out targets as a multiple of the fit rows' targets
    double scale;  // expected share of the fitted tables; 0 drops the correction
  };
  const std::vector<Case> cases = {
      {"held-out rows confirm the whole correction", 1.0f, 1.0},
      {"held-out rows sit half way", 0.5f, 0.5},
      {"held-out rows contradict it", -1.0f, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardCase g = guard_case(c.held, false);
    ASSERT_NO_THROW(g.soup.validate());
    std::vector<engine::CorrectionTable> expected = fitted_tables(g, refit);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_GT(expected[0].values[1], 0.9) << "the fit rows ask for a correction near +1 on code 1";
    for (double& v : expected[0].values) v *= c.scale;

    Model got = g.soup;
    eb::attach_cell_correction(got, g.bags, g.matrix, g.y, g.spec, refit);
    if (c.scale == 0.0) {
      EXPECT_FALSE(got.correction.has_value());
    } else {
      ASSERT_TRUE(got.correction.has_value());
      EXPECT_EQ(got.correction->tables, expected);
    }
    got.correction.reset();
    EXPECT_EQ(got, g.soup) << "the guard changes nothing but the correction";
  }
}

TEST(CellCorrection, NothingToFitOrNowhereToFitIt) {
  const boosters::CellRefitSpec refit{1.0, 2.0};
  // No row is ever out of bag: no fit rows and no held-out rows, so the zero tables stay attached at scale 1.
  {
    GuardCase g = guard_case(1.0f, true);
    Model got = g.soup;
    eb::attach_cell_correction(got, g.bags, g.matrix, g.y, g.spec, refit);
    ASSERT_TRUE(got.correction.has_value());
    ASSERT_EQ(got.correction->tables.size(), 1u);
    EXPECT_EQ(got.correction->tables[0].axes, std::vector<std::uint32_t>{0});
    EXPECT_EQ(got.correction->tables[0].values, std::vector<double>(3, 0.0));
  }
  // A soup without trees has no supports: returned as it is, without a correction and without the final model
  // check (this soup would fail it).
  {
    GuardCase g = guard_case(1.0f, false);
    g.soup.trees.clear();
    g.soup.grids[0].missing_bin = 1;
    ASSERT_NE(error_of([&] { g.soup.validate(); }), "no error");
    Model got = g.soup;
    EXPECT_EQ(error_of([&] { eb::attach_cell_correction(got, g.bags, g.matrix, g.y, g.spec, refit); }), "no error");
    EXPECT_EQ(got, g.soup);
  }
}

// ---- Whole outer-bagged fits ----

// Portfolio rows with large, nearly noise-free claim counts, so that the out-of-bag residual of an underfit
// ensemble holds structure that the held-out rows confirm.
struct Fixture {
  test::Portfolio p = test::make_portfolio(3000, 3);
  Config config;
  FitSpec spec;
  Fixture() {
    const auto& c = p.matrix.columns;
    for (std::size_t i = 0; i < p.counts.size(); ++i) {
      const double rate = 4.0 * std::exp(0.15 * c[0][i] - 0.4 * (c[2][i] == 3) + 0.02 * c[3][i]);
      p.counts[i] = static_cast<float>(std::round(rate * p.exposure[i] + test::unit(99, i) - 0.5));
    }
    config.n_trees = 8;
    config.learning_rate = 0.1f;  // deliberately underfit, so the correction has something to take up
    spec.loss = std::make_shared<loss::Poisson>();
    spec.weight = std::span<const float>(p.weights);
    spec.exposure = std::span<const float>(p.exposure);
    spec.seed = 11;
  }
  Model fit(OuterBag bag) const {
    Config c = config;
    c.ensemble = bag;
    return eb::fit_outer_bag(c, p.matrix, p.counts, spec, bag.n_bags, bag.cell_refit, bag.bag_subsample, {});
  }
};

TEST(CellCorrection, CorrectedFitIsTheSoupCompletedByItsBags) {
  const Fixture f;
  const boosters::CellRefitSpec refit{1.0, 2.0};
  const OuterBag bag{4, 0.6f, refit};
  Model got = f.fit(bag);
  ASSERT_NO_THROW(got.validate());
  ASSERT_TRUE(got.correction.has_value()) << "the fixture wants the guard to keep the correction";
  const Supports supports = eb::correction_supports(got);
  ASSERT_EQ(got.correction->tables.size(), supports.size());
  for (std::size_t k = 0; k < supports.size(); ++k) EXPECT_EQ(got.correction->tables[k].axes, supports[k]) << k;

  // The same steps by hand: bags with their out-of-bag records, the soup, the correction.
  Config run = f.config;
  BagPlan plan{.run_config = run, .matrix = f.p.matrix, .y = f.p.counts, .spec = f.spec, .encoders = NO_ENCODERS,
               .bag_weight = 0.25, .subagging = true, .k = eb::bag_size(0.6f, 3000), .with_oob = true};
  std::vector<WeightedModel> members;
  std::vector<BagOob> bags;
  for (std::uint64_t b = 0; b < 4; ++b) {
    eb::BagResult r = eb::fit_bag_member(plan, b);
    members.push_back(r.member);
    bags.push_back(*r.oob);
  }
  Model expected = eb::soup_models(members);
  const Model uncorrected = expected;
  eb::attach_cell_correction(expected, bags, f.p.matrix, f.p.counts, f.spec, refit);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(f.fit(OuterBag{4, 0.6f, std::nullopt}), uncorrected) << "the correction only adds tables";
  got.correction.reset();
  EXPECT_EQ(got, uncorrected);
}

TEST(CellCorrection, SameCorrectedModelWhateverTheThreadCount) {
  const Fixture f;
  for (const float subsample : {0.6f, 1.0f}) {
    const OuterBag bag{5, subsample, boosters::CellRefitSpec{0.5, 1.0}};
    std::optional<Model> one;
    std::optional<Model> eight;
    util::Pool(1).run([&] { one = f.fit(bag); });
    util::Pool(8).run([&] { eight = f.fit(bag); });
    ASSERT_TRUE(one && eight);
    EXPECT_TRUE(one->correction.has_value()) << subsample;
    EXPECT_EQ(*one, *eight) << subsample;
  }
}

// With exposures, the held-out deviance at scale 0 is the deviance of the bags' own raw scores, offset
// included, computed directly from the bag models.
TEST(CellCorrection, OutOfBagDevianceWithExposuresMatchesTheBagModels) {
  const Fixture f;
  Config run = f.config;
  BagPlan plan{.run_config = run, .matrix = f.p.matrix, .y = f.p.counts, .spec = f.spec, .encoders = NO_ENCODERS,
               .bag_weight = 1.0 / 3.0, .subagging = false, .k = 3000, .with_oob = true};
  const std::size_t n = 3000;
  std::vector<float> offset(n);
  for (std::size_t i = 0; i < n; ++i) offset[i] = std::log(f.p.exposure[i]);
  std::vector<BagOob> bags;
  std::vector<double> sum(n, 0.0);
  std::vector<int> count(n, 0);
  for (std::uint64_t b = 0; b < 3; ++b) {
    eb::BagResult r = eb::fit_bag_member(plan, b);
    // The model's own raw scores with the exposure offset, as its run saw them.
    std::vector<float> with_offset(n);
    r.member.model.score_trees(f.p.matrix, std::span<const float>(offset), with_offset);
    for (std::size_t i = 0; i < n; ++i) {
      if (r.oob->in_bag[i] == 0) {
        sum[i] += with_offset[i];
        count[i] += 1;
      }
    }
    bags.push_back(*r.oob);
  }
  const eb::OobMean oob = eb::oob_mean_raw(bags, n, 0.0f, offset);

  std::vector<float> y, direct, base, w;
  for (std::size_t i = 0; i < n; ++i) {
    if (count[i] == 0 || eb::holdout_bucket(i) >= eb::HOLDOUT_BUCKETS) continue;
    y.push_back(f.p.counts[i]);
    w.push_back(f.p.weights[i]);
    direct.push_back(static_cast<float>(sum[i] / count[i]));
    base.push_back(oob.raw[i]);
    EXPECT_NEAR(oob.raw[i], direct.back(), 1e-5) << "row " << i;
  }
  ASSERT_GT(y.size(), 100u);
  const loss::Poisson poisson;
  const std::vector<float> no_delta(y.size(), 0.0f);
  const eb::GuardChoice guard = eb::choose_guard_scale(poisson, y, base, no_delta, w);
  const float expected = poisson.deviance(y, direct, w);
  EXPECT_NEAR(guard.deviances[0], expected, 1e-5 * expected);
}

TEST(CellCorrection, ProfileLineTexts) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {eb::format_design_line(3, 1'000'000), "[mem] cell_refit design: active ~6 MB (3 supports x 1000000 fit rows, u16)\n"},
      {eb::format_design_line(5, 1234), "[mem] cell_refit design: active ~0 MB (5 supports x 1234 fit rows, u16)\n"},
      {eb::format_design_line(0, 0), "[mem] cell_refit design: active ~0 MB (0 supports x 0 fit rows, u16)\n"},
      {eb::format_solve_line(1.234, 0.25f, 0.0049, 7),
       "[cell_refit] solve(design+CG) 1.23s | guard(held-out \xce\xbb=0.25) 0.00s | 7 supports\n"},
      {eb::format_solve_line(12.0, 0.0f, 2.5, 1), "[cell_refit] solve(design+CG) 12.00s | guard(held-out λ=0) 2.50s | 1 supports\n"},
      {eb::format_solve_line(0.0, 1.0f, 0.0, 30), "[cell_refit] solve(design+CG) 0.00s | guard(held-out λ=1) 0.00s | 30 supports\n"},
      {eb::format_solve_line(0.0, 0.75f, 0.0, 2), "[cell_refit] solve(design+CG) 0.00s | guard(held-out λ=0.75) 0.00s | 2 supports\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
