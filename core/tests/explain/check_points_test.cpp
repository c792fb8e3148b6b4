// Check points: participating features, the exhaustive and hashed walks and the vectors of a point, each
// pinned against an independent computation.
#include "explain/check_points.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "explain/grid_models.h"
#include "explain/merged_grids.h"
#include "explain/table_bank.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;

// A merged axis with n borders taken from consecutive model borders.
MergedAxis axis_with(std::size_t n_borders, std::size_t model_axis = 0) {
  MergedAxis a;
  for (std::size_t k = 0; k < n_borders; ++k) {
    a.borders.push_back(static_cast<float>(k));
    a.model_border_index.push_back(k);
  }
  a.model_axis = model_axis;
  a.model_n_bins = static_cast<std::uint16_t>(std::min<std::size_t>(n_borders + 2, 65535));
  return a;
}

MergedGrids grids_with_extents(const std::vector<std::uint64_t>& extents) {
  MergedGrids g;
  for (std::size_t f = 0; f < extents.size(); ++f) g.axes.push_back(axis_with(extents[f] - 2, f));
  return g;
}

std::vector<std::uint32_t> iota_feats(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
  return v;
}

// The sampled walks' hash written out again from its definition (wrapping u64 arithmetic).
std::uint64_t reference_hash(std::uint64_t i, std::uint64_t j) {
  const std::uint64_t s = i * 0x9e3779b97f4a7c15ULL + j * 0xbf58476d1ce4e5b9ULL;
  const std::uint64_t m = s ^ (s >> 30);
  const std::uint64_t z = m * 0xbf58476d1ce4e5b9ULL;
  return z ^ (z >> 27);
}

// The model with a correction of one table over one axis: bin b reads cell bin_to_cell[b].
engine::Model corrected_on(engine::Model m, std::uint32_t axis, std::vector<std::uint32_t> bin_to_cell,
                           std::vector<double> values) {
  engine::CorrectionTable c;
  c.axes = {axis};
  c.shape = {static_cast<std::uint32_t>(values.size())};
  c.bin_to_cell = {std::move(bin_to_cell)};
  c.values = std::move(values);
  m.correction = engine::CorrectionBank{{c}};
  return m;
}

engine::ObliviousTree tree_on(std::vector<std::uint32_t> axes) {
  engine::ObliviousTree t;
  for (const std::uint32_t a : axes) t.splits.push_back({a, 1, false});
  t.depth = static_cast<std::uint8_t>(axes.size());
  return t;
}

engine::Model model_with(std::vector<std::uint32_t> raw_of_axis, std::vector<std::vector<std::uint32_t>> trees) {
  engine::Model m;
  for (const std::uint32_t r : raw_of_axis) m.provenance.push_back({data::FeatureId{r}, data::AxisKind::numeric()});
  for (auto& axes : trees) m.trees.emplace_back(1.0f, tree_on(std::move(axes)));
  return m;
}

