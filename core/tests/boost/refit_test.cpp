#include "engine/boost/refit.h"

#include <gtest/gtest.h>

#include <functional>

#include "error.h"
#include "fixtures.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "test_support.h"

using namespace kelvarion;
using namespace kelvarion::engine::boost;

using kelvarion::test_support::error_of;

namespace {

engine::ObliviousTree stump(std::uint32_t axis, std::array<float, 8> leaves) {
  engine::ObliviousTree t;
  t.splits = {{axis, 1, false}};
  t.depth = 1;
  t.leaves = leaves;
  return t;
}

std::vector<float> raw_of(const Trees& trees, const data::BinnedMatrix& x, float f0) {
  std::vector<float> raw(x.n_rows, f0);
  for (const auto& [alpha, tree] : trees) {
    const auto cols = engine::tree_split_columns(tree, x.columns);
    for (std::size_t r = 0; r < raw.size(); ++r) {
      raw[r] += alpha * tree.leaves[engine::tree_leaf_index_for_row_with_columns(tree, cols, r)];
    }
  }
  return raw;
}

}  // namespace

TEST(FullyCorrectiveRefit, OneStumpHasTheRidgeClosedForm) {
  // Squared error with unit hessians: z = y - f0, so a leaf's refit value is sum(y - f0) / (count + l2).
  // Rows 0, 1 (code 1) reach leaf 1, rows 2, 3 (code 2) leaf 0; leaves 2..7 are never reached.
  const auto x = test::matrix_from_codes({{1, 1, 2, 2}}, {3});
  const std::vector<float> y = {1, 2, 3, 5};
  const std::vector<float> w(4, 1.0f);
  const float f0 = 2.75f;
  const loss::SquaredError se;
  struct Case {
    float l2;
    double leaf1, leaf0;
  };
  for (const Case c : {Case{0.0f, -1.25, 1.25}, Case{1.0f, -2.5 / 3.0, 2.5 / 3.0}, Case{2.0f, -0.625, 0.625}}) {
    Trees trees;
    trees.emplace_back(1.0f, stump(0, {0.1f, -0.1f, 7, 7, 7, 7, 7, 7}));
    auto raw = raw_of(trees, x, f0);
    const FitContext ctx{se, x, y, w, std::nullopt, std::nullopt, f0};
    fully_corrective_refit(boosters::RefitSpec{std::nullopt, c.l2, 5}, ctx, trees, raw);
    EXPECT_NEAR(trees[0].second.leaves[1], c.leaf1, 1e-6) << c.l2;
    EXPECT_NEAR(trees[0].second.leaves[0], c.leaf0, 1e-6) << c.l2;
    for (std::size_t j = 2; j < 8; ++j) EXPECT_NEAR(trees[0].second.leaves[j], 0.0f, 1e-6) << c.l2;
    EXPECT_EQ(trees[0].first, 1.0f);
    // raw is rebuilt in f64 from the new leaves: f32 scoring agrees to rounding.
    const auto rebuilt = raw_of(trees, x, f0);
    for (std::size_t r = 0; r < 4; ++r) EXPECT_NEAR(raw[r], rebuilt[r], 1e-6);
  }
}

