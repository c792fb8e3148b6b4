#include "explain/factored.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/model.h"
#include "error.h"
#include "explain/accumulate.h"
#include "explain/grid_models.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/tensor.h"
#include "test_support.h"

using kelvarion::test_support::error_of;

namespace {

using namespace kelvarion;
using namespace kelvarion::explain;
using engine::ObliviousTree;
using engine::Split;

ObliviousTree tree(std::vector<Split> splits, std::array<float, 8> leaves) {
  ObliviousTree t;
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

// Tree A splits on axes 2, 0, 1 (in that level order); tree B on 0, 1, 2; tree C only on the pair {0, 1}.
const ObliviousTree TREE_A = tree({{2, 3, true}, {0, 1, false}, {1, 2, true}},
                                  {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.25f});
const ObliviousTree TREE_B = tree({{0, 3, true}, {1, 1, false}, {2, 1, false}},
                                  {1.0f, 0.125f, -0.75f, 3.0f, -1.5f, 0.625f, 2.5f, -0.25f});
const ObliviousTree TREE_C = tree({{0, 2, false}, {1, 1, true}}, {0.3f, -0.6f, 0.9f, -1.2f, 0, 0, 0, 0});

engine::Model model_of(std::vector<std::pair<float, ObliviousTree>> trees) {
  engine::Model m;
  m.f0 = 0.0f;
  m.grids = {{{1.0f, 2.0f, 3.0f}, 5, 0}, {{10.0f, 20.0f}, 4, 0}, {{0.5f, 1.5f, 2.5f, 3.5f}, 6, 0}};
  for (std::uint32_t a = 0; a < 3; ++a) m.provenance.push_back({data::FeatureId{a}, data::AxisKind::numeric()});
  m.trees = std::move(trees);
  return m;
}

WeightCache uneven_weights(const MergedGrids& g) {
  WeightCache cache;
  for (std::size_t r = 0; r < g.size(); ++r) {
    std::vector<double> w;
    double total = 0.0;
    for (std::uint64_t c = 0; c < g.axes[r].n_cells(); ++c) {
      w.push_back(1.0 + static_cast<double>((c * 5 + r * 2) % 7));
      total += w.back();
    }
    for (double& x : w) x /= total;
    cache.axis_weights.push_back(std::move(w));
  }
  return cache;
}

std::vector<std::vector<std::uint64_t>> all_points(const MergedGrids& g) {
  std::vector<std::uint32_t> extents;
  for (const auto& a : g.axes) extents.push_back(static_cast<std::uint32_t>(a.n_cells()));
  std::vector<std::vector<std::uint64_t>> out;
  std::vector<std::uint64_t> p(extents.size(), 0);
  do {
    out.push_back(p);
  } while (next_coord(p, extents));
  return out;
}

std::vector<std::uint32_t> cells_of(const std::vector<std::uint64_t>& p) { return {p.begin(), p.end()}; }

// The model's own value of the listed trees at the representative bins of a merged point.
double trees_at(const engine::Model& m, const MergedGrids& g, const std::vector<std::uint64_t>& p,
                const std::vector<std::size_t>& which) {
  std::vector<std::uint8_t> row(m.grids.size(), 0);
  for (std::size_t r = 0; r < p.size(); ++r) row[g.axes[r].model_axis] = g.axes[r].rep_model_bin(p[r]);
  double s = 0.0;
  for (const std::size_t t : which) {
    s += static_cast<double>(m.trees[t].first) * static_cast<double>(m.trees[t].second.lookup(row));
  }
  return s;
}

double pair_value(const RawTables& raw, FeatureSet pair, const std::vector<std::uint64_t>& p) {
  const auto it = raw.find(pair);
  if (it == raw.end()) return 0.0;
  return it->second.values.at(std::vector<std::uint64_t>{p[pair[0]], p[pair[1]]}).value();
}

double triple_weight(const FactoredTriple& t, const std::vector<std::uint64_t>& p) {
  return t.weights[0][p[0]] * t.weights[1][p[1]] * t.weights[2][p[2]];
}

TEST(FactoredShed, BoxesPlusPairTablesReproduceTheTreesAndBoxesAreCentred) {
  const engine::Model m = model_of({{0.8f, TREE_A}, {1.25f, TREE_C}, {1.1f, TREE_B}});
  const MergedGrids g = MergedGrids::from_model(m);
  const WeightCache w = uneven_weights(g);
  RawTables raw;
  const FactoredTriple t = factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, raw);

  // Tree C's support is a proper subset: not a box. A and B stay two boxes, in model order.
  ASSERT_EQ(t.boxes.size(), 2u);
  EXPECT_EQ(t.feature_set, (FeatureSet{0, 1, 2}));
  EXPECT_EQ(t.axes, g.axis_ids(FeatureSet{0, 1, 2}));
  for (const FeatureSet pair : {FeatureSet{0, 1}, FeatureSet{0, 2}, FeatureSet{1, 2}}) {
    ASSERT_TRUE(raw.contains(pair));
    EXPECT_TRUE(raw.at(pair).values.is_dense());
    EXPECT_EQ(raw.at(pair).axes, g.axis_ids(pair));
    EXPECT_EQ(raw.at(pair).feature_set, pair);
  }
  EXPECT_EQ(raw.size(), 3u);

  for (const auto& p : all_points(g)) {
    const double rebuilt = t.eval(cells_of(p)) + pair_value(raw, {0, 1}, p) + pair_value(raw, {0, 2}, p) +
                           pair_value(raw, {1, 2}, p);
    EXPECT_NEAR(rebuilt, trees_at(m, g, p, {0, 2}), 1e-12);
  }
  for (const TripleBox& box : t.boxes) {
    const SideWeights sw = side_weights(box, t.weights);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(sw.lo[k] + sw.hi[k], 1.0, 1e-15);
      for (std::size_t o = 0; o < 8; ++o) {
        if (o & (1U << k)) continue;
        EXPECT_NEAR(sw.hi[k] * box.octants[o] + sw.lo[k] * box.octants[o + (1U << k)], 0.0, 1e-12);
      }
    }
  }
  // The variance is the weighted variance of the boxes' sum over every joint cell.
  long double s1 = 0.0L;
  long double s2 = 0.0L;
  for (const auto& p : all_points(g)) {
    const long double v = t.eval(cells_of(p));
    s1 += triple_weight(t, p) * v;
    s2 += triple_weight(t, p) * v * v;
  }
  EXPECT_NEAR(s1, 0.0, 1e-12);
  EXPECT_NEAR(t.variance, static_cast<double>(s2 - s1 * s1), 1e-12);
}