TEST(CheckPointFeatures, ModelAndGateFeaturesAreSortedDistinctRawIds) {
  // Axis a carries raw feature raw_of_axis[a]; splits name axes in any order, features repeat across trees.
  const engine::Model m = model_with({3, 1, 0}, {{2, 0}, {1}, {0, 1}});
  EXPECT_EQ(model_features(m), (std::vector<std::uint32_t>{0, 1, 3}));

  TableBank bank;
  bank.tables.resize(2);
  bank.tables[0].feature_set = FeatureSet{1, 4};
  bank.tables[1].feature_set = FeatureSet{2};
  // Triples hold split features only, so their sets are not read.
  bank.factored.resize(1);
  bank.factored[0].feature_set = FeatureSet{5, 6, 7};
  EXPECT_EQ(gate_features(m, bank), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

  const engine::Model no_trees = model_with({0, 1}, {});
  EXPECT_TRUE(model_features(no_trees).empty());

  const engine::Model broken = model_with({0, 1}, {{0}, {5}});
  EXPECT_EQ(error_of([&] { model_features(broken); }), "internal bug: split axis 5 absent from provenance");
  EXPECT_EQ(error_of([&] { gate_features(broken, bank); }), "internal bug: split axis 5 absent from provenance");
}

TEST(CheckPointWalk, ExhaustiveWalkIsRowMajorWithLastFeatureFastest) {
  const MergedGrids g = grids_with_extents({3, 2, 4});
  const std::vector<std::uint32_t> feats = iota_feats(3);
  std::uint64_t n = 0;
  enumerate_check_points(feats, g, [&](std::span<const std::uint64_t> t) {
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ((t[0] * 2 + t[1]) * 4 + t[2], n) << "point " << n;
    ++n;
  });
  EXPECT_EQ(n, 24u);
}

TEST(CheckPointWalk, NoFeaturesGiveOneEmptyPointWithZeroVectors) {
  const MergedGrids g = grids_with_extents({4, 3});
  std::uint64_t n = 0;
  for_each_check_point({}, g, [&](const PointVectors& p) {
    EXPECT_EQ(std::vector<std::uint32_t>(p.x_cells().begin(), p.x_cells().end()), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(p.rep_bins().begin(), p.rep_bins().end()), (std::vector<std::uint8_t>{0, 0}));
    ++n;
  });
  EXPECT_EQ(n, 1u);
}

TEST(CheckPointWalk, SampleHashMatchesItsDefinition) {
  // Values worked out with arbitrary-precision integers reduced mod 2^64.
  struct Case {
    std::uint64_t i, j, hash;
  };
  const Case cases[] = {
      {0, 0, 0x0},
      {1, 0, 0x6f682616bae3641aULL},
      {0, 1, 0x40506f9a224a1020ULL},
      {5, 2, 0x8e37bc176cf6f7c0ULL},
      {1048575, 4, 0x507ab5dbbe1118ebULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_sample_hash(c.i, c.j), c.hash) << c.i << "," << c.j;
    EXPECT_EQ(reference_hash(c.i, c.j), c.hash) << c.i << "," << c.j;
  }
}

TEST(CheckPointWalk, ExactModIsTheRemainderForEveryDividendAndDivisor) {
  // Divisors around every power of two (where the shift and the reciprocal change) and a few odd ones;
  // dividends at the edges of each divisor's multiples and spread over the whole range.
  std::vector<std::uint64_t> divisors{1, 3, 5, 7, 9, 255, 61681, 1000003, 0xFFFFFFFFFFFFFFFFULL, 0x9e3779b97f4a7c15ULL};
  for (int b = 1; b < 64; ++b) {
    const std::uint64_t p = std::uint64_t{1} << b;
    divisors.insert(divisors.end(), {p - 1, p, p + 1});
  }
  std::uint64_t mismatches = 0;
  std::uint64_t checked = 0;
  for (const std::uint64_t d : divisors) {
    const ExactMod mod(d);
    std::vector<std::uint64_t> as{0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL};
    const std::uint64_t top = 0xFFFFFFFFFFFFFFFFULL / d * d;  // the largest multiple of d
    as.insert(as.end(), {top, top - 1, top + (d - 1), top - d, top - d + 1});
    for (std::uint64_t i = 0; i < 4096; ++i) as.push_back(reference_hash(i, d));
    for (const std::uint64_t a : as) {
      if (mod(a) != a % d) {
        ++mismatches;
        ADD_FAILURE() << a << " mod " << d << ": " << mod(a) << " != " << a % d;
      }
      ++checked;
      if (mismatches > 5) return;
    }
  }
  EXPECT_GT(checked, 700000u);
}

TEST(CheckPointWalk, EveryKernelDrawsTheDefinedCells) {
  // The same divisors as the remainder's test; runs of samples that end inside a vector group, from starts
  // where the stepped sum wraps.
  std::vector<std::uint64_t> divisors{1, 3, 5, 7, 9, 255, 256, 61681, 1000003, 0xFFFFFFFFFFFFFFFFULL, 0x9e3779b97f4a7c15ULL};
  for (int b = 1; b < 64; ++b) {
    const std::uint64_t p = std::uint64_t{1} << b;
    divisors.insert(divisors.end(), {p - 1, p, p + 1});
  }
  std::uint64_t mismatches = 0;
  std::size_t kernels = 0;
  for (const LaneKernel kernel : {LaneKernel::Portable, LaneKernel::Avx2, LaneKernel::Avx512}) {
    if (!lane_kernel_available(kernel)) continue;
    ++kernels;
    for (const std::uint64_t d : divisors) {
      const ExactMod mod(d);
      for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{1048513}, std::uint64_t{0xFFFFFFFFFFFFFFF0ULL}}) {
        for (const std::uint64_t j : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{4095}}) {
          std::vector<std::uint32_t> out(67, 0xDEADBEEF);
          draw_sample_cells(kernel, first, j, mod, 63, out.data());
          for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint32_t want =
                i < 63 ? static_cast<std::uint32_t>(reference_hash(first + i, j) % d) : 0xDEADBEEF;  // none past n
            if (out[i] != want) ++mismatches;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GE(kernels, 1u);
}

TEST(CheckPointWalk, ExhaustiveUpToTheLimitSampledBeyondIt) {
  struct Case {
    std::vector<std::uint64_t> extents;
    std::uint64_t joint;
    bool exhaustive;
  };
  const std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {{1024, 1024}, 1048576, true},                 // exactly 2^20: every cell
      {{17, 61681}, 1048577, false},                 // one more: 2^20 hashed samples
      {{8192, 8192, 8192, 8192, 8192}, saturated, false},  // 2^65 saturates instead of wrapping to 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joint);
    const MergedGrids g = grids_with_extents(c.extents);
    const std::vector<std::uint32_t> feats = iota_feats(c.extents.size());
    const CheckExtents ext = check_extents(feats, g);
    EXPECT_EQ(ext.extents, c.extents);
    EXPECT_EQ(ext.joint, c.joint);
    EXPECT_EQ(ext.exhaustive(), c.exhaustive);

    std::uint64_t n = 0;
    std::uint64_t mismatches = 0;
    std::vector<bool> saw_missing(c.extents.size(), false);
    enumerate_check_points(feats, g, [&](std::span<const std::uint64_t> t) {
      if (c.exhaustive) {
        if (t[0] * c.extents[1] + t[1] != n) ++mismatches;
      } else {
        for (std::size_t j = 0; j < t.size(); ++j) {
          if (t[j] != reference_hash(n, j) % c.extents[j]) ++mismatches;
          if (t[j] == 0) saw_missing[j] = true;
        }
      }
      ++n;
    });
    EXPECT_EQ(n, 1048576u);
    EXPECT_EQ(mismatches, 0u);
    // The uniform sampler draws the missing cell like any other.
    if (c.extents.size() == 2 && !c.exhaustive) {
      EXPECT_TRUE(saw_missing[0] && saw_missing[1]);
    }
  }
}

TEST(CheckPointWalk, FirstVisitErrorEndsTheWalkUnchanged) {
  const MergedGrids g = grids_with_extents({5, 5});
  std::uint64_t n = 0;
  const std::string err = error_of([&] {
    enumerate_check_points(iota_feats(2), g, [&](std::span<const std::uint64_t>) {
      if (++n == 3) throw PbError::invariant_violated(Invariant::Reconstruction);
    });
  });
  EXPECT_EQ(err, "invariant violated: Reconstruction (ensemble == intercept + Σ tables)");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(error_of([&] { check_extents(std::vector<std::uint32_t>{0, 2}, g); }),
            "internal bug: merged grid missing raw feature 2");
}

TEST(CheckPointVectors, CellsGoToRawSlotsAndRepresentativeBinsToModelAxes) {
  // Raw 0 lives on model axis 1 with merged borders taken from model borders 0, 2 and 5; raw 1 on axis 0.
  MergedGrids g;
  g.axes.push_back(axis_with(0, 1));
  g.axes[0].borders = {0.5f, 1.5f, 2.5f};
  g.axes[0].model_border_index = {0, 2, 5};
  g.axes[0].model_n_bins = 9;
  g.axes.push_back(axis_with(2, 0));
  PointVectors p(g);

  struct Case {
    std::vector<std::uint32_t> feats;
    std::vector<std::uint64_t> tuple;
    std::vector<std::uint32_t> x_cells;
    std::vector<std::uint8_t> rep_bins;
  };
  const Case cases[] = {
      {{0}, {3}, {3, 0}, {0, 4}},           // cell 3 lies above model border 2: bin 4
      {{0, 1}, {4, 2}, {4, 2}, {2, 7}},     // last cell: above model border 5, bin 7
      {{1}, {1}, {0, 1}, {1, 0}},           // the previous point's slots are zero again
      {{0, 1}, {0, 0}, {0, 0}, {0, 0}},     // missing cells take the missing bin
      {{0}, {2, 9}, {2, 0}, {0, 2}},        // a longer tuple: only the listed features are read
  };
  for (const Case& c : cases) {
    p.assign(c.feats, c.tuple);
    EXPECT_EQ(std::vector<std::uint32_t>(p.x_cells().begin(), p.x_cells().end()), c.x_cells);
    EXPECT_EQ(std::vector<std::uint8_t>(p.rep_bins().begin(), p.rep_bins().end()), c.rep_bins);
  }

  const std::vector<std::uint32_t> both{0, 1};
  const std::vector<std::uint64_t> one{1};
  EXPECT_EQ(error_of([&] { p.assign(both, one); }), "internal bug: check tuple shorter than feats");
  const std::vector<std::uint32_t> far{2};
  EXPECT_EQ(error_of([&] { p.assign(far, one); }), "internal bug: merged grid missing raw feature 2");
  const std::vector<std::uint32_t> first{0};
  const std::vector<std::uint64_t> beyond{5};
  EXPECT_EQ(error_of([&] { p.assign(first, beyond); }), "internal bug: merged cell escaped border index");
}

// The value's bits in hex, or the error text: two evaluations agree only when both agree to the bit.
template <class F>
std::string outcome(F&& f) {
  std::string text = "no value";
  const std::string error = error_of([&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(f())));
    text = buf;
  });
  return error == "no error" ? text : error;
}

