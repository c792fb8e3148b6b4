// The model's mean and variance from its feature-set groups, held to the sum over every joint merged cell.
#include "explain/model_moments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "explain/check_points.h"
#include "grid_models.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using namespace testing;

// Weights proportional to 1 / (cell + 2 + feature), with long expansions so that no sum is exact by luck.
WeightCache uneven_weights(const MergedGrids& grids) {
  WeightCache w;
  for (std::size_t f = 0; f < grids.size(); ++f) {
    std::vector<double> v(grids.axes[f].n_cells());
    double s = 0.0;
    for (std::size_t c = 0; c < v.size(); ++c) s += (v[c] = 1.0 / static_cast<double>(c + 2 + f));
    for (double& x : v) x /= s;
    w.axis_weights.push_back(v);
  }
  return w;
}

// A correction over the given raw features (axis = raw here) with value (k + 1) x scale x (-1)^k at flat cell k.
engine::CorrectionTable correction(const MergedGrids& grids, std::vector<std::uint32_t> axes, const engine::Model& m,
                                   double scale) {
  engine::CorrectionTable c;
  std::size_t cells = 1;
  for (const std::uint32_t a : axes) {
    const MergedAxis& axis = grids.axes[a];
    c.shape.push_back(static_cast<std::uint32_t>(axis.n_cells()));
    std::vector<std::uint32_t> to_cell;
    for (std::uint16_t b = 0; b < m.grids[a].n_bins; ++b) to_cell.push_back(axis.model_bin_to_cell(static_cast<std::uint8_t>(b)));
    c.bin_to_cell.push_back(to_cell);
    cells *= axis.n_cells();
  }
  c.axes = std::move(axes);
  for (std::size_t k = 0; k < cells; ++k) c.values.push_back(static_cast<double>(k + 1) * scale * (k % 2 == 0 ? 1.0 : -1.0));
  return c;
}

// Mean and variance by brute force: the model's value at every joint merged cell, weighted, in long double
// and about the mean.
ModelMoments brute_force(const engine::Model& m, const MergedGrids& grids, const WeightCache& w) {
  const std::size_t n = grids.size();
  std::vector<std::uint64_t> cells(n, 0);
  std::vector<std::uint32_t> extents;
  for (const MergedAxis& a : grids.axes) extents.push_back(static_cast<std::uint32_t>(a.n_cells()));
  std::vector<double> values;
  std::vector<double> weights;
  std::vector<std::uint8_t> row(n, 0);
  do {
    double joint = 1.0;
    for (std::size_t f = 0; f < n; ++f) {
      joint *= w.axis_weights[f][cells[f]];
      row[grids.axes[f].model_axis] = grids.axes[f].rep_model_bin(cells[f]);
    }
    values.push_back(m.ensemble_f64(row));
    weights.push_back(joint);
  } while (next_coord(cells, extents));
  long double mean = 0.0L;
  for (std::size_t i = 0; i < values.size(); ++i) mean += static_cast<long double>(weights[i]) * values[i];
  long double variance = 0.0L;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const long double d = values[i] - mean;
    variance += static_cast<long double>(weights[i]) * d * d;
  }
  return {static_cast<double>(mean), static_cast<double>(variance)};
}

std::array<float, 8> leaves(float a, float step) {
  std::array<float, 8> l{};
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = a + step * static_cast<float>(i) * (i % 3 == 0 ? -1.0f : 1.0f);
  return l;
}

