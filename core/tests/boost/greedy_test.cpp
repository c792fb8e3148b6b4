#include "engine/boost/greedy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "data/exposure.h"
#include "engine/boost/dispatch.h"
#include "engine/boost/raw.h"
#include "engine/boost/run.h"
#include "engine/boost/soup.h"
#include "error.h"
#include "fixtures.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "test_support.h"
#include "util/draws.h"
#include "util/pool.h"

using kelvarion::test_support::error_of;

namespace {

using namespace kelvarion;
using engine::Config;
using engine::FitSpec;
using engine::Model;
using engine::boost::LibraryMember;
using engine::boost::MemberSettings;
using engine::boost::WeightedModel;
namespace eb = engine::boost;
using GreedySelect = boosters::EnsembleSpec::GreedySelect;

const cat::CatEncoderStore NO_ENCODERS{};

// ---- Holdout carving ----

TEST(GreedyHoldout, SizesMembershipAndOrder) {
  struct Case {
    std::uint32_t n;
    std::uint32_t n_hold;  // min(n - 1, max(floor(n / 5), 1))
  };
  const std::vector<Case> cases = {
      {2, 1},    // floor(2 / 5) = 0 raised to 1; one training row left
      {3, 1},  {5, 1}, {9, 1},
      {10, 2},   // a fifth
      {11, 2},   // rounded down
      {1000, 200},
  };
  for (const std::uint64_t seed : {0ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
    for (const Case& c : cases) {
      const eb::HoldoutSplit split = eb::carve_holdout(seed, c.n);
      ASSERT_EQ(split.holdout.size(), c.n_hold) << "n " << c.n;
      ASSERT_EQ(split.train.size(), c.n - c.n_hold) << "n " << c.n;
      EXPECT_TRUE(std::is_sorted(split.holdout.begin(), split.holdout.end()));
      EXPECT_TRUE(std::is_sorted(split.train.begin(), split.train.end()));
      std::vector<std::uint32_t> all = split.holdout;
      all.insert(all.end(), split.train.begin(), split.train.end());
      std::sort(all.begin(), all.end());
      std::vector<std::uint32_t> expected(c.n);
      std::iota(expected.begin(), expected.end(), 0u);
      EXPECT_EQ(all, expected) << "every row exactly once, n " << c.n;
      // The holdout holds the smallest keys: every holdout key ranks before every training key.
      auto key = [&](std::uint32_t r) { return util::draw_key(seed, util::SALT_BOOST, 0, r); };
      std::uint64_t max_hold = 0;
      for (const std::uint32_t r : split.holdout) max_hold = std::max(max_hold, key(r));
      for (const std::uint32_t r : split.train) EXPECT_GT(key(r), max_hold) << "n " << c.n << " row " << r;
      EXPECT_EQ(eb::carve_holdout(seed, c.n).holdout, split.holdout) << "a function of seed and n";
    }
  }
  EXPECT_NE(eb::carve_holdout(1, 1000).holdout, eb::carve_holdout(2, 1000).holdout);
}

TEST(GreedyHoldout, FewerThanTwoRowsRefused) {
  for (const std::uint32_t n : {0u, 1u}) {
    EXPECT_EQ(error_of([&] { eb::carve_holdout(7, n); }),
              "invalid input: GreedySelect requires at least two rows for a held-out deviance split")
        << "n " << n;
  }
}

// ---- Member settings and seeds ----

TEST(GreedyMembers, MixedRadixDigitsInGridOrder) {
  // List lengths 2, 1, 3, 1, 1, 1: max_bin varies fastest, then learning_rate.
  const boosters::HpGrid grid{{254, 32}, {1.0f}, {0.1f, 0.2f, 0.3f}, {50}, {2}, {0.5f}};
  struct Case {
    std::uint64_t i;
    MemberSettings expected;
  };
  const std::vector<Case> cases = {
      {0, {254, 1.0f, 0.1f, 50, 2, 0.5f}},
      {1, {32, 1.0f, 0.1f, 50, 2, 0.5f}},
      {2, {254, 1.0f, 0.2f, 50, 2, 0.5f}},
      {5, {32, 1.0f, 0.3f, 50, 2, 0.5f}},
      {6, {254, 1.0f, 0.1f, 50, 2, 0.5f}},  // past the 6 combinations: wraps to member 0's settings
      {13, {32, 1.0f, 0.1f, 50, 2, 0.5f}},
  };
  for (const Case& c : cases) EXPECT_EQ(eb::member_settings(grid, c.i), c.expected) << "member " << c.i;

  // Every list takes its own digit; the last one wraps modulo its length.
  const boosters::HpGrid all{{2, 3}, {0.0f, 1.0f}, {0.1f, 0.2f}, {4, 5}, {1, 2}, {0.0f, 0.7f}};
  EXPECT_EQ(eb::member_settings(all, 0b101011), (MemberSettings{3, 1.0f, 0.1f, 5, 1, 0.7f}));
  EXPECT_EQ(eb::member_settings(all, 64 + 0b010100), (MemberSettings{2, 0.0f, 0.2f, 4, 2, 0.0f}));

  EXPECT_EQ(error_of([] { eb::member_settings(boosters::HpGrid{{254}, {1.0f}, {}, {5}, {3}, {0.0f}}, 0); }),
            "invalid config: HpGrid candidate lists must be non-empty");
}

TEST(GreedyMembers, SeedsFollowIndexAndMaxBin) {
  struct Case {
    std::uint64_t seed, i;
    std::uint16_t max_bin;
  };
  for (const Case c : {Case{0, 0, 254}, Case{42, 6, 254}, Case{42, 1, 32}, Case{~0ull, 65535, 2}}) {
    EXPECT_EQ(eb::member_seed(c.seed, c.i, c.max_bin),
              util::draw_key(c.seed, util::SALT_BOOST, c.i, c.i + c.max_bin));
  }
  // Member 6 of a six-combination grid repeats member 0's settings but not its seed.
  EXPECT_NE(eb::member_seed(42, 6, 254), eb::member_seed(42, 0, 254));
  // max_bin changes the seed even where it changes nothing else.
  EXPECT_NE(eb::member_seed(42, 1, 254), eb::member_seed(42, 1, 32));
}

// ---- Selection weights ----

LibraryMember member_with_raw(std::vector<float> raw, double deviance) {
  LibraryMember m;
  m.raw = std::move(raw);
  m.deviance = deviance;
  return m;
}

// A library whose holdout deviances are those the objective gives on the full holdout.
std::vector<LibraryMember> library_of(const loss::Loss& objective, const std::vector<float>& y,
                                      const std::vector<float>& w, const std::vector<std::vector<float>>& raws) {
  std::vector<LibraryMember> lib;
  for (const auto& raw : raws) lib.push_back(member_with_raw(raw, objective.deviance(y, raw, w)));
  return lib;
}

// One holdout row, so every bootstrap is that row: the picks can be worked out by hand.
// y = 0; A = 1, B = -1, C = 0.9 (squared error, half the squared residual).
// Seed pick among all three: C (0.405 < 0.5). Step 1: C with B gives -0.05, the best. Step 2: current -0.05;
// with A (−0.1 + 1) / 3 = 0.3, with B −0.3667, with C (−0.1 + 0.9) / 3 = 0.2667: C. Counts A 0, B 1, C 2.
// With C left out of the seed choice (top 1 by rank is C anyway, so use two members A and B):
// seed A (tie, lower index), step 1 A with B gives 0: counts 1 and 1.
TEST(GreedyWeights, HandWorkedSelections) {
  const loss::SquaredError sq;
  const std::vector<float> y = {0.0f};
  const std::vector<float> w = {1.0f};
  struct Case {
    const char* what;
    std::vector<std::vector<float>> raws;
    std::uint16_t bags;
    std::uint8_t top;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"three members", {{1.0f}, {-1.0f}, {0.9f}}, 1, 3, {0.0, 1.0 / 3.0, 2.0 / 3.0}},
      {"three members, several bags", {{1.0f}, {-1.0f}, {0.9f}}, 4, 2, {0.0, 1.0 / 3.0, 2.0 / 3.0}},
      {"equal deviances: the complement is picked next", {{1.0f}, {-1.0f}}, 2, 2, {0.5, 0.5}},
      {"one member: no greedy steps", {{3.0f}}, 3, 1, {1.0}},
  };
  for (const Case& c : cases) {
    const auto lib = library_of(sq, y, w, c.raws);
    const std::vector<double> got = eb::greedy_selection_weights(lib, y, w, sq, 11, c.bags, c.top);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-15) << c.what << " " << i;
  }
}

