// Table-bank queries on hand-made banks: scores of merged-cell vectors, Shapley values that add up to the
// score, and the order of the Sobol shares.
#include "explain/queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;

AxisId axis_of(std::uint32_t raw, std::uint32_t n_cells) {
  AxisId a;
  a.raw = raw;
  a.n_cells = n_cells;
  a.borders.assign(n_cells - 2, 0.0f);
  for (std::uint32_t k = 0; k + 2 < n_cells; ++k) a.borders[k] = static_cast<float>(k);
  return a;
}

EffectTable dense_table(std::vector<std::uint32_t> raws, std::vector<std::uint32_t> shape, std::vector<double> values,
                        double variance = 0.0) {
  EffectTable t;
  t.feature_set = FeatureSet::from_ids(raws);
  for (std::size_t k = 0; k < raws.size(); ++k) t.axes.push_back(axis_of(raws[k], shape[k]));
  t.values.shape = shape;
  t.values.data = std::move(values);
  t.support.shape = shape;
  t.variance = variance;
  return t;
}

EffectTable sparse_table(std::vector<std::uint32_t> raws, std::vector<std::uint32_t> shape, SparseEntries entries) {
  EffectTable t = dense_table(std::move(raws), shape, {});
  t.values.data = std::move(entries);
  return t;
}

// A triple over three raw features with 3 merged cells per axis, holding the given boxes.
FactoredTriple triple_over(std::array<std::uint32_t, 3> raws, std::vector<TripleBox> boxes, double variance = 0.0) {
  FactoredTriple t;
  for (const std::uint32_t r : raws) t.axes.push_back(axis_of(r, 3));
  t.feature_set = FeatureSet{raws[0], raws[1], raws[2]};
  t.boxes = std::move(boxes);
  t.variance = variance;
  return t;
}

// Bank over four raw features (3 cells each):
//   intercept 2.5
//   {0}      dense  [-1, 2, -1]
//   {0, 1}   sparse 3x3: cell (0,1) = 0.5, cell (1,1) = -0.25
//   {1, 2, 3} triple, one box: masks low on cell 1 for every axis; octant o = 0.125 * (o + 1)
TableBank example_bank() {
  TableBank bank;
  bank.intercept = 2.5;
  bank.grids.resize(4);
  bank.tables.push_back(dense_table({0}, {3}, {-1.0, 2.0, -1.0}));
  bank.tables.push_back(sparse_table({0, 1}, {3, 3}, {{1, 0.5}, {4, -0.25}}));
  TripleBox box;
  for (auto& m : box.masks) m = {0, 1, 0};
  for (std::size_t o = 0; o < 8; ++o) box.octants[o] = 0.125 * static_cast<double>(o + 1);
  bank.factored.push_back(triple_over({1, 2, 3}, {box}));
  return bank;
}

TEST(BankQueries, ScoreAndShapleyValuesOfHandMadeCells) {
  const TableBank bank = example_bank();
  struct Case {
    std::vector<std::uint32_t> x_cells;
    double score;
    std::vector<double> phi;
  };
  const Case cases[] = {
      // {0}: -1; pair (0,0) absent: 0; triple octant 0 (nothing low): 0.125.
      {{0, 0, 0, 0}, 2.5 - 1.0 + 0.125, {-1.0, 0.125 / 3, 0.125 / 3, 0.125 / 3}},
      // {0}: -1; pair (0,1): 0.5 shared by 0 and 1; triple: raw 1 low -> octant 1 = 0.25.
      {{0, 1, 0, 0}, 2.5 - 1.0 + 0.5 + 0.25, {-1.0 + 0.25, 0.25 + 0.25 / 3, 0.25 / 3, 0.25 / 3}},
      // {0}: 2; pair (1,1): -0.25; triple: all low -> octant 7 = 1.0.
      {{1, 1, 1, 1}, 2.5 + 2.0 - 0.25 + 1.0, {2.0 - 0.125, -0.125 + 1.0 / 3, 1.0 / 3, 1.0 / 3}},
      // {0}: -1; pair (2,2) absent; triple: raws 2 and 3 low -> octant 6 = 0.875.
      {{2, 2, 1, 1}, 2.5 - 1.0 + 0.875, {-1.0, 0.875 / 3, 0.875 / 3, 0.875 / 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.x_cells));
    EXPECT_DOUBLE_EQ(score(bank, c.x_cells), c.score);
    const std::vector<double> phi = shap(bank, c.x_cells);
    ASSERT_EQ(phi.size(), c.phi.size());
    double sum = 0.0;
    for (std::size_t r = 0; r < phi.size(); ++r) {
      EXPECT_DOUBLE_EQ(phi[r], c.phi[r]) << "raw " << r;
      sum += phi[r];
    }
    // The intercept is not distributed: it plus the Shapley values is the score.
    EXPECT_NEAR(bank.intercept + sum, c.score, 1e-12);
    // Both from one evaluation per table: the very same numbers (a stale vector is overwritten).
    std::vector<double> both(7, 9.0);
    bool escaped = true;
    EXPECT_EQ(score_with_shap(bank, c.x_cells, both, escaped), score(bank, c.x_cells));
    EXPECT_FALSE(escaped);
    EXPECT_EQ(both, phi);
  }
}