// The same function written with its splits in another level order gives the same box: bit k is always the
// k-th smallest raw feature.
TEST(FactoredShed, SplitOrderDoesNotChangeTheBox) {
  // TREE_A's leaf bits are (axis 2, axis 0, axis 1); reorder them to (axis 0, axis 1, axis 2).
  std::array<float, 8> leaves{};
  for (std::size_t b = 0; b < 8; ++b) {
    const std::size_t b0 = b & 1, b1 = (b >> 1) & 1, b2 = (b >> 2) & 1;
    leaves[b] = TREE_A.leaves[b2 + 2 * b0 + 4 * b1];
  }
  const ObliviousTree sorted = tree({TREE_A.splits[1], TREE_A.splits[2], TREE_A.splits[0]}, leaves);
  const engine::Model ma = model_of({{0.8f, TREE_A}});
  const engine::Model ms = model_of({{0.8f, sorted}});
  const MergedGrids g = MergedGrids::from_model(ma);
  ASSERT_EQ(g, MergedGrids::from_model(ms));
  const WeightCache w = uneven_weights(g);
  RawTables ra;
  RawTables rs;
  const FactoredTriple ta = factored_shed_into_raw(ma, FeatureSet{0, 1, 2}, g, w, ra);
  const FactoredTriple ts = factored_shed_into_raw(ms, FeatureSet{0, 1, 2}, g, w, rs);
  ASSERT_EQ(ta.boxes.size(), 1u);
  EXPECT_EQ(ta.boxes, ts.boxes);
  EXPECT_EQ(ra, rs);

  // One box: variance = sum of octant^2 times the side weight of each axis.
  const SideWeights sw = side_weights(ta.boxes[0], ta.weights);
  double expected = 0.0;
  for (std::size_t o = 0; o < 8; ++o) {
    double mass = 1.0;
    for (std::size_t k = 0; k < 3; ++k) mass *= (o >> k) & 1 ? sw.lo[k] : sw.hi[k];
    expected += ta.boxes[0].octants[o] * ta.boxes[0].octants[o] * mass;
  }
  EXPECT_NEAR(ta.variance, expected, 1e-13);
}

