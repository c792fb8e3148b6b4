/*
 * Tests the outer-bagging fit: how a subsample fraction becomes a bag size, and how each bag's
 * rows are drawn, without replacement through a partial shuffle when subagging and with
 * replacement when bootstrapping. It also checks that each bag is a single run on its row subset,
 * that the fit is the equal-weight soup of its bags, and how bad input is refused and errors and
 * profile lines are reported. A deterministic rating-like fixture built from hashed streams feeds
 * the tests, and fit_bagged calls fit_outer_bag the way the dispatcher does. Several tests rebuild
 * the expected model by hand from draw_bag_rows, row_subset, fit_single and soup_models, then
 * compare whole models for equality. Profile tests set KELVARION_PROFILE and run the fit on a
 * fresh thread, because the profile switch is decided per thread.
 */
#include "engine/boost/outer_bag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/boost/raw.h"
#include "engine/boost/run.h"
#include "engine/boost/soup.h"
#include "error.h"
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
using engine::boost::BagPlan;
using engine::boost::BagResult;
using engine::boost::WeightedModel;
namespace eb = engine::boost;
using OuterBag = boosters::EnsembleSpec::OuterBag;

// The largest finite float, used as a subsample whose product with n lies far outside the integer
// range.
constexpr float F32_MAX = std::numeric_limits<float>::max();
// An empty encoder store handed to every BagPlan; the fixture declares all three axes numeric.
const cat::CatEncoderStore NO_ENCODERS{};

// A small rating-like data set: three axes (8, 5 with missing codes, 3 data bins), exposures in (0.2, 1],
// counts whose rate rises with axis 0, and weights in [0.5, 1.5).
struct Data {
  // Bins are stored per axis: columns[a][i] is row i's bin code on axis a, with one grid and one
  // provenance entry per axis pushed in the same order.
  data::BinnedMatrix matrix;
  std::vector<float> y;
  std::vector<float> exposure;
  std::vector<float> weight;
};

// Hashes stream * GOLDEN_GAMMA + i, keeps the top 53 of the 64 mixed bits and scales by 2^-53,
// giving a fixed value in [0, 1) for each (stream, i); the fixture uses streams 1 to 6 for its
// separate columns.
double unit(std::uint64_t stream, std::uint64_t i) {
  return static_cast<double>(util::mix(stream * util::GOLDEN_GAMMA + i) >> 11) * 0x1.0p-53;
}

// Borders sit at b + 0.5 for b from 1 to n_bins - 2, so n_bins 4 gives borders 1.5 and 2.5; n_bins
// counts bin 0 as well, which the fixture uses only as axis 1's missing code.
data::BorderGrid grid_with_bins(std::uint16_t n_bins) {
  data::BorderGrid g;
  for (std::uint16_t b = 1; b + 1 < n_bins; ++b) g.borders.push_back(static_cast<float>(b) + 0.5f);
  g.n_bins = n_bins;
  return g;
}

Data make_data(std::uint32_t n) {
  Data d;
  const std::vector<std::uint16_t> bins = {9, 6, 4};
  d.matrix.columns.assign(3, std::vector<std::uint8_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    // unit is below 1, so unit * 8 truncates to 0..7 and the code lands in 1..8; axis 2 below
    // lands in 1..3 the same way.
    d.matrix.columns[0][i] = static_cast<std::uint8_t>(1 + static_cast<int>(unit(1, i) * 8));
    // Codes fall in 0..5 with 0 included, so this is the only axis with missing rows.
    d.matrix.columns[1][i] = static_cast<std::uint8_t>(static_cast<int>(unit(2, i) * 6));  // 0 = missing
    d.matrix.columns[2][i] = static_cast<std::uint8_t>(1 + static_cast<int>(unit(3, i) * 3));
    // The rate rises with axis 0 and falls with axis 2: codes 8 and 1 give 0.3 * exp(1.6 - 0.3),
    // about 1.10.
    const double rate = 0.3 * std::exp(0.2 * d.matrix.columns[0][i] - 0.3 * d.matrix.columns[2][i]);
    const float e = static_cast<float>(0.2 + 0.8 * unit(4, i));
    // Rounds rate * exposure * 3 * u to the nearest whole count: rate 1.10, exposure 1 and u 0.5
    // give floor(1.65 + 0.5) = 2; counts are never negative.
    d.y.push_back(static_cast<float>(std::floor(rate * e * 3.0 * unit(5, i) + 0.5)));
    d.exposure.push_back(e);
    // Weights span [0.5, 1.5), so no row has zero weight.
    d.weight.push_back(static_cast<float>(0.5 + unit(6, i)));
  }
  for (std::uint16_t a = 0; a < 3; ++a) {
    d.matrix.grids.push_back(grid_with_bins(bins[a]));
    d.matrix.provenance.push_back({data::FeatureId{a}, data::AxisKind::numeric()});
  }
  // With n = 0 the columns are empty and only the grids remain, the empty input the refusal tests
  // rely on.
  d.matrix.n_rows = n;
  return d;
}

