#include "engine/split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"
#include "util/draws.h"
#include "util/pool.h"

using namespace kelvarion;
using kelvarion::test_support::expect_error;
using engine::Hist;
using engine::ObliviousTree;
using engine::Split;
namespace split = engine::split;

namespace {

struct Cell {
  double g, h;
  std::uint32_t n;
  double w;
};

// A level histogram built by hand: cells[leaf][axis][bin].
Hist hand_hist(const std::vector<std::vector<std::vector<Cell>>>& cells) {
  const std::size_t leaves = cells.size();
  const std::size_t axes = cells[0].size();
  std::size_t nb = 0;
  for (const auto& a : cells[0]) nb = std::max(nb, a.size());
  Hist h = Hist::try_zeros(leaves, axes, nb);
  for (std::size_t l = 0; l < leaves; ++l) {
    for (std::size_t a = 0; a < axes; ++a) {
      for (std::size_t b = 0; b < cells[l][a].size(); ++b) {
        const std::size_t i = h.offset(l, a) + b;
        h.g[i] = cells[l][a][b].g;
        h.h[i] = cells[l][a][b].h;
        h.count[i] = cells[l][a][b].n;
        h.wsum[i] = cells[l][a][b].w;
      }
    }
  }
  return h;
}

split::GrowParams base_params() {
  split::GrowParams p;
  p.lambda = 1.0;
  p.learning_rate = 1.0;
  return p;
}

// Missing bin empty; data bins 1..4: (-4, 2), (-2, 2), (3, 1), (3, 3), one unit weight per row.
// With lambda 1 the totals are G 0, H 8 (parent score 0) and the gains are
//   bin_le 1: 0.5 * (16/3 + 16/7) = 3.81, bin_le 2: 0.5 * (36/5 + 36/5) = 7.2, bin_le 3: 0.5 * (9/6 + 9/4) = 1.875.
std::vector<Cell> four_bin_axis(double w3 = 1.0, double w4 = 3.0, double w1 = 2.0, double w2 = 2.0) {
  return {{0, 0, 0, 0}, {-4, 2, 2, w1}, {-2, 2, 2, w2}, {3, 1, 1, w3}, {3, 3, 3, w4}};
}

}  // namespace

// ---- split search ----

TEST(SplitSearch, CasesOnOneLeaf) {
  struct Case {
    const char* name;
    std::vector<Cell> axis;
    split::GrowParams params;
    std::optional<std::uint8_t> bin_le;  // nothing: no acceptable split
    bool missing_left;
  };
  auto with = [](auto f) {
    split::GrowParams p = base_params();
    f(p);
    return p;
  };
  const Case cases[] = {
      {"largest gain", four_bin_axis(), base_params(), 2, false},
      {"min_data_in_leaf met exactly", four_bin_axis(), with([](auto& p) { p.min_data_in_leaf = 4; }), 2, false},
      {"min_data_in_leaf rejects every threshold", four_bin_axis(), with([](auto& p) { p.min_data_in_leaf = 5; }),
       std::nullopt, false},
      {"hessian floor met exactly", four_bin_axis(), with([](auto& p) { p.min_sum_hessian_in_leaf = 4.0f; }), 2,
       false},
      {"hessian floor rejects every threshold", four_bin_axis(),
       with([](auto& p) { p.min_sum_hessian_in_leaf = 4.5f; }), std::nullopt, false},
      // Weights 1, 1, 5, 5: bin_le 2 leaves weight 2 on the left, below 3; bin_le 3 has 7 and 5.
      {"weight floor moves the choice", four_bin_axis(5.0, 5.0, 1.0, 1.0),
       with([](auto& p) { p.min_weight_sum_in_leaf = 3.0f; }), 3, false},
      // Missing rows with the same gradient direction as the low bins join them on the left.
      {"missing rows go left", {{-5, 1, 1, 1}, {-4, 2, 2, 2}, {-2, 2, 2, 2}, {3, 1, 1, 1}, {3, 3, 3, 3}},
       base_params(), 2, true},
      {"missing rows go right", {{6, 1, 1, 1}, {-4, 2, 2, 2}, {-2, 2, 2, 2}, {3, 1, 1, 1}, {3, 3, 3, 3}},
       base_params(), 2, false},
      // Data bins (-1, 1), (0, 0), (1, 1): the empty middle bin makes bin_le 1 and 2 score alike.
      {"equal gains keep the smaller bin_le", {{0, 0, 0, 0}, {-1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}},
       base_params(), 1, false},
      {"two data bins offer bin_le 1 only", {{-3, 1, 1, 1}, {-1, 1, 1, 1}, {2, 1, 1, 1}}, base_params(), 1, true},
      {"zero gradients never split", {{0, 1, 1, 1}, {0, 1, 1, 1}, {0, 2, 2, 2}, {0, 1, 1, 1}}, base_params(),
       std::nullopt, false},
      // A missing cell without rows whose gradient is not zero (what subtraction of two roundings leaves)
      // still moves the left sums: sending it left wins by that hair.
      {"an empty missing cell with a gradient left over", {{-1e-9, 0, 0, 0}, {-4, 2, 2, 2}, {-2, 2, 2, 2}, {3, 1, 1, 1}, {3, 3, 3, 3}},
       base_params(), 2, true},
  };
  const std::vector<std::uint32_t> cands = {0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hist h = hand_hist({{c.axis}});
    const std::vector<std::size_t> n_data = {c.axis.size() - 1};
    const split::LevelSearch search{cands, n_data, {}, {}, 0};
    const auto best = split::find_best_split(h, search, c.params);
    ASSERT_EQ(best.has_value(), c.bin_le.has_value());
    if (best) {
      EXPECT_EQ(best->axis, 0u);
      EXPECT_EQ(best->bin_le, *c.bin_le);
      EXPECT_EQ(best->missing_left, c.missing_left);
    }
  }
}

