#include "explain/raw_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "explain/batch_scorer.h"
#include "explain/check_points.h"
#include "explain/correction_fold.h"
#include "explain/factored.h"
#include "explain/reference.h"
#include "explain/step_sums.h"
#include "explain/tolerance.h"
#include "grid_models.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;
using namespace testing;

constexpr std::array<float, 8> LEAVES_A{1.0f, -2.0f, 3.5f, 0.25f, 5.0f, -6.0f, 7.0f, 0.125f};
constexpr std::array<float, 8> LEAVES_B{-1.5f, 2.25f, 3.0f, -4.0f, 0.3f, 9.0f, -0.7f, 11.0f};
const std::string NOT_RECONSTRUCTED = "internal bug: raw accumulation does not reconstruct the ensemble";

engine::Model three_way() {
  return model({grid({1.0f, 2.0f, 3.0f}), grid({10.0f, 20.0f}), grid({0.5f, 1.5f}), grid({0.0f})}, 0.5f,
               {{0.5f, tree({{1, 2, true}, {0, 1, false}}, LEAVES_A)},
                {1.25f, tree({{2, 1, false}, {0, 3, true}, {1, 1, true}}, LEAVES_B)},
                {-0.75f, tree({{0, 2, true}}, LEAVES_A)}});
}

void verify(const engine::Model& m, const RawAccumulation& acc, const MergedGrids& g,
            std::span<const FactoredTriple> triples = {}) {
  verify_raw_accumulation(m, acc, triples, g);
}

TEST(RawCheck, NoTreesComparesTheInterceptWithinOneTreesTolerance) {
  const engine::Model m = model({grid({0.0f})}, 1.0f, {});
  const MergedGrids g = MergedGrids::from_model(m);
  RawAccumulation acc = accumulate(m, g, TableBudget{});
  EXPECT_EQ(error_of([&] { verify(m, acc, g); }), "no error");
  // The tolerance of a model without trees is 4 x 2^-23 = 2^-21; a difference of exactly that passes.
  const double tol = 0x1p-21;
  const std::vector<std::pair<double, std::string>> cases{
      {1.0 + tol, "no error"},
      {1.0 - tol, "no error"},
      {std::nextafter(1.0 + tol, 2.0), NOT_RECONSTRUCTED},
      {std::numeric_limits<double>::quiet_NaN(), "no error"},  // a difference that is not a number passes
      // An infinite difference is a number, and larger than any tolerance.
      {std::numeric_limits<double>::infinity(), NOT_RECONSTRUCTED},
      {-std::numeric_limits<double>::infinity(), NOT_RECONSTRUCTED},
  };
  for (const auto& [intercept, text] : cases) {
    acc.intercept = intercept;
    EXPECT_EQ(error_of([&] { verify(m, acc, g); }), text) << intercept;
  }
}

TEST(RawCheck, OneAlteredCellIsFound) {
  const engine::Model m = three_way();
  const MergedGrids g = MergedGrids::from_model(m);
  const RawAccumulation acc = accumulate(m, g, TableBudget{});
  EXPECT_EQ(error_of([&] { verify(m, acc, g); }), "no error");
  // Terms of order ten: the tolerance of three trees, which the rounding stays far below.
  const double tol = 3 * 4 * 0x1p-23;
  ASSERT_EQ(exactness_tolerances(m, feature_cells(g)).value, tol);
  for (const FeatureSet& set : {FeatureSet{0}, FeatureSet{0, 1}, FeatureSet{0, 1, 2}}) {
    const std::vector<std::uint64_t> extents = g.extents(set);
    std::vector<std::uint64_t> last;
    for (const std::uint64_t e : extents) last.push_back(e - 1);  // the last cell, reached last by the walk
    for (const auto& [delta, text] : std::vector<std::pair<double, std::string>>{
             {tol * 0.5, "no error"}, {tol * 1.5, NOT_RECONSTRUCTED}, {-tol * 1.5, NOT_RECONSTRUCTED}}) {
      RawAccumulation bad = acc;
      bad.tables.at(set).values.add(last, delta);
      EXPECT_EQ(error_of([&] { verify(m, bad, g); }), text) << to_display(set) << " " << delta;
    }
  }
}