TEST(FullyCorrectiveRefit, TwoAdditiveTreesFitAnAdditiveTargetExactly) {
  // y = 2 * [a = 1] + 3 * [b = 1] + 1 on a full 2 x 2 design: the two trees can reproduce it, although the
  // least-squares system is singular (both trees carry an intercept direction) and needs the jitter.
  const auto x = test::matrix_from_codes({{1, 1, 2, 2, 1, 2}, {1, 2, 1, 2, 1, 2}}, {3, 3});
  std::vector<float> y;
  for (std::size_t r = 0; r < 6; ++r) {
    y.push_back(1.0f + (x.columns[0][r] == 1 ? 2.0f : 0.0f) + (x.columns[1][r] == 1 ? 3.0f : 0.0f));
  }
  const std::vector<float> w(6, 1.0f);
  const loss::SquaredError se;
  Trees trees;
  trees.emplace_back(1.0f, stump(0, {0.5f, -0.5f, 0, 0, 0, 0, 0, 0}));
  trees.emplace_back(0.5f, stump(1, {0.2f, 0.4f, 0, 0, 0, 0, 0, 0}));
  const float f0 = 0.0f;
  auto raw = raw_of(trees, x, f0);
  const FitContext ctx{se, x, y, w, std::nullopt, std::nullopt, f0};
  fully_corrective_refit(boosters::RefitSpec{std::nullopt, 0.0f, 5}, ctx, trees, raw);
  for (std::size_t r = 0; r < 6; ++r) EXPECT_NEAR(raw[r], y[r], 1e-4) << r;
  EXPECT_EQ(trees[1].first, 0.5f);  // tree weights stay
  // raw agrees with the new leaves to f64-then-f32 rounding.
  const auto rebuilt = raw_of(trees, x, f0);
  for (std::size_t r = 0; r < 6; ++r) EXPECT_NEAR(raw[r], rebuilt[r], 1e-5);
}

TEST(FullyCorrectiveRefit, AbsentSpecAndMonotoneRepair) {
  const auto x = test::matrix_from_codes({{1, 1, 2, 2}}, {3});
  const std::vector<float> y = {5, 4, 1, 0};  // falling with the code
  const std::vector<float> w(4, 1.0f);
  const loss::SquaredError se;
  Trees trees;
  trees.emplace_back(1.0f, stump(0, {0, 0, 0, 0, 0, 0, 0, 0}));
  auto raw = raw_of(trees, x, 2.5f);
  const auto before_trees = trees;
  const auto before_raw = raw;
  fully_corrective_refit(std::nullopt, FitContext{se, x, y, w, std::nullopt, std::nullopt, 2.5f}, trees, raw);
  EXPECT_EQ(trees, before_trees);
  EXPECT_EQ(raw, before_raw);
  // Non-decreasing on axis 0: the low side (code 1, leaf 1) must not exceed the high side (leaf 0). The
  // unconstrained refit gives +2 and -2; the repair pulls both to their mean 0.
  const std::vector<std::uint8_t> increasing = {0};
  const FitContext ctx{se, x, y, w, std::nullopt, std::span<const std::uint8_t>(increasing), 2.5f};
  fully_corrective_refit(boosters::RefitSpec{std::nullopt, 0.0f, 3}, ctx, trees, raw);
  EXPECT_NEAR(trees[0].second.leaves[0], 0.0f, 1e-6);
  EXPECT_EQ(trees[0].second.leaves[0], trees[0].second.leaves[1]);
  EXPECT_EQ(raw, raw_of(trees, x, 2.5f));
}

TEST(FullyCorrectiveRefit, LineSearchThatRejectsEveryStepChangesNothingButTheMonotoneRepair) {
  // raw holds the targets themselves, a deviance of 0 that no leaf values of the stump can reach (its leaves
  // mix 1 with 2 and 3 with 5): each of the 32 trial steps raises the deviance, the refit ends without error,
  // and the trees and raw scores stay as they were.
  const auto x = test::matrix_from_codes({{1, 1, 2, 2}}, {3});
  const std::vector<float> y = {1, 2, 3, 5};
  const std::vector<float> w(4, 1.0f);
  const float f0 = 2.75f;
  const loss::SquaredError se;
  const test::CountingLoss objective(se);
  Trees trees;
  trees.emplace_back(1.0f, stump(0, {-0.1f, 0.1f, 0, 0, 0, 0, 0, 0}));
  const auto before = trees;
  auto raw = y;
  const FitContext ctx{objective, x, y, w, std::nullopt, std::nullopt, f0};
  fully_corrective_refit(boosters::RefitSpec{std::nullopt, 1.0f, 5}, ctx, trees, raw);
  EXPECT_EQ(trees, before);
  EXPECT_EQ(raw, y);
  EXPECT_EQ(objective.deviances, 1 + 32) << "the start's deviance and 32 trials, in one iteration";

  // The leaves break a non-decreasing constraint (the low side, leaf 1, is above the high side): the repair
  // still runs and sets both to their mean, and raw follows the repaired leaves.
  const std::vector<std::uint8_t> increasing = {0};
  const FitContext constrained{se, x, y, w, std::nullopt, std::span<const std::uint8_t>(increasing), f0};
  fully_corrective_refit(boosters::RefitSpec{std::nullopt, 1.0f, 5}, constrained, trees, raw);
  EXPECT_EQ(trees[0].second.leaves[0], 0.0f);
  EXPECT_EQ(trees[0].second.leaves[1], 0.0f);
  EXPECT_EQ(raw, std::vector<float>(4, f0));
}