TEST(SplitSearch, GainAgainstMinSplitGain) {
  const Hist h = hand_hist({{four_bin_axis()}});
  const std::vector<std::uint32_t> cands = {0};
  const std::vector<std::size_t> n_data = {4};
  const split::LevelSearch search{cands, n_data, {}, {}, 0};
  split::GrowParams p = base_params();
  const auto best = split::find_best_split(h, search, p);
  ASSERT_TRUE(best);
  EXPECT_NEAR(best->gain, 7.2, 1e-12);
  // A gain equal to min_split_gain is rejected (strictly greater is needed); every other gain is smaller.
  p.min_split_gain = best->gain;
  EXPECT_FALSE(split::find_best_split(h, search, p));
  p.min_split_gain = std::nextafter(best->gain, 0.0);
  EXPECT_EQ(split::find_best_split(h, search, p), best);
  // Between the two: the runner-up (3.81 at bin_le 1) passes a threshold of 3.8.
  p.min_split_gain = 3.8;
  EXPECT_EQ(split::find_best_split(h, search, p)->bin_le, 2);
}

TEST(SplitSearch, TiesKeepTheEarlierCandidate) {
  // Two axes with the same cells: the first in candidate order wins, whatever its id.
  const Hist h = hand_hist({{four_bin_axis(), four_bin_axis()}});
  const std::vector<std::size_t> n_data = {4, 4};
  for (const auto& cands : {std::vector<std::uint32_t>{3, 7}, std::vector<std::uint32_t>{7, 3}}) {
    const split::LevelSearch search{cands, n_data, {}, {}, 0};
    EXPECT_EQ(split::find_best_split(h, search, base_params())->axis, cands[0]);
  }
}

// A long axis is searched in pieces; the pieces' bests, taken in order, are those of one pass over the bins.
TEST(SplitSearch, LongAxesKeepTheFirstOfEqualScoresAcrossPieces) {
  // 99 data bins of one unit of hessian each; g +1 in bin 5 and -1 in bin 95. Thresholds 5 and 94 score
  // 1/(5 + 1) + 1/(94 + 1) and 1/(94 + 1) + 1/(5 + 1): the same bits, far apart; the first one wins.
  std::vector<Cell> axis(100, Cell{0, 1, 1, 1});
  axis[0] = {0, 0, 0, 0};
  axis[5].g = 1;
  axis[95].g = -1;
  const std::vector<std::size_t> n_data = {99};
  const std::vector<std::uint32_t> cands = {0};
  const split::LevelSearch search{cands, n_data, {}, {}, 0};
  const auto choice = split::find_best_split(hand_hist({{axis}}), search, base_params());
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->bin_le, 5);
  // With the first bump moved to bin 70, the thresholds below it gain nothing, 70 and on gain, and 94 most.
  axis[5].g = 0;
  axis[70].g = 1;
  const auto later = split::find_best_split(hand_hist({{axis}}), search, base_params());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bin_le, 94);
  // An infinite ranking multiplier makes every gaining threshold rank the same (infinite): the first, 70, is
  // kept, as one pass keeps it.
  const std::vector<double> inf = {std::numeric_limits<double>::infinity()};
  const split::LevelSearch boosted{cands, n_data, inf, {}, 0};
  const auto first = split::find_best_split(hand_hist({{axis}}), boosted, base_params());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bin_le, 70);
}

TEST(SplitSearch, BudgetMultiplierRanksButKeepsGain) {
  // Axis 0 is the better split (7.2 vs 3.81 when its bins are shifted); a multiplier of 0.25 on it loses.
  const std::vector<Cell> weaker = {{0, 0, 0, 0}, {-4, 2, 2, 2}, {4, 6, 6, 6}, {0, 0, 0, 0}};
  const Hist h = hand_hist({{four_bin_axis(), weaker}});
  const std::vector<std::uint32_t> cands = {0, 1};
  const std::vector<std::size_t> n_data = {4, 3};
  const std::vector<double> none = {1.0, 1.0};
  const std::vector<double> penal = {0.25, 1.0};
  EXPECT_EQ(split::find_best_split(h, {cands, n_data, none, {}, 0}, base_params())->axis, 0u);
  const auto best = split::find_best_split(h, {cands, n_data, penal, {}, 0}, base_params());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->axis, 1u);
  EXPECT_NEAR(best->gain, 0.5 * (16.0 / 3.0 + 16.0 / 7.0), 1e-12);  // the gain itself is not scaled
}

