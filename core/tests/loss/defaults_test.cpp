// The interface's composed operations: the fused gradient-and-deviance, per-leaf sums for leaf refinement,
// and gradients that reuse an earlier hessian.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "loss/fixtures.h"

using namespace kelvarion;
using namespace kelvarion::loss;
using kelvarion::loss::test_support::all_objectives;
using kelvarion::loss::test_support::error_of;
using kelvarion::loss::test_support::objective;

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Targets valid for every objective (in (0, 1] so logistic and gamma accept them).
struct Data {
  std::vector<float> y, r, w;
};

Data sample(std::size_t n) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(static_cast<float>(1 + i % 7) / 8.0f);
    d.r.push_back(static_cast<float>(static_cast<int>(i % 13) - 6) * 0.3f);
    d.w.push_back(static_cast<float>(1 + i % 3) * 0.5f);
  }
  return d;
}

}  // namespace

TEST(LossDefaults, FusedEqualsGradHessThenDeviance) {
  const Data d = sample(50);
  for (const auto& [name, loss] : all_objectives()) {
    SCOPED_TRACE(name);
    GradHess separate, fused;
    loss->grad_hess(d.y, d.r, d.w, separate);
    const float dev = loss->deviance(d.y, d.r, d.w);
    EXPECT_EQ(loss->grad_hess_and_deviance(d.y, d.r, d.w, fused), dev);
    EXPECT_EQ(fused, separate);
  }
}

