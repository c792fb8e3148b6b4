// Tree masses: every kernel gives each tree the bits of the plain odometer sum over its support, whatever
// the number of trees summed side by side, and the first tree that cannot be read names its error.
#include "explain/tree_mass.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "explain/grid_models.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;

TEST(TreeMass, EveryKernelGivesEachTreeTheOdometerSumToTheBit) {
  // Three features of 9, 7 and 11 merged cells (every border used by the stumps below), and weights with long
  // expansions, so that a product or a sum taken in another order rounds differently.
  engine::Model m = testing::model({testing::grid({1, 2, 3, 4, 5, 6, 7}), testing::grid({1, 2, 3, 4, 5}),
                                    testing::grid({1, 2, 3, 4, 5, 6, 7, 8, 9})},
                                   0.0f, {});
  const std::array<float, 8> leaves{0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f};
  for (std::uint8_t b = 1; b <= 9; ++b) {
    m.trees.push_back({1.0f, testing::tree({{2, b, b % 2 == 0}}, leaves)});
    if (b <= 7) m.trees.push_back({1.0f, testing::tree({{0, b, false}}, leaves)});
    if (b <= 5) m.trees.push_back({1.0f, testing::tree({{1, b, true}}, leaves)});
  }
  // 90 trees on all three features (two full sets of side-by-side lanes and a partial one of 26, which the
  // kernels that take the lanes in blocks of 8 or 16 end mid-block), levels in every axis order, interleaved
  // with pairs.
  for (std::uint32_t i = 0; i < 90; ++i) {
    std::array<float, 8> l{};
    for (std::size_t k = 0; k < 8; ++k) l[k] = static_cast<float>((i * 31 + k * 17) % 23) / 7.0f - 1.5f;
    const std::vector<engine::Split> orders[] = {
        {{0, static_cast<std::uint8_t>(1 + i % 7), i % 3 == 0},
         {1, static_cast<std::uint8_t>(1 + i % 5), true},
         {2, static_cast<std::uint8_t>(1 + i % 9), false}},
        {{2, static_cast<std::uint8_t>(1 + (i * 5) % 9), true},
         {0, static_cast<std::uint8_t>(1 + (i * 3) % 7), false},
         {1, static_cast<std::uint8_t>(1 + i % 5), i % 2 == 0}},
    };
    m.trees.push_back({0.5f, testing::tree(orders[i % 2], l)});
    if (i % 9 == 0) m.trees.push_back({0.25f, testing::tree({{1, 2, false}, {2, 4, true}}, l)});
  }
  WeightCache w;
  for (const std::size_t n : {9u, 7u, 11u}) {
    std::vector<double> v;
    for (std::size_t c = 0; c < n; ++c) v.push_back(1.0 / static_cast<double>(3 + 2 * c + n));
    w.axis_weights.push_back(v);
  }
  const MergedGrids grids = MergedGrids::from_model(m);
  for (const auto& [kernel, name] : testing::LANE_KERNELS) {
    if (!lane_kernel_available(kernel)) continue;
    SCOPED_TRACE(name);
    const std::vector<double> masses = tree_masses_with(kernel, m, grids, w);
    ASSERT_EQ(masses.size(), m.trees.size());
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(masses[t]),
                std::bit_cast<std::uint64_t>(testing::reference_tree_mass(m, m.trees[t].second, w)))
          << "tree " << t;
    }
  }
}

