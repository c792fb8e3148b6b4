// Step sums: every kernel gives, lane by lane, the bits of a plain loop that adds the steps' values in order;
// a tree's step picks the leaf of the tree's own lookup at every code; a mask has a level form exactly when
// its low cells are the missing cell (or not) and a prefix of the others.
#include "explain/step_sums.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "explain/grid_models.h"

namespace kelvarion::explain {
namespace {

// A small deterministic generator, so that the cases are the same on every run.
struct Lcg {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
};

// Values of every magnitude and sign, with zeros of both signs, so that an addition in another order or
// another rounding shows in the bits.
double awkward_value(Lcg& g) {
  switch (g.next() % 6) {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return static_cast<double>(static_cast<std::int64_t>(g.next()) - (1LL << 30)) * 1e-9;
    case 3:
      return std::ldexp(static_cast<double>(g.next() % 1000) + 0.1, static_cast<int>(g.next() % 80) - 40);
    case 4:
      return -std::ldexp(static_cast<double>(g.next() % 1000) + 0.3, static_cast<int>(g.next() % 80) - 40);
    default:
      return 1.0 / 3.0;
  }
}

std::vector<double> plain_sums(const std::vector<StepCode>& steps, const std::vector<std::uint8_t>& lanes,
                               const std::vector<double>& start) {
  std::vector<double> out = start;
  for (std::size_t i = 0; i < STEP_LANES; ++i) {
    for (const StepCode& s : steps) {
      out[i] += s.values[s.index_at([&](std::uint32_t row) { return lanes[row * STEP_LANES + i]; })];
    }
  }
  return out;
}

TEST(StepSums, EveryKernelAddsEachLanesValuesInOrderToTheBit) {
  Lcg g{7};
  const std::size_t n_rows = 5;
  for (const std::size_t n_steps : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
    std::vector<StepCode> steps(n_steps);
    for (StepCode& s : steps) {
      for (std::size_t d = 0; d < 3; ++d) {
        s.row[d] = static_cast<std::uint32_t>(g.next() % n_rows);
        const auto shift = static_cast<std::uint8_t>(g.next() % 2);
        // Limits at both ends: 0 (never low) and 255 (everything but a wrapped missing code).
        const std::uint64_t pick = g.next() % 8;
        s.set_test(d, shift, static_cast<std::uint8_t>(pick == 0 ? 0 : pick == 1 ? 255 : g.next() % 256));
      }
      for (double& v : s.values) v = awkward_value(g);
    }
    std::vector<std::uint8_t> lanes(n_rows * STEP_LANES);
    for (std::uint8_t& b : lanes) b = static_cast<std::uint8_t>(g.next() % 4 == 0 ? g.next() % 3 : g.next() % 256);
    std::vector<double> start(STEP_LANES);
    for (double& v : start) v = awkward_value(g);
    const std::vector<double> want = plain_sums(steps, lanes, start);

    for (const auto& [kernel, name] : testing::LANE_KERNELS) {
      if (!lane_kernel_available(kernel)) continue;
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(n_steps) + " steps");
      std::vector<double> got = start;
      sum_steps_with(kernel, steps, lanes.data(), got);
      for (std::size_t i = 0; i < STEP_LANES; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << "lane " << i;
      }
    }
  }
}

TEST(StepSums, TreeStepPicksTheTreesOwnLeafAtEveryCode) {
  using engine::Split;
  // Every split form: missing left or right, the lowest and highest bin_le, one to three levels.
  const std::vector<std::vector<Split>> trees = {
      {{0, 1, false}},
      {{1, 254, true}},
      {{2, 3, true}, {0, 254, false}},
      {{0, 7, false}, {2, 1, true}, {1, 200, false}},
  };
  const std::array<float, 8> leaves{0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.1f};
  for (const std::vector<Split>& splits : trees) {
    const engine::ObliviousTree tree = testing::tree(splits, leaves);
    const std::optional<StepCode> step = tree_step(0.3f, tree);
    ASSERT_TRUE(step.has_value());
    for (std::uint32_t code = 0; code < 256; ++code) {
      const std::vector<std::uint8_t> row{static_cast<std::uint8_t>(code),
                                          static_cast<std::uint8_t>((code * 7 + 3) % 256),
                                          static_cast<std::uint8_t>((code * 13 + 5) % 256)};
      const double want = static_cast<double>(0.3f) * static_cast<double>(tree.lookup(row));
      const double got = step->values[step->index_at([&](std::uint32_t r) { return row[r]; })];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << "code " << code;
    }
  }
  // A missing-left test of bin 255 has no one-byte form, nor has a tree of four levels.
  EXPECT_FALSE(tree_step(1.0f, testing::tree({{0, 255, true}}, leaves)).has_value());
  EXPECT_TRUE(tree_step(1.0f, testing::tree({{0, 255, false}}, leaves)).has_value());
  EXPECT_FALSE(
      tree_step(1.0f, testing::tree({{0, 1, true}, {1, 1, true}, {2, 1, true}, {3, 1, true}}, leaves)).has_value());
}

TEST(StepSums, MasksHaveALevelFormExactlyWhenTheirLowCellsArePrefixes) {
  struct Case {
    std::vector<std::uint8_t> low;
    bool has_form;
  };
  const Case cases[] = {
      {{0, 1, 1, 0, 0}, true}, {{1, 1, 1, 0, 0}, true}, {{1, 0, 0, 0}, true},  {{0, 0, 0}, true},
      {{0, 1, 1, 1}, true},    {{0, 1, 0, 1}, false},   {{1, 0, 1, 1}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    StepCode step;
    ASSERT_EQ(set_level_from_mask(step, 1, 4, c.low), c.has_form) << ::testing::PrintToString(c.low);
    if (!c.has_form) continue;
    EXPECT_EQ(step.row[1], 4u);
    for (std::size_t u = 0; u < c.low.size(); ++u) {
      const auto x = static_cast<std::uint8_t>(u - step.shift(1));
      EXPECT_EQ(x < step.limit(1), c.low[u] != 0) << "cell " << u;
    }
  }
  // 256 cells all low but the missing one: a prefix of 255, which still fits.
  std::vector<std::uint8_t> wide(256, 1);
  wide[0] = 0;
  StepCode step;
  EXPECT_TRUE(set_level_from_mask(step, 0, 0, wide));
  wide[0] = 1;  // 256 low cells from 0 have no limit below 256
  EXPECT_FALSE(set_level_from_mask(step, 0, 0, wide));
}

}  // namespace
}  // namespace kelvarion::explain
