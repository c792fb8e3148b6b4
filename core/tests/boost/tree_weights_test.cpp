/*
 * Checks the per-tree weights of a boosted ensemble: how alpha vectors are combined with momentum
 * across rounds, how each tree's alpha is read and written, DART drop masks and their
 * renormalization, and raw scores built from, or stripped of, weighted tree leaves. Every test
 * builds depth-one stumps on feature 0, so the leaf each row reaches is known and each expected
 * score can be traced by hand. Failures are matched on their exact message. Where two checks could
 * fire, the test fixes which one is reported first.
 */
#include "engine/boost/tree_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "error.h"
#include "fixtures.h"
#include "util/draws.h"
#include "test_support.h"

using namespace kelvarion;
using namespace kelvarion::engine::boost;

using kelvarion::test_support::error_of;

namespace {

// Stumps on axis 0 (bin <= 1 left): leaf 1 for code 1, leaf 0 for code 2.
Trees stumps(const std::vector<float>& alphas, const std::vector<std::pair<float, float>>& leaves) {
  // Pairs alphas[i] with leaves[i], so leaves must hold at least as many pairs as alphas has
  // entries.
  Trees t;
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    engine::ObliviousTree tree;
    tree.splits = {{0, 1, false}};
    tree.depth = 1;
    tree.leaves[0] = leaves[i].first;
    tree.leaves[1] = leaves[i].second;
    // Each entry is (alpha, tree), and the tests read or overwrite the alpha through .first.
    t.emplace_back(alphas[i], tree);
  }
  return t;
}

// Infinite float placed in alpha and raw inputs to trip the finiteness checks.
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(Momentum, RoundMomentaAndCombination) {
  // Momentum is 0 at round 0, 1/3 at round 1 and 1/2 at round 2. combine_alphas then forms (1 + m)
  // * current - m * previous for each tree.
  EXPECT_EQ(momentum_for_round(0), 0.0f);
  EXPECT_EQ(momentum_for_round(1), 1.0f - 2.0f / 3.0f);
  EXPECT_EQ(momentum_for_round(2), 0.5f);
  // Round 0: no trees, nothing to combine.
  EXPECT_TRUE(combine_alphas({}, {}, 0.0f).empty());
  // Round 1: one tree of alpha 1 and no previous weights: (1 + 1/3) * 1 - 1/3 * 0 = 4/3.
  const float m1 = momentum_for_round(1);
  const std::vector<float> cur = {1.0f};
  // (1 + m1) * 1 - m1 * 0 is exactly 1 + m1 in float, so equality holds; the next check ties that
  // value to 4/3.
  EXPECT_EQ(combine_alphas(cur, {}, m1), std::vector<float>{m1 + 1.0f});
  EXPECT_NEAR(combine_alphas(cur, {}, m1)[0], 4.0 / 3.0, 1e-7);
  // Extrapolation along the last change; trees added since have no previous entry.
  const std::vector<float> cur3 = {1.5f, 1.0f, 1.0f};
  const std::vector<float> prev = {1.0f};
  // With m = 0.5, tree 0 gives 1.5 * 1.5 - 0.5 * 1 = 1.75. Trees 1 and 2 have no previous alpha,
  // so each gives 1.5 * 1 - 0 = 1.5.
  EXPECT_EQ(combine_alphas(cur3, prev, 0.5f), (std::vector<float>{1.5f * 1.5f - 0.5f, 1.5f, 1.5f}));
  // Swapped arguments make the previous vector longer than the current one, which is reported as
  // an internal bug rather than as bad input.
  EXPECT_EQ(error_of([&] { combine_alphas(prev, cur3, 0.5f); }),
            "internal bug: AGBM previous alpha vector longer than current");
  // 1.5 * 3e38 = 4.5e38 exceeds the largest float (about 3.4e38), so the combined alpha is not
  // finite.
  const std::vector<float> huge = {3e38f};
  EXPECT_EQ(error_of([&] { combine_alphas(huge, {}, 0.5f); }), "invalid input: AGBM combined alpha is not finite");
}

