// Step sums: every kernel gives, lane by lane, the bits of a plain loop that adds the steps' values in order;
// steps of the same tests merged give the same sums within their rounding;
// a tree's step picks the leaf of the tree's own lookup at every code; a mask has a level form exactly when
// its low cells are the missing cell (or not) and a prefix of the others.
#include "explain/step_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// Steps of the same tests, in any level order and with never-low levels reading any row at any shift, become
// one step: sums over the merged list equal the plain loop over the unmerged one within the rounding of its
// additions (each partial sum within the start plus every step's largest value), exactly where the values
// add without rounding (which a wrong bit permutation would break), and a list without twins is unchanged.
TEST(StepSums, MergedTwinsSumAsTheirStepsWithinTheirRounding) {
  struct Level {
    std::uint32_t row;
    std::uint8_t shift;
    std::uint8_t limit;  // 0: never low
  };
  using Shape = std::array<Level, 3>;
  const std::vector<Shape> shapes = {
      {{{0, 1, 3}, {1, 0, 2}, {2, 1, 200}}},  // three levels
      {{{0, 1, 3}, {1, 0, 2}, {2, 1, 199}}},  // one limit apart from the first
      {{{0, 0, 4}, {1, 0, 2}, {2, 1, 200}}},  // one shift apart
      {{{3, 1, 5}, {4, 0, 9}, {0, 0, 0}}},    // a never-low level
      {{{2, 1, 1}, {0, 0, 0}, {0, 0, 0}}},    // two never-low levels
      {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},    // a constant
      {{{1, 1, 7}, {1, 1, 7}, {3, 0, 2}}},    // one test twice
  };
  const std::size_t n_rows = 5;
  Lcg g{11};
  std::vector<std::uint8_t> lanes(n_rows * STEP_LANES);
  for (std::uint8_t& b : lanes) b = static_cast<std::uint8_t>(g.next() % 2 == 0 ? g.next() % 12 : g.next() % 256);
  const auto step_of = [&](const Shape& shape, bool exact) {
    std::array<std::size_t, 3> perm{0, 1, 2};
    for (std::size_t d = 3; d-- > 1;) std::swap(perm[d], perm[g.next() % (d + 1)]);
    StepCode s;
    for (std::size_t d = 0; d < 3; ++d) {
      const Level& l = shape[perm[d]];
      const bool never = l.limit == 0;
      s.row[d] = never ? static_cast<std::uint32_t>(g.next() % n_rows) : l.row;
      s.set_test(d, never ? static_cast<std::uint8_t>(g.next() % 256) : l.shift, l.limit);
    }
    // Small multiples of 1/16 add without rounding in any order.
    for (double& v : s.values) {
      v = exact ? static_cast<double>(static_cast<int>(g.next() % 200) - 100) / 16.0 : awkward_value(g);
    }
    return s;
  };

  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "exact values" : "awkward values");
    std::vector<StepCode> steps;
    std::vector<bool> used(shapes.size(), false);
    for (std::size_t k = 0; k < 120; ++k) {
      const std::size_t pick = k < shapes.size() ? k : g.next() % shapes.size();
      used[pick] = true;
      steps.push_back(step_of(shapes[pick], exact));
    }
    std::vector<StepCode> merged = steps;
    merge_identical_steps(merged);
    ASSERT_EQ(merged.size(), shapes.size());

    std::vector<double> start(STEP_LANES);
    for (double& v : start) v = exact ? 0.5 : awkward_value(g);
    const std::vector<double> want = plain_sums(steps, lanes, start);
    double terms = 0.0;
    for (const StepCode& s : steps) {
      double largest = 0.0;
      for (const double v : s.values) largest = std::max(largest, std::fabs(v));
      terms += largest;
    }
    std::vector<double> got = start;
    sum_steps(merged, lanes.data(), got);
    for (std::size_t i = 0; i < STEP_LANES; ++i) {
      const double bound = static_cast<double>(steps.size()) * 0x1p-53 * (std::fabs(start[i]) + terms);
      if (exact) {
        EXPECT_EQ(got[i], want[i]) << "lane " << i;
      } else {
        EXPECT_LE(std::fabs(got[i] - want[i]), bound) << "lane " << i;
      }
    }
  }

  // One step of each shape: nothing merges, and every step keeps its levels and values to the bit.
  std::vector<StepCode> distinct;
  for (const Shape& shape : shapes) distinct.push_back(step_of(shape, false));
  std::vector<StepCode> kept = distinct;
  merge_identical_steps(kept);
  ASSERT_EQ(kept.size(), distinct.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k].row, distinct[k].row);
    EXPECT_EQ(kept[k].shift_word, distinct[k].shift_word);
    EXPECT_EQ(kept[k].limit_word, distinct[k].limit_word);
    for (std::size_t ix = 0; ix < 8; ++ix) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(kept[k].values[ix]), std::bit_cast<std::uint64_t>(distinct[k].values[ix]));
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