TEST(SplitSearch, MonotoneDirectionSkipsTheBestGain) {
  // Data bins (-6, 1), (4, 1), (-2, 1), lambda 0. bin_le 1: left value 6 > right -1 (gain 16.33);
  // bin_le 2: left value 1 <= right value 2 (gain 1/3).
  const Hist h = hand_hist({{{{0, 0, 0, 0}, {-6, 1, 1, 1}, {4, 1, 1, 1}, {-2, 1, 1, 1}}}});
  const std::vector<std::uint32_t> cands = {0};
  const std::vector<std::size_t> n_data = {3};
  const split::LevelSearch search{cands, n_data, {}, {}, 0};
  split::GrowParams p = base_params();
  p.lambda = 0.0;
  EXPECT_EQ(split::find_best_split(h, search, p)->bin_le, 1);
  p.monotone = std::vector<std::uint8_t>{0};  // non-decreasing
  const auto up = split::find_best_split(h, search, p);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->bin_le, 2);
  EXPECT_NEAR(up->gain, 1.0 / 3.0, 1e-12);
  p.monotone = std::vector<std::uint8_t>{1};  // non-increasing: the largest gain is allowed
  EXPECT_EQ(split::find_best_split(h, search, p)->bin_le, 1);
  p.monotone = std::vector<std::uint8_t>{};  // axis beyond the list: unconstrained
  EXPECT_EQ(split::find_best_split(h, search, p)->bin_le, 1);
}

TEST(SplitSearch, MonotoneLevelsSoFarBindTheNextLevel) {
  // Level 1 after a non-decreasing level 0: leaf 1 (low side) must stay at or below leaf 0 (high side).
  // Leaf 0's children are worth 1 and 1; leaf 1's would be 0 and 3, and 3 > 1 breaks level 0.
  const Hist h = hand_hist({{{{0, 0, 0, 0}, {-1, 1, 1, 1}, {-1, 1, 1, 1}}}, {{{0, 0, 0, 0}, {0, 1, 1, 1}, {-3, 1, 1, 1}}}});
  const std::vector<std::uint32_t> cands = {1};
  const std::vector<std::size_t> n_data = {2};
  const std::vector<std::uint8_t> level0 = {0};
  split::GrowParams p = base_params();
  p.lambda = 0.0;
  EXPECT_TRUE(split::find_best_split(h, {cands, n_data, {}, level0, 1}, p));  // no monotone list
  p.monotone = std::vector<std::uint8_t>{0, 3};
  EXPECT_FALSE(split::find_best_split(h, {cands, n_data, {}, level0, 1}, p));
}

// ---- scoring helpers ----

TEST(SplitNoise, FormulaRangeAndMissingSide) {
  const split::SplitNoise n0{42, 1, 0.5, 0};
  // The hashed value, written out: (axis G) ^ (bin M1) ^ ((axis M2) ^ missing) ^ (stream M2) ^ (seed ^ t G) ^ salt.
  const std::uint64_t z = (std::uint64_t{5} * util::GOLDEN_GAMMA) ^ (std::uint64_t{9} * util::MIX_MUL_1) ^
                          ((std::uint64_t{5} * util::MIX_MUL_2) ^ 1u) ^ (std::uint64_t{1} * util::MIX_MUL_2) ^
                          (std::uint64_t{42} ^ 0) ^ util::SALT_SPLIT_NOISE;
  const double u = static_cast<double>(util::mix(z) >> 11) * 0x1.0p-53;
  EXPECT_EQ(n0.adjustment(5, 9, 1), 0.5 * (2.0 * u - 1.0) / 1.0);
  EXPECT_NE(n0.adjustment(5, 9, 0), n0.adjustment(5, 9, 1));
  // Amplitude strength / sqrt(t + 1): bounded by it and reaching close to it over many candidates.
  for (std::uint32_t t : {0u, 3u, 99u}) {
    const split::SplitNoise n{7, 2, 2.0, t};
    const double bound = 2.0 / std::sqrt(t + 1.0);
    double largest = 0.0;
    for (std::uint32_t axis = 0; axis < 20; ++axis) {
      for (std::uint64_t b = 1; b < 50; ++b) {
        const double a = std::fabs(n.adjustment(axis, b, 0));
        EXPECT_LE(a, bound);
        largest = std::max(largest, a);
      }
    }
    EXPECT_GT(largest, 0.95 * bound);
  }
}