TEST(Momentum, CollectAndSetAlphas) {
  // Leaves are zero because only the alphas are read here.
  auto trees = stumps({1, 2, 3}, {{0, 0}, {0, 0}, {0, 0}});
  EXPECT_EQ(collect_tree_alphas(trees), (std::vector<float>{1, 2, 3}));
  const std::vector<float> two = {1, 1};
  EXPECT_EQ(error_of([&] { set_tree_alphas(trees, two); }),
            "shape mismatch: AGBM alpha vector length does not match tree count");
  // The infinity sits at index 1, so the in-order walk writes index 0 and throws before it reaches
  // index 2.
  const std::vector<float> broken = {5, kInf, 7};
  EXPECT_EQ(error_of([&] { set_tree_alphas(trees, broken); }), "invalid input: AGBM alpha must be finite");
  EXPECT_EQ(trees[0].first, 5.0f);  // written before the walk stopped
  EXPECT_EQ(trees[2].first, 3.0f);
  // A NaN written straight into a tree is caught when the alphas are read back.
  trees[1].first = std::nanf("");
  EXPECT_EQ(error_of([&] { collect_tree_alphas(trees); }), "invalid input: AGBM tree alpha must be finite");
}

TEST(Dart, DropMaskDraws) {
  // Without a drop rate the mask is empty, not n zeros; rate 0 gives one zero per tree.
  EXPECT_TRUE(dart_drop_mask(std::nullopt, 1, 3, 10).empty());
  EXPECT_EQ(dart_drop_mask(0.0f, 1, 3, 10), std::vector<std::uint8_t>(10, 0));
  const auto mask = dart_drop_mask(0.5f, 42, 7, 200);
  std::size_t dropped = 0;
  for (std::size_t t = 0; t < mask.size(); ++t) {
    // Tree t is dropped when the unit value of a draw keyed by seed 42, the DART salt, round 7 and
    // t falls below the rate, so these keys fully determine the mask.
    const bool expect = util::unit_from_mix(util::draw_key(42, util::SALT_DART, 7, t)) < 0.5;
    EXPECT_EQ(mask[t] != 0, expect) << t;
    dropped += mask[t];
  }
  // At rate 0.5 the count over 200 trees averages 100. The 60..140 band only rejects a mask that
  // is nearly all or nothing.
  EXPECT_GT(dropped, 60u);
  EXPECT_LT(dropped, 140u);
  EXPECT_EQ(dart_drop_mask(0.5f, 42, 7, 200), mask);
  // Changing only the round from 7 to 8 changes the draw keys, and so the mask.
  EXPECT_NE(dart_drop_mask(0.5f, 42, 8, 200), mask);
}

TEST(Dart, NormalizationTable) {
  struct Case {
    std::vector<std::uint8_t> mask;
    bool normalize;
    std::vector<float> alphas_after;
    float new_alpha;
  };
  // With normalize on and k trees dropped, each dropped alpha is scaled by k/(k+1) and the new
  // tree gets 1/(k+1). So k = 3 gives 3/4 and 1/4, k = 1 gives 1/2 and 1/2, and k = 0 leaves every
  // alpha at 1 and returns 1. With normalize off the alphas stay as they are and the new tree gets
  // 1.
  const Case cases[] = {
      {{1, 1, 0, 1}, true, {0.75f, 0.75f, 1.0f, 0.75f}, 0.25f},  // k = 3: factor 3/4, new tree 1/4
      {{1, 1, 0, 1}, false, {1, 1, 1, 1}, 1.0f},
      {{0, 0, 0, 0}, true, {1, 1, 1, 1}, 1.0f},
      {{0, 1, 0, 0}, true, {1, 0.5f, 1, 1}, 0.5f},
  };
  for (const auto& c : cases) {
    // Fresh trees for each case, since normalization rewrites the alphas in place.
    auto trees = stumps({1, 1, 1, 1}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}});
    EXPECT_EQ(apply_dart_normalization(trees, c.mask, c.normalize), c.new_alpha);
    EXPECT_EQ(collect_tree_alphas(trees), c.alphas_after);
  }
  auto trees = stumps({1}, {{0, 0}});
  const std::vector<std::uint8_t> two = {1, 1};
  // A two-entry mask over one tree is a shape mismatch.
  EXPECT_EQ(error_of([&] { apply_dart_normalization(trees, two, true); }),
            "shape mismatch: DART normalization mask length does not match tree count");
}