// Every fit here uses 6 trees at learning rate 0.3; only the ensemble variant differs between
// configurations.
Config config_with(boosters::EnsembleSpec ensemble) {
  Config c;
  c.n_trees = 6;
  c.learning_rate = 0.3f;
  c.ensemble = std::move(ensemble);
  return c;
}

// The plain one-run configuration that each bag member runs and that one-bag fits must match.
Config single_config() { return config_with(boosters::EnsembleSpec::Single{}); }

// Weight and exposure are spans into d's vectors, so d must outlive the spec; leaving either out
// leaves that field unset. The seed defaults to 42.
FitSpec poisson_spec(const Data& d, bool with_weight, bool with_exposure, std::uint64_t seed = 42) {
  FitSpec s;
  s.loss = std::make_shared<loss::Poisson>();
  if (with_weight) s.weight = std::span<const float>(d.weight);
  if (with_exposure) s.exposure = std::span<const float>(d.exposure);
  s.seed = seed;
  return s;
}

// The outer-bagged fit as the dispatcher makes it: the variant's values next to a configuration carrying it.
Model fit_bagged(const Data& d, const FitSpec& spec, OuterBag bag) {
  const Config c = config_with(bag);
  return eb::fit_outer_bag(c, d.matrix, d.y, spec, bag.n_bags, bag.cell_refit, bag.bag_subsample, {});
}

// The rows 0..n-1 in order, which is what a subagged bag of all n rows must return.
std::vector<std::uint32_t> all_rows(std::uint32_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::uint32_t r = 0; r < n; ++r) rows[r] = r;
  return rows;
}

// bag_size rounds subsample * n to the nearest integer with halves going up, then keeps the result
// within 1..n; the cases walk the rounding, the floor of one row, the cap at n and non-finite or
// negative fractions.
TEST(OuterBag, BagSizeRounding) {
  struct Case {
    float subsample;
    std::uint64_t n;
    std::uint64_t k;
  };
  const std::vector<Case> cases = {
      {0.5f, 5, 3},                 // 2.5: the half goes up
      {0.5f, 3, 2},                 // 1.5
      {0.25f, 2, 1},                // 0.5 goes up to 1
      {0.3f, 10, 3},                // 3.0000001 in f64
      {0.04f, 10, 1},               // 0.4 rounds to 0, raised to 1
      {1e-9f, 100000, 1},           // tiny
      {0.99f, 10, 10},              // 9.9 rounds to the whole matrix
      {0.999f, 1, 1},
      {1.0f, 7, 7},
      {2.5f, 7, 7},                 // bootstrap sizes never exceed n
      {F32_MAX, 4'000'000'000, 4'000'000'000},  // far beyond any integer range: saturates at n
      // Products outside the unsigned range convert as 0 and take the floor of one row.
      {-1.0f, 10, 1},
      {-F32_MAX, 10, 1},
      {std::numeric_limits<float>::quiet_NaN(), 10, 1},
      {0.0f, 10, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eb::bag_size(c.subsample, c.n), c.k) << c.subsample << " of " << c.n;
  }
}