TEST(BankQueries, EvaluationErrorsPassThroughUnchanged) {
  const TableBank bank = example_bank();
  const std::vector<std::uint32_t> one{0};
  const std::vector<std::uint32_t> three{0, 0, 0};
  const std::vector<std::uint32_t> out_of_range{5, 0, 0, 0};
  // An empty vector names the lowest raw feature of the first table.
  EXPECT_EQ(error_of([&] { score(bank, std::vector<std::uint32_t>{}); }),
            "shape mismatch: x_cells missing raw feature 0 for table eval");
  EXPECT_EQ(error_of([&] { score(bank, one); }), "shape mismatch: x_cells missing raw feature 1 for table eval");
  EXPECT_EQ(error_of([&] { shap(bank, one); }), "shape mismatch: x_cells missing raw feature 1 for table eval");
  EXPECT_EQ(error_of([&] { score(bank, three); }), "shape mismatch: x_cells missing raw 3 for factored eval");
  EXPECT_EQ(error_of([&] { shap(bank, three); }), "shape mismatch: x_cells missing raw 3 for factored eval");
  EXPECT_EQ(error_of([&] { score(bank, out_of_range); }), "internal bug: effect-table coordinate out of range");

  // A table member beyond the bank's grids has no Shapley slot.
  TableBank short_grids = example_bank();
  short_grids.grids.resize(3);
  EXPECT_EQ(error_of([&] { shap(short_grids, std::vector<std::uint32_t>{0, 0, 0, 0}); }),
            "internal bug: shap raw index escaped phi");

  // Together: evaluation errors are thrown as score throws them; a missing slot is only flagged, and the
  // score is still complete.
  std::vector<double> phi;
  bool escaped = false;
  for (const auto& cells : {std::vector<std::uint32_t>{}, one, three, out_of_range}) {
    EXPECT_EQ(error_of([&] { score_with_shap(bank, cells, phi, escaped); }), error_of([&] { score(bank, cells); }));
  }
  const std::vector<std::uint32_t> all_low{1, 1, 1, 1};
  EXPECT_EQ(score_with_shap(short_grids, all_low, phi, escaped), score(short_grids, all_low));
  EXPECT_TRUE(escaped);
}

