#include "explain/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grid_models.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;
using namespace testing;

// Feature 0: borders [1, 2, 3] cut at bin_le 2 -> merged cells 0 (missing), 1 (bins 1, 2), 2 (bins 3, 4).
// Feature 1: unused -> cells 0 and 1.
engine::Model two_features() {
  return model({grid({1.0f, 2.0f, 3.0f}), grid({0.0f})}, 0.0f, {{1.0f, tree({{0, 2, false}}, {})}});
}

data::BinnedMatrix serve(const engine::Model& m, std::vector<std::vector<std::uint8_t>> columns) {
  data::BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(columns.empty() ? 0 : columns[0].size());
  x.columns = std::move(columns);
  x.grids = m.grids;
  x.provenance = m.provenance;
  return x;
}

TEST(ReferenceWeights, ProductMarginalsBlendUniformAndRowShares) {
  const engine::Model m = two_features();
  const MergedGrids g = MergedGrids::from_model(m);
  // Feature 0 rows in cells 1, 1, 2, 2, 2, 0 (bins 1, 2, 3, 4, 4, 0); feature 1 all in cell 1.
  const data::BinnedMatrix x = serve(m, {{1, 2, 3, 4, 4, 0}, {1, 2, 2, 1, 1, 2}});
  const float laplace = 2.0f;
  const WeightCache w = build_weights(x, g, ProductMarginals{laplace});
  ASSERT_EQ(w.axis_weights.size(), 2u);
  // (1/k + L * share) / (1 + L) once there are rows.
  const std::vector<double> shares0{1.0 / 6, 2.0 / 6, 3.0 / 6};
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(w.weights(0)[c], (1.0 / 3 + 2.0 * shares0[c]) / 3.0, 1e-15) << c;
  }
  // A feature without missing values keeps 1/(k (1 + L)) in its missing cell.
  EXPECT_NEAR(w.weights(1)[0], 1.0 / (2 * 3.0), 1e-15);
  EXPECT_NEAR(w.weights(1)[1], (0.5 + 2.0) / 3.0, 1e-15);
  for (const auto& v : w.axis_weights) {
    double s = 0.0;
    for (const double x : v) s += x;
    EXPECT_NEAR(s, 1.0, 1e-15);
  }
  EXPECT_EQ(w.measure, RefMeasure(ProductMarginals{2.0f}));
}

TEST(ReferenceWeights, EachFeatureCountsTheColumnOfItsOwnAxis) {
  // Axis 0 carries raw feature 1 and axis 1 raw feature 0: weights are indexed by raw id but counted from
  // the serving column of the axis that carries the feature.
  engine::Model m = model({grid({1.0f, 2.0f, 3.0f}), grid({0.0f})}, 0.0f, {{1.0f, tree({{0, 2, false}}, {})}});
  m.provenance = {{data::FeatureId{1}, data::AxisKind::numeric()}, {data::FeatureId{0}, data::AxisKind::numeric()}};
  const MergedGrids g = MergedGrids::from_model(m);
  // Column 0 (raw 1, cells 0, 1, 2): bins 1, 3, 4, 4 -> cells 1, 2, 2, 2. Column 1 (raw 0, cells 0, 1): bins
  // 0, 0, 0, 1 -> cells 0, 0, 0, 1.
  const WeightCache w = build_weights(serve(m, {{1, 3, 4, 4}, {0, 0, 0, 1}}), g, RefMeasure{});
  // Raw 0: unnormalised [1/2 + 3/4, 1/2 + 1/4], summing to 2.
  EXPECT_EQ(w.weights(0), (std::vector<double>{0.625, 0.375}));
  ASSERT_EQ(w.weights(1).size(), 3u);
  const std::vector<double> shares1{0.0, 0.25, 0.75};
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(w.weights(1)[c], (1.0 / 3 + shares1[c]) / 2.0, 1e-15) << c;
}

