#include "engine/boost/refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "error.h"
#include "fixtures.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "test_support.h"

using namespace kelvarion;
using namespace kelvarion::engine::boost;

using kelvarion::test_support::error_of;

namespace {

engine::ObliviousTree stump() {
  engine::ObliviousTree t;
  t.splits = {{0, 1, false}};
  t.depth = 1;
  return t;
}

engine::split::GrowParams params(double lambda, double lr, std::optional<double> mds = std::nullopt) {
  engine::split::GrowParams p;
  p.lambda = lambda;
  p.learning_rate = lr;
  p.max_delta_step = mds;
  return p;
}

// Rows 0-2 have code 1 (leaf 1), rows 3-5 code 2 (leaf 0); targets average 1 and 4 above the base 2.
struct Fixture {
  data::BinnedMatrix x = test::matrix_from_codes({{1, 1, 1, 2, 2, 2}}, {3});
  std::vector<float> y = {2, 3, 4, 5, 6, 7};
  std::vector<float> w = std::vector<float>(6, 1.0f);
  std::vector<float> base = std::vector<float>(6, 2.0f);
  std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4, 5};
};

}  // namespace

TEST(LeafRefinement, SquaredErrorStepsApproachTheLeafMeans) {
  // Each Newton step with lambda 0 moves a leaf by lr * (mean residual - leaf): after s steps at lr 0.5 a
  // leaf holds (1 - 0.5^s) of its mean residual (1 for leaf 1, 4 for leaf 0).
  const Fixture f;
  const loss::SquaredError se;
  for (std::uint8_t steps : {1, 2, 3}) {
    auto tree = stump();
    refine_tree_leaves_after_grow(steps, 4, se, f.y, f.w, f.base, f.x, f.rows, std::nullopt, tree, params(0, 0.5),
                                  std::nullopt);
    const double share = 1.0 - std::pow(0.5, steps);
    EXPECT_NEAR(tree.leaves[1], 1.0 * share, 1e-6) << int(steps);
    EXPECT_NEAR(tree.leaves[0], 4.0 * share, 1e-6) << int(steps);
    for (std::size_t j = 2; j < 8; ++j) EXPECT_EQ(tree.leaves[j], 0.0f);
  }
}

TEST(LeafRefinement, GeneralPathMovesTowardThePoissonOptimum) {
  // The gradient path (every objective but squared error): memberships from the leaf map and from a walk of
  // the tree give the same refinement, the leaves approach the Poisson optimum and the deviance falls.
  const Fixture f;
  const loss::Poisson poisson;
  const std::vector<float> counts = {0, 1, 0, 2, 3, 1};
  const std::vector<float> base(6, 0.0f);
  auto walked = stump();
  auto mapped = stump();
  const std::vector<std::uint8_t> map = {1, 1, 1, 0, 0, 0};
  refine_tree_leaves_after_grow(3, 4, poisson, counts, f.w, base, f.x, f.rows, std::nullopt, walked, params(0, 1.0),
                                std::nullopt);
  refine_tree_leaves_after_grow(3, 4, poisson, counts, f.w, base, f.x, f.rows, std::nullopt, mapped, params(0, 1.0),
                                std::span<const std::uint8_t>(map));
  EXPECT_EQ(walked.leaves, mapped.leaves);
  // Poisson leaf optimum: ln(mean count) = ln(1/3) for leaf 1 and ln(2) for leaf 0; three damped Newton
  // steps from 0 get close.
  EXPECT_NEAR(walked.leaves[1], std::log(1.0 / 3.0), 0.1);
  EXPECT_NEAR(walked.leaves[0], std::log(2.0), 0.05);
  std::vector<float> before(6, 0.0f), after(6);
  for (std::size_t r = 0; r < 6; ++r) after[r] = walked.leaves[f.x.columns[0][r] == 1 ? 1 : 0];
  EXPECT_LT(poisson.deviance(counts, after, f.w), poisson.deviance(counts, before, f.w));
}

TEST(LeafRefinement, NothingMovesWithoutStepsRowsBacktracksOrAGradient) {
  const Fixture f;
  const loss::SquaredError se;
  const std::array<float, 8> start = {0.5f, 0.25f, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    std::uint8_t steps, backtracks;
    bool no_rows;
    bool at_optimum;
  };
  const Case cases[] = {
      {"steps 0", 0, 4, false, false},
      {"no rows", 3, 4, true, false},
      {"backtracks 0", 3, 0, false, false},
      {"already optimal", 3, 4, false, true},
  };
  for (const auto& c : cases) {
    auto tree = stump();
    tree.leaves = start;
    if (c.at_optimum) tree.leaves = {4, 1, 9, 9, 9, 9, 9, 9};
    const auto expected = tree.leaves;
    const std::vector<std::uint32_t> none;
    refine_tree_leaves_after_grow(c.steps, c.backtracks, se, f.y, f.w, f.base, f.x,
                                  c.no_rows ? std::span<const std::uint32_t>(none) : f.rows, std::nullopt, tree,
                                  params(0, 1.0), std::nullopt);
    EXPECT_EQ(tree.leaves, expected) << c.name;
  }
}