TEST(TreeMass, CheckMassesTakeLargeSupportsFromTheirSidesWithinTheWalksBound) {
  // Three features of 22 merged cells, and one of 3. A tree over two or three of the large features has
  // 8 N + 32 <= C (392 <= 484, 560 <= 10,648): its mass comes from its sides, within (8 N + 32) u of the walk's
  // largest leaf of the exact mass and so of the walk's; a tree over one feature, or over the small one and a
  // large one (8 x 26 + 32 > 66), keeps the walk's bits.
  std::vector<float> borders;
  for (int b = 1; b <= 20; ++b) borders.push_back(static_cast<float>(b));
  engine::Model m = testing::model({testing::grid(borders), testing::grid(borders), testing::grid(borders),
                                    testing::grid({1})},
                                   0.0f, {});
  const std::array<float, 8> leaves{0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f};
  for (std::uint8_t b = 1; b <= 20; ++b) {
    m.trees.push_back({1.0f, testing::tree({{0, b, b % 2 == 0}}, leaves)});
    m.trees.push_back({1.0f, testing::tree({{1, b, false}}, leaves)});
    m.trees.push_back({1.0f, testing::tree({{2, b, true}}, leaves)});
  }
  m.trees.push_back({1.0f, testing::tree({{3, 1, false}, {0, 7, true}}, leaves)});
  for (std::uint8_t i = 0; i < 30; ++i) {
    m.trees.push_back({0.5f, testing::tree({{2, static_cast<std::uint8_t>(1 + i % 20), i % 2 == 0},
                                            {0, static_cast<std::uint8_t>(1 + (i * 7) % 20), i % 3 == 0}},
                                           leaves)});
    m.trees.push_back({0.5f, testing::tree({{1, static_cast<std::uint8_t>(1 + (i * 3) % 20), false},
                                            {0, static_cast<std::uint8_t>(1 + (i * 11) % 20), i % 2 == 1},
                                            {2, static_cast<std::uint8_t>(1 + (i * 13) % 20), true}},
                                           leaves)});
  }
  WeightCache w;
  for (const std::size_t n : {22u, 22u, 22u, 3u}) {
    std::vector<double> v;
    double total = 0.0;
    for (std::size_t c = 0; c < n; ++c) total += v.emplace_back(1.0 / static_cast<double>(3 + 2 * c + n));
    for (double& x : v) x /= total;
    w.axis_weights.push_back(v);
  }
  const MergedGrids grids = MergedGrids::from_model(m);
  const std::vector<double> walked = tree_masses(m, grids, w);
  const std::vector<double> checked = check_masses(m, grids, w);
  ASSERT_EQ(checked.size(), m.trees.size());
  std::size_t by_sides = 0;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const std::size_t depth = m.trees[t].second.splits.size();
    const bool small = depth == 1 || m.trees[t].second.splits[0].axis == 3;
    if (small) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(checked[t]), std::bit_cast<std::uint64_t>(walked[t])) << "tree " << t;
      continue;
    }
    const double n = depth == 2 ? 45.0 : 66.0;
    const double cells = depth == 2 ? 484.0 : 10648.0;
    EXPECT_LE(std::fabs(checked[t] - walked[t]), (8.0 * n + 32.0 + cells) * 0x1p-53 * 2.0) << "tree " << t;
    by_sides += checked[t] != walked[t] ? 1 : 0;
  }
  // The sides do round otherwise than the walk for some trees, so the bound is what is tested.
  EXPECT_GT(by_sides, 0u);
}

TEST(TreeMass, FirstUnreadableTreeNamesItsError) {
  engine::Model m = testing::model({testing::grid({1, 2}), testing::grid({1, 2})}, 0.0f, {});
  const std::array<float, 8> leaves{1, 2, 3, 4, 5, 6, 7, 8};
  m.trees.push_back({1.0f, testing::tree({{0, 1, true}, {1, 1, false}}, leaves)});
  WeightCache w;
  w.axis_weights = {{0.2, 0.3, 0.5}, {0.25, 0.25, 0.5}};
  // A weight vector shorter than its axis, then a tree of four levels behind it: the first is reported.
  engine::Model short_weights = m;
  WeightCache short_w = w;
  short_w.axis_weights[1].pop_back();
  short_weights.trees.push_back(
      {1.0f, testing::tree({{0, 1, true}, {0, 2, true}, {1, 1, true}, {1, 2, true}}, leaves)});
  const MergedGrids grids = MergedGrids::from_model(m);
  EXPECT_EQ(error_of([&] { tree_masses(short_weights, grids, short_w); }),
            "internal bug: mass cell escaped axis weights");
  EXPECT_EQ(error_of([&] { tree_masses(short_weights, grids, w); }),
            "internal bug: mass: oblivious leaf index escaped 0..8");
}

}  // namespace
}  // namespace kelvarion::explain