TEST(ReferenceWeights, TwoCellsFourRowsInCellOne) {
  const engine::Model m = model({grid({0.0f})}, 0.0f, {});
  const MergedGrids g = MergedGrids::from_model(m);
  const WeightCache w = build_weights(serve(m, {{1, 2, 1, 2}}), g, RefMeasure{});
  // Unnormalised [0.5, 1.5]; the default measure is ProductMarginals with laplace 1.
  EXPECT_EQ(w.weights(0), (std::vector<double>{0.25, 0.75}));
}

TEST(ReferenceWeights, NoRowsOrUniformGiveUniformWeights) {
  const engine::Model m = two_features();
  const MergedGrids g = MergedGrids::from_model(m);
  const data::BinnedMatrix empty = serve(m, {{}, {}});
  const data::BinnedMatrix rows = serve(m, {{1, 1, 1}, {1, 1, 1}});
  for (const auto& [x, measure] : std::vector<std::pair<data::BinnedMatrix, RefMeasure>>{
           {empty, ProductMarginals{1.0f}}, {empty, Uniform{}}, {rows, Uniform{}}}) {
    const WeightCache w = build_weights(x, g, measure);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(w.weights(0)[c], 1.0 / 3, 1e-16);
    EXPECT_EQ(w.weights(1), (std::vector<double>{0.5, 0.5}));
  }
}

TEST(ReferenceWeights, TinyLaplaceIsNearlyUniform) {
  const engine::Model m = two_features();
  const MergedGrids g = MergedGrids::from_model(m);
  const WeightCache w =
      build_weights(serve(m, {{1, 1, 1}, {1, 1, 1}}), g, ProductMarginals{1e-6f});
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(w.weights(0)[c], 1.0 / 3, 1e-6);
  EXPECT_GT(w.weights(0)[1], w.weights(0)[0]);
}

TEST(ReferenceWeights, RefusedMeasuresAndInputs) {
  const engine::Model m = two_features();
  const MergedGrids g = MergedGrids::from_model(m);
  const data::BinnedMatrix x = serve(m, {{1, 2}, {1, 1}});
  const std::string bad_laplace = "invalid config: ProductMarginals laplace must be finite and > 0";
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<RefMeasure, std::string>> cases{
      {Joint{}, "invalid config: Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform"},
      {ProductMarginals{0.0f}, bad_laplace},
      {ProductMarginals{-0.0f}, bad_laplace},
      {ProductMarginals{-1.0f}, bad_laplace},
      {ProductMarginals{inf}, bad_laplace},
      {ProductMarginals{std::numeric_limits<float>::quiet_NaN()}, bad_laplace},
  };
  for (const auto& [measure, text] : cases) EXPECT_EQ(error_of([&] { build_weights(x, g, measure); }), text);

  data::BinnedMatrix short_matrix = x;
  short_matrix.columns.pop_back();
  EXPECT_EQ(error_of([&] { build_weights(short_matrix, g, RefMeasure{}); }),
            "shape mismatch: serve matrix missing column 1 for weights");
  // Uniform weights read no column.
  EXPECT_EQ(build_weights(short_matrix, g, Uniform{}).axis_weights.size(), 2u);

  data::BinnedMatrix bad_code = x;
  bad_code.columns[0][1] = 5;
  EXPECT_EQ(error_of([&] { build_weights(bad_code, g, RefMeasure{}); }),
            "invalid input: model bin 5 outside grid n_bins 5 for axis 0");

  // A column shorter than the row count is refused instead of read past its end.
  data::BinnedMatrix short_column = x;
  short_column.columns[1].pop_back();
  EXPECT_EQ(error_of([&] { build_weights(short_column, g, RefMeasure{}); }),
            "shape mismatch: serve column 1 len 1 != n_rows 2");

  const WeightCache w = build_weights(x, g, Uniform{});
  EXPECT_EQ(error_of([&] { w.weights(2); }), "internal bug: weight cache missing raw feature 2");
}

}  // namespace
}  // namespace kelvarion::explain
