/*
 * Checks purify, which turns a raw accumulation of effect tables into a bank of weight-centred
 * tables plus an intercept. Helpers build merged grids with a chosen cell count per feature,
 * uneven product weights, and raw tables filled from a fixed-seed generator. Brute-force checks
 * then compare the bank with that input: every one-axis slice sums to zero under the weights, each
 * table's variance matches a direct sum, and the bank plus its intercept reproduces the raw sum at
 * every joint cell. Further tests cover hand-worked main effects, an empty input, sparse storage,
 * and the error texts for refused or inconsistent input.
 */
#include "explain/purify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "explain/accumulate.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "explain/tensor.h"
#include "test_support.h"

using kelvarion::test_support::error_of;

namespace {

using namespace kelvarion::explain;

// Merged grids whose raw feature r has n_cells[r] cells (borders r + 0.5, r + 1.5, ...).
MergedGrids grids_with_cells(const std::vector<std::uint32_t>& n_cells) {
  MergedGrids g;
  for (std::size_t r = 0; r < n_cells.size(); ++r) {
    MergedAxis a;
    // Pushes n - 2 borders, because b runs while b + 2 < n. For n = 3 that is one border at r +
    // 0.5, and for n = 2 there is none. The tests still index each axis with n cells.
    for (std::uint32_t b = 0; b + 2 < n_cells[r]; ++b) {
      a.borders.push_back(static_cast<float>(r) + 0.5f + static_cast<float>(b));
      a.model_border_index.push_back(b);
    }
    a.model_axis = r;
    a.model_n_bins = static_cast<std::uint16_t>(n_cells[r]);
    g.axes.push_back(std::move(a));
  }
  return g;
}

// Unequal positive weights that sum to one.
WeightCache uneven_weights(const std::vector<std::uint32_t>& n_cells) {
  WeightCache cache;
  for (std::size_t r = 0; r < n_cells.size(); ++r) {
    std::vector<double> w;
    double total = 0.0;
    for (std::uint32_t c = 0; c < n_cells[r]; ++c) {
      // Each weight is 1 + (7c + 3r) mod 5, divided by the axis total. For r = 0 and three cells
      // this gives 1, 3 and 5, so the weights are 1/9, 3/9 and 5/9.
      w.push_back(1.0 + static_cast<double>((c * 7 + r * 3) % 5));
      total += w.back();
    }
    for (double& x : w) x /= total;
    cache.axis_weights.push_back(std::move(w));
  }
  // The first test expects this measure back unchanged as the bank's reference_measure.
  cache.measure = ProductMarginals{1.0f};
  return cache;
}

// Deterministic values in [-2, 2), some exactly zero.
double pseudo(std::uint64_t& state) {
  // A 64-bit linear congruential step. The state is passed by reference, so consecutive calls, and
  // so consecutive cells of raw_table, get different values.
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  const std::uint64_t top = state >> 40;
  // Roughly one draw in seven returns an exact zero, so tables hold some zero cells.
  if (top % 7 == 0) return 0.0;
  // top % 4001 lies in 0..4000, and this maps it in steps of 0.001 onto values from -2 upward.
  return static_cast<double>(top % 4001) / 1000.0 - 2.0;
}

RawTable raw_table(const MergedGrids& g, FeatureSet set, std::uint64_t seed, bool sparse = false) {
  RawTable t;
  t.feature_set = set;
  t.axes = g.axis_ids(set);
  const auto extents = g.extents(set);
  t.values = sparse ? Tensor::try_sparse_zeros(extents) : Tensor::try_zeros(extents);
  std::vector<std::uint64_t> coord(set.size(), 0);
  // The do/while visits the all-zero coordinate first and then every later cell in next_coord's
  // order. A given seed therefore always yields the same table.
  do {
    t.values.set(coord, pseudo(seed));
  } while (next_coord(coord, t.values.shape));
  return t;
}

double at(const Tensor& t, const FeatureSet& set, const std::vector<std::uint64_t>& point) {
  std::vector<std::uint64_t> coord;
  // Takes from the full joint point only the coordinates of the set's members, in the set's
  // iteration order, to index the table.
  for (const std::uint32_t r : set) coord.push_back(point[r]);
  return t.at(coord).value();
}

// Every joint cell of all features, row-major.
std::vector<std::vector<std::uint64_t>> all_points(const std::vector<std::uint32_t>& n_cells) {
  std::vector<std::vector<std::uint64_t>> out;
  std::vector<std::uint64_t> p(n_cells.size(), 0);
  do {
    out.push_back(p);
  } while (next_coord(p, n_cells));
  return out;
}

// Largest |weighted sum| over every one-axis slice of the table.
double worst_slice_mass(const EffectTable& t, const WeightCache& w) {
  double worst = 0.0;
  for (std::size_t k = 0; k < t.values.rank(); ++k) {
    // Keyed by every coordinate except k, so each entry sums one weighted line along axis k. A
    // table centred under the weights has every such line near zero.
    std::map<std::vector<std::uint64_t>, double> mass;
    std::vector<std::uint64_t> coord(t.values.rank(), 0);
    do {
      auto rest = coord;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
      mass[rest] += w.axis_weights[t.feature_set[k]][coord[k]] * t.values.at(coord).value();
    } while (next_coord(coord, t.values.shape));
    for (const auto& [_, m] : mass) worst = std::max(worst, std::fabs(m));
  }
  return worst;
}

// s2 - s1^2 under the product weights, summed independently of the implementation's cell order.
double brute_variance(const EffectTable& t, const WeightCache& w) {
  long double s1 = 0.0L;
  long double s2 = 0.0L;
  std::vector<std::uint64_t> coord(t.values.rank(), 0);
  do {
    long double weight = 1.0L;
    // The weight of a joint cell is the product of its per-axis weights, matching the product
    // measure.
    for (std::size_t k = 0; k < coord.size(); ++k) weight *= w.axis_weights[t.feature_set[k]][coord[k]];
    const long double v = t.values.at(coord).value();
    s1 += weight * v;
    s2 += weight * v * v;
  } while (next_coord(coord, t.values.shape));
  // For a centred table s1 is near zero, so the result is mostly the weighted second moment.
  return static_cast<double>(s2 - s1 * s1);
}

struct Fixture {
  // These extents give 3 * 4 * 2 * 3 = 72 joint cells, and the reconstruction checks visit each
  // one.
  std::vector<std::uint32_t> n_cells{3, 4, 2, 3};
  MergedGrids grids = grids_with_cells(n_cells);
  WeightCache weights = uneven_weights(n_cells);
  RawAccumulation raw;