TEST(SplitNoise, DecidesBetweenMissingSidesThatScoreAlike) {
  // No missing rows: both sides score alike, so without noise missing_left stays false; with noise the
  // side with the larger draw wins.
  const Hist h = hand_hist({{four_bin_axis()}});
  const std::vector<std::uint32_t> cands = {6};
  const std::vector<std::size_t> n_data = {4};
  split::GrowParams p = base_params();
  p.random_strength = 1e-3;  // too small to move the threshold
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    p.seed = seed;
    p.round = 4;
    const split::SplitNoise noise{seed, 0, p.random_strength, 4};
    const auto best = split::find_best_split(h, {cands, n_data, {}, {}, 0}, p);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->bin_le, 2);
    EXPECT_EQ(best->missing_left, noise.adjustment(6, 2, 1) > noise.adjustment(6, 2, 0));
  }
}

TEST(TableBudgetPenalty, Multiplier) {
  std::vector<data::BorderGrid> grids(3);
  grids[0].n_bins = 20;
  grids[1].n_bins = 20;
  grids[2].n_bins = 5;
  const split::TableBudgetPenalty one{1.0, 100};
  const std::vector<std::uint32_t> used = {0};
  EXPECT_EQ(one.multiplier(grids, used, 1), 0.25);  // 400 cells against 100
  EXPECT_EQ(one.multiplier(grids, used, 2), 1.0);   // exactly 100
  EXPECT_EQ(one.multiplier(grids, {}, 0), 1.0);
  const split::TableBudgetPenalty half{0.5, 100};
  EXPECT_EQ(half.multiplier(grids, used, 1), 0.5);
  expect_error([&] { one.multiplier(grids, used, 3); }, ErrorKind::Internal, "internal bug: budget-prior axis grid");
  std::vector<data::BorderGrid> wide(8);
  for (auto& g : wide) g.n_bins = 65535;
  const std::vector<std::uint32_t> many = {0, 1, 2, 3, 4};
  expect_error([&] { one.multiplier(wide, many, 5); }, ErrorKind::Internal,
               "internal bug: budget-prior projected cell count overflowed u64");
}

TEST(CandidateMonotone, Checks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    std::size_t depth;
    std::vector<std::uint8_t> dirs;
    bool ok;
  };
  const Case cases[] = {
      {{0.0}, 0, {}, true},
      {{2.0, 1.0}, 1, {0}, true},   // low side (id 1) below the high side
      {{1.0, 1.0}, 1, {0}, true},   // equal is allowed
      {{1.0, 2.0}, 1, {0}, false},
      {{1.0, 2.0}, 1, {1}, true},
      {{1.0, 2.0}, 1, {3}, true},
      {{nan, 1.0}, 1, {0}, false},
      {{nan, 1.0}, 1, {3}, true},
      // Level 1 non-increasing: ids 2, 3 (low) must be >= ids 0, 1.
      {{0.0, 5.0, 1.0, 5.0}, 2, {3, 1}, true},
      {{0.0, 5.0, 1.0, 4.0}, 2, {3, 1}, false},
      // Any depth whose value list matches is checked: level 3 non-decreasing over 16 values.
      {{9, 9, 9, 9, 9, 9, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1}, 4, {3, 3, 3, 0}, true},
      {{9, 9, 9, 9, 9, 9, 9, 9, 1, 1, 1, 1, 1, 1, 1, 10}, 4, {3, 3, 3, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(split::candidate_monotone_ok(c.values, c.depth, c.dirs), c.ok);
  expect_error([] { split::candidate_monotone_ok(std::vector<double>{1.0, 2.0, 3.0}, 1, std::vector<std::uint8_t>{0}); },
               ErrorKind::Internal, "internal bug: monotone candidate shape mismatch");
  expect_error([] { split::candidate_monotone_ok(std::vector<double>{1.0, 2.0}, 1, std::vector<std::uint8_t>{}); },
               ErrorKind::Internal, "internal bug: monotone candidate shape mismatch");
}

// ---- growth ----

namespace {

// Rows with codes 1..nb-1 (about 5% missing) on each axis; the gradient falls with each axis's "high" half,
// by the given strengths, plus a little noise; hessians 1 (or positive noise).
struct Synthetic {
  data::BinnedMatrix x;
  loss::GradHess gh;
  std::vector<float> weight;
  std::vector<std::uint32_t> rows;
};

Synthetic synthetic(std::uint32_t n, const std::vector<std::uint16_t>& bins, const std::vector<double>& strength,
                    std::uint64_t seed, std::vector<std::uint32_t> raw = {}) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> noise(-0.1, 0.1);
  Synthetic s;
  s.x.n_rows = n;
  for (std::size_t a = 0; a < bins.size(); ++a) {
    std::vector<std::uint8_t> col(n);
    for (auto& c : col) c = rng() % 20 == 0 ? 0 : static_cast<std::uint8_t>(1 + rng() % (bins[a] - 1));
    s.x.columns.push_back(std::move(col));
    data::BorderGrid g;
    for (int i = 0; i + 2 < bins[a]; ++i) g.borders.push_back(static_cast<float>(i));
    g.n_bins = bins[a];
    s.x.grids.push_back(g);
    const std::uint32_t r = raw.empty() ? static_cast<std::uint32_t>(a) : raw[a];
    s.x.provenance.push_back({data::FeatureId{r}, data::AxisKind::numeric()});
  }
  s.gh.g.resize(n);
  s.gh.h.resize(n);
  s.weight.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    double g = noise(rng);
    for (std::size_t a = 0; a < bins.size(); ++a) {
      if (s.x.columns[a][i] * 2 >= bins[a]) g -= strength[a];
    }
    s.gh.g[i] = static_cast<float>(g);
    s.gh.h[i] = static_cast<float>(1.0 + noise(rng));
    s.weight[i] = static_cast<float>(0.5 + (rng() % 4));
    s.rows.push_back(i);
  }
  return s;
}

std::vector<std::uint32_t> iota_axes(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
  return v;
}

std::set<std::uint32_t> raw_features(const ObliviousTree& t, const data::BinnedMatrix& x) {
  std::set<std::uint32_t> out;
  for (const auto& s : t.splits) out.insert(x.provenance[s.axis].raw.value);
  return out;
}

// The leaf map must hold, for every grown row, the routing of the tree's splits, and 0 elsewhere.
void expect_leaf_map_consistent(const split::GrownTree& g, const Synthetic& s,
                                const std::vector<std::uint32_t>& rows) {
  std::vector<bool> grown(s.x.n_rows, false);
  for (auto r : rows) grown[r] = true;
  for (std::uint32_t r = 0; r < s.x.n_rows; ++r) {
    std::uint8_t want = 0;
    if (grown[r]) {
      for (std::size_t i = 0; i < g.tree.splits.size(); ++i) {
        if (engine::split_goes_left(g.tree.splits[i], s.x.columns[g.tree.splits[i].axis][r])) want |= 1u << i;
      }
    }
    ASSERT_EQ(g.leaf_map[r], want) << "row " << r;
  }
}

}  // namespace