// Masks follow the split test at each merged cell's representative bin; missing goes low exactly when the
// split sends it left; the export gives back each split's model border and missing side.
TEST(FactoredShed, MasksAndExportFollowTheSplits) {
  const engine::Model m = model_of({{0.8f, TREE_A}});
  const MergedGrids g = MergedGrids::from_model(m);
  RawTables raw;
  const FactoredTriple t = factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, uneven_weights(g), raw);
  ASSERT_EQ(t.boxes.size(), 1u);
  const TripleBox& box = t.boxes[0];
  for (std::size_t k = 0; k < 3; ++k) {
    const Split& s = *std::find_if(TREE_A.splits.begin(), TREE_A.splits.end(),
                                   [&](const Split& x) { return x.axis == k; });
    ASSERT_EQ(box.masks[k].size(), g.axes[k].n_cells());
    EXPECT_EQ(box.masks[k][0] != 0, s.missing_left);
    for (std::uint64_t c = 1; c < g.axes[k].n_cells(); ++c) {
      EXPECT_EQ(box.masks[k][c] != 0, engine::split_goes_left(s, g.axes[k].rep_model_bin(c))) << k << " " << c;
    }
  }
  const std::vector<FactoredBoxExport> exported = t.export_boxes();
  ASSERT_EQ(exported.size(), 1u);
  for (std::size_t k = 0; k < 3; ++k) {
    const Split& s = *std::find_if(TREE_A.splits.begin(), TREE_A.splits.end(),
                                   [&](const Split& x) { return x.axis == k; });
    EXPECT_EQ(exported[0].thresholds[k], m.grids[k].borders[s.bin_le - 1]);
    EXPECT_EQ(exported[0].missing_left[k], s.missing_left);
  }
  EXPECT_EQ(exported[0].octants, box.octants);
}

// Centring removes, per axis, a function of the other two axes only; adding those back gives the box.
TEST(FactoredShed, CentringCapturesWhatItRemoves) {
  const std::array<double, 8> original{1.0, -2.0, 3.5, 0.25, -1.75, 4.0, 0.5, -3.0};
  const std::array<double, 3> lo{0.25, 0.5, 0.8};
  const std::array<double, 3> hi{0.75, 0.5, 0.2};
  std::array<double, 8> v = original;
  const CapturedMeans captured = center_box_capturing(v, lo, hi);
  for (std::size_t o = 0; o < 8; ++o) {
    double rebuilt = v[o];
    for (std::size_t k = 0; k < 3; ++k) {
      // Remaining positions p < q; j = 2 * (low on p) + (low on q).
      const std::size_t p = k == 0 ? 1 : 0;
      const std::size_t q = k == 2 ? 1 : 2;
      rebuilt += captured[k][2 * ((o >> p) & 1) + ((o >> q) & 1)];
    }
    EXPECT_NEAR(rebuilt, original[o], 1e-14) << o;
    for (std::size_t k = 0; k < 3; ++k) {
      if ((o >> k) & 1) continue;
      EXPECT_NEAR(hi[k] * v[o] + lo[k] * v[o + (1U << k)], 0.0, 1e-14);
    }
  }
  // Hand-worked first capture: axis 0 at the all-high corner, 0.75 x 1.0 + 0.25 x -2.0.
  EXPECT_EQ(captured[0][0], 0.25);
}