TEST(OuterBag, SubaggedRowsAreDistinctAscendingAndPerBag) {
  const std::uint64_t n = 40;
  const std::uint64_t k = 13;
  // Each bag's row list goes into a set, so two bags drawing the same rows would shrink it below
  // 5.
  std::set<std::vector<std::uint32_t>> seen;
  for (std::uint64_t b = 0; b < 5; ++b) {
    const std::vector<std::uint32_t> rows = eb::draw_bag_rows(7, b, n, k, true);
    ASSERT_EQ(rows.size(), k);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << "bag " << b;
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end()) << "bag " << b << " repeats a row";
    EXPECT_LT(rows.back(), n);
    // A second draw with the same seed and bag index must reproduce the rows exactly.
    EXPECT_EQ(rows, eb::draw_bag_rows(7, b, n, k, true)) << "draws must be a function of seed and bag";
    seen.insert(rows);
  }
  EXPECT_EQ(seen.size(), 5u) << "bags must draw different rows";
  EXPECT_NE(eb::draw_bag_rows(7, 0, n, k, true), eb::draw_bag_rows(8, 0, n, k, true));
  // A bag as large as the matrix holds every row once, in order.
  EXPECT_EQ(eb::draw_bag_rows(7, 3, 10, 10, true), all_rows(10));
}

// The subagged rows are the first k places of a partial Fisher-Yates shuffle driven by a PCG64 stream seeded
// from the bag key: place i swaps with i + (next output mod (n - i)).
TEST(OuterBag, SubaggedRowsFollowThePcgShuffle) {
  struct Case {
    std::uint64_t seed, b, n, k;
  };
  for (const Case c : {Case{7, 0, 40, 13}, Case{7, 4, 40, 39}, Case{123456789, 2, 1000, 500}, Case{0, 0, 5, 1}}) {
    // The shuffle's generator is keyed by draw index 0 of the bag, the same key bag_key gives the
    // bag's run.
    pcg64 rng = util::pcg64_from_seed(util::draw_key(c.seed, util::SALT_BOOST, c.b, 0));
    std::vector<std::uint32_t> place(c.n);
    for (std::uint64_t i = 0; i < c.n; ++i) place[i] = static_cast<std::uint32_t>(i);
    for (std::uint64_t i = 0; i < c.k; ++i) {
      const std::uint64_t u = rng();
      // j is drawn from [i, n - 1], so places before i are never touched again; with n = 5 and k =
      // 1, j = u mod 5 and any row can fill place 0.
      const std::uint64_t j = i + u % (c.n - i);
      std::swap(place[i], place[j]);
    }
    std::vector<std::uint32_t> expected(place.begin(), place.begin() + static_cast<std::ptrdiff_t>(c.k));
    // draw_bag_rows returns subagged rows ascending, so the shuffled prefix is sorted before
    // comparing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(eb::draw_bag_rows(c.seed, c.b, c.n, c.k, true), expected) << "seed " << c.seed << " bag " << c.b;
  }
}

// Bootstrap rows are the bag's SplitMix64 draws mod n, in draw order, repeats kept.
TEST(OuterBag, BootstrapRowsFollowTheDrawsInOrder) {
  const std::uint64_t n = 50;
  const std::uint64_t seed = 99;
  for (std::uint64_t b : {0u, 1u, 6u}) {
    // A bootstrap bag ignores k, passed as 1 here, and draws n rows.
    const std::vector<std::uint32_t> rows = eb::draw_bag_rows(seed, b, n, 1, false);
    ASSERT_EQ(rows.size(), n);
    for (std::uint64_t j = 0; j < n; ++j) {
      // Draw j of bag b is draw_key with draw index j, reduced mod n, so a row appears once for
      // each draw that maps to it.
      EXPECT_EQ(rows[j], util::draw_key(seed, util::SALT_BOOST, b, j) % n) << "bag " << b << " draw " << j;
    }
    std::vector<std::uint32_t> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "50 draws of 50 rows repeat";
    // Rows stay in draw order rather than sorted.
    EXPECT_NE(sorted, rows) << "draw order is kept";
  }
  // A bag's seed is its draw key at index 0, so the bag's run seed and its first bootstrap draw
  // share a key.
  EXPECT_EQ(eb::bag_key(seed, 6), util::draw_key(seed, util::SALT_BOOST, 6, 0));
}