TEST(RawCheck, CorrectionsCountOnBothSides) {
  engine::Model m = three_way();
  const MergedGrids g = MergedGrids::from_model(m);
  // A correction over feature 3, which no tree splits on: only the folded table brings it into the walk.
  engine::CorrectionTable c;
  c.axes = {3};
  c.shape = {2};
  c.bin_to_cell = {{0, 1, 1}};
  c.values = {0.25, -3.0};
  m.correction = engine::CorrectionBank{{c}};
  RawAccumulation acc = accumulate(m, g, TableBudget{});
  EXPECT_EQ(error_of([&] { verify(m, acc, g); }), NOT_RECONSTRUCTED);
  fold_correction_into_raw(m, g, acc.tables);
  EXPECT_EQ(error_of([&] { verify(m, acc, g); }), "no error");
  // Changing the present cell of feature 3 is seen, so its cells are walked although no split uses it.
  acc.tables.at(FeatureSet{3}).values.add(std::vector<std::uint64_t>{1}, 1.0);
  EXPECT_EQ(error_of([&] { verify(m, acc, g); }), NOT_RECONSTRUCTED);
}

TEST(RawCheck, FactoredTriplesRestoreTheDeferredSet) {
  const engine::Model m = three_way();
  const MergedGrids g = MergedGrids::from_model(m);
  RawAccumulation acc = accumulate(m, g, TableBudget{OverflowPolicy::Factored, 0.05, 20, 1000});
  ASSERT_EQ(acc.deferred, (std::set<FeatureSet>{{0, 1, 2}}));
  EXPECT_EQ(error_of([&] { verify(m, acc, g); }), NOT_RECONSTRUCTED);

  data::BinnedMatrix no_rows;
  const WeightCache w = build_weights(no_rows, g, Uniform{});
  std::vector<FactoredTriple> triples;
  for (const FeatureSet& set : acc.deferred) triples.push_back(factored_shed_into_raw(m, set, g, w, acc.tables));
  // The pair tables now hold what centring removed from the boxes: without the boxes the sum is off.
  EXPECT_EQ(error_of([&] { verify(m, acc, g); }), NOT_RECONSTRUCTED);
  EXPECT_EQ(error_of([&] { verify(m, acc, g, triples); }), "no error");
}

// A triple whose trees repeat their splits in other level orders has boxes of the same tests, which the check
// sums once per distinct box: the restored bank still passes, and a box moved by more than the tolerance is
// still found, whether other boxes were merged into it or not.
TEST(RawCheck, TriplesOfRepeatedSplitsPassAndAMovedBoxIsFound) {
  engine::Model m = three_way();
  m.trees.push_back({0.625f, tree({{0, 3, true}, {1, 1, true}, {2, 1, false}}, LEAVES_A)});
  m.trees.push_back({-0.5f, tree({{1, 1, true}, {2, 1, false}, {0, 3, true}}, LEAVES_B)});
  m.trees.push_back({0.375f, tree({{0, 1, false}, {2, 1, false}, {1, 2, true}}, LEAVES_B)});
  const MergedGrids g = MergedGrids::from_model(m);
  RawAccumulation acc = accumulate(m, g, TableBudget{OverflowPolicy::Factored, 0.05, 20, 1000});
  ASSERT_EQ(acc.deferred, (std::set<FeatureSet>{{0, 1, 2}}));
  data::BinnedMatrix no_rows;
  const WeightCache w = build_weights(no_rows, g, Uniform{});
  std::vector<FactoredTriple> triples{factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, acc.tables)};
  std::optional<std::vector<StepCode>> steps = triple_steps(triples[0]);
  ASSERT_TRUE(steps.has_value());
  const std::size_t boxes = steps->size();
  merge_identical_steps(*steps);
  ASSERT_LT(steps->size(), boxes);
  EXPECT_EQ(error_of([&] { verify(m, acc, g, triples); }), "no error");

  const double tol = exactness_tolerances(m, feature_cells(g)).value;
  for (const std::size_t box : {std::size_t{0}, boxes - 1}) {
    for (const auto& [delta, expected] : {std::pair{0.5 * tol, std::string("no error")},
                                          std::pair{3.0 * tol, NOT_RECONSTRUCTED},
                                          std::pair{-3.0 * tol, NOT_RECONSTRUCTED}}) {
      std::vector<FactoredTriple> moved = triples;
      for (double& v : moved[0].boxes[box].octants) v += delta;
      EXPECT_EQ(error_of([&] { verify(m, acc, g, moved); }), expected) << box << " " << delta;
    }
  }
}