TEST(CheckPointModelValue, EqualsEnsembleValueBitForBitAtEveryRow) {
  using engine::Split;
  using testing::tree;
  const auto rows_of = [](const engine::Model& m) { return m.grids.size(); };
  engine::Model forms = testing::model(
      {testing::grid({1.0f, 2.0f, 3.0f}), testing::grid({0.5f, 1.5f}), testing::grid({-1.0f, 0.0f, 1.0f, 2.0f})},
      -0.3f,
      {
          {0.1f, tree({}, {0.7f})},                                   // no split: leaf 0
          {0.3f, tree({{0, 0, true}}, {0.3f, -0.9f})},                // only the missing code goes low
          {0.7f, tree({{1, 3, false}}, {1.1f, -0.2f})},               // every data code goes low
          {0.05f, tree({{2, 2, true}, {0, 4, false}, {1, 1, true}},   // levels in any axis order
                       {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f})},
          {0.2f, tree({{2, 1, false}, {2, 3, true}}, {0.4f, 0.6f, -0.7f, 0.3f})},  // one axis twice
      });
  const engine::Model corrected = corrected_on(forms, 2, {0, 1, 1, 1, 1, 1}, {0.05, -0.02});
  // The sum of -0.0 and a correction of 0.0 is +0.0: the value keeps that last addition.
  const engine::Model negative_zero = testing::model({testing::grid({1.0f})}, -0.0f, {});
  // Trees the fast path cannot read are handed to the model itself, errors included.
  engine::Model beyond_row = forms;
  beyond_row.trees.push_back({1.0f, tree({{5, 1, true}}, {1.0f, 2.0f})});
  engine::Model four_levels = forms;
  four_levels.trees.push_back({1.0f, tree({{0, 1, false}, {1, 1, false}, {2, 1, false}, {0, 2, false}}, {})});

  // must_see: one outcome the rows must produce; min_distinct: how many different outcomes at least, so that
  // the leaves, levels and missing codes really come into play.
  struct Case {
    const char* name;
    const engine::Model* model;
    std::size_t row_len;
    std::string must_see;
    std::size_t min_distinct;
  };
  const Case cases[] = {
      {"every split form", &forms, rows_of(forms), "", 20},
      {"with a correction", &corrected, rows_of(corrected), "", 20},
      {"negative zero f0", &negative_zero, rows_of(negative_zero), "0000000000000000", 1},
      {"split axis beyond the row", &beyond_row, rows_of(beyond_row),
       "shape mismatch: row has no axis 5 for tree lookup", 1},
      {"four levels", &four_levels, rows_of(four_levels), "internal bug: oblivious leaf index escaped 0..8", 2},
      {"rows shorter than the evaluator expects", &forms, rows_of(forms) + 1, "", 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const EnsembleAtPoint value(*k.model, k.row_len);
    std::size_t rows = 0;
    std::set<std::string> seen;
    testing::for_each_model_row(*k.model, [&](const std::vector<std::uint8_t>& row) {
      const std::string expected = outcome([&] { return k.model->ensemble_f64(row); });
      ASSERT_EQ(outcome([&] { return value(row); }), expected) << "row " << rows;
      seen.insert(expected);
      ++rows;
    });
    EXPECT_GE(seen.size(), k.min_distinct);
    if (!k.must_see.empty()) {
      EXPECT_TRUE(seen.contains(k.must_see)) << k.must_see;
    }
  }
}

// One visited point: its two vectors and the model value's bits (or the value's error text).
struct Seen {
  std::vector<std::uint32_t> x_cells;
  std::vector<std::uint8_t> rep_bins;
  std::string value;

  bool operator==(const Seen&) const = default;
};

Seen seen_at(const PointVectors& p, const std::string& value) {
  return {{p.x_cells().begin(), p.x_cells().end()}, {p.rep_bins().begin(), p.rep_bins().end()}, value};
}

std::string bits_of(double v) {
  return outcome([v] { return v; });
}

// The model's tree sums of `rows` read in lanes, STEP_LANES rows at a time: check(sum, row) for each.
template <class Check>
void for_each_sum_in_lanes(const EnsembleAtPoint& value, std::size_t n_axes,
                           const std::vector<std::vector<std::uint8_t>>& rows, Check check) {
  std::vector<std::uint8_t> lanes(n_axes * STEP_LANES);
  std::vector<double> sums(STEP_LANES);
  for (std::size_t from = 0; from < rows.size(); from += STEP_LANES) {
    const std::size_t n = std::min(STEP_LANES, rows.size() - from);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t a = 0; a < n_axes; ++a) lanes[a * STEP_LANES + i] = rows[from + i][a];
    }
    value.tree_sums(lanes.data(), sums);
    for (std::size_t i = 0; i < n; ++i) check(sums[i], rows[from + i]);
  }
}