// A bag is one run on its own rows (repeats included), weighted by 1/n_bags and seeded by its bag key.
TEST(OuterBag, BagMemberIsASingleRunOnItsRows) {
  const Data d = make_data(60);
  const Config run = single_config();
  for (const bool subagging : {true, false}) {
    const FitSpec spec = poisson_spec(d, true, true);
    // Bag index 2 of a 60-row matrix with k = 21; k sets the row count only when subagging.
    BagPlan plan{.run_config = run, .matrix = d.matrix, .y = d.y, .spec = spec, .encoders = NO_ENCODERS,
                 .bag_weight = 0.25, .subagging = subagging, .k = 21, .with_oob = false};
    const BagResult got = eb::fit_bag_member(plan, 2);

    const std::vector<std::uint32_t> rows = eb::draw_bag_rows(spec.seed, 2, 60, 21, subagging);
    // The subset holds a row once per draw, so a bootstrap row drawn twice counts twice in the
    // fit.
    const eb::OwnedFitData sub = eb::row_subset(d.matrix, d.y, d.weight, d.exposure, rows);
    FitSpec bag_spec = spec;
    // The spans point into sub, which lives until the fit below returns.
    bag_spec.weight = std::span<const float>(*sub.weight);
    bag_spec.exposure = std::span<const float>(*sub.exposure);
    // The member's run is seeded by its bag key, not by spec.seed.
    bag_spec.seed = eb::bag_key(spec.seed, 2);
    const Model expected = eb::fit_single(run, sub.matrix, sub.y, bag_spec, {});

    EXPECT_EQ(got.member.model, expected) << (subagging ? "subagging" : "bootstrap");
    // The plan's bag weight is taken over as the member weight, 0.25 here.
    EXPECT_EQ(got.member.weight, 0.25);
    EXPECT_FALSE(got.oob.has_value());
  }
}

TEST(OuterBag, OutOfBagRecords) {
  const Data d = make_data(30);
  const Config run = single_config();
  const FitSpec spec = poisson_spec(d, false, true);
  struct Case {
    bool subagging;
    std::uint64_t k;
  };
  // Cases: a subagged bag of 12 of 30 rows, a bootstrap bag of 30 draws, and a subagged bag
  // holding all 30 rows.
  for (const Case c : {Case{true, 12}, Case{false, 30}, Case{true, 30}}) {
    BagPlan plan{.run_config = run, .matrix = d.matrix, .y = d.y, .spec = spec, .encoders = NO_ENCODERS,
                 .bag_weight = 0.5, .subagging = c.subagging, .k = c.k, .with_oob = true};
    const BagResult got = eb::fit_bag_member(plan, 1);
    ASSERT_TRUE(got.oob.has_value());
    const std::vector<std::uint32_t> rows = eb::draw_bag_rows(spec.seed, 1, 30, c.k, c.subagging);
    const std::set<std::uint32_t> drawn(rows.begin(), rows.end());

    // Raw scores of the bag model without any exposure offset.
    std::vector<float> no_offset(30);
    // Scores with no offset, so the expected out-of-bag values are the bag model's raw tree scores
    // with exposure left out.
    got.member.model.score_trees(d.matrix, std::nullopt, no_offset);
    std::size_t out_of_bag = 0;
    for (std::uint32_t r = 0; r < 30; ++r) {
      const bool in = drawn.count(r) > 0;
      // in_bag flags each row of the full matrix 1 if any draw picked it and 0 otherwise; oob_raw
      // keeps the raw score only for rows left out and 0 for rows in the bag.
      EXPECT_EQ(got.oob->in_bag[r], in ? 1 : 0) << "row " << r;
      EXPECT_EQ(got.oob->oob_raw[r], in ? 0.0f : no_offset[r]) << "row " << r;
      out_of_bag += in ? 0 : 1;
    }
    ASSERT_EQ(got.oob->in_bag.size(), 30u);
    ASSERT_EQ(got.oob->oob_raw.size(), 30u);
    // Only a subagged bag of every row covers the whole matrix; for this fixture the 30-draw
    // bootstrap still leaves rows out.
    if (c.subagging && c.k == 30) {
      EXPECT_EQ(out_of_bag, 0u) << "a bag of every row leaves nothing out of bag";
    } else {
      EXPECT_GT(out_of_bag, 0u) << "fixture should leave rows out of bag";
    }
  }
}