TEST(Growth, NoAxisWithTwoDataBinsGivesNoTree) {
  auto s = synthetic(200, {2, 2}, {1.0, 1.0}, 1);
  EXPECT_FALSE(split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(2), base_params(), s.weight));
  auto t = synthetic(200, {5}, {1.0}, 1);
  EXPECT_FALSE(split::grow_oblivious_tree_with_leaf_map(t.x, t.gh, t.rows, {}, base_params(), t.weight));
}

TEST(Growth, DepthFollowsOrderAndFeatures) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> bins;
    std::vector<std::uint32_t> raw;  // empty: one raw feature per axis
    std::uint8_t max_order;
    std::size_t depth;
  };
  const Case cases[] = {
      {"max_order 1", {6, 6, 6}, {}, 1, 1},
      {"max_order 2", {6, 6, 6}, {}, 2, 2},
      {"max_order 3", {6, 6, 6}, {}, 3, 3},
      {"two raw features cap the depth", {6, 6}, {}, 3, 2},
      // Two encodings of one categorical feature never share a tree.
      {"axes of one raw feature", {6, 6, 6}, {4, 4, 4}, 3, 1},
      {"axes sharing a raw feature", {6, 6, 6}, {0, 0, 1}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = synthetic(3000, c.bins, std::vector<double>(c.bins.size(), 1.0), 3, c.raw);
    split::GrowParams p = base_params();
    p.max_order = c.max_order;
    const auto g = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(c.bins.size()), p, s.weight);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->tree.depth, c.depth);
    EXPECT_EQ(g->tree.splits.size(), c.depth);
    EXPECT_EQ(raw_features(g->tree, s.x).size(), c.depth);
  }
}

TEST(Growth, InteractionGroups) {
  using data::FeatureId;
  const std::vector<engine::FeatureGroup> groups = {{FeatureId{0}, FeatureId{1}}, {FeatureId{2}}};
  struct Case {
    const char* name;
    std::vector<double> strength;
    std::set<std::uint32_t> features;
  };
  const Case cases[] = {
      // Feature 0 first; then only feature 1 shares its group, even though feature 2 is stronger.
      {"first split on feature 0", {3.0, 0.5, 1.0}, {0, 1}},
      {"first split on feature 2 ends the tree", {0.5, 0.4, 3.0}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = synthetic(4000, {8, 8, 8}, c.strength, 5);
    split::GrowParams p = base_params();
    p.groups = groups;
    const auto g = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(3), p, s.weight);
    ASSERT_TRUE(g);
    EXPECT_EQ(raw_features(g->tree, s.x), c.features);
    EXPECT_EQ(s.x.provenance[g->tree.splits[0].axis].raw.value, *c.features.begin() == 2 ? 2u : 0u);
    // Without groups feature 2 joins the tree.
    p.groups.reset();
    const auto free = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(3), p, s.weight);
    EXPECT_EQ(raw_features(free->tree, s.x).size(), 3u);
  }
}