// Trees over a few small sets, interleaved in model order, are read one lookup a set: the value is the model's
// sum within the rounding of its additions (each partial sum within |f0| plus the trees' largest terms), and
// the lanes give the same bits as a point read alone. A set of one tree, and every set of a model whose sets
// have one tree each, stays as it was (the test above).
TEST(CheckPointModelValue, TreesFoldedPerSetGiveTheModelsSumWithinItsRoundingInLanesAndAlone) {
  using engine::Split;
  using testing::tree;
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  double terms = 0.0;
  for (std::uint8_t i = 0; i < 90; ++i) {
    std::array<float, 8> l{};
    for (std::size_t k = 0; k < 8; ++k) l[k] = static_cast<float>((i * 31 + k * 17) % 23) / 7.0f - 1.5f;
    const auto b = [&](int m) { return static_cast<std::uint8_t>(1 + (i * m) % 4); };
    std::vector<Split> splits;
    if (i % 3 == 0) splits = {{0, b(1), i % 2 == 0}};
    if (i % 3 == 1) splits = {{1, b(3), false}, {0, b(5), true}};
    if (i % 3 == 2) splits = {{2, b(7), i % 4 == 0}, {0, b(1), false}, {1, b(3), true}};
    // Weights of far apart magnitudes, so that the sums round and their order shows.
    const float alpha = i % 2 == 0 ? 0.37f + 0.01f * static_cast<float>(i % 7) : 3.1e-4f * static_cast<float>(i + 1);
    double largest = 0.0;
    for (const float v : l) largest = std::max(largest, std::fabs(static_cast<double>(alpha) * v));
    terms += largest;
    trees.push_back({alpha, tree(splits, l)});
  }
  trees.push_back({1.0f, tree({{3, 2, false}}, {0.25f, -0.75f})});  // a set of one tree
  const engine::Model m = testing::model({testing::grid({1, 2, 3, 4}), testing::grid({1, 2, 3, 4}),
                                          testing::grid({1, 2, 3, 4}), testing::grid({1, 2, 3})},
                                         -0.3f, trees);
  terms += 0.75;
  const EnsembleAtPoint value(m, m.grids.size());
  ASSERT_TRUE(value.batched(m.grids.size()));
  const double bound = 2.0 * 91.0 * 0x1p-53 * (0.3 + terms);
  std::vector<std::vector<std::uint8_t>> rows;
  bool some_differ = false;
  testing::for_each_model_row(m, [&](const std::vector<std::uint8_t>& row) {
    const double exact = m.ensemble_f64(row);
    EXPECT_LE(std::fabs(value(row) - exact), bound);
    some_differ = some_differ || value(row) != exact;
    rows.push_back(row);
  });
  EXPECT_TRUE(some_differ);
  for_each_sum_in_lanes(value, m.grids.size(), rows, [&](double sum, const std::vector<std::uint8_t>& row) {
    EXPECT_EQ(outcome([&] { return value.with_correction(sum, row); }), outcome([&] { return value(row); }));
  });
}