TEST(LeafRefinement, StepClampAndMonotoneRepair) {
  const Fixture f;
  const loss::SquaredError se;
  // max_delta_step 0.5 with learning rate 0.1: one step moves a leaf by at most 0.05.
  auto clamped = stump();
  refine_tree_leaves_after_grow(1, 4, se, f.y, f.w, f.base, f.x, f.rows, std::nullopt, clamped, params(0, 0.1, 0.5),
                                std::nullopt);
  EXPECT_FLOAT_EQ(clamped.leaves[0], 0.05f);
  EXPECT_FLOAT_EQ(clamped.leaves[1], 0.05f);
  // Non-increasing on axis 0: the low side (leaf 1) must stay >= the high side (leaf 0). The free step would
  // give leaf 1 = 1 and leaf 0 = 4; the repair sets both to 2.5, still a lower deviance, so it is taken.
  const std::vector<std::uint8_t> decreasing = {1};
  auto repaired = stump();
  refine_tree_leaves_after_grow(1, 4, se, f.y, f.w, f.base, f.x, f.rows, std::span<const std::uint8_t>(decreasing),
                                repaired, params(0, 1.0), std::nullopt);
  EXPECT_EQ(repaired.leaves[0], 2.5f);
  EXPECT_EQ(repaired.leaves[1], 2.5f);
}

TEST(LeafRefinement, SquaredErrorBacktracksByHalvesAndNeedsAStrictFall) {
  // From leaves 0 the Newton step with lambda 0 reaches the leaf means (4 and 1) at learning rate 1. The
  // deviance is a parabola around them, so a trial at twice that step has exactly the start's deviance and
  // is rejected; learning rate 2 is accepted at scale 1/2 and learning rate 8 at scale 1/8, the fourth trial.
  // A step whose trials all fail ends the refinement, however many steps remain.
  const Fixture f;
  const loss::SquaredError se;
  struct Case {
    double learning_rate;
    std::uint8_t backtracks, steps;
    float leaf0, leaf1;
    int steps_begun;
  };
  const Case cases[] = {
      {2, 4, 1, 4, 1, 1},  // scale 1 ties the start, scale 1/2 is taken
      {2, 1, 3, 0, 0, 1},  // the tying trial is the only one
      {8, 3, 3, 0, 0, 1},  // scales 1, 1/2 and 1/4 (a tie) all fail
      {8, 4, 1, 4, 1, 1},  // scale 1/8 is taken
      {8, 4, 3, 4, 1, 2},  // the second step finds no gradient left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lr " << c.learning_rate << ", backtracks " << int(c.backtracks) << ", steps "
                                    << int(c.steps));
    const test::CountingLoss objective(se);
    auto tree = stump();
    refine_tree_leaves_after_grow(c.steps, c.backtracks, objective, f.y, f.w, f.base, f.x, f.rows, std::nullopt, tree,
                                  params(0, c.learning_rate), std::nullopt);
    EXPECT_EQ(tree.leaves[0], c.leaf0);
    EXPECT_EQ(tree.leaves[1], c.leaf1);
    EXPECT_EQ(objective.aggregates, c.steps_begun);
  }
}

TEST(LeafRefinement, GeneralPathBacktracksByHalvesAndStopsWhenEveryTrialFails) {
  // Poisson from leaves 0: the Newton steps are +1 for leaf 0 (counts 2, 3, 1) and -2/3 for leaf 1 (counts 0,
  // 1, 0). At learning rate 3 (steps +3 and -2) scales 1 and 1/2 raise the deviance and scale 1/4 lowers it.
  const Fixture f;
  const loss::Poisson poisson;
  const std::vector<float> counts = {0, 1, 0, 2, 3, 1};
  const std::vector<float> base(6, 0.0f);
  struct Case {
    std::uint8_t backtracks, steps;
    float leaf0, leaf1;
    int trials;
  };
  const Case cases[] = {
      {3, 1, 0.75f, -0.5f, 3},  // scale 1/4 is taken
      {2, 3, 0.0f, 0.0f, 2},    // no trial of the first step is taken: no second step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "backtracks " << int(c.backtracks) << ", steps " << int(c.steps));
    const test::CountingLoss objective(poisson);
    auto tree = stump();
    refine_tree_leaves_after_grow(c.steps, c.backtracks, objective, counts, f.w, base, f.x, f.rows, std::nullopt, tree,
                                  params(0, 3.0), std::nullopt);
    EXPECT_EQ(tree.leaves[0], c.leaf0);
    EXPECT_EQ(tree.leaves[1], c.leaf1);
    EXPECT_EQ(objective.deviances, 1 + c.trials);  // the start's and one per trial
  }
}