TEST(Growth, LeafMapAndLeafValues) {
  auto s = synthetic(5000, {10, 7, 12}, {1.0, 0.7, 0.4}, 8);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < 5000; i += 3) rows.push_back(i);
  for (const bool smooth : {false, true}) {
    SCOPED_TRACE(smooth);
    split::GrowParams p = base_params();
    p.learning_rate = 0.1;
    p.path_smooth = smooth ? 25.0f : 0.0f;
    const auto g = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, rows, iota_axes(3), p, s.weight);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->tree.depth, 3);
    expect_leaf_map_consistent(*g, s, rows);
    // Leaves are the Newton values over the grown rows, smoothed when asked.
    auto want = split::leaf_values(1.0, 0.0, 0.1, std::nullopt, s.gh, rows, g->leaf_map, 3);
    if (smooth) {
      split::apply_path_smooth(want, split::leaf_aggregates(s.gh, rows, g->leaf_map, 3), 3, 1.0, 0.0, 0.1,
                               std::nullopt, 25.0);
    }
    EXPECT_EQ(g->tree.leaves, want);
    // The refit on the same rows reproduces them.
    ObliviousTree again = g->tree;
    again.leaves = {};
    split::refit_tree_leaves(s.x, s.gh, rows, again, p);
    EXPECT_EQ(again.leaves, g->tree.leaves);
  }
}

TEST(Growth, FinishedLeavesRespectMonotoneCodes) {
  // Gradients falling with every axis make leaves rise on the high side; a non-increasing code on axis 1
  // fights that and must hold in the finished tree.
  auto s = synthetic(6000, {9, 9, 9}, {1.0, 0.8, 0.6}, 13);
  split::GrowParams p = base_params();
  p.monotone = std::vector<std::uint8_t>{0, 1, 3};
  p.path_smooth = 5.0f;
  const auto g = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(3), p, s.weight);
  ASSERT_TRUE(g);
  std::vector<std::uint8_t> dirs;
  for (const auto& sp : g->tree.splits) dirs.push_back((*p.monotone)[sp.axis]);
  const std::size_t d = g->tree.depth;
  const std::vector<double> leaves(g->tree.leaves.begin(), g->tree.leaves.begin() + (1 << d));
  EXPECT_TRUE(split::candidate_monotone_ok(leaves, d, dirs));
}

TEST(Growth, SameTreeForAnyThreadCountPrecisionPathAndSubtraction) {
  // 70000 rows: level histograms are chunked.
  auto s = synthetic(70000, {30, 255, 17, 64}, {0.6, 0.9, 0.3, 0.5}, 21);
  for (const bool quantized : {false, true}) {
    for (const bool unit : {true, false}) {
      SCOPED_TRACE(quantized ? "quantized" : "full");
      SCOPED_TRACE(unit ? "unit weights" : "weights");
      split::GrowParams p = base_params();
      p.learning_rate = 0.05;
      p.quantized = quantized;
      p.unit_weights = unit;
      p.min_weight_sum_in_leaf = 10.0f;
      std::optional<split::GrownTree> ref;
      for (std::size_t threads : {1u, 8u}) {
        util::Pool pool(threads);
        std::optional<split::GrownTree> g;
        pool.run([&] { g = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(4), p, s.weight); });
        ASSERT_TRUE(g);
        if (!ref) {
          ref = g;
        } else {
          EXPECT_EQ(g->tree, ref->tree);
          EXPECT_EQ(g->leaf_map, ref->leaf_map);
        }
      }
      // A workspace's spare leaf map of stale content changes nothing.
      split::GrowWorkspace ws;
      ws.spare_leaf_map.assign(s.x.n_rows, std::uint8_t{0xA5});
      const auto reused = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(4), p, s.weight, ws);
      ASSERT_TRUE(reused);
      EXPECT_EQ(reused->tree, ref->tree);
      EXPECT_EQ(reused->leaf_map, ref->leaf_map);
      // Building every level directly chooses the same splits.
      p.allow_sibling_subtraction = false;
      const auto direct = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(4), p, s.weight);
      EXPECT_EQ(direct->tree.splits, ref->tree.splits);
    }
  }
}

TEST(Growth, SeedAndRoundMatterOnlyWithNoise) {
  auto s = synthetic(3000, {12, 12, 12}, {0.5, 0.5, 0.5}, 34);
  split::GrowParams p = base_params();
  const auto base = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(3), p, s.weight);
  for (std::uint64_t seed : {1ull, 99ull}) {
    p.seed = seed;
    p.round = static_cast<std::uint32_t>(seed);
    EXPECT_EQ(split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(3), p, s.weight)->tree,
              base->tree);
  }
  p.round = 0;
  p.random_strength = 1e6;  // far larger than the gains: the noise decides
  std::set<std::vector<std::uint32_t>> shapes;
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    p.seed = seed;
    const auto a = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(3), p, s.weight);
    const auto b = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(3), p, s.weight);
    EXPECT_EQ(a->tree, b->tree);
    std::vector<std::uint32_t> shape;
    for (const auto& sp : a->tree.splits) {
      shape.push_back(sp.axis);
      shape.push_back(sp.bin_le);
    }
    shapes.insert(shape);
  }
  EXPECT_GT(shapes.size(), 1u);
}