TEST(BankQueries, EmptyBankScoresItsInterceptAndHasNoShares) {
  TableBank bank;
  bank.intercept = -0.75;
  bank.grids.resize(2);
  const std::vector<std::uint32_t> x{1, 0};
  EXPECT_EQ(score(bank, x), -0.75);
  EXPECT_EQ(shap(bank, x), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(sobol(bank).empty());
}

struct SobolCase {
  std::string name;
  std::vector<std::pair<std::vector<std::uint32_t>, double>> tables;   // feature set, variance
  std::vector<std::pair<std::array<std::uint32_t, 3>, double>> triples;
  std::vector<std::pair<std::vector<std::uint32_t>, double>> expected;  // feature set, share, in order
};

TEST(BankQueries, SobolSharesLargestFirstTiesByFeatureSet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SobolCase cases[] = {
      {"shares of a total of 8, triple included",
       {{{0}, 1.0}, {{0, 1}, 3.0}, {{1}, 0.0}},
       {{{0, 1, 2}, 4.0}},
       {{{0, 1, 2}, 0.5}, {{0, 1}, 0.375}, {{0}, 0.125}, {{1}, 0.0}}},
      {"equal shares: the smaller set first, a prefix before its extension",
       {{{1, 2}, 1.0}, {{1}, 1.0}, {{0, 2}, 1.0}, {{0, 1}, 1.0}},
       {},
       {{{0, 1}, 0.25}, {{0, 2}, 0.25}, {{1}, 0.25}, {{1, 2}, 0.25}}},
      {"a slightly negative variance sorts after every share >= 0",
       {{{0}, -0.5}, {{1}, 0.0}, {{2}, 4.5}},
       {},
       {{{2}, 1.125}, {{1}, 0.0}, {{0}, -0.125}}},
      {"-0.0 ranks below +0.0",
       {{{0}, -0.0}, {{1}, 0.0}, {{2}, 2.0}},
       {},
       {{{2}, 1.0}, {{1}, 0.0}, {{0}, -0.0}}},
      {"a zero total gives 0 everywhere, in feature-set order",
       {{{2}, 0.0}, {{0, 1}, 0.0}, {{0}, 0.0}},
       {},
       {{{0}, 0.0}, {{0, 1}, 0.0}, {{2}, 0.0}}},
      {"a negative total gives 0 everywhere",
       {{{1}, -1.0}, {{0}, 0.5}},
       {},
       {{{0}, 0.0}, {{1}, 0.0}}},
      {"a total that is not a number gives 0 everywhere",
       {{{1}, nan}, {{0}, 1.0}},
       {},
       {{{0}, 0.0}, {{1}, 0.0}}},
  };
  for (const SobolCase& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank bank;
    bank.grids.resize(3);
    for (const auto& [raws, v] : c.tables) {
      EffectTable t;
      t.feature_set = FeatureSet::from_ids(raws);
      t.variance = v;
      bank.tables.push_back(t);
    }
    for (const auto& [raws, v] : c.triples) bank.factored.push_back(triple_over(raws, {}, v));
    const std::vector<SobolEntry> got = sobol(bank);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].feature_set, FeatureSet::from_ids(c.expected[i].first)) << i;
      EXPECT_EQ(got[i].share, c.expected[i].second) << i;
      EXPECT_EQ(std::signbit(got[i].share), std::signbit(c.expected[i].second)) << i;
    }
  }
}

TEST(BankQueries, SobolOfALongListKeepsTheSameOrder) {
  // 26 one-feature tables with variances cycling through 3, 1, 2: past 20 entries the sort changes method,
  // not order. Expected: all 3s by raw id, then the 2s, then the 1s.
  TableBank bank;
  bank.grids.resize(26);
  const double cycle[] = {3.0, 1.0, 2.0};
  for (std::uint32_t r = 26; r-- > 0;) {
    EffectTable t;
    t.feature_set = FeatureSet{r};
    t.variance = cycle[r % 3];
    bank.tables.push_back(t);
  }
  const std::vector<SobolEntry> got = sobol(bank);
  ASSERT_EQ(got.size(), 26u);
  std::vector<std::uint32_t> order;
  for (const double v : {3.0, 2.0, 1.0}) {
    for (std::uint32_t r = 0; r < 26; ++r) {
      if (cycle[r % 3] == v) order.push_back(r);
    }
  }
  const double total = 9 * 3.0 + 9 * 1.0 + 8 * 2.0;
  for (std::size_t i = 0; i < 26; ++i) {
    EXPECT_EQ(got[i].feature_set, FeatureSet{order[i]}) << i;
    EXPECT_EQ(got[i].share, cycle[order[i] % 3] / total) << i;
  }
}

}  // namespace
}  // namespace kelvarion::explain
