// Tree masses: every kernel gives each tree the bits of the plain odometer sum over its support, whatever
// the number of trees summed side by side, and the first tree that cannot be read names its error.
#include "explain/tree_mass.h"

#include <gtest/gtest.h>

#include <bit>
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