// Three features, every kind of term: a tree without splits, stumps sending missing either way, a tree that
// splits one feature twice, pairs and triples over the same features in every order, and corrections over one
// and over two features.
engine::Model three_features(double scale) {
  const float s = static_cast<float>(scale);
  engine::Model m = model({grid({1, 2, 3, 4, 5}), grid({10, 20, 30}), grid({-1, 0, 1, 2})}, 0.5f * s,
                          {{0.3f, tree({}, leaves(0.7f * s, 0))},
                           {0.5f, tree({{0, 2, true}}, leaves(1.0f * s, -2.5f * s))},
                           {0.25f, tree({{1, 1, false}}, leaves(-0.5f * s, 1.5f * s))},
                           {0.75f, tree({{0, 1, false}, {0, 4, true}}, leaves(0.25f * s, 0.75f * s))},
                           {1.0f, tree({{2, 3, true}, {1, 2, false}}, leaves(0.4f * s, -0.3f * s))},
                           {0.6f, tree({{1, 3, true}, {0, 3, false}, {2, 1, true}}, leaves(-1.2f * s, 0.9f * s))},
                           {0.9f, tree({{2, 2, false}, {1, 1, true}, {0, 5, false}}, leaves(2.0f * s, -0.6f * s))},
                           {0.4f, tree({{0, 1, true}, {2, 4, false}}, leaves(-0.8f * s, 0.45f * s))}});
  const MergedGrids grids = MergedGrids::from_model(m);
  m.correction = engine::CorrectionBank{{correction(grids, {1}, m, 0.125 * scale), correction(grids, {0, 2}, m, 0.01 * scale)}};
  return m;
}

// Seven features of eight merged cells each (8^7 joint cells, past the walk limit): groups that share one
// feature, two features, or none, each feature set reached by several trees.
engine::Model seven_features() {
  std::vector<data::BorderGrid> grids;
  for (int f = 0; f < 7; ++f) grids.push_back(grid({0, 1, 2, 3, 4, 5}));
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  const std::vector<std::vector<std::uint32_t>> sets = {{0, 1, 2}, {1, 2, 3}, {2, 3}, {0, 4, 5}, {5, 6}, {6}, {1, 2},
                                                        {3, 4, 6}, {0, 1, 2}, {4}, {0, 5}, {2, 3, 1}};
  // Each feature's splits take its six borders in turn, so every border is used.
  std::vector<std::size_t> uses(7, 0);
  for (std::size_t i = 0; i < 6 * sets.size(); ++i) {
    const std::vector<std::uint32_t>& set = sets[i % sets.size()];
    std::vector<engine::Split> splits;
    for (std::size_t k = 0; k < set.size(); ++k) {
      splits.push_back({set[k], static_cast<std::uint8_t>(1 + uses[set[k]]++ % 6), (i + k) % 2 == 0});
    }
    const float a = static_cast<float>((i * 7) % 11) * 0.125f - 0.5f;
    trees.emplace_back(0.1f + 0.05f * static_cast<float>(i % 4), tree(splits, leaves(a, 0.3f)));
  }
  engine::Model m = model(grids, -0.25f, trees);
  m.correction = engine::CorrectionBank{{correction(MergedGrids::from_model(m), {3, 4}, m, 0.02)}};
  return m;
}