// Trees that repeat their splits (at other levels, with fewer levels) in sets too small to fold are read as one
// step per distinct split list: the value is the model's sum within the rounding of its additions, lanes and
// point alone agree to the bit, and a tree moved by more than that rounding moves the value.
TEST(CheckPointModelValue, TreesOfTheSameSplitsAreSummedOnceWithinTheModelsRounding) {
  using engine::Split;
  using testing::tree;
  const std::vector<std::vector<Split>> forms = {
      {{0, 2, true}, {1, 1, false}, {2, 3, true}},
      {{2, 3, true}, {0, 2, true}, {1, 1, false}},
      {{1, 1, false}, {2, 3, true}, {0, 2, true}},
      {{1, 2, false}, {0, 1, false}},
      {{0, 1, false}, {1, 2, false}},
  };
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  double terms = 0.0;
  for (std::size_t i = 0; i < 15; ++i) {  // below TREE_GROUP_MIN_TREES per set: every tree stays a step
    std::array<float, 8> l{};
    for (std::size_t k = 0; k < 8; ++k) l[k] = static_cast<float>((i * 31 + k * 17) % 23) / 7.0f - 1.5f;
    const float alpha = i % 2 == 0 ? 0.37f + 0.01f * static_cast<float>(i % 7) : 3.1e-4f * static_cast<float>(i + 1);
    double largest = 0.0;
    for (const float v : l) largest = std::max(largest, std::fabs(static_cast<double>(alpha) * v));
    terms += largest;
    trees.push_back({alpha, tree(forms[i % forms.size()], l)});
  }
  const engine::Model m = testing::model(
      {testing::grid({1, 2, 3, 4}), testing::grid({1, 2, 3}), testing::grid({1, 2, 3, 4, 5})}, -0.3f, trees);
  const double bound = 2.0 * 15.0 * 0x1p-53 * (0.3 + terms);
  engine::Model moved = m;
  moved.trees[7].second.leaves[0] += 1e-3f;

  const EnsembleAtPoint value(m, m.grids.size());
  const EnsembleAtPoint moved_value(moved, moved.grids.size());
  ASSERT_TRUE(value.batched(m.grids.size()));
  std::vector<std::vector<std::uint8_t>> rows;
  bool some_moved = false;
  testing::for_each_model_row(m, [&](const std::vector<std::uint8_t>& row) {
    EXPECT_LE(std::fabs(value(row) - m.ensemble_f64(row)), bound);
    EXPECT_LE(std::fabs(moved_value(row) - moved.ensemble_f64(row)), bound);
    some_moved = some_moved || std::fabs(moved_value(row) - value(row)) > 1e3 * bound;
    rows.push_back(row);
  });
  EXPECT_TRUE(some_moved);
  for_each_sum_in_lanes(value, m.grids.size(), rows, [&](double sum, const std::vector<std::uint8_t>& row) {
    EXPECT_EQ(bits_of(sum + 0.0), bits_of(value(row)));
  });
}