  Fixture() {
    raw.intercept = 0.25;
    // Two triples share the pair {0, 1}; {1, 3} and {2} exist before their cascades arrive.
    for (const auto& [set, seed] : std::vector<std::pair<FeatureSet, std::uint64_t>>{
             {FeatureSet{0, 1, 2}, 1}, {FeatureSet{0, 1, 3}, 2}, {FeatureSet{1, 3}, 3}, {FeatureSet{2}, 4}}) {
      raw.tables.insert_or_assign(set, raw_table(grids, set, seed));
    }
  }

  double raw_sum(const std::vector<std::uint64_t>& p) const {
    double s = raw.intercept;
    for (const auto& [set, t] : raw.tables) s += at(t.values, set, p);
    return s;
  }
};

double bank_sum(const TableBank& bank, const std::vector<std::uint64_t>& p) {
  double s = bank.intercept;
  for (const auto& t : bank.tables) s += at(t.values, t.feature_set, p);
  return s;
}

TEST(Purify, TablesAreCentredReconstructTheRawSumAndCarryTheirVariance) {
  Fixture f;
  const Fixture original;
  // f.raw is moved into purify, so the later comparisons read original instead. It is built from
  // the same seeds and so holds the same raw values.
  const TableBank bank = purify(std::move(f.raw), f.weights, f.grids, PurifyMode::SinglePass);

  std::vector<FeatureSet> sets;
  for (const auto& t : bank.tables) sets.push_back(t.feature_set);
  // Every nonempty subset of the two triples. {0, 1, 2} yields its pairs and singles, and {0, 1,
  // 3} adds {0, 3}, {1, 3} and {3}. The list is in ascending feature-set order, 11 entries in all.
  const std::vector<FeatureSet> expected{{0},    {0, 1}, {0, 1, 2}, {0, 1, 3}, {0, 2}, {0, 3},
                                         {1},    {1, 2}, {1, 3},    {2},       {3}};
  EXPECT_EQ(sets, expected);

  for (const auto& t : bank.tables) {
    SCOPED_TRACE(to_display(t.feature_set));
    // Centring check: no one-axis line of any output table carries weighted mass.
    EXPECT_LE(worst_slice_mass(t, f.weights), 1e-12);
    EXPECT_NEAR(t.variance, brute_variance(t, f.weights), 1e-12);
    EXPECT_EQ(t.axes, f.grids.axis_ids(t.feature_set));
    // Every table's support is expected to be a zero tensor of its extents.
    EXPECT_EQ(t.support, Tensor::try_zeros(f.grids.extents(t.feature_set)));
    EXPECT_FALSE(t.se_band.has_value());
  }
  for (const auto& p : all_points(f.n_cells)) {
    // Moving means between tables and into the intercept must leave the total at each of the 72
    // cells unchanged.
    EXPECT_NEAR(bank_sum(bank, p), original.raw_sum(p), 1e-12);
  }
  // The intercept is the weighted mean of the whole raw sum.
  double mean = 0.0;
  for (const auto& p : all_points(f.n_cells)) {
    double w = 1.0;
    // The weight of the joint cell is the product of the four axis weights, the same measure the
    // tables are centred under.
    for (std::size_t r = 0; r < p.size(); ++r) w *= f.weights.axis_weights[r][p[r]];
    mean += w * original.raw_sum(p);
  }
  EXPECT_NEAR(bank.intercept, mean, 1e-12);
  EXPECT_EQ(bank.grids, f.grids.border_grids());
  EXPECT_TRUE(bank.factored.empty());
  EXPECT_EQ(bank.reference_measure, f.weights.measure);
}

// Hand-worked main effects: the weighted (or, uniform, plain) mean moves into the intercept.
TEST(Purify, MainEffectMeansMoveIntoTheIntercept) {
  struct Case {
    std::string name;
    std::vector<double> weights;
    std::vector<double> raw;
    double mean;
    std::vector<double> centred;
    double variance;
  };
  // Worked numbers for the uneven case: mean 0.2*1 + 0.3*2 + 0.5*3 = 2.3, centred values raw -
  // 2.3, and variance 0.2*1.69 + 0.3*0.09 + 0.5*0.49 = 0.61. For the uniform case: mean 12 / 4 = 3
  // and variance (4 + 1 + 0 + 9) / 4 = 3.5.
  const std::vector<Case> cases{
      {"uneven", {0.2, 0.3, 0.5}, {1.0, 2.0, 3.0}, 2.3, {-1.3, -0.3, 0.7}, 0.61},
      // Uniform: the missing cell 0 counts like every other cell.
      {"uniform", {0.25, 0.25, 0.25, 0.25}, {1.0, 2.0, 3.0, 6.0}, 3.0, {-2.0, -1.0, 0.0, 3.0}, 3.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::uint32_t>(c.raw.size());
    const MergedGrids grids = grids_with_cells({n});
    WeightCache w;
    w.axis_weights = {c.weights};
    // The measure is set to Uniform, yet the expected results follow the axis weights given just
    // above.
    w.measure = Uniform{};
    RawAccumulation raw;
    raw.intercept = -0.5;
    RawTable t;
    t.feature_set = FeatureSet{0};
    t.axes = grids.axis_ids(t.feature_set);
    t.values = Tensor::try_zeros(std::vector<std::uint64_t>{n});
    // Overwrites the zero data with the case's raw values, so cell i holds raw[i].
    std::get<DenseValues>(t.values.data) = c.raw;
    raw.tables.insert_or_assign(t.feature_set, std::move(t));

    const TableBank bank = purify(std::move(raw), w, grids, PurifyMode::SinglePass);
    ASSERT_EQ(bank.tables.size(), 1u);
    // The table's mean is added to the starting intercept of -0.5.
    EXPECT_NEAR(bank.intercept, -0.5 + c.mean, 1e-15);
    const auto& values = std::get<DenseValues>(bank.tables[0].values.data);
    ASSERT_EQ(values.size(), c.centred.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.centred[i], 1e-15);
    EXPECT_NEAR(bank.tables[0].variance, c.variance, 1e-14);
  }
}

TEST(Purify, EmptyRawMapGivesTheStartingIntercept) {
  const MergedGrids grids = grids_with_cells({3, 2});
  RawAccumulation raw;
  raw.intercept = 1.5;
  const TableBank bank = purify(std::move(raw), uneven_weights({3, 2}), grids, PurifyMode::SinglePass);
  EXPECT_TRUE(bank.tables.empty());
  // Exact equality is expected, because with no tables nothing is added to the starting intercept.
  EXPECT_EQ(bank.intercept, 1.5);
  EXPECT_EQ(bank.grids, grids.border_grids());
  EXPECT_EQ(bank.n_tables(), 0u);
}

// A sparse table is centred cell by cell like a dense one: same values, bit for bit, kept sparse, with no
// stored zeros and ascending entries.
TEST(Purify, SparseTablesMatchTheirDenseTwin) {
  const std::vector<std::uint32_t> n_cells{4, 3, 3};
  const MergedGrids grids = grids_with_cells(n_cells);
  const WeightCache w = uneven_weights(n_cells);
  auto make = [&](bool sparse) {
    RawAccumulation raw;
    raw.intercept = 0.0;
    // Both calls use the same seeds, so the dense and the sparse input hold equal values.
    raw.tables.insert_or_assign(FeatureSet{0, 2}, raw_table(grids, FeatureSet{0, 2}, 11, sparse));
    raw.tables.insert_or_assign(FeatureSet{0, 1, 2}, raw_table(grids, FeatureSet{0, 1, 2}, 12, sparse));
    return purify(std::move(raw), w, grids, PurifyMode::SinglePass);
  };
  const TableBank dense = make(false);
  const TableBank sparse = make(true);
  ASSERT_EQ(dense.tables.size(), sparse.tables.size());
  EXPECT_EQ(dense.intercept, sparse.intercept);
  for (std::size_t i = 0; i < dense.tables.size(); ++i) {
    SCOPED_TRACE(to_display(dense.tables[i].feature_set));
    EXPECT_EQ(dense.tables[i].values.dense_values(), sparse.tables[i].values.dense_values());
    EXPECT_EQ(dense.tables[i].variance, sparse.tables[i].variance);
    const auto& set = sparse.tables[i].feature_set;
    // Only the two raw tables are expected to stay sparse. The lower-order tables that purify
    // creates are expected to be dense.
    if (set == FeatureSet{0, 2} || set == FeatureSet{0, 1, 2}) {
      ASSERT_TRUE(sparse.tables[i].values.is_sparse());
      const auto& entries = std::get<SparseEntries>(sparse.tables[i].values.data);
      for (std::size_t e = 0; e < entries.size(); ++e) {
        EXPECT_NE(entries[e].second, 0.0);
        if (e > 0) {
          // Strictly ascending flat indices also rule out duplicate entries.
          EXPECT_LT(entries[e - 1].first, entries[e].first);
        }
      }
    } else {
      EXPECT_TRUE(sparse.tables[i].values.is_dense());
    }
  }
}

TEST(Purify, RefusalsAndBrokenInputs) {
  const std::vector<std::uint32_t> n_cells{3, 2, 2};
  const MergedGrids grids = grids_with_cells(n_cells);
  auto with_table = [&](FeatureSet set) {
    RawAccumulation raw;
    raw.tables.insert_or_assign(set, raw_table(grids, set, 5));
    return raw;
  };
  // This cache covers raw features 0 and 1 only, so the {0, 2} table finds no weights for feature
  // 2.
  WeightCache short_cache = uneven_weights({3, 2});
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string error;
  };
  const std::vector<Case> cases{
      {"mode", [&] { purify(with_table({0}), uneven_weights(n_cells), grids, PurifyMode::Iterative); },
       "invalid config: v1 purify is SinglePass only (product/uniform w)"},
      {"no weights for a member",
       [&] { purify(with_table({0, 2}), short_cache, grids, PurifyMode::SinglePass); },
       "internal bug: weight cache missing raw feature 2"},
      {"cascade target without a merged axis",
       [&] {
         // These grids have only two axes, while the table is built on the three-axis grids and
         // includes feature 2.
         MergedGrids two = grids_with_cells({3, 2});
         RawAccumulation raw;
         RawTable t = raw_table(grids, FeatureSet{0, 2}, 6);
         raw.tables.insert_or_assign(t.feature_set, std::move(t));
         purify(std::move(raw), uneven_weights(n_cells), two, PurifyMode::SinglePass);
       },
       "internal bug: merged grid missing raw feature 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // error_of yields the thrown message text, so each case is checked against its exact wording.
    EXPECT_EQ(error_of(c.run), c.error);
  }
}

}  // namespace