TEST(GreedyWeights, TiesGoToTheLowerIndex) {
  const loss::SquaredError sq;
  const std::vector<float> y = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const std::vector<float> w(5, 1.0f);
  // Members 1 and 3 are the same, and better than 0 and 2: member 1 ranks first, seeds every bag and wins
  // every step, member 3 never gets a pick.
  const std::vector<float> good = {1.5f, 2.5f, 2.5f, 4.5f, 4.5f};
  const std::vector<float> bad = {9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
  const auto lib = library_of(sq, y, w, {bad, good, bad, good});
  EXPECT_EQ(eb::greedy_selection_weights(lib, y, w, sq, 3, 5, 4), (std::vector<double>{0.0, 1.0, 0.0, 0.0}));

  // Rank order breaks equal deviances by index: with only the top-ranked member as seed, member 0 seeds, and
  // its twin, equal on every bootstrap, never gets a pick.
  const auto same = library_of(sq, y, w, {good, good});
  EXPECT_EQ(eb::greedy_selection_weights(same, y, w, sq, 3, 2, 1), (std::vector<double>{1.0, 0.0}));

  // The seed pick breaks a tie on the bootstrap by member index, not by rank: member 1 ranks first by its
  // stored deviance, but both score alike on the one holdout row, so member 0 seeds (and its mixture with
  // either member ties again, so it takes the step too).
  const std::vector<float> y1 = {0.0f};
  const std::vector<float> w1 = {1.0f};
  std::vector<LibraryMember> ranked_apart;
  ranked_apart.push_back(member_with_raw({0.5f}, 2.0));
  ranked_apart.push_back(member_with_raw({0.5f}, 1.0));
  EXPECT_EQ(eb::greedy_selection_weights(ranked_apart, y1, w1, sq, 3, 1, 2), (std::vector<double>{1.0, 0.0}));
}

TEST(GreedyWeights, PerfectMemberTakesEveryPick) {
  const loss::SquaredError sq;
  const std::vector<float> y = {1.0f, -2.0f, 3.0f, 0.5f, 8.0f, -1.0f};
  const std::vector<float> w = {1.0f, 0.5f, 2.0f, 1.0f, 1.0f, 3.0f};
  std::vector<float> off = y;
  for (float& v : off) v += 0.25f;
  std::vector<float> far = y;
  for (float& v : far) v -= 2.0f;
  // Mixing y into itself gives y back exactly (small integers and halves), at deviance 0.
  const auto lib = library_of(sq, y, w, {off, far, y, off});
  EXPECT_EQ(eb::greedy_selection_weights(lib, y, w, sq, 9, 3, 2), (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
}

TEST(GreedyWeights, SharesOfPicksSumToOne) {
  const loss::Poisson poisson;
  const std::uint32_t n_hold = 40;
  std::vector<float> y, w;
  for (std::uint32_t j = 0; j < n_hold; ++j) {
    y.push_back(static_cast<float>(j % 4));
    w.push_back(static_cast<float>(0.5 + test::unit(3, j)));
  }
  std::vector<std::vector<float>> raws;
  for (std::uint64_t m = 0; m < 7; ++m) {
    std::vector<float> raw;
    for (std::uint32_t j = 0; j < n_hold; ++j) raw.push_back(static_cast<float>(test::unit(10 + m, j) * 2.0 - 0.5));
    raws.push_back(raw);
  }
  const auto lib = library_of(poisson, y, w, raws);
  for (const std::uint64_t seed : {1ull, 2ull, 3ull}) {
    for (const std::uint16_t bags : {1, 5}) {
      const std::vector<double> got = eb::greedy_selection_weights(lib, y, w, poisson, seed, bags, 3);
      ASSERT_EQ(got.size(), lib.size());
      EXPECT_NEAR(std::accumulate(got.begin(), got.end(), 0.0), 1.0, 1e-12) << "seed " << seed;
      const double unit_share = 1.0 / (7.0 * bags);
      std::size_t positive = 0;
      for (const double v : got) {
        EXPECT_GE(v, 0.0);
        const double picks = v / unit_share;
        EXPECT_NEAR(picks, std::round(picks), 1e-9) << "a weight is a whole number of picks";
        if (v > 0.0) ++positive;
      }
      EXPECT_GE(positive, 1u);
      EXPECT_EQ(got, eb::greedy_selection_weights(lib, y, w, poisson, seed, bags, 3)) << "deterministic";
    }
  }
}

// A test objective whose deviance is always one value; the rest is never called here.
class FixedDeviance final : public loss::Loss {
 public:
  explicit FixedDeviance(float value) : value_(value) {}
  void grad_hess(loss::Slice, loss::Slice, loss::Slice, loss::GradHess&) const override {}
  double init_score(loss::Slice, loss::Slice, std::optional<loss::Slice>) const override { return 0.0; }
  loss::Link link() const override { return loss::Link::Identity; }
  float pred_from_raw(float raw) const override { return raw; }
  float deviance(loss::Slice, loss::Slice, loss::Slice) const override { return value_; }
  loss::Metric default_metric() const override { return {loss::Metric::Kind::SquaredError, std::nullopt}; }
  loss::ObjectiveTag objective_tag() const override {
    return {loss::Link::Identity, loss::LossId::SquaredError, std::nullopt};
  }

 private:
  float value_;
};

// When no candidate of a step scores below +inf, member 0 is picked and its mixture carried on; the next step
// still mixes vectors of the right length.
TEST(GreedyWeights, NoFiniteCandidatePicksMemberZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> y = {0.0f, 0.0f};
  const std::vector<float> w = {1.0f, 1.0f};
  for (const float bad : {inf, nan}) {
    // Member 2 ranks first by its stored deviance and seeds (no bootstrap deviance beats +inf); then every
    // step falls back to member 0.
    const FixedDeviance objective(bad);
    std::vector<LibraryMember> lib;
    lib.push_back(member_with_raw({1.0f, 1.0f}, 3.0));
    lib.push_back(member_with_raw({2.0f, 2.0f}, 2.0));
    lib.push_back(member_with_raw({5.0f, 5.0f}, 1.0));
    const std::vector<double> got = eb::greedy_selection_weights(lib, y, w, objective, 5, 2, 1);
    EXPECT_EQ(got, (std::vector<double>{2.0 / 3.0, 0.0, 1.0 / 3.0})) << bad;
  }
}

TEST(GreedyWeights, Refusals) {
  const loss::SquaredError sq;
  const std::vector<float> y = {0.0f, 1.0f};
  const std::vector<float> w = {1.0f, 1.0f};
  const float big = std::numeric_limits<float>::max();
  const auto two = library_of(sq, y, w, {{0.0f, 1.0f}, {0.5f, 0.5f}});
  std::vector<LibraryMember> ragged = two;
  ragged[1].raw = {0.5f};
  // Both members at the largest float: their mixture (x * 1 + x) / 2 overflows in f32 before the division.
  std::vector<LibraryMember> huge;
  huge.push_back(member_with_raw({big, 0.0f}, 1.0));
  huge.push_back(member_with_raw({big, 0.0f}, 2.0));
  const loss::Poisson poisson;  // its deviance stays finite at any raw score it is given here
  const std::vector<float> y_hold_huge = {0.0f, 0.0f};
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty library", [&] { eb::greedy_selection_weights({}, y, w, sq, 1, 1, 1); },
       "invalid config: GreedySelect requires at least one library member"},
      {"empty library and no bags", [&] { eb::greedy_selection_weights({}, y, w, sq, 1, 0, 0); },
       "invalid config: GreedySelect requires at least one library member"},
      {"no bags", [&] { eb::greedy_selection_weights(two, y, w, sq, 1, 0, 1); },
       "invalid config: GreedySelect selection_bags and seed_top_n are inconsistent"},
      {"no seed candidates", [&] { eb::greedy_selection_weights(two, y, w, sq, 1, 1, 0); },
       "invalid config: GreedySelect selection_bags and seed_top_n are inconsistent"},
      {"more seed candidates than members", [&] { eb::greedy_selection_weights(two, y, w, sq, 1, 1, 3); },
       "invalid config: GreedySelect selection_bags and seed_top_n are inconsistent"},
      {"empty holdout", [&] { eb::greedy_selection_weights(two, {}, {}, sq, 1, 1, 1); },
       "invalid input: GreedySelect holdout set must be non-empty"},
      {"raw vectors of different lengths", [&] { eb::greedy_selection_weights(ragged, y, w, sq, 1, 1, 1); },
       "shape mismatch: GreedySelect raw vectors have different lengths"},
      {"mixture overflows", [&] { eb::greedy_selection_weights(huge, y_hold_huge, w, poisson, 1, 1, 1); },
       "invalid input: GreedySelect mixed raw score is not finite"},
      {"holdout weights shorter than the targets",
       [&] { eb::greedy_selection_weights(two, y, std::vector<float>{}, sq, 1, 1, 1); },
       "internal bug: GreedySelect weight eval row escaped"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.message) << c.what;
}

// ---- The whole fit ----

Config small_config() { return test::config_with(4, 0.3f); }

Config greedy_config(GreedySelect g) {
  Config c = small_config();
  c.ensemble = std::move(g);
  return c;
}

FitSpec poisson_spec(const test::Portfolio& p, std::uint64_t seed = 42) {
  FitSpec s;
  s.loss = std::make_shared<loss::Poisson>();
  s.weight = std::span<const float>(p.weights);
  s.exposure = std::span<const float>(p.exposure);
  s.seed = seed;
  return s;
}

GreedySelect small_grid(std::uint16_t library_size, std::uint16_t bags, std::uint8_t top) {
  GreedySelect g;
  g.grid = {{254, 32}, {1.0f, 4.0f}, {0.3f, 0.1f}, {3, 5}, {2, 3}, {0.0f, 0.5f}};
  g.library_size = library_size;
  g.selection_bags = bags;
  g.seed_top_n = top;
  return g;
}

// The library of one candidate is one run on the training rows under that candidate's settings and seed;
// its weight is 1, and the fit is the soup of that run alone.
TEST(GreedyFit, OneCandidateIsTheSoupOfOneRun) {
  const test::Portfolio p = test::make_portfolio(400, 5);
  const FitSpec spec = poisson_spec(p);
  GreedySelect g;
  g.grid = {{64}, {2.0f}, {0.2f}, {6}, {2}, {0.25f}};
  g.library_size = 1;
  g.selection_bags = 3;
  g.seed_top_n = 1;
  const Model got = eb::fit_greedy_select(greedy_config(g), p.matrix, p.counts, spec, g, NO_ENCODERS);

  const eb::HoldoutSplit split = eb::carve_holdout(spec.seed, 400);
  const eb::OwnedFitData train = eb::row_subset(p.matrix, p.counts, spec.weight, spec.exposure, split.train);
  Config run = small_config();
  run.lambda = 2.0f;
  run.learning_rate = 0.2f;
  run.n_trees = 6;
  run.random_strength = 0.25f;
  FitSpec run_spec = spec;
  run_spec.interaction.max_order = 2;
  run_spec.weight = std::span<const float>(*train.weight);
  run_spec.exposure = std::span<const float>(*train.exposure);
  run_spec.seed = util::draw_key(spec.seed, util::SALT_BOOST, 0, 0 + 64);
  const Model member = eb::fit_single(run, train.matrix, train.y, run_spec, NO_ENCODERS);
  const std::vector<WeightedModel> soup = {{member, 1.0}};
  EXPECT_EQ(got, eb::soup_models(soup));
  EXPECT_FALSE(got.trees.empty());
  // The grid's values reached the run: a depth-2 limit, six trees at most.
  EXPECT_LE(got.trees.size(), 6u);
  for (const auto& [alpha, tree] : got.trees) EXPECT_LE(tree.depth, 2u);
}

// Holdout targets are counts at their own exposures: members are judged on raw scores that carry the
// holdout rows' exposure offset, as the runs were fitted with it.
TEST(GreedyFit, LibraryMembersScoreTheHoldoutAtItsExposures) {
  const test::Portfolio p = test::make_portfolio(300, 9);
  const FitSpec spec = poisson_spec(p);
  Config base = small_config();
  const eb::HoldoutSplit split = eb::carve_holdout(spec.seed, 300);
  const eb::OwnedFitData train = eb::row_subset(p.matrix, p.counts, spec.weight, spec.exposure, split.train);
  const eb::OwnedFitData hold = eb::row_subset(p.matrix, p.counts, spec.weight, spec.exposure, split.holdout);
  const std::vector<float> offset = data::exposure::compute_offset(*hold.exposure, hold.matrix.n_rows);
  const GreedySelect g = small_grid(4, 1, 1);
  const eb::LibraryPlan plan{.base_config = base,
                             .grid = g.grid,
                             .spec = spec,
                             .train = train,
                             .holdout = hold,
                             .holdout_weight = *hold.weight,
                             .holdout_offset = std::span<const float>(offset),
                             .encoders = NO_ENCODERS};
  const loss::Poisson poisson;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const LibraryMember m = eb::fit_library_member(plan, i);
    std::vector<float> with_offset(hold.matrix.n_rows), without(hold.matrix.n_rows);
    m.model.score_trees(hold.matrix, std::span<const float>(offset), with_offset);
    m.model.score_trees(hold.matrix, std::nullopt, without);
    EXPECT_EQ(m.raw, with_offset) << "member " << i;
    EXPECT_EQ(m.deviance, static_cast<double>(poisson.deviance(hold.y, with_offset, *hold.weight)));
    EXPECT_NE(m.deviance, static_cast<double>(poisson.deviance(hold.y, without, *hold.weight)))
        << "exposures below 1 must change the holdout deviance";
  }
}

// An exposure the runs never see (it lies in the holdout) is refused, not scored as if it were 1.
TEST(GreedyFit, BadExposureInTheHoldoutRefused) {
  test::Portfolio p = test::make_portfolio(200, 4);
  const eb::HoldoutSplit split = eb::carve_holdout(42, 200);
  p.exposure[split.holdout[3]] = 0.0f;
  const GreedySelect g = small_grid(2, 1, 1);
  EXPECT_EQ(error_of([&] { eb::fit_greedy_select(greedy_config(g), p.matrix, p.counts, poisson_spec(p), g, {}); }),
            "invalid input: exposure entries must be finite and > 0");
}

// The fit is the soup, at the selection weights, of the library members with a positive weight; the
// dispatcher gives the same model.
TEST(GreedyFit, SoupOfTheSelectedLibraryMembers) {
  const test::Portfolio p = test::make_portfolio(500, 21);
  const FitSpec spec = poisson_spec(p, 77);
  const GreedySelect g = small_grid(6, 4, 3);
  const Config config = greedy_config(g);
  const Model got = eb::fit_greedy_select(config, p.matrix, p.counts, spec, g, NO_ENCODERS);
  EXPECT_EQ(eb::fit(config, p.matrix, p.counts, spec, NO_ENCODERS), got);

  Config base = config;
  base.ensemble = boosters::EnsembleSpec::Single{};
  const eb::HoldoutSplit split = eb::carve_holdout(spec.seed, 500);
  const eb::OwnedFitData train = eb::row_subset(p.matrix, p.counts, spec.weight, spec.exposure, split.train);
  const eb::OwnedFitData hold = eb::row_subset(p.matrix, p.counts, spec.weight, spec.exposure, split.holdout);
  const std::vector<float> offset = data::exposure::compute_offset(*hold.exposure, hold.matrix.n_rows);
  const eb::LibraryPlan plan{base, g.grid, spec, train, hold, *hold.weight, std::span<const float>(offset),
                             NO_ENCODERS};
  std::vector<LibraryMember> lib;
  for (std::uint64_t i = 0; i < 6; ++i) lib.push_back(eb::fit_library_member(plan, i));
  const std::vector<double> w =
      eb::greedy_selection_weights(lib, hold.y, *hold.weight, loss::Poisson{}, spec.seed, 4, 3);
  std::vector<WeightedModel> members;
  for (std::size_t i = 0; i < lib.size(); ++i) {
    if (w[i] > 0.0) members.push_back({lib[i].model, w[i]});
  }
  EXPECT_EQ(got, eb::soup_models(members));
}

TEST(GreedyFit, SameModelOnOneAndEightThreads) {
  const test::Portfolio p = test::make_portfolio(20000, 8);  // loss chunks run on the pool from 8192 rows
  const FitSpec spec = poisson_spec(p, 5);
  const GreedySelect g = small_grid(3, 2, 2);
  const Config config = greedy_config(g);
  std::optional<Model> one, eight;
  util::Pool(1).run([&] { one = eb::fit(config, p.matrix, p.counts, spec, NO_ENCODERS); });
  util::Pool(8).run([&] { eight = eb::fit(config, p.matrix, p.counts, spec, NO_ENCODERS); });
  ASSERT_TRUE(one && eight);
  EXPECT_EQ(*one, *eight);
  EXPECT_EQ(*one, eb::fit(config, p.matrix, p.counts, spec, NO_ENCODERS)) << "and on the process-wide pool";
  EXPECT_NE(*one, eb::fit(config, p.matrix, p.counts, poisson_spec(p, 6), NO_ENCODERS)) << "the seed matters";
}

TEST(GreedyFit, SmallestMatrices) {
  // Two rows: one held out, one to train on; squared error without weights.
  const test::Portfolio p = test::make_portfolio(2, 3);
  FitSpec spec;
  spec.loss = std::make_shared<loss::SquaredError>();
  const GreedySelect g = small_grid(3, 2, 2);
  const Model m = eb::fit_greedy_select(greedy_config(g), p.matrix, p.amounts, spec, g, NO_ENCODERS);
  // Every member learns the one training target; so does their soup, on both rows.
  const float target = p.amounts[eb::carve_holdout(spec.seed, 2).train.at(0)];
  std::vector<float> raw(2);
  m.score_trees(p.matrix, std::nullopt, raw);
  for (const float r : raw) EXPECT_NEAR(r, target, 1e-5f * std::max(1.0f, std::fabs(target)));
}

TEST(GreedyFit, Refusals) {
  const test::Portfolio p = test::make_portfolio(50, 2);
  const test::Portfolio one_row = test::make_portfolio(1, 2);
  const GreedySelect g = small_grid(2, 1, 1);
  GreedySelect no_library = g;
  no_library.library_size = 0;
  GreedySelect bad_top = g;
  bad_top.seed_top_n = 3;
  const std::vector<float> short_y(49, 1.0f);
  FitSpec no_objective = poisson_spec(p);
  no_objective.loss.reset();
  FitSpec squared_with_exposure = poisson_spec(p);
  squared_with_exposure.loss = std::make_shared<loss::SquaredError>();
  struct Case {
    const char* what;
    std::function<void()> fit;
    const char* message;
  };
  auto fit = [](const GreedySelect& gs, const test::Portfolio& d, std::span<const float> y, const FitSpec& s) {
    return [gs, m = &d.matrix, y, s] { eb::fit(greedy_config(gs), *m, y, s, NO_ENCODERS); };
  };
  const std::vector<Case> cases = {
      {"one row", fit(g, one_row, one_row.counts, poisson_spec(one_row)),
       "invalid input: GreedySelect requires at least two rows for a held-out deviance split"},
      // The configuration check comes before any row is carved.
      {"empty library", fit(no_library, one_row, one_row.counts, poisson_spec(one_row)),
       "invalid config: GreedySelect library_size must be > 0"},
      {"seed candidates beyond the library", fit(bad_top, p, p.counts, poisson_spec(p)),
       "invalid config: GreedySelect seed_top_n must be in 1..=library_size"},
      {"targets", fit(g, p, short_y, poisson_spec(p)), "shape mismatch: y len 49 != n_rows 50"},
      {"no objective", fit(g, p, p.counts, no_objective), "invalid config: fit specification has no objective"},
      // Under the identity link the ln(exposure) offset would shift every member's predictions: refused before
      // anything else, here the empty library.
      {"exposure under squared error", fit(no_library, p, p.amounts, squared_with_exposure),
       "invalid input: exposure needs a log-link objective (poisson, gamma or tweedie) or logistic, where the "
       "ln(exposure) offset under the logit link is an approximation for rare events; squared_error has the "
       "identity link, where the ln(exposure) offset would shift every prediction: give rows their importance "
       "under squared_error through weight"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.fit), c.message) << c.what;
}

}  // namespace