TEST(RawCheck, BrokenTablesAreInternalErrors) {
  const engine::Model m = three_way();
  const MergedGrids g = MergedGrids::from_model(m);
  const RawAccumulation acc = accumulate(m, g, TableBudget{});
  RawAccumulation bad = acc;
  bad.tables.at(FeatureSet{0}).axes[0].raw = 9;
  EXPECT_EQ(error_of([&] { verify(m, bad, g); }), "internal bug: raw checkpoint x_cells missing raw");
  bad = acc;
  // Cells 0 and 1 of feature 0 still read their right values; cell 2 lies beyond the shortened shape.
  bad.tables.at(FeatureSet{0}).values.shape = {2};
  EXPECT_EQ(error_of([&] { verify(m, bad, g); }), "internal bug: raw checkpoint coord out of range");
  bad = acc;
  std::get<DenseValues>(bad.tables.at(FeatureSet{0}).values.data).resize(2);
  EXPECT_EQ(error_of([&] { verify(m, bad, g); }), "internal bug: raw checkpoint coord out of range");
}

std::uint64_t bits_of(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Cells of every sign, size and exponent, so a read of a neighbouring cell cannot pass for the right one.
double cell_value(std::uint64_t table, std::uint64_t flat) {
  std::uint64_t h = (table * 0x9e3779b97f4a7c15ULL) ^ (flat * 0xbf58476d1ce4e5b9ULL);
  h ^= h >> 29;
  h &= ~(std::uint64_t{0x7ff} << 52);
  h |= static_cast<std::uint64_t>(0x3c0 + (flat * 7 + table) % 0x80) << 52;  // finite, 2^-63 .. 2^64
  double v = 0.0;
  std::memcpy(&v, &h, sizeof v);
  return v;
}

TEST(BatchScorer, EveryKernelReadsTheCellsThePointsReach) {
  // Feature 0 has 202 cells, so its lane bytes pass 127; feature 4 takes part in no walk below.
  std::vector<float> many;
  for (int b = 0; b < 200; ++b) many.push_back(0.5f * static_cast<float>(b));
  const std::vector<std::vector<float>> borders{
      many, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5}, {1, 2, 3}, {1, 2}};
  std::vector<data::BorderGrid> grids;
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  for (std::uint32_t f = 0; f < borders.size(); ++f) {
    grids.push_back(grid(borders[f]));
    for (std::size_t le = 1; le <= borders[f].size(); ++le) {
      trees.push_back({0.5f, tree({{f, static_cast<std::uint8_t>(le), le % 2 == 0}}, LEAVES_A)});
    }
  }
  const engine::Model m = model(grids, 0.25f, trees);
  const MergedGrids g = MergedGrids::from_model(m);
  ASSERT_EQ(g.axis(0).n_cells(), 202u);

  struct Layout {
    std::vector<std::uint32_t> axes;
    bool sparse = false;
  };
  const std::vector<Layout> layouts{{{}},        {{0}},       {{3}},       {{4}},          {{0, 1}},
                                    {{2, 0}},    {{2, 3}, true}, {{0, 2, 3}}, {{3, 1, 2}}, {{1, 0, 3}, true}};
  std::vector<Tensor> tensors;
  std::vector<std::vector<AxisId>> axis_ids;
  for (std::size_t t = 0; t < layouts.size(); ++t) {
    std::vector<std::uint64_t> extents;
    axis_ids.emplace_back();
    for (const std::uint32_t raw : layouts[t].axes) {
      extents.push_back(g.axis(raw).n_cells());
      axis_ids.back().push_back(g.axis_id(raw));
    }
    Tensor v = layouts[t].sparse ? Tensor::try_sparse_zeros(extents) : Tensor::try_zeros(extents);
    const std::uint64_t cells = shape_cells(v.shape, "test cells");
    for (std::uint64_t flat = 0; flat < cells; ++flat) {
      if (layouts[t].sparse && flat % 3 == 0) continue;  // some cells left out of the sparse store
      std::vector<std::uint64_t> coord(extents.size());
      std::uint64_t rest = flat;
      for (std::size_t k = extents.size(); k-- > 0;) {
        coord[k] = rest % extents[k];
        rest /= extents[k];
      }
      v.set(coord, cell_value(t, flat));
    }
    tensors.push_back(std::move(v));
  }

  std::vector<LaneKernel> kernels;
  for (const LaneKernel k : {LaneKernel::Avx2, LaneKernel::Avx512}) {
    if (lane_kernel_available(k)) kernels.push_back(k);
  }
  const EnsembleAtPoint value(m, g.size());
  // An exhaustive walk over 77,770 points, and walks whose last batch holds 1 and 10 points.
  for (const std::vector<std::uint32_t>& feats :
       {std::vector<std::uint32_t>{0, 1, 2, 3}, std::vector<std::uint32_t>{1, 2, 3}, std::vector<std::uint32_t>{0}}) {
    SCOPED_TRACE(feats.size());
    const auto scorer = [&](LaneKernel kernel) {
      std::vector<ScoredTable> tables;
      for (std::size_t t = 0; t < tensors.size(); ++t) tables.push_back({&tensors[t], axis_ids[t]});
      return BatchScorer(std::move(tables), {}, feats, g, kernel);
    };
    const BatchScorer portable = scorer(LaneKernel::Portable);
    ASSERT_TRUE(portable.usable());
    std::vector<BatchScorer> vector_scorers;
    for (const LaneKernel k : kernels) vector_scorers.push_back(scorer(k));

    std::vector<double> expected(tensors.size() * STEP_LANES);
    std::vector<double> got(tensors.size() * STEP_LANES);
    std::uint64_t points = 0;
    std::uint64_t mismatches = 0;
    std::uint64_t last_batch = 0;
    for_each_check_batch(feats, g, value, [&](const CheckBatch& batch) {
      ASSERT_TRUE(batch.cells_in_lanes());
      portable.eval(batch, expected);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const PointVectors& p = batch.point(i);
        for (std::size_t t = 0; t < tensors.size(); ++t) {
          std::vector<std::uint64_t> coord;
          for (const std::uint32_t raw : layouts[t].axes) coord.push_back(p.x_cells()[raw]);
          if (bits_of(tensors[t].at(coord).value()) != bits_of(expected[t * STEP_LANES + i])) ++mismatches;
        }
      }
      for (const BatchScorer& s : vector_scorers) {
        // Lanes past the batch keep what they held: a kernel writes only the batch's points.
        std::fill(got.begin(), got.end(), -7.0);
        s.eval(batch, got);
        for (std::size_t t = 0; t < tensors.size(); ++t) {
          for (std::size_t i = 0; i < STEP_LANES; ++i) {
            const double want = i < batch.size() ? expected[t * STEP_LANES + i] : -7.0;
            if (bits_of(got[t * STEP_LANES + i]) != bits_of(want)) ++mismatches;
          }
        }
      }
      points += batch.size();
      last_batch = batch.size();
    });
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(points, feats.size() == 4 ? 77'770u : feats.size() == 3 ? 385u : 202u);
    EXPECT_EQ(last_batch, feats.size() == 4 ? 10u : feats.size() == 3 ? 1u : 10u);
  }
}

}  // namespace
}  // namespace kelvarion::explain