TEST(FactoredShed, ExistingPairTablesAreAddedIntoAndTheSetsOwnTableIsDropped) {
  const engine::Model m = model_of({{0.8f, TREE_A}, {1.1f, TREE_B}});
  const MergedGrids g = MergedGrids::from_model(m);
  const WeightCache w = uneven_weights(g);
  RawTables fresh;
  factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, fresh);

  RawTables existing;
  RawTable pair;
  pair.feature_set = FeatureSet{0, 2};
  pair.axes = g.axis_ids(pair.feature_set);
  pair.values = Tensor::try_zeros(g.extents(pair.feature_set));
  auto& dense = std::get<DenseValues>(pair.values.data);
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = 0.5 * static_cast<double>(i);
  const DenseValues before = dense;
  existing.insert_or_assign(pair.feature_set, pair);
  RawTable own;
  own.feature_set = FeatureSet{0, 1, 2};
  own.axes = g.axis_ids(own.feature_set);
  own.values = Tensor::try_zeros(g.extents(own.feature_set));
  existing.insert_or_assign(own.feature_set, std::move(own));

  factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, existing);
  EXPECT_FALSE(existing.contains(FeatureSet{0, 1, 2}));
  const auto& after = std::get<DenseValues>(existing.at(FeatureSet{0, 2}).values.data);
  const auto& shed = std::get<DenseValues>(fresh.at(FeatureSet{0, 2}).values.data);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_NEAR(after[i], before[i] + shed[i], 1e-12);
  EXPECT_EQ(existing.at(FeatureSet{0, 1}), fresh.at(FeatureSet{0, 1}));
}

TEST(FactoredShed, NoMatchingTreeGivesAnEmptyTripleOfZeroVariance) {
  const engine::Model m = model_of({{1.25f, TREE_C}});
  const MergedGrids g = MergedGrids::from_model(m);
  RawTables raw;
  const FactoredTriple t = factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, uneven_weights(g), raw);
  EXPECT_TRUE(t.boxes.empty());
  EXPECT_EQ(t.variance, 0.0);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(t.eval(std::vector<std::uint32_t>{1, 1, 1}), 0.0);
}

TEST(FactoredShed, Errors) {
  const engine::Model m = model_of({{0.8f, TREE_A}});
  const MergedGrids g = MergedGrids::from_model(m);
  const WeightCache w = uneven_weights(g);
  RawTables raw;
  const FactoredTriple t = factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, raw);
  FactoredTriple no_low = t;
  no_low.boxes[0].masks[1].assign(no_low.boxes[0].masks[1].size(), 0);
  no_low.boxes[0].masks[1][0] = 1;  // only the missing cell is low
  FactoredTriple short_mask = t;
  short_mask.boxes[0].masks[2].resize(1);
  WeightCache short_cache = w;
  short_cache.axis_weights.pop_back();

  struct Case {
    std::string name;
    std::function<void()> run;
    std::string error;
  };
  const std::vector<Case> cases{
      {"x_cells too short", [&] { t.eval(std::vector<std::uint32_t>{0, 0}); },
       "shape mismatch: x_cells missing raw 2 for factored eval"},
      {"order-2 set", [&] { factored_shed_into_raw(m, FeatureSet{0, 1}, g, w, raw); },
       "internal bug: factored_shed_into_raw requires an order-3 support"},
      {"weights missing", [&] { factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, short_cache, raw); },
       "internal bug: weight cache missing raw feature 2"},
      {"export without a low finite cell", [&] { no_low.export_boxes(); },
       "internal bug: factored box has no low finite cell"},
      {"eval beyond a mask", [&] { short_mask.eval(std::vector<std::uint32_t>{0, 0, 3}); },
       "internal bug: factored eval cell escaped low mask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.run), c.error);
  }
}

// 160 trees over the three axes with thresholds of every kind (missing low or not, thresholds equal, nested or
// at the ends), on grids of n_borders borders per axis (the usual grids when those have as many).
engine::Model many_boxes_model(const std::array<std::uint32_t, 3>& n_borders) {
  std::vector<std::pair<float, ObliviousTree>> trees;
  for (std::uint32_t i = 0; i < 160; ++i) {
    std::array<float, 8> leaves{};
    for (std::size_t k = 0; k < 8; ++k) leaves[k] = static_cast<float>((i * 13 + k * 7) % 19) / 5.0f - 1.9f;
    std::vector<Split> splits;
    for (std::uint32_t d = 0; d < 3; ++d) {
      const std::uint32_t axis = (i + d) % 3;
      const auto bin_le = static_cast<std::uint8_t>(1 + (i * (d + 2) + d) % n_borders[axis]);
      splits.push_back({axis, bin_le, (i + d) % 3 == 0});
    }
    trees.push_back({0.1f + 0.01f * static_cast<float>(i), tree(splits, leaves)});
  }
  engine::Model m = model_of(trees);
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    if (m.grids[axis].borders.size() == n_borders[axis]) continue;
    data::BorderGrid grid;
    for (std::uint32_t b = 0; b < n_borders[axis]; ++b) grid.borders.push_back(static_cast<float>(b + 1));
    grid.n_bins = static_cast<std::uint16_t>(n_borders[axis] + 2);
    m.grids[axis] = grid;
  }
  return m;
}