TEST(CheckPointModelValue, ValuedWalksVisitThePlainWalksPointsWithTheEnsembleValue) {
  using engine::Split;
  using testing::tree;
  // Three axes of 5, 4 and 6 merged cells (every border used): 120 points, not a multiple of the batch.
  engine::Model m = testing::model(
      {testing::grid({1.0f, 2.0f, 3.0f}), testing::grid({0.5f, 1.5f}), testing::grid({-1.0f, 0.0f, 1.0f, 2.0f})},
      -0.3f,
      {
          {0.3f, tree({{0, 1, true}}, {0.3f, -0.9f})},
          {0.7f, tree({{1, 1, false}, {0, 2, true}}, {1.1f, -0.2f, 0.6f, 0.35f})},
          {0.05f, tree({{2, 2, true}, {0, 3, false}, {1, 2, true}}, {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f})},
          {0.2f, tree({{2, 1, false}, {2, 3, true}, {2, 4, false}}, {0.4f, 0.6f, -0.7f, 0.3f, 0.9f, -0.1f, 0.2f, 0.8f})},
      });
  const engine::Model corrected = corrected_on(m, 1, {0, 1, 1, 1}, {0.05, -0.02});
  // A split on an axis no row has: the model's own error comes at the first visit.
  engine::Model beyond = m;
  beyond.trees.push_back({1.0f, tree({{7, 1, true}}, {1.0f, 2.0f})});

  const MergedGrids grids = MergedGrids::from_model(m);
  const std::vector<std::uint32_t> feats{0, 1, 2};
  for (const engine::Model* model : std::initializer_list<const engine::Model*>{&m, &corrected, &beyond}) {
    const EnsembleAtPoint value(*model, grids.size());
    const auto plain_value = [&](const PointVectors& p) { return outcome([&] { return model->ensemble_f64(p.rep_bins()); }); };
    std::vector<Seen> plain;
    std::vector<Seen> valued;
    for_each_check_point(feats, grids, [&](const PointVectors& p) { plain.push_back(seen_at(p, plain_value(p))); });
    const std::string error = error_of([&] {
      for_each_valued_check_point(feats, grids, value,
                                  [&](const PointVectors& p, double e) { valued.push_back(seen_at(p, bits_of(e))); });
    });
    if (model == &beyond) {
      EXPECT_EQ(error, "shape mismatch: row has no axis 7 for tree lookup");
      EXPECT_TRUE(valued.empty());
      EXPECT_EQ(plain.front().value, error);
      continue;
    }
    EXPECT_EQ(error, "no error");
    ASSERT_EQ(plain.size(), 120u);
    EXPECT_EQ(valued, plain);
  }

  // A visit's error ends the walk at once, in the middle of a batch, and comes out unchanged.
  const EnsembleAtPoint value(m, grids.size());
  for (const std::size_t stop : {std::size_t{1}, CHECK_VALUE_BATCH, CHECK_VALUE_BATCH + 3, std::size_t{120}}) {
    std::size_t visits = 0;
    const std::string error = error_of([&] {
      for_each_valued_check_point(feats, grids, value, [&](const PointVectors&, double) {
        if (++visits == stop) throw PbError::invariant_violated(Invariant::Reconstruction);
      });
    });
    EXPECT_EQ(error, "invariant violated: Reconstruction (ensemble == intercept + Σ tables)") << stop;
    EXPECT_EQ(visits, stop);
  }
  // An error of the walk itself (here a cell with no representative bin) comes after the points before it.
  MergedGrids short_grids = grids;
  short_grids.axes[2].model_border_index.pop_back();
  std::size_t visits = 0;
  EXPECT_EQ(error_of([&] {
              for_each_valued_check_point(feats, short_grids, value, [&](const PointVectors&, double) { ++visits; });
            }),
            "internal bug: merged cell escaped border index");
  EXPECT_EQ(visits, 5u);  // cells (0, 0, 0..4); the sixth point reaches the dropped border
}