TEST(FullyCorrectiveRefit, PoissonRefitLowersTheDevianceWithExposure) {
  const auto p = test::make_portfolio(600, 21);
  std::vector<float> offset;
  for (float e : p.exposure) offset.push_back(std::log(e));
  const loss::Poisson objective;
  Trees trees;
  trees.emplace_back(1.0f, stump(0, {0.1f, -0.1f, 0, 0, 0, 0, 0, 0}));
  trees.emplace_back(1.0f, stump(2, {0.05f, 0.02f, 0, 0, 0, 0, 0, 0}));
  const float f0 = -2.0f;
  std::vector<float> raw = raw_of(trees, p.matrix, f0);
  for (std::size_t r = 0; r < raw.size(); ++r) raw[r] += offset[r];
  const double before = objective.deviance(p.counts, raw, p.weights);
  const FitContext ctx{objective, p.matrix, p.counts, p.weights, std::span<const float>(offset), std::nullopt, f0};
  fully_corrective_refit(boosters::RefitSpec{std::nullopt, 1.0f, 5}, ctx, trees, raw);
  const double after = objective.deviance(p.counts, raw, p.weights);
  EXPECT_LT(after, before);
  // raw keeps the offset and matches the refitted leaves.
  auto rebuilt = raw_of(trees, p.matrix, f0);
  for (std::size_t r = 0; r < raw.size(); ++r) EXPECT_NEAR(raw[r], rebuilt[r] + offset[r], 1e-5);
}

TEST(FullyCorrectiveRefit, MembershipHelpers) {
  const std::vector<std::uint8_t> membership = {0, 1, 2, 8};
  EXPECT_EQ(leaf_from_membership(membership, 1, 0, 2), 2);
  EXPECT_EQ(error_of([&] { leaf_from_membership(membership, 1, 1, 2); }),
            "internal bug: leaf membership value escaped 0..8");
  EXPECT_EQ(error_of([&] { leaf_from_membership(membership, 2, 0, 2); }),
            "internal bug: leaf membership lookup escaped");
  Trees trees;
  trees.emplace_back(1.0f, stump(0, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(collect_leaf_theta(trees, 8), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(error_of([&] { collect_leaf_theta(trees, 16); }), "internal bug: refit theta length mismatch");
  const auto x = test::matrix_from_codes({{1, 2, 0}}, {3});
  EXPECT_EQ(leaf_memberships(trees, x), (std::vector<std::uint8_t>{1, 0, 0}));

  // raw_from_theta reads leaves through the same guard: a stored 8 is refused, not taken as leaf 0 of the
  // next tree (whose column 8 lies inside theta).
  Trees two = trees;
  two.emplace_back(1.0f, stump(0, {}));
  std::vector<double> theta(16);
  for (std::size_t i = 0; i < theta.size(); ++i) theta[i] = static_cast<double>(i);  // leaf j of tree t: 8t + j
  const std::vector<std::uint8_t> good = {0, 1, 1, 1};
  EXPECT_EQ(raw_from_theta(std::nullopt, two, good, theta, 0.5f), (std::vector<float>{0.5f + 0 + 9, 0.5f + 1 + 9}));
  const std::vector<std::uint8_t> broken = {8, 0};
  EXPECT_EQ(error_of([&] { raw_from_theta(std::nullopt, two, broken, theta, 0.5f); }),
            "internal bug: leaf membership value escaped 0..8");
}
