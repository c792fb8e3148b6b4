#include "data/grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"
#include "util/draws.h"
#include "util/pool.h"

using namespace kelvarion;
using kelvarion::test_support::expect_error;
using data::BinConfig;
using data::grid::build_grid;
using data::grid::quantile_borders;
using data::grid::WeightedValue;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

BinConfig config(std::uint8_t max_bin, std::uint32_t min_rows = 0, std::uint32_t subsample = 200000) {
  BinConfig c;
  c.max_bin = max_bin;
  c.min_rows_per_bin = min_rows;
  c.subsample_for_binning = subsample;
  return c;
}

// Bitwise comparison, so that -0.0 and +0.0 borders are told apart.
void expect_borders(const std::vector<float>& got, const std::vector<float>& want, const std::string& ctx) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << ctx << " border " << i;
    EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << ctx << " sign of border " << i;
  }
}

struct GridCase {
  const char* name;
  std::vector<float> values;
  std::optional<std::vector<float>> weights;
  BinConfig config;
  std::vector<float> borders;
};

}  // namespace

// Every expected grid is derived by hand from the border rules; the derivation is in each comment.
TEST(BuildGrid, ExactBorders) {
  const std::vector<GridCase> cases = {
      {"empty column", {}, std::nullopt, config(254), {}},
      {"only NaN and infinities", {NaN, INF, -INF, NaN}, std::nullopt, config(254), {}},
      {"one distinct value: the refill finds no segment with two values", {5, 5, 5, 5}, std::nullopt, config(254), {}},
      {"few distinct values: midpoints", {1, 2, 3}, std::nullopt, config(254), {1.5f, 2.5f}},
      {"row order and ties do not matter", {3, 1, 2, 2, NaN, 1}, std::nullopt, config(254), {1.5f, 2.5f}},
      // -0.0 and +0.0 are one distinct value (the first kept, -0.0): a single midpoint 0.5, never a border at 0.
      {"signed zeros are one value", {0.0f, -0.0f, 1.0f}, std::nullopt, config(254), {0.5f}},
      // Four values of weight 1, max_bin 2: target 2.0 equals the second running weight exactly -> midpoint 25.
      {"quantile target hit exactly", {40, 10, 30, 20}, std::nullopt, config(2), {25}},
      // Three distinct values, max_bin 2: target 1.5, first running weight >= 1.5 is the second (2) -> value 2.
      {"quantile target between running weights", {1, 2, 3}, std::nullopt, config(2), {2}},
      // Weights 1,1,1,1,4: target 4 is hit exactly at the fourth pair -> midpoint of 4 and 5.
      {"weights move the quantile", {1, 2, 3, 4, 5}, std::vector<float>{1, 1, 1, 1, 4}, config(2), {4.5f}},
      // A NaN row's weight is never looked at, so -1 there is accepted; it is not counted either.
      {"bad weight on a NaN row ignored", {1, NaN, 2}, std::vector<float>{1, -1, 1}, config(254), {1.5f}},
      {"zero weights with few distinct values use midpoints", {1, 2, 3}, std::vector<float>{0, 0, 0}, config(254),
       {1.5f, 2.5f}},
      // Exactly max_bin distinct values still take the midpoints; one more switches to quantiles: 1..4 with
      // max_bin 3 has targets 4/3 and 8/3, first reached at running weights 2 and 3 -> {2, 3}, already the
      // full max_bin - 1 borders, so no refill.
      {"max_bin distinct values: midpoints", {4, 3, 2, 1, 2}, std::nullopt, config(4), {1.5f, 2.5f, 3.5f}},
      {"max_bin + 1 distinct values: quantiles", {4, 3, 2, 1}, std::nullopt, config(3), {2, 3}},
      // Signed zeros are one distinct value, so -0, 0, 1 are two values for max_bin 2: the midpoint 0.5.
      {"signed zeros count once against max_bin", {0.0f, 1.0f, -0.0f}, std::nullopt, config(2), {0.5f}},
      // max_bin 4 over 1,2,3,4 and ten 5s: targets 3.5, 7, 10.5 give 4, mid(5,5)=5, 5 -> {4, 5}. Refill: cut
      // points {0,3,4,14}; only [0,3) (values 1,2,3, weight 3) can split; midpoint weight 1.5, no p in [1,1] has
      // cum >= 1.5, so s = 2 and value[2] != value[1]: border 2.5.
      {"refill splits the heaviest stretch (fallback start)",
       {1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
       std::nullopt,
       config(4),
       {2.5f, 4, 5}},
      // Pairs: 1 (w 4.5), five 2s (w 1), 3 (w 0), 10 (w 100). max_bin 3: both quantiles land on 10. Refill over
      // [0,7): weight 9.5, midpoint 4.75, s = 2 (cum 5.5). value[2] == value[1]; k = 1 tries i = 3 (equal)
      // and then i = 1 (1 vs 2 differ): the downward split wins before the upward one at i = 6.
      {"refill searches downwards at the same distance",
       {1, 2, 2, 2, 2, 2, 3, 10},
       std::vector<float>{4.5f, 1, 1, 1, 1, 1, 0, 100},
       config(3),
       {1.5f, 10}},
      // Pairs: 1 (w 1), five 2s (w 1), 3 (w 0), 10 (w 100); [0,7) weight 6, midpoint 3, s = 3 (cum[3] = 3);
      // k = 0: i = 3 equal; k = 1: i = 4 and i = 2 equal; k = 2: i = 5 equal, then i = 1 (1 vs 2) differs.
      {"refill nearest change downwards",
       {1, 2, 2, 2, 2, 2, 3, 10},
       std::vector<float>{1, 1, 1, 1, 1, 1, 0, 100},
       config(3),
       {1.5f, 10}},
      // Pairs: 1 (w 0), five 2s (w 1), 3 (w 1), 10 (w 100); [0,7) weight 6, midpoint 3, s = 4 (cum[3] = 2,
      // cum[4] = 3); k = 0: i = 4 equal; k = 1: i = 5 and i = 3 equal; k = 2: i = 6 (3 vs 2) differs first.
      {"refill nearest change upwards",
       {1, 2, 2, 2, 2, 2, 3, 10},
       std::vector<float>{0, 1, 1, 1, 1, 1, 1, 100},
       config(3),
       {2.5f, 10}},
      // Pairs 0 (w 1), 5 (w 20), 6 (w 1), 10 (w 40), 20 (w 20), 21 (w 1), max_bin 5: running weights 1, 21, 22, 62,
      // 82, 83, so targets 16.6, 33.2, 49.8, 66.4 give {5, 10, 20}. One border is left to add; [1,3) (5, 6) and
      // [4,6) (20, 21) both weigh 21 and the first of equal weights wins: 5.5, not 20.5.
      {"refill tie goes to the first stretch",
       {21, 20, 10, 6, 5, 0},
       std::vector<float>{1, 20, 40, 1, 20, 1},
       config(5),
       {5, 5.5f, 10, 20}},
      // Values 1..10 give the nine midpoints 1.5..9.5; with 3 rows per bin border 3.5 (3 below, 7 above) and
      // 6.5 (3 since 3.5, 4 above) survive; 9.5 would leave 1 row above.
      {"min rows per bin", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, std::nullopt, config(254, 3), {3.5f, 6.5f}},
      {"min rows above half the rows keeps nothing", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, std::nullopt, config(254, 6), {}},
      // The quantile grid {4, 5} of the refill case: 4 rows at or below 4 and 10 above it keep 4; no row lies
      // above 5, so 5 goes; and with a minimum the refill does not run.
      {"min rows drops borders and skips the refill",
       {1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
       std::nullopt,
       config(4, 1),
       {4}},
      // Pairs -0 (w 3), +0 (w 3), 1, 2, 3, 4 (w 1), max_bin 4 (five distinct values): running weights 3, 6, 7,
      // 8, 9, 10, so targets 2.5, 5, 7.5 fall on -0.0, +0.0 and 2. The zeros collapse into one border (-0.0, the
      // first); the refill then splits [0,3) (weight 7 against 3; no p in [1,1] reaches the midpoint 3.5, so
      // s = 2, where 1 != +0): border 0.5.
      {"signed zero quantiles collapse",
       {0.0f, -0.0f, 1, 2, 3, 4},
       std::vector<float>{3, 3, 1, 1, 1, 1},
       config(4),
       {-0.0f, 0.5f, 2}},
  };
  for (const auto& c : cases) {
    const std::optional<std::span<const float>> w =
        c.weights ? std::optional<std::span<const float>>(*c.weights) : std::nullopt;
    const data::BorderGrid g = build_grid(c.values, w, c.config, 7, 0);
    expect_borders(g.borders, c.borders, c.name);
    EXPECT_EQ(g.n_bins, c.borders.size() + 2) << c.name;
    EXPECT_EQ(g.missing_bin, 0) << c.name;
  }
}

// 1000 distinct values of weight 1 with max_bin 254: border j (1..253) is the first value whose running weight
// reaches 1000 j / 254, i.e. ceil(1000 j / 254) - 1, except j = 127 where the target 500 is hit exactly and the
// border is the midpoint 499.5. max_bin 2 on the same column gives the single midpoint 499.5.
TEST(BuildGrid, FullQuantileGridAtMaxBinLimits) {
  std::vector<float> values(1000);
  for (int i = 0; i < 1000; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(999 - i);
  const auto g = build_grid(values, std::nullopt, config(254), 0, 0);
  ASSERT_EQ(g.borders.size(), 253u);
  EXPECT_EQ(g.n_bins, 255);
  for (int j = 1; j <= 253; ++j) {
    const float want = j == 127 ? 499.5f : static_cast<float>((1000 * j + 253) / 254 - 1);
    EXPECT_EQ(g.borders[static_cast<std::size_t>(j - 1)], want) << "border " << j;
  }
  const auto g2 = build_grid(values, std::nullopt, config(2), 0, 0);
  expect_borders(g2.borders, {499.5f}, "max_bin 2");
}

// Every grid is strictly ascending and finite with at most max_bin - 1 borders, whatever the data.
TEST(BuildGrid, GridInvariantsOnAwkwardColumns) {
  std::vector<std::vector<float>> columns;
  std::vector<float> heavy_ties;  // a few values with huge multiplicities
  for (int i = 0; i < 5000; ++i) heavy_ties.push_back(static_cast<float>((i * i) % 7 == 0 ? 0 : i % 300));
  columns.push_back(heavy_ties);
  std::vector<float> adjacent;  // neighbouring floats: midpoints round onto the values
  float v = 1.0f;
  for (int i = 0; i < 600; ++i) {
    adjacent.push_back(v);
    v = std::nextafter(v, INF);
  }
  columns.push_back(adjacent);
  std::vector<float> zeros_and_extremes;  // signed zeros, huge magnitudes, NaN and infinities mixed in
  for (int i = 0; i < 3000; ++i) {
    const float vals[] = {0.0f, -0.0f, 3.0e38f, -3.0e38f, NaN, INF, 1e-40f, static_cast<float>(i)};
    zeros_and_extremes.push_back(vals[i % 8]);
  }
  columns.push_back(zeros_and_extremes);
  for (const auto& col : columns) {
    for (std::uint8_t mb : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{17}, std::uint8_t{254}}) {
      for (std::uint32_t sub : {100u, 200000u}) {
        const auto g = build_grid(col, std::nullopt, config(mb, 0, sub), 3, 1);
        ASSERT_LE(g.borders.size(), static_cast<std::size_t>(mb - 1));
        EXPECT_EQ(g.n_bins, g.borders.size() + 2);
        for (std::size_t i = 0; i < g.borders.size(); ++i) {
          EXPECT_TRUE(std::isfinite(g.borders[i]));
          if (i > 0) {
            EXPECT_LT(g.borders[i - 1], g.borders[i]) << "max_bin " << int(mb) << " border " << i;
          }
        }
      }
    }
  }
}

// Above subsample_for_binning pairs, the quantiles come from a seeded subsample: PCG64 seeded from
// mix(seed ^ SALT_GRID ^ feature * M), a partial Fisher-Yates shuffle, indices sorted ascending.
TEST(BuildGrid, SubsampleFollowsSeedAndFeature) {
  const std::uint32_t n = 1000, k = 100;
  std::vector<float> values(n);
  for (std::uint32_t i = 0; i < n; ++i) values[i] = static_cast<float>((i * 7919u) % n);  // a permutation of 0..999
  const BinConfig cfg = config(16, 0, k);

  auto expected = [&](std::uint64_t seed, std::uint32_t feature) {
    const std::uint64_t key = util::mix(seed ^ 0xbf58476d1ce4e5b9ULL ^ (feature * 0x94d049bb133111ebULL));
    pcg64 rng = util::pcg64_from_seed(key);
    std::vector<std::uint32_t> idx = util::partial_shuffle(rng, n, k);
    std::sort(idx.begin(), idx.end());
    std::vector<WeightedValue> sub;
    for (auto i : idx) sub.push_back({static_cast<float>(i), 1.0});  // sorted pair i holds the value i
    return quantile_borders(sub, 16);
  };

  for (std::uint64_t seed : {0ULL, 42ULL}) {
    for (std::uint32_t feature : {0u, 1u, 5u}) {
      const auto g = build_grid(values, std::nullopt, cfg, seed, feature);
      const auto want = expected(seed, feature);
      ASSERT_EQ(want.size(), 15u);  // 100 distinct subsampled values fill all 15 borders, so no refill
      expect_borders(g.borders, want, "seed " + std::to_string(seed) + " feature " + std::to_string(feature));
      EXPECT_EQ(build_grid(values, std::nullopt, cfg, seed, feature), g) << "same inputs, same grid";
    }
  }
  EXPECT_NE(build_grid(values, std::nullopt, cfg, 0, 0).borders, build_grid(values, std::nullopt, cfg, 0, 1).borders);
  EXPECT_NE(build_grid(values, std::nullopt, cfg, 0, 0).borders, build_grid(values, std::nullopt, cfg, 1, 0).borders);

  // Exactly subsample_for_binning finite pairs (NaN rows do not count) use every pair: no draw at all.
  std::vector<float> with_nan(values.begin(), values.begin() + k);
  with_nan.insert(with_nan.end(), {NaN, NaN, NaN});
  const auto all = build_grid(with_nan, std::nullopt, cfg, 0, 0);
  EXPECT_EQ(build_grid(with_nan, std::nullopt, cfg, 99, 3), all);
}

TEST(BuildGrid, Errors) {
  const std::vector<float> many = {1, 2, 3, 4, 5};
  const std::vector<float> zeros(5, 0.0f);
  struct Case {
    const char* name;
    std::vector<float> values;
    std::optional<std::vector<float>> weights;
    BinConfig cfg;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"max_bin 1", {1, 2}, std::nullopt, config(1), ErrorKind::InvalidConfig,
       "invalid config: max_bin must be >= 2, got 1"},
      {"config checked before weight length", {1, 2}, std::vector<float>{1}, config(255), ErrorKind::InvalidConfig,
       "invalid config: max_bin must be <= 254, got 255"},
      {"weight length", {1, 2, 3}, std::vector<float>{1, 1}, config(254), ErrorKind::ShapeMismatch,
       "shape mismatch: weight len 2 != column len 3"},
      {"negative weight", {1, 2}, std::vector<float>{1, -1}, config(254), ErrorKind::InvalidInput,
       "invalid input: sample weights must be finite and >= 0"},
      {"NaN weight", {1, 2}, std::vector<float>{NaN, 1}, config(254), ErrorKind::InvalidInput,
       "invalid input: sample weights must be finite and >= 0"},
      {"infinite weight", {1, 2}, std::vector<float>{1, INF}, config(254), ErrorKind::InvalidInput,
       "invalid input: sample weights must be finite and >= 0"},
      {"all weights zero, more distinct values than max_bin", many, zeros, config(4), ErrorKind::InvalidInput,
       "invalid input: non-positive total weight in binning subsample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::span<const float>> w =
        c.weights ? std::optional<std::span<const float>>(*c.weights) : std::nullopt;
    expect_error([&] { build_grid(c.values, w, c.cfg, 0, 0); }, c.kind, c.display);
  }
  // -0.0 counts as a zero weight, not a negative one.
  const std::vector<float> neg_zero = {-0.0f, 1.0f};
  EXPECT_EQ(build_grid(std::vector<float>{1, 2}, neg_zero, config(254), 0, 0).borders, std::vector<float>{1.5f});
}

TEST(QuantileBorders, EdgeCases) {
  expect_error([] { quantile_borders({}, 4); }, ErrorKind::InvalidInput,
               "invalid input: non-positive total weight in binning subsample");
  const std::vector<WeightedValue> zero_weight = {{1, 0.0}, {2, 0.0}};
  expect_error([&] { quantile_borders(zero_weight, 4); }, ErrorKind::InvalidInput,
               "invalid input: non-positive total weight in binning subsample");
  const std::vector<WeightedValue> pairs = {{1, 1.0}, {2, 1.0}, {3, 1.0}};
  EXPECT_TRUE(quantile_borders(pairs, 1).empty());
  // Targets 3/4, 6/4, 9/4 over running weights 1, 2, 3: values 1, 2, 3 (no target hit exactly).
  EXPECT_EQ(quantile_borders(pairs, 4), (std::vector<float>{1, 2, 3}));
  // Targets 1 and 2 hit the running weights exactly: midpoints 1.5 and 2.5.
  EXPECT_EQ(quantile_borders(pairs, 3), (std::vector<float>{1.5f, 2.5f}));
  // Quantiles falling on one value collapse into one border: targets 0.6, 1.2 and 1.8 of 2.4 all hit value 5.
  const std::vector<WeightedValue> heavy = {{1, 0.1}, {5, 2.2}, {9, 0.1}};
  EXPECT_EQ(quantile_borders(heavy, 4), (std::vector<float>{5}));
}

// An unweighted column is read as counted runs of equal values while it has few distinct values and value by
// value beyond that; weights of 1 always take the value-by-value road. Every grid must be the same either way.
TEST(BuildGrid, UnweightedColumnsMatchUnitWeightsOnEveryRoad) {
  std::vector<std::vector<float>> columns;
  std::vector<float> few;  // a handful of values with signed zeros, NaN and infinities among them
  for (int i = 0; i < 20000; ++i) {
    const float vals[] = {0.0f, -0.0f, 3.0f, NaN, -2.5f, INF, 3.0f, 7.25f, -INF};
    few.push_back(vals[(i * 7) % 9]);
  }
  columns.push_back(few);
  std::vector<float> skewed;  // 3000 distinct values, most rows on a few of them
  for (int i = 0; i < 30000; ++i) skewed.push_back(i % 5 == 0 ? static_cast<float>(i % 3000) : static_cast<float>(i % 4));
  columns.push_back(skewed);
  std::vector<float> adjacent;  // neighbouring floats: midpoints round onto the values
  float v = 1.0f;
  for (int i = 0; i < 2000; ++i) {
    adjacent.push_back(v);
    adjacent.push_back(v);
    v = std::nextafter(v, INF);
  }
  columns.push_back(adjacent);
  std::vector<float> wide;  // more distinct values than are ever counted as runs
  for (int i = 0; i < 150000; ++i) wide.push_back(static_cast<float>((i * 7919) % 140000) * 0.5f);
  columns.push_back(wide);
  for (const auto& col : columns) {
    const std::vector<float> ones(col.size(), 1.0f);
    for (std::uint8_t mb : {std::uint8_t{2}, std::uint8_t{5}, std::uint8_t{254}}) {
      for (std::uint32_t sub : {1000u, 200000u}) {
        for (std::uint32_t min_rows : {0u, 50u}) {
          const BinConfig cfg = config(mb, min_rows, sub);
          const auto ctx = "max_bin " + std::to_string(mb) + " subsample " + std::to_string(sub) + " min rows " +
                           std::to_string(min_rows) + " rows " + std::to_string(col.size());
          const auto unweighted = build_grid(col, std::nullopt, cfg, 5, 2);
          const auto unit = build_grid(col, std::span<const float>(ones), cfg, 5, 2);
          expect_borders(unweighted.borders, unit.borders, ctx);
          EXPECT_EQ(unweighted.n_bins, unit.n_bins) << ctx;
        }
      }
    }
  }
}

// A long column of nearly distinct values is sorted on the pool in parallel chunks and buckets: its grid
// depends on the values alone, so any pool size and any row order give it, weighted or not (signed zeros, NaN
// and infinities among them; over two million rows).
TEST(BuildGrid, LongColumnsGiveOneGridOnEveryPoolSizeAndRowOrder) {
  std::vector<float> values, weights;
  for (std::uint64_t i = 0; i < 2200000; ++i) {
    const std::uint64_t h = util::mix(i);
    const float specials[] = {0.0f, -0.0f, NaN, INF, -INF};
    values.push_back(h % 97 == 0 ? specials[(h >> 8) % 5] : static_cast<float>(h % 4000037) * 0.25f - 1000.0f);
    weights.push_back(static_cast<float>((h >> 20) % 4));
  }
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return util::mix(a + 7) < util::mix(b + 7); });
  std::vector<float> shuffled_values, shuffled_weights;
  for (const std::size_t i : order) {
    shuffled_values.push_back(values[i]);
    shuffled_weights.push_back(weights[i]);
  }
  for (const bool weighted : {false, true}) {
    const auto grid_of = [&](const std::vector<float>& v, const std::vector<float>& w, std::size_t threads) {
      data::BorderGrid g;
      const std::optional<std::span<const float>> ws =
          weighted ? std::optional<std::span<const float>>(w) : std::nullopt;
      util::Pool(threads).run([&] { g = build_grid(v, ws, config(254, 0, 200000), 5, 2); });
      return g;
    };
    const data::BorderGrid one = grid_of(values, weights, 1);
    EXPECT_EQ(one.n_bins, 255) << weighted;
    EXPECT_EQ(grid_of(values, weights, 8), one) << weighted;
    EXPECT_EQ(grid_of(shuffled_values, shuffled_weights, 8), one) << weighted;
  }
  // Unweighted values and values with unit weights (keys with the weight's below the value's): one grid.
  const std::vector<float> ones(values.size(), 1.0f);
  EXPECT_EQ(build_grid(shuffled_values, std::nullopt, config(254, 0, 200000), 5, 2),
            build_grid(shuffled_values, std::span<const float>(ones), config(254, 0, 200000), 5, 2));
}