// The variance is the sum of the boxes' inner products in the fixed order, to the bit, under every lane kernel,
// for masks of another form and for an infinite octant. 160 boxes, so that rows end at every place in a group of
// 32 boxes and a block of 8; on the wider grids the last rows are too short to table their masses (a box per
// 8 cells of the axes) and are found box by box.
TEST(FactoredShed, VarianceIsTheInnerProductsSummedInOrderToTheBit) {
  const auto in_order = [](const FactoredTriple& tr) {
    double v = 0.0;
    for (std::size_t i = 0; i < tr.boxes.size(); ++i) {
      v += tr.inner(i, i);
      for (std::size_t j = i + 1; j < tr.boxes.size(); ++j) {
        const double x = tr.inner(i, j);
        v += x + x;
      }
    }
    return v;
  };
  const auto every_kernel_matches = [](const FactoredTriple& tr, double expected) {
    for (const auto& [kernel, name] : explain::testing::LANE_KERNELS) {
      if (!lane_kernel_available(kernel)) continue;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(triple_variance_with(kernel, tr)), std::bit_cast<std::uint64_t>(expected))
          << name;
    }
  };
  for (const std::array<std::uint32_t, 3> n_borders :
       {std::array<std::uint32_t, 3>{3, 2, 4}, std::array<std::uint32_t, 3>{40, 30, 50}}) {
    SCOPED_TRACE(::testing::PrintToString(n_borders));
    const engine::Model m = many_boxes_model(n_borders);
    const MergedGrids g = MergedGrids::from_model(m);
    const WeightCache w = uneven_weights(g);
    RawTables raw;
    FactoredTriple t = factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, raw);
    ASSERT_EQ(t.boxes.size(), 160u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(t.variance), std::bit_cast<std::uint64_t>(in_order(t)));
    every_kernel_matches(t, t.variance);

    // An infinite octant: a product of it with an exactly zero mass must add nothing (not a NaN). With every
    // octant positive no two infinite products cancel, so the sum in order is +inf.
    FactoredTriple infinite = t;
    for (TripleBox& box : infinite.boxes) {
      for (double& o : box.octants) o = std::abs(o) + 0.125;
    }
    infinite.boxes[37].octants[5] = std::numeric_limits<double>::infinity();
    const double expected = in_order(infinite);
    EXPECT_EQ(expected, std::numeric_limits<double>::infinity());
    every_kernel_matches(infinite, expected);

    // A mask whose low cells are not a prefix: the inner products themselves are taken.
    t.boxes[7].masks[1][1] = 0;
    t.boxes[7].masks[1][2] = 1;
    every_kernel_matches(t, in_order(t));
  }

  const engine::Model m = many_boxes_model({3, 2, 4});
  const MergedGrids g = MergedGrids::from_model(m);
  const WeightCache w = uneven_weights(g);
  RawTables raw;
  factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, raw);

  // The shed of all boxes in one pass leaves each pair cell with the bits of shedding box after box, which
  // is what happens when a pair table is already there sparse.
  RawTables one_by_one;
  for (const FeatureSet pair : {FeatureSet{1, 2}, FeatureSet{0, 2}, FeatureSet{0, 1}}) {
    one_by_one[pair] = RawTable{Tensor::try_sparse_zeros(g.extents(pair)), g.axis_ids(pair), pair};
  }
  const FactoredTriple again = factored_shed_into_raw(m, FeatureSet{0, 1, 2}, g, w, one_by_one);
  ASSERT_EQ(raw.size(), 3u);
  for (const auto& [pair, table] : raw) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::uint32_t>(pair.begin(), pair.end())));
    ASSERT_TRUE(table.values.is_dense());
    ASSERT_TRUE(one_by_one.at(pair).values.is_sparse());
    const std::vector<double> together = table.values.dense_values();
    const std::vector<double> in_turn = one_by_one.at(pair).values.dense_values();
    ASSERT_EQ(together.size(), in_turn.size());
    for (std::size_t c = 0; c < together.size(); ++c) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(together[c]), std::bit_cast<std::uint64_t>(in_turn[c])) << c;
    }
  }
}

}  // namespace