TEST(OuterBag, OneBagIsTheSingleFit) {
  const Data d = make_data(80);
  const FitSpec spec = poisson_spec(d, true, true);
  // The reference is a single run with the fit's own seed, not a bag key.
  const Model single = eb::fit_single(single_config(), d.matrix, d.y, spec, {});
  for (const float subsample : {0.3f, 1.0f, 2.5f}) {
    // OuterBag's fields are n_bags, bag_subsample and cell_refit; with one bag the fit must equal
    // the single run whatever the subsample, even one that would subsample or bootstrap.
    EXPECT_EQ(fit_bagged(d, spec, OuterBag{1, subsample, std::nullopt}), single) << subsample;
  }
}

// The fit is the soup of its bags in bag order, each at weight 1 / n_bags.
TEST(OuterBag, FourBagsAreTheirEqualWeightSoup) {
  const Data d = make_data(70);
  const FitSpec spec = poisson_spec(d, true, false);
  const Config run = single_config();
  for (const float subsample : {0.5f, 1.0f}) {
    const Model got = fit_bagged(d, spec, OuterBag{4, subsample, std::nullopt});
    // Rebuilds the dispatcher's plan: subagging when the subsample is below 1, k from bag_size (35
    // of 70 rows at 0.5), and weight 1/4.
    BagPlan plan{.run_config = run, .matrix = d.matrix, .y = d.y, .spec = spec, .encoders = NO_ENCODERS,
                 .bag_weight = 0.25, .subagging = subsample < 1.0f, .k = eb::bag_size(subsample, 70),
                 .with_oob = false};
    std::vector<WeightedModel> members;
    std::size_t n_trees = 0;
    for (std::uint64_t b = 0; b < 4; ++b) {
      members.push_back(eb::fit_bag_member(plan, b).member);
      EXPECT_EQ(members.back().weight, 0.25);
      // Counts every member tree so the soup can be checked to keep them all.
      n_trees += members.back().model.trees.size();
    }
    // Different bag keys and rows must give different members, or the soup comparison below would
    // prove little.
    EXPECT_NE(members[0].model, members[1].model) << "bags must differ";
    EXPECT_EQ(got, eb::soup_models(members)) << subsample;
    EXPECT_EQ(got.trees.size(), n_trees);
    ASSERT_FALSE(got.trees.empty());
    // The soup's first tree is bag 0's first tree with its first element scaled by the bag weight
    // 0.25.
    EXPECT_EQ(got.trees[0].first, members[0].model.trees[0].first * 0.25f);
  }
}

TEST(OuterBag, SameModelsWhateverTheThreadCount) {
  // 3000 rows with seed 5, weights and exposures; the six bags are either subsampled at 0.6 or
  // bootstrapped.
  const Data d = make_data(3000);
  const FitSpec spec = poisson_spec(d, true, true, 5);
  for (const float subsample : {0.6f, 1.0f}) {
    const OuterBag bag{6, subsample, std::nullopt};
    std::optional<Model> one;
    std::optional<Model> eight;
    // The same fit inside a one-thread and an eight-thread pool must give equal models, so results
    // cannot depend on how bags are scheduled.
    util::Pool(1).run([&] { one = fit_bagged(d, spec, bag); });
    util::Pool(8).run([&] { eight = fit_bagged(d, spec, bag); });
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(*one, *eight) << subsample;
    // Without an explicit pool the fit must also match.
    EXPECT_EQ(*one, fit_bagged(d, spec, bag)) << "process-wide pool, " << subsample;
  }
}