TEST(LeafRefinement, Refusals) {
  const Fixture f;
  const loss::SquaredError se;
  auto tree = stump();
  const std::vector<float> short_base(3, 0.0f);
  EXPECT_EQ(error_of([&] {
              refine_tree_leaves_after_grow(1, 1, se, f.y, f.w, short_base, f.x, f.rows, std::nullopt, tree,
                                            params(0, 1), std::nullopt);
            }),
            "shape mismatch: leaf refinement base_raw len 3 != n_rows 6");
  const std::vector<std::uint8_t> deep_map = {1, 1, 2, 0, 0, 0};
  EXPECT_EQ(error_of([&] {
              refine_tree_leaves_after_grow(1, 1, se, f.y, f.w, f.base, f.x, f.rows, std::nullopt, tree,
                                            params(0, 1), std::span<const std::uint8_t>(deep_map));
            }),
            "internal bug: leaf refinement precomputed membership escaped depth");
  const std::vector<std::uint8_t> short_map = {1, 1};
  EXPECT_EQ(error_of([&] {
              refine_tree_leaves_after_grow(1, 1, se, f.y, f.w, f.base, f.x, f.rows, std::nullopt, tree,
                                            params(0, 1), std::span<const std::uint8_t>(short_map));
            }),
            "internal bug: leaf refinement precomputed membership row escaped");
  // A tree claiming more than three levels has more leaves than the eight per-leaf sums: refused by each
  // path's lookup guard, never read past the sums (nor shifted past the integer's width).
  const std::vector<std::uint8_t> map = {1, 1, 1, 0, 0, 0};
  const loss::Poisson poisson;
  for (const std::uint8_t depth : {4, 64, 255}) {
    auto deep = stump();
    deep.depth = depth;
    EXPECT_EQ(error_of([&] {
                refine_tree_leaves_after_grow(1, 1, se, f.y, f.w, f.base, f.x, f.rows, std::nullopt, deep,
                                              params(0, 1), std::span<const std::uint8_t>(map));
              }),
              "internal bug: se refine g lookup escaped")
        << "depth " << int(depth);
    EXPECT_EQ(error_of([&] {
                refine_tree_leaves_after_grow(1, 1, poisson, f.y, f.w, f.base, f.x, f.rows, std::nullopt, deep,
                                              params(0, 1), std::span<const std::uint8_t>(map));
              }),
              "internal bug: leaf refinement g lookup escaped")
        << "depth " << int(depth);
  }
}

TEST(IncrementalLeafDelta, Table) {
  struct Case {
    double g, h, lambda, l1;
    std::optional<double> mds;
    double lr;
    float expected;
  };
  const Case cases[] = {
      {-4, 2, 0, 0, std::nullopt, 0.5, 1.0f},    // -(-4) / 2 * 0.5
      {-3, 1, 1, 1, std::nullopt, 0.1, 0.1f},    // soft threshold: -2 / 2 = 1, times 0.1
      {0.5, 1, 0, 1, std::nullopt, 1, 0.0f},     // |G| below l1
      {-4, -1, 1, 0, std::nullopt, 1, 0.0f},     // H + lambda <= 0
      {-10, 1, 0, 0, 0.7, 0.5, 0.35f},           // clamped before the learning rate
      {10, 1, 0, 0, 0.7, 0.5, -0.35f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(incremental_leaf_delta(c.g, c.h, c.lambda, c.l1, c.mds, c.lr), c.expected) << c.g << " " << c.h;
  }
  EXPECT_EQ(error_of([] { incremental_leaf_delta(-1e39, 1, 0, 0, std::nullopt, 1); }),
            "invalid input: leaf refinement step is not finite/representable");
}

TEST(LeafRaw, FillAndApply) {
  const std::array<float, 8> leaves = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<float> base = {10, 20, 30};
  const std::vector<std::uint8_t> members = {2, 0, 7};
  std::vector<float> out(3);
  fill_leaf_raw_contiguous(out, base, members, leaves);
  EXPECT_EQ(out, (std::vector<float>{13, 21, 38}));
  std::vector<float> short_out(2);
  EXPECT_EQ(error_of([&] { fill_leaf_raw_contiguous(short_out, base, members, leaves); }),
            "internal bug: leaf refinement contiguous fill length mismatch");
  const std::vector<std::uint8_t> bad = {8, 0, 0};
  EXPECT_EQ(error_of([&] { fill_leaf_raw_contiguous(out, base, bad, leaves); }),
            "internal bug: leaf refinement membership leaf escaped");
  // Only the listed rows are written, pairing rows and memberships up to the shorter list.
  std::vector<float> all = {-1, -1, -1};
  const std::vector<std::uint32_t> rows = {2, 0};
  apply_membership_leaves(all, base, rows, members, leaves);
  EXPECT_EQ(all, (std::vector<float>{11, -1, 33}));
  const std::vector<std::uint32_t> far = {5};
  EXPECT_EQ(error_of([&] { apply_membership_leaves(all, base, far, members, leaves); }),
            "internal bug: leaf refinement base_raw row escaped");
  const std::array<float, 8> huge = {3e38f, 3e38f, 3e38f, 3e38f, 3e38f, 3e38f, 3e38f, 3e38f};
  const std::vector<float> big_base = {3e38f, 3e38f, 3e38f};
  EXPECT_EQ(error_of([&] { fill_leaf_raw_contiguous(out, big_base, members, huge); }),
            "invalid input: leaf refinement raw is not finite/representable");
}