TEST(ModelMoments, EqualTheSumOverEveryJointCell) {
  struct Case {
    std::string name;
    engine::Model model;
    bool past_walk_limit;
  };
  const Case cases[] = {
      {"three features", three_features(1.0), false},
      {"three features x 1e9", three_features(1e9), false},
      {"seven features", seven_features(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergedGrids grids = MergedGrids::from_model(c.model);
    std::vector<std::uint32_t> all;
    for (std::uint32_t f = 0; f < grids.size(); ++f) all.push_back(f);
    ASSERT_EQ(!check_extents(all, grids).exhaustive(), c.past_walk_limit) << check_extents(all, grids).joint;
    const WeightCache w = uneven_weights(grids);
    const ModelMoments expected = brute_force(c.model, grids, w);
    const ModelMoments got = model_moments(c.model, grids, w);
    ASSERT_GT(expected.variance, 0.0);
    EXPECT_NEAR(got.mean, expected.mean, 1e-12 * (std::fabs(expected.mean) + std::sqrt(expected.variance)));
    EXPECT_NEAR(got.variance, expected.variance, 1e-12 * expected.variance);
  }
}

// Features 0, 1, 2 of 40 merged cells each and feature 3 of 6: a few trees over the triple {0, 1, 2}, as a
// factored triple has them, whose sides change at a handful of cells; pairs and a main effect sharing its
// features; a correction over {1, 3}, whose group keeps every cell. The moments are held to the sum over every
// joint cell.
engine::Model wide_features() {
  std::vector<float> borders;
  for (int b = 0; b < 38; ++b) borders.push_back(static_cast<float>(b));
  std::vector<data::BorderGrid> grids(3, grid(borders));
  grids.push_back(grid({0, 1, 2, 3}));
  std::vector<std::pair<float, engine::ObliviousTree>> trees = {
      {0.5f, tree({{2, 20, true}, {0, 7, false}, {1, 30, true}}, leaves(0.3f, -0.7f))},
      {0.25f, tree({{0, 35, true}, {1, 3, false}, {2, 12, false}}, leaves(-1.1f, 0.4f))},
      {1.0f, tree({{1, 14, false}, {2, 26, true}, {0, 21, true}}, leaves(0.9f, 0.15f))},
      {0.75f, tree({{0, 33, false}, {1, 25, true}}, leaves(-0.2f, 0.6f))},
      {0.5f, tree({{3, 2, true}}, leaves(0.8f, -1.3f))},
      {0.3f, tree({{2, 10, false}, {3, 4, true}}, leaves(0.05f, 0.35f))},
  };
  // Every border used by some stump of zero leaves, so each axis keeps all its cells.
  for (std::uint32_t f = 0; f < 4; ++f) {
    for (std::uint8_t b = 1; b <= grids[f].borders.size(); ++b) {
      trees.emplace_back(1.0f, tree({{f, b, false}}, std::array<float, 8>{}));
    }
  }
  engine::Model m = model(grids, 1.75f, trees);
  m.correction = engine::CorrectionBank{{correction(MergedGrids::from_model(m), {1, 3}, m, 1e-3)}};
  return m;
}

TEST(ModelMoments, GroupsOfFewTreesOverManyCellsEqualTheSumOverEveryJointCell) {
  const engine::Model m = wide_features();
  const MergedGrids grids = MergedGrids::from_model(m);
  for (std::size_t f = 0; f < 4; ++f) ASSERT_EQ(grids.axes[f].n_cells(), f < 3 ? 40u : 6u);
  const WeightCache w = uneven_weights(grids);
  const ModelMoments expected = brute_force(m, grids, w);
  const ModelMoments got = model_moments(m, grids, w);
  ASSERT_GT(expected.variance, 0.1);
  EXPECT_NEAR(got.mean, expected.mean, 1e-12 * (std::fabs(expected.mean) + std::sqrt(expected.variance)));
  EXPECT_NEAR(got.variance, expected.variance, 1e-12 * expected.variance);
}

TEST(ModelMoments, ModelWithoutTreesHasItsInterceptAndNoVariance) {
  const engine::Model m = model({grid({1})}, 2.5f, {});
  const MergedGrids grids = MergedGrids::from_model(m);
  const ModelMoments got = model_moments(m, grids, uneven_weights(grids));
  EXPECT_EQ(got.mean, 2.5);
  EXPECT_EQ(got.variance, 0.0);
}

TEST(ModelMoments, CorrectionOfAnotherShapeIsAnInternalError) {
  engine::Model m = three_features(1.0);
  m.correction->tables[0].values.pop_back();
  const MergedGrids grids = MergedGrids::from_model(m);
  EXPECT_EQ(test_support::error_of([&] { model_moments(m, grids, uneven_weights(grids)); }),
            "internal bug: correction shape does not match the merged extents of FeatureSet([1])");
}

TEST(ModelMoments, AxisWithoutPositiveFiniteWeightIsAnInternalError) {
  const engine::Model m = three_features(1.0);
  const MergedGrids grids = MergedGrids::from_model(m);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf, 0.0}) {
    WeightCache w = uneven_weights(grids);
    for (double& x : w.axis_weights[2]) x = bad;
    EXPECT_EQ(test_support::error_of([&] { model_moments(m, grids, w); }),
              "internal bug: variance check: axis has non-positive total weight")
        << bad;
  }
}

}  // namespace
}  // namespace kelvarion::explain