TEST(Growth, ErrorsOfCalledOperationsEndGrowth) {
  auto s = synthetic(500, {6, 6}, {1.0, 1.0}, 2);
  split::GrowParams p = base_params();
  p.quantized = true;
  s.gh.g[17] = std::numeric_limits<float>::infinity();
  expect_error([&] { split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(2), p, s.weight); },
               ErrorKind::InvalidInput, "invalid input: GradHess row 17 must be finite before quantization");
  s.gh.g[17] = 0.0f;
  p.quantized = false;
  p.learning_rate = 1e300;  // every Newton value lands beyond f32
  expect_error([&] { split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, s.rows, iota_axes(2), p, s.weight); },
               ErrorKind::InvalidInput, "invalid input: Newton leaf value is not finite/representable as f32");
}

TEST(Growth, RowOrderChangesOnlyRounding) {
  // Rows in shuffled order (routed on the calling thread) and in ascending order (routed in parallel chunks)
  // give the same splits and leaf map; only the order of additions differs.
  auto s = synthetic(40000, {20, 9, 33}, {0.8, 0.5, 0.3}, 55);
  std::vector<std::uint32_t> sorted;
  for (std::uint32_t i = 0; i < 40000; i += 1 + i % 2) sorted.push_back(i);
  std::vector<std::uint32_t> shuffled = sorted;
  std::mt19937_64 rng(3);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  split::GrowParams p = base_params();
  p.learning_rate = 0.1;
  util::Pool pool(8);
  std::optional<split::GrownTree> a, b;
  pool.run([&] {
    a = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, sorted, iota_axes(3), p, s.weight);
    b = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, shuffled, iota_axes(3), p, s.weight);
  });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tree.splits, b->tree.splits);
  EXPECT_EQ(a->leaf_map, b->leaf_map);
  expect_leaf_map_consistent(*b, s, shuffled);
  for (std::size_t j = 0; j < engine::N_LEAVES; ++j) EXPECT_NEAR(a->tree.leaves[j], b->tree.leaves[j], 1e-6f);
}

namespace {

// Growth composed from its documented steps with the public pieces (level histograms over row lists, sibling
// subtraction with the small children counted from the leaf map, the split search, routing row by row, leaf
// sums in one pass in row order, leaf values and repairs), kept plain so that any reorganisation of growth
// must match it bit for bit.
std::optional<split::GrownTree> composed_growth(const data::BinnedMatrix& x, const loss::GradHess& gh,
                                                const std::vector<std::uint32_t>& rows,
                                                const std::vector<std::uint32_t>& axes, const split::GrowParams& p,
                                                const std::vector<float>& weight) {
  std::vector<std::uint8_t> lm(x.n_rows, 0);
  std::vector<Split> splits;
  std::vector<std::uint8_t> codes;
  std::set<std::uint32_t> used_raw;
  std::optional<Hist> parent;
  std::vector<std::uint32_t> parent_cands;
  const std::size_t depth_limit = std::min<std::size_t>(p.max_order, 3);
  for (std::size_t level = 0; level < depth_limit; ++level) {
    std::vector<std::uint32_t> cands;
    for (const auto a : axes) {
      if (x.grids[a].n_bins >= 3 && !used_raw.count(x.provenance[a].raw.value)) cands.push_back(a);
    }
    if (cands.empty()) break;
    std::vector<std::size_t> n_data;
    for (const auto a : cands) n_data.push_back(x.grids[a].n_bins - 1u);
    const std::size_t n_leaves = std::size_t{1} << level;
    Hist h;
    if (parent && p.allow_sibling_subtraction) {
      std::vector<std::uint64_t> count(n_leaves, 0);
      for (const auto r : rows) ++count[lm[r]];
      std::vector<bool> small(n_leaves, false);
      std::vector<engine::hist::SiblingTriple> triples;
      for (std::size_t pl = 0; pl < n_leaves / 2; ++pl) {
        const bool right_small = count[pl] <= count[pl + n_leaves / 2];
        small[right_small ? pl : pl + n_leaves / 2] = true;
        triples.emplace_back(pl, right_small ? pl : pl + n_leaves / 2, right_small ? pl + n_leaves / 2 : pl);
      }
      std::vector<std::uint32_t> small_rows;
      for (const auto r : rows) {
        if (small[lm[r]]) small_rows.push_back(r);
      }
      h = engine::hist::build_histogram(x, gh, small_rows, lm, n_leaves, cands, weight, p.unit_weights);
      std::vector<std::size_t> axis_map;
      for (const auto a : cands) {
        axis_map.push_back(static_cast<std::size_t>(std::find(parent_cands.begin(), parent_cands.end(), a) -
                                                    parent_cands.begin()));
      }
      engine::hist::subtract_sibling_into(h, *parent, triples, axis_map);
    } else {
      h = engine::hist::build_histogram(x, gh, rows, lm, n_leaves, cands, weight, p.unit_weights);
    }
    const split::LevelSearch search{cands, n_data, {}, codes, level};
    const auto choice = split::find_best_split(h, search, p);
    if (!choice) break;
    const Split sp{choice->axis, choice->bin_le, choice->missing_left};
    splits.push_back(sp);
    codes.push_back(p.monotone ? (*p.monotone)[sp.axis] : split::MONO_NONE);
    used_raw.insert(x.provenance[sp.axis].raw.value);
    for (const auto r : rows) {
      if (engine::split_goes_left(sp, x.columns[sp.axis][r])) lm[r] |= static_cast<std::uint8_t>(1u << level);
    }
    parent = std::move(h);
    parent_cands = cands;
  }
  if (splits.empty()) return std::nullopt;
  const std::size_t d = splits.size();
  // Leaf sums by one pass in row order.
  split::LeafAggregates sums;
  for (const auto r : rows) {
    sums.g[lm[r]] += static_cast<double>(gh.g[r]);
    sums.h[lm[r]] += static_cast<double>(gh.h[r]);
    sums.n[lm[r]] += 1;
  }
  auto leaves = split::leaf_values_from_sums(p.lambda, p.l1_leaf, p.learning_rate, p.max_delta_step, sums,
                                             std::size_t{1} << d);
  const auto mono = split::monotone_view(p.monotone);
  split::clamp_monotone(leaves, splits, d, mono);
  if (p.path_smooth > 0.0f) {
    split::apply_path_smooth(leaves, sums, d, p.lambda, p.l1_leaf, p.learning_rate, p.max_delta_step,
                             static_cast<double>(p.path_smooth));
    split::clamp_monotone(leaves, splits, d, mono);
  }
  return split::GrownTree{ObliviousTree::try_new(std::move(splits), leaves, x.provenance), std::move(lm)};
}

}  // namespace