// A digest of a point's two vectors and a value's bits (or error text), for walks too long to keep whole.
std::uint64_t digest_of(const PointVectors& p, const std::string& value) {
  std::uint64_t h = 0x84222325cbf29ce4ULL;
  const auto mix_in = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
  for (const std::uint32_t c : p.x_cells()) mix_in(c);
  for (const std::uint8_t b : p.rep_bins()) mix_in(b + 0x1000u);
  for (const char c : value) mix_in(static_cast<unsigned char>(c) + 0x2000u);
  return h;
}

TEST(CheckPointModelValue, BatchedWalksOverAFewOfManyFeaturesVisitThePlainWalksPoints) {
  using testing::tree;
  // 60 features with six borders each; trees on eight of them, spread over the raw ids, use every border,
  // so those eight have eight merged cells and 8^8 joint cells: past the limit, a sampled walk. The other
  // features take part in no walk; their slots stay zero.
  std::vector<data::BorderGrid> grids;
  for (std::size_t f = 0; f < 60; ++f) grids.push_back(testing::grid({-2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f}));
  const std::vector<std::uint32_t> used{1, 7, 8, 20, 33, 41, 52, 59};
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  for (std::size_t k = 0; k < used.size(); ++k) {
    const std::uint32_t a = used[k];
    const std::uint32_t b = used[(k + 3) % used.size()];
    const std::uint32_t c = used[(k + 5) % used.size()];
    for (std::uint8_t le = 1; le <= 6; ++le) {
      trees.push_back({0.25f, tree({{a, le, le % 2 == 0}}, {0.1f * le, -0.07f * k})});
    }
    trees.push_back({0.5f, tree({{a, 3, true}, {b, 2, false}, {c, 5, true}},
                                {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f * k})});
  }
  const engine::Model m = testing::model(grids, -0.3f, trees);
  // A correction on a used feature reads each point's representative bins.
  const engine::Model corrected = corrected_on(m, used[2], {0, 1, 1, 2, 2, 2, 1, 1}, {0.05, -0.02, 0.125});
  const MergedGrids merged = MergedGrids::from_model(m);
  ASSERT_EQ(model_features(m), used);

  const std::vector<std::uint32_t> few{7, 33, 52};  // 512 joint cells: exhaustive
  for (const engine::Model* model : {&m, &corrected}) {
    for (const std::vector<std::uint32_t>* feats : {&used, &few}) {
      SCOPED_TRACE(feats->size());
      const EnsembleAtPoint value(*model, merged.size());
      std::vector<std::uint64_t> plain;
      for_each_check_point(*feats, merged, [&](const PointVectors& p) {
        plain.push_back(digest_of(p, outcome([&] { return model->ensemble_f64(p.rep_bins()); })));
      });
      ASSERT_EQ(plain.size(), feats == &used ? CHECK_SAMPLE_COUNT : 512u);

      std::size_t k = 0;
      std::uint64_t mismatches = 0;
      for_each_check_batch(*feats, merged, value, [&](const CheckBatch& batch) {
        ASSERT_TRUE(batch.cells_in_lanes());
        for (std::size_t i = 0; i < batch.size(); ++i, ++k) {
          const PointVectors& p = batch.point(i);
          if (k >= plain.size() || digest_of(p, bits_of(batch.model_value(i))) != plain[k]) ++mismatches;
          for (const std::uint32_t f : *feats) {
            if (batch.cell_lanes()[f * STEP_LANES + i] != p.x_cells()[f]) ++mismatches;
          }
        }
      });
      EXPECT_EQ(k, plain.size());
      EXPECT_EQ(mismatches, 0u);
    }
  }
}