TEST(Dart, RawWithoutDroppedTrees) {
  // One feature, with rows 0, 1 and 2 coded 1, 2 and 1.
  const auto x = test::matrix_from_codes({{1, 2, 1}}, {3});
  const auto trees = stumps({1.0f, 0.5f, 2.0f}, {{1, 2}, {10, 20}, {100, 200}});
  const std::vector<float> raw = {3, 4, 5};
  // Tree 0 is kept and trees 1 and 2 are subtracted; row 2, coded 1 like row 0, gives 5 - 0.5 * 20
  // - 2 * 200 = -405.
  const std::vector<std::uint8_t> drop_middle_last = {0, 1, 1};
  // Row 0 (code 1, leaf 1): 3 - 0.5 * 20 - 2 * 200; row 1 (code 2, leaf 0): 4 - 0.5 * 10 - 2 * 100.
  EXPECT_EQ(raw_minus_dropped(raw, x, trees, drop_middle_last), (std::vector<float>{-407, -201, -405}));
  const std::vector<std::uint8_t> none = {0, 0, 0};
  // An all-zero mask returns the raw scores unchanged.
  EXPECT_EQ(raw_minus_dropped(raw, x, trees, none), raw);
  const std::vector<float> inf_raw = {3, kInf, 5};
  // Raw scores are checked for finiteness even when no tree is dropped.
  EXPECT_EQ(error_of([&] { raw_minus_dropped(inf_raw, x, trees, none); }),
            "invalid input: DART dropout raw is not finite/representable as f32");
  const std::vector<std::uint8_t> short_mask = {1};
  // A one-entry mask for three trees is refused.
  EXPECT_EQ(error_of([&] { raw_minus_dropped(raw, x, trees, short_mask); }),
            "shape mismatch: DART drop mask length does not match tree count");
  // A difference beyond the f32 range is refused, not rounded to infinity.
  const auto big = stumps({1.0f}, {{3e38f, 3e38f}});
  const std::vector<float> low = {-3e38f, -3e38f, -3e38f};
  const std::vector<std::uint8_t> drop = {1};
  // Row 0 would be -3e38 - 1 * 3e38 = -6e38, which is past the float range.
  EXPECT_EQ(error_of([&] { raw_minus_dropped(low, x, big, drop); }),
            "invalid input: DART dropout raw is not finite/representable as f32");
}

TEST(RawFromAlphas, InterceptOffsetAndWeightedLeaves) {
  const auto x = test::matrix_from_codes({{1, 2, 1}}, {3});
  const auto trees = stumps({1.0f, 0.5f}, {{1, 2}, {10, 20}});
  const std::vector<float> offset = {0.25f, -1.0f, 0.0f};
  // Score = intercept + offset[row] + Σ alpha * leaf. Row 0 is 1 + 0.25 + 1 * 2 + 0.5 * 20 =
  // 13.25, row 1 is 1 - 1 + 1 * 1 + 0.5 * 10 = 6, and row 2 is 1 + 0 + 1 * 2 + 0.5 * 20 = 13.
  EXPECT_EQ(raw_from_tree_alphas(std::span<const float>(offset), x, trees, 1.0f),
            (std::vector<float>{1.25f + 2 + 10, 0.0f + 1 + 5, 1.0f + 2 + 10}));
  // No offset and no trees leave every row at the intercept, 1.5.
  EXPECT_EQ(raw_from_tree_alphas(std::nullopt, x, {}, 1.5f), std::vector<float>(3, 1.5f));
  const std::vector<float> short_offset = {0};
  // The offset has one entry, so row 1 reads past it.
  EXPECT_EQ(error_of([&] { raw_from_tree_alphas(std::span<const float>(short_offset), x, trees, 0); }),
            "internal bug: refit offset row escaped");
  const auto big = stumps({2.0f}, {{2e38f, 2e38f}});
  // In row 0, 2 * 2e38 = 4e38 exceeds the float range.
  EXPECT_EQ(error_of([&] { raw_from_tree_alphas(std::nullopt, x, big, 0); }),
            "invalid input: AGBM raw score is not finite/representable as f32");
  // Rows are checked in order: an out-of-range score in row 0 is reported before the offsets run out at row 1.
  EXPECT_EQ(error_of([&] { raw_from_tree_alphas(std::span<const float>(short_offset), x, big, 0); }),
            "invalid input: AGBM raw score is not finite/representable as f32");
}