TEST(Growth, EqualsItsStepsComposedBitForBit) {
  // 70000 rows: chunked histograms, parallel routing and segmented leaf sums, checked against the plain
  // composition of the steps on every row set, weighting and stopping depth.
  auto s = synthetic(70000, {30, 255, 17, 64, 3}, {0.6, 0.9, 0.3, 0.5, 0.2}, 77);
  // Magnitudes spread over many decades, so that f64 sums round and every change of summation order shows.
  std::mt19937_64 rng(5);
  auto decades = [&] { return std::pow(10.0, static_cast<double>(rng() % 1100) / 100.0 - 8.0); };
  for (auto& v : s.gh.g) v = static_cast<float>(static_cast<double>(v) * decades());
  for (auto& v : s.gh.h) v = static_cast<float>(decades());
  std::vector<std::uint32_t> sampled;
  for (std::uint32_t i = 0; i < 70000; ++i) {
    if (rng() % 3 != 0) sampled.push_back(i);
  }
  std::vector<std::uint32_t> shuffled = sampled;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const std::vector<std::uint32_t> leading(s.rows.begin(), s.rows.begin() + 40000);
  struct Case {
    const char* name;
    const std::vector<std::uint32_t>* rows;
    bool unit;
    std::uint8_t max_order;
    std::uint32_t min_data_in_leaf;
    bool monotone_and_smooth;
  };
  const Case cases[] = {
      {"all rows, unit weights", &s.rows, true, 3, 0, false},
      {"all rows, weights", &s.rows, false, 3, 0, false},
      {"ascending sample", &sampled, true, 3, 0, false},
      {"shuffled sample", &shuffled, false, 3, 0, false},
      {"leading rows", &leading, true, 3, 0, false},
      {"depth limit 2", &s.rows, true, 2, 0, false},
      {"third level finds no credible split", &s.rows, true, 3, 9000, false},
      {"monotone codes and path smoothing", &sampled, false, 3, 0, true},
  };
  util::Pool pool(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    split::GrowParams p = base_params();
    p.learning_rate = 0.1;
    p.unit_weights = c.unit;
    p.max_order = c.max_order;
    p.min_data_in_leaf = c.min_data_in_leaf;
    if (c.monotone_and_smooth) {
      p.monotone = std::vector<std::uint8_t>{0, 1, 3, 3, 0};
      p.path_smooth = 40.0f;
    }
    const auto want = composed_growth(s.x, s.gh, *c.rows, iota_axes(5), p, s.weight);
    ASSERT_TRUE(want);
    split::GrowWorkspace ws;
    // A reused workspace changes nothing, nor does a spare leaf map's stale content (third time).
    for (int repeat = 0; repeat < 3; ++repeat) {
      if (repeat == 2) ws.spare_leaf_map.assign(s.x.n_rows, std::uint8_t{0xA5});
      std::optional<split::GrownTree> got;
      pool.run([&] { got = split::grow_oblivious_tree_with_leaf_map(s.x, s.gh, *c.rows, iota_axes(5), p, s.weight, ws); });
      ASSERT_TRUE(got);
      EXPECT_EQ(got->tree, want->tree);
      EXPECT_EQ(got->leaf_map, want->leaf_map);
    }
    if (c.min_data_in_leaf > 0) {
      EXPECT_EQ(want->tree.depth, 2);
    }
  }
}