TEST(CheckPointModelValue, BlocksHandOverTheBatchesOfTheWalkInWalkOrder) {
  using testing::tree;
  // Feature 0 has 254 borders, every one split on: 256 merged cells with the missing one, the most a lane
  // byte holds. Features 1 to 3 have a few cells each.
  std::vector<float> many;
  for (int k = 0; k < 254; ++k) many.push_back(0.01f * static_cast<float>(k));
  const std::vector<data::BorderGrid> grids{testing::grid(many), testing::grid({-1.0f, 0.0f, 1.0f}),
                                            testing::grid({0.5f, 1.5f}), testing::grid({-2.0f, 2.0f, 4.0f, 6.0f})};
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  for (int b = 1; b <= 254; ++b) {
    trees.push_back({0.01f, tree({{0, static_cast<std::uint8_t>(b), b % 3 == 0}}, {0.1f * static_cast<float>(b), -0.2f})});
  }
  for (std::uint8_t b = 1; b <= 3; ++b) {
    trees.push_back({0.3f, tree({{1, b, true}, {2, static_cast<std::uint8_t>(1 + b % 2), false}, {3, b, true}},
                                {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f * b})});
  }
  trees.push_back({0.3f, tree({{3, 4, false}}, {0.25f, -0.75f})});
  const engine::Model m = testing::model(grids, 0.2f, trees);
  const engine::Model corrected = corrected_on(m, 3, {0, 0, 1, 1, 1, 0}, {0.05, -0.02});
  const MergedGrids merged = MergedGrids::from_model(m);
  ASSERT_EQ(merged.axes[0].n_cells(), 256u);
  // Cells past a byte, on grids made by hand: the walk itself fails at the first cell whose representative
  // bin needs more than a byte, after the points before it.
  const MergedGrids wide = grids_with_extents({300, 5});
  const engine::Model plain = testing::model({}, 0.2f, {});

  struct Case {
    const char* name;
    const engine::Model* model;
    const MergedGrids* grids;
    std::vector<std::uint32_t> feats;
    const char* error;
  };
  const std::vector<Case> cases{
      {"exhaustive", &m, &merged, {0, 1, 3}, "no error"},
      {"exhaustive, corrected", &corrected, &merged, {0, 2, 3}, "no error"},
      {"every feature, sampled", &corrected, &merged, {0, 1, 2, 3}, "no error"},
      {"cells past a byte", &plain, &wide, {0, 1}, "internal bug: representative model bin exceeded u8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const EnsembleAtPoint value(*k.model, k.grids->size());
    std::vector<std::uint64_t> batched;
    const std::string error = error_of([&] {
      for_each_check_batch(k.feats, *k.grids, value, [&](const CheckBatch& batch) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          batched.push_back(digest_of(batch.point(i), outcome([&] { return batch.model_value(i); })));
        }
      });
    });
    EXPECT_EQ(error, k.error);
    ASSERT_GT(batched.size(), 16 * CHECK_VALUE_BATCH);
    // No room kept beside the batches, then more than a block's room for each: blocks of many and of one.
    for (const std::size_t extra : {std::size_t{0}, CHECK_BLOCK_BYTES}) {
      std::vector<std::uint64_t> blocked;
      std::size_t largest = 0;
      std::size_t short_batches = 0;
      EXPECT_EQ(error_of([&] {
                  for_each_check_block(k.feats, *k.grids, value, extra, [&](std::span<const CheckBatch> block) {
                    largest = std::max(largest, block.size());
                    // Every point is read once its whole block is drawn.
                    for (const CheckBatch& batch : block) {
                      EXPECT_TRUE(batch.cells_in_lanes());
                      short_batches += batch.size() < CHECK_VALUE_BATCH ? 1 : 0;
                      for (std::size_t i = 0; i < batch.size(); ++i) {
                        blocked.push_back(digest_of(batch.point(i), outcome([&] { return batch.model_value(i); })));
                      }
                    }
                  });
                }),
                k.error);
      EXPECT_EQ(blocked, batched);
      EXPECT_LE(short_batches, 1u);
      EXPECT_EQ(largest, extra == 0 ? CHECK_BLOCK_MAX : 1u);
    }
  }
}

}  // namespace
}  // namespace kelvarion::explain