TEST(LossDefaults, GammaPairsGradHessThenDevianceEvenWhenTheDevianceFails) {
  // Gamma has no one-pass form: its gradients accept y = 0 and are all written before the deviance refuses
  // that row. A one-pass form would stop at row 1 and leave row 2 as it was.
  const std::vector<float> y{1.0f, 0.0f, 2.0f}, r{0.5f, -0.25f, 1.0f}, w{1.0f, 2.0f, 0.5f};
  GradHess expected;
  objective("gamma")->grad_hess(y, r, w, expected);
  ASSERT_EQ(expected.g[1], 2.0f);  // w·(1 - 0·e)
  GradHess out;
  out.g.assign(3, 7.0f);
  out.h.assign(3, 7.0f);
  const PbError e = error_of([&] { objective("gamma")->grad_hess_and_deviance(y, r, w, out); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.text(), "gamma: y[1] must be > 0, got 0");
  EXPECT_EQ(out, expected);
}

TEST(LossDefaults, AggregateSumsGradientsPerLeafInRowOrder) {
  const Data d = sample(6);
  const std::vector<std::uint32_t> rows{0, 2, 2, 5, 3};
  const std::vector<std::uint8_t> leaf{1, 1, 7, 0};  // shorter: row 3 is not visited
  for (const auto& [name, loss] : all_objectives()) {
    SCOPED_TRACE(name);
    GradHess gh;
    loss->grad_hess(d.y, d.r, d.w, gh);
    LeafSums expected;
    for (std::size_t k = 0; k < leaf.size(); ++k) {
      expected.g[leaf[k]] += static_cast<double>(gh.g[rows[k]]);
      // Squared error sums the unfloored hessian, the weight; the default sums the stored hessians.
      expected.h[leaf[k]] += static_cast<double>(name == "squared-error" ? d.w[rows[k]] : gh.h[rows[k]]);
    }
    GradHess scratch;
    EXPECT_EQ(loss->grad_hess_aggregate(d.y, d.r, d.w, rows, leaf, scratch), expected);
  }
}

TEST(LossDefaults, AggregateWithNoRowsStillEvaluatesGradients) {
  const Data d = sample(4);
  for (const char* name : {"logistic", "poisson", "gamma", "tweedie"}) {
    SCOPED_TRACE(name);
    GradHess scratch;
    EXPECT_EQ(objective(name)->grad_hess_aggregate(d.y, d.r, d.w, {}, {}, scratch), LeafSums{});
    EXPECT_EQ(scratch.g.size(), 4u);
    Data bad = d;
    bad.y[3] = NaN;
    EXPECT_EQ(error_of([&] { objective(name)->grad_hess_aggregate(bad.y, bad.r, bad.w, {}, {}, scratch); }).text(),
              std::string(name) + " y[3] must be finite, got NaN");
  }
}

TEST(LossDefaults, AggregateRefusesEscapedIds) {
  const Data d = sample(4);
  struct Case {
    std::string name;
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> leaf;
    std::size_t y_len, r_len, w_len;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"poisson", {0, 4}, {0, 0}, 4, 4, 4, "grad_hess_aggregate gradient row escaped"},
      {"poisson", {0, 1}, {0, 8}, 4, 4, 4, "grad_hess_aggregate leaf id escaped"},
      {"gamma", {3}, {255}, 4, 4, 4, "grad_hess_aggregate leaf id escaped"},
      // Squared error checks each row id against each slice, and needs no equal lengths.
      {"squared-error", {3}, {0}, 3, 4, 4, "se grad_hess_aggregate y row escaped"},
      {"squared-error", {3}, {0}, 4, 3, 4, "se grad_hess_aggregate raw row escaped"},
      {"squared-error", {3}, {0}, 4, 4, 3, "se grad_hess_aggregate weight row escaped"},
      {"squared-error", {1}, {8}, 4, 4, 4, "se grad_hess_aggregate g leaf escaped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.text);
    const std::span<const float> y(d.y.data(), c.y_len), r(d.r.data(), c.r_len), w(d.w.data(), c.w_len);
    GradHess scratch;
    const PbError e = error_of([&] { objective(c.name)->grad_hess_aggregate(y, r, w, c.rows, c.leaf, scratch); });
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(LossDefaults, SquaredErrorAggregateReadsOnlyTheListedRows) {
  // Row 1 is bad but not listed; the scratch buffer is left alone.
  const std::vector<float> y{1.0f, NaN, 3.0f}, r{2.0f, 0.0f, 1.0f}, w{0.5f, 1.0f, 2.0f};
  GradHess scratch{{7.0f}, {8.0f}};
  const std::vector<std::uint32_t> rows{2, 0};
  const std::vector<std::uint8_t> leaf{3, 3};
  LeafSums expected;
  expected.g[3] = (1.0 - 3.0) * 2.0 + (2.0 - 1.0) * 0.5;
  expected.h[3] = 2.5;
  EXPECT_EQ(objective("squared-error")->grad_hess_aggregate(y, r, w, rows, leaf, scratch), expected);
  EXPECT_EQ(scratch, (GradHess{{7.0f}, {8.0f}}));
  const std::vector<std::uint32_t> bad_rows{0, 1};
  EXPECT_EQ(error_of([&] { objective("squared-error")->grad_hess_aggregate(y, r, w, bad_rows, leaf, scratch); })
                .text(),
            "squared-error y[1] must be finite, got NaN");
}

TEST(LossDefaults, SquaredErrorReusesAHessianOfTheRightLength) {
  const auto se = objective("squared-error");
  const std::vector<float> y{1.0f, 2.0f, 3.0f}, r{0.5f, 2.5f, 3.0f}, w{1.0f, 2.0f, 0.0f};
  GradHess fresh;
  se->grad_hess(y, r, w, fresh);

  // h has n entries: only g is rewritten.
  GradHess kept{{}, {7.0f, 7.0f, 7.0f}};
  se->fill_grad_reusing_hessian(y, r, w, kept);
  EXPECT_EQ(kept.g, fresh.g);
  EXPECT_EQ(kept.h, (std::vector<float>{7.0f, 7.0f, 7.0f}));

  // h of another length: both vectors are recomputed.
  GradHess stale{{9.0f}, {7.0f, 7.0f}};
  se->fill_grad_reusing_hessian(y, r, w, stale);
  EXPECT_EQ(stale, fresh);

  const std::vector<float> big_y{-3e38f}, big_r{3e38f}, one{1.0f};
  GradHess sized{{}, {1.0f}};
  const PbError e = error_of([&] { se->fill_grad_reusing_hessian(big_y, big_r, one, sized); });
  EXPECT_EQ(e.text(), "squared-error grad row 0 produced non-finite g: g=inf");
}

TEST(LossDefaults, OtherObjectivesRecomputeTheHessian) {
  const Data d = sample(5);
  for (const char* name : {"logistic", "poisson", "gamma", "tweedie"}) {
    SCOPED_TRACE(name);
    GradHess fresh;
    objective(name)->grad_hess(d.y, d.r, d.w, fresh);
    GradHess reused{std::vector<float>(5, 7.0f), std::vector<float>(5, 7.0f)};
    objective(name)->fill_grad_reusing_hessian(d.y, d.r, d.w, reused);
    EXPECT_EQ(reused, fresh);
  }
}