TEST(OuterBag, RefusalsBeforeAnyBag) {
  const Data d = make_data(10);
  // An empty fixture: zero rows, grids still present.
  const Data empty = make_data(0);
  // One element short of the 10-row fixture.
  const std::vector<float> short_y(9, 1.0f);
  const boosters::CellRefitSpec refit{};
  struct Case {
    std::string name;
    std::function<Model()> fit;
    std::string expected;
  };
  // Each case must be refused with exactly the text shown: a y length that differs from n_rows, a
  // zero subsample, cell_refit with one bag, and zero rows with cell_refit, with subagging and
  // with bootstrapping.
  const std::vector<Case> cases = {
      {"y length checked first",
       [&] {
         const Config c = config_with(OuterBag{2, 0.5f, refit});
         // Calls fit_outer_bag directly because fit_bagged always passes the fixture's own y.
         return eb::fit_outer_bag(c, d.matrix, short_y, poisson_spec(d, false, false), 2, refit, 0.5f, {});
       },
       "shape mismatch: y len 9 != n_rows 10"},
      {"configuration checked first",
       [&] { return fit_bagged(d, poisson_spec(d, false, false), OuterBag{2, 0.0f, refit}); },
       "invalid config: OuterBag bag_subsample must be finite and > 0"},
      {"cell correction needs two bags",
       [&] { return fit_bagged(d, poisson_spec(d, false, false), OuterBag{1, 0.5f, refit}); },
       "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
      {"no rows for a corrected fit",
       [&] { return fit_bagged(empty, poisson_spec(empty, false, false), OuterBag{3, 0.5f, refit}); },
       "invalid input: OuterBag with 3 bags requires at least one training row"},
      {"no rows to bag",
       [&] { return fit_bagged(empty, poisson_spec(empty, false, false), OuterBag{2, 0.5f, std::nullopt}); },
       "invalid input: OuterBag with 2 bags requires at least one training row"},
      {"no rows to bootstrap",
       [&] { return fit_bagged(empty, poisson_spec(empty, false, false), OuterBag{5, 1.0f, std::nullopt}); },
       "invalid input: OuterBag with 5 bags requires at least one training row"},
  };
  // error_of returns the thrown message, or "no error" when the call returns.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { (void)c.fit(); }), c.expected) << c.name;
}

// Bags that draw the row with a negative count fail, each with the row's position in its own bag. The fit
// must report the lowest-numbered failing bag, whatever order the bags finish in.
TEST(OuterBag, LowestFailingBagIsReported) {
  Data d = make_data(40);
  // A negative count, which the Poisson loss refuses; only bags that draw row 23 fail.
  d.y[23] = -1.0f;
  const FitSpec spec = poisson_spec(d, false, false, 3);
  const std::uint16_t n_bags = 8;
  // 0.4 of 40 rows gives k = 16, so some bags miss row 23 and succeed.
  const float subsample = 0.4f;
  const Config run = single_config();
  BagPlan plan{.run_config = run, .matrix = d.matrix, .y = d.y, .spec = spec, .encoders = NO_ENCODERS,
               .bag_weight = 1.0 / n_bags, .subagging = true, .k = eb::bag_size(subsample, 40), .with_oob = false};
  std::vector<std::string> bag_errors;
  // Runs each bag alone to learn which bags fail and with what text.
  for (std::uint64_t b = 0; b < n_bags; ++b) bag_errors.push_back(error_of([&] { (void)eb::fit_bag_member(plan, b); }));

  // The first entry that is not "no error" belongs to the lowest-numbered failing bag, whose error
  // the whole fit must raise.
  const auto first_failing = std::find_if(bag_errors.begin(), bag_errors.end(), [](const auto& e) { return e != "no error"; });
  ASSERT_NE(first_failing, bag_errors.end());
  ASSERT_NE(first_failing, bag_errors.begin()) << "fixture wants bag 0 to succeed";
  std::set<std::string> distinct;
  for (const auto& e : bag_errors) {
    if (e != "no error") distinct.insert(e);
  }
  // Failing bags place row 23 at different positions in their own bags, so raising another bag's
  // error would show a different text.
  ASSERT_GE(distinct.size(), 2u) << "fixture wants failing bags to report different texts";
  EXPECT_NE(first_failing->find("poisson: y["), std::string::npos) << *first_failing;

  // Eight threads let bags finish in varying order; each of the five repeats must report the same
  // lowest bag.
  for (int repeat = 0; repeat < 5; ++repeat) {
    std::string got;
    util::Pool(8).run([&] { got = error_of([&] { (void)fit_bagged(d, spec, OuterBag{n_bags, subsample, std::nullopt}); }); });
    EXPECT_EQ(got, *first_failing);
  }
  std::string serial;
  // A one-thread pool runs the bags one at a time and must agree.
  util::Pool(1).run([&] { serial = error_of([&] { (void)fit_bagged(d, spec, OuterBag{n_bags, subsample, std::nullopt}); }); });
  EXPECT_EQ(serial, *first_failing);
}

TEST(OuterBag, ProfileLineTexts) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Megabytes are bytes / 1e6 rounded to nearest, at one byte per row and feature: 678013 x 9 =
  // 6102117 bytes gives 6, and 339007 x 9 gives 3. Times print with two decimals, so 0.016 shows
  // as 0.02 and 1.999 as 2.00.
  const std::vector<Case> cases = {
      {eb::format_structures_line(1'000'000, 12, 500'000, 8),
       "[mem] structures: shared X 12 MB (1000000 rows x 12 feats, u8) | per-bag X ~6 MB x 8 bags run concurrently\n"},
      {eb::format_structures_line(678'013, 9, 339'007, 4),  // 6.102117 and 3.051063 MB
       "[mem] structures: shared X 6 MB (678013 rows x 9 feats, u8) | per-bag X ~3 MB x 4 bags run concurrently\n"},
      {eb::format_structures_line(300, 3, 150, 2),  // below half a megabyte
       "[mem] structures: shared X 0 MB (300 rows x 3 feats, u8) | per-bag X ~0 MB x 2 bags run concurrently\n"},
      {eb::format_structures_line(2'000'000, 1, 1'700'000, 65535),
       "[mem] structures: shared X 2 MB (2000000 rows x 1 feats, u8) | per-bag X ~2 MB x 65535 bags run concurrently\n"},
      {eb::format_closing_line(12.3456, 0.004), "[outer-bag] bag_loop 12.35s | soup 0.00s | no cell_refit\n"},
      {eb::format_closing_line(0.0, 1.999), "[outer-bag] bag_loop 0.00s | soup 2.00s | no cell_refit\n"},
      {eb::format_closing_line_with_cell_refit(3.14159, 0.25, 0.016, 1.5),
       "[outer-bag] bag_loop 3.14s (OOB-predict cpu-sum 0.25s, overlaps fit) | soup 0.02s | cell_refit attach 1.50s\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The lines an outer-bagged fit writes to standard error, taken from the fit run on a fresh thread so the
// profiler's per-thread switch reads the environment as this test sets it.
std::vector<std::string> bag_lines_of_fit(bool profile, std::uint16_t n_bags, const Data& d, const FitSpec& spec,
                                          std::optional<boosters::CellRefitSpec> refit = std::nullopt) {
  if (profile) {
    // Setting the variable, even to the empty string, turns profiling on.
    setenv("KELVARION_PROFILE", "", 1);
  } else {
    unsetenv("KELVARION_PROFILE");
  }
  testing::internal::CaptureStderr();
  // The fit runs on a new thread so its profile switch is read after the variable changes; join
  // waits for every line before capture stops.
  std::thread([&] { (void)fit_bagged(d, spec, OuterBag{n_bags, 0.5f, refit}); }).join();
  const std::string captured = testing::internal::GetCapturedStderr();
  // Cleared afterwards so later tests start with profiling off.
  unsetenv("KELVARION_PROFILE");
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    // The bags' own phase profiles are written by the runs; only this fit's lines are kept.
    if (line.rfind("[mem] ", 0) == 0 || line.rfind("[outer-bag] ", 0) == 0 || line.rfind("[cell_refit] ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(OuterBag, ProfileLinesOfAFit) {
  const Data d = make_data(50);
  const FitSpec spec = poisson_spec(d, false, false);
  const std::vector<std::string> lines = bag_lines_of_fit(true, 3, d, spec);
  // Three bags print four lines: structures, memory at fit start and after bag_loop, then the
  // closing timings.
  ASSERT_EQ(lines.size(), 4u);
  // k = 25 rows of 3 axes per bag; the full matrix is 50 x 3.
  EXPECT_EQ(lines[0] + "\n", eb::format_structures_line(50, 3, 25, 3));
  EXPECT_EQ(lines[0],
            "[mem] structures: shared X 0 MB (50 rows x 3 feats, u8) | per-bag X ~0 MB x 3 bags run concurrently");
  // Memory lines pad the label to 22 characters before rss.
  const std::regex mem_line(R"(\[mem\] (.{22}) rss +\d+ MB   peak +\d+ MB)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, mem_line)) << lines[1];
  EXPECT_EQ(m[1].str(), "fit start             ");
  ASSERT_TRUE(std::regex_match(lines[2], m, mem_line)) << lines[2];
  EXPECT_EQ(m[1].str(), "after bag_loop        ");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[outer-bag\] bag_loop \d+\.\d\ds \| soup \d+\.\d\ds \| no cell_refit)")))
      << lines[3];

  EXPECT_TRUE(bag_lines_of_fit(false, 3, d, spec).empty()) << "silent without KELVARION_PROFILE";
  // A single bag runs as a plain fit and prints none of these lines.
  EXPECT_TRUE(bag_lines_of_fit(true, 1, d, spec).empty()) << "one bag is a plain single run";
}

// With a cell correction the fit adds the correction's design and solve lines, the memory line after it and
// the closing line that names the out-of-bag scoring time and the attach time.
TEST(OuterBag, ProfileLinesOfACorrectedFit) {
  const Data d = make_data(400);
  const FitSpec spec = poisson_spec(d, true, true);
  // Three bags of 200 rows each out of 400, with cell_refit set; seven lines are expected.
  const std::vector<std::string> lines = bag_lines_of_fit(true, 3, d, spec, boosters::CellRefitSpec{1.0, 2.0});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0] + "\n", eb::format_structures_line(400, 3, 200, 3));
  const std::regex mem_line(R"(\[mem\] (.{22}) rss +\d+ MB   peak +\d+ MB)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, mem_line)) << lines[1];
  EXPECT_EQ(m[1].str(), "fit start             ");
  ASSERT_TRUE(std::regex_match(lines[2], m, mem_line)) << lines[2];
  EXPECT_EQ(m[1].str(), "after bag_loop        ");
  // The correction's design line reports its size in megabytes, 0 MB at this scale.
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(R"(\[mem\] cell_refit design: active ~0 MB \(\d+ supports x \d+ fit rows, u16\))")))
      << lines[3];
  // The held-out guard value must be one of 0, 0.25, 0.5, 0.75 or 1.
  EXPECT_TRUE(std::regex_match(
      lines[4],
      std::regex(R"(\[cell_refit\] solve\(design\+CG\) \d+\.\d\ds \| guard\(held-out \xce\xbb=(0|0\.25|0\.5|0\.75|1)\) \d+\.\d\ds \| \d+ supports)")))
      << lines[4];
  ASSERT_TRUE(std::regex_match(lines[5], m, mem_line)) << lines[5];
  EXPECT_EQ(m[1].str(), "after cell_refit      ");
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(\[outer-bag\] bag_loop \d+\.\d\ds \(OOB-predict cpu-sum \d+\.\d\ds, overlaps fit\) \| soup \d+\.\d\ds \| cell_refit attach \d+\.\d\ds)")))
      << lines[6];
  EXPECT_TRUE(bag_lines_of_fit(false, 3, d, spec, boosters::CellRefitSpec{1.0, 2.0}).empty())
      << "silent without KELVARION_PROFILE";
}

// A corrected fit with exposures keeps everything the plain bagged fit has and adds tables, which the model
// applies when it scores.
TEST(OuterBag, CellRefitCompletesTheBaggedModel) {
  const Data d = make_data(600);
  const FitSpec spec = poisson_spec(d, true, true);
  const Model plain = fit_bagged(d, spec, OuterBag{3, 0.5f, std::nullopt});
  // Same data, seed and bags as the plain fit; only cell_refit is added.
  Model corrected = fit_bagged(d, spec, OuterBag{3, 0.5f, boosters::CellRefitSpec{1.0, 2.0}});
  EXPECT_NO_THROW(corrected.validate());
  // A correction may be absent; when present it must carry at least one table.
  if (corrected.correction) {
    EXPECT_FALSE(corrected.correction->tables.empty());
  }
  // Dropping the correction must leave exactly the plain bagged model, so cell_refit changes
  // nothing else in it.
  corrected.correction.reset();
  EXPECT_EQ(corrected, plain);
}

}  // namespace
