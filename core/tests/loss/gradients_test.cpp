// Gradients, hessians and deviances of the five objectives against their closed forms and against finite
// differences of the deviance, at the exponent clamps and at the hessian floor.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "loss/fixtures.h"
#include "util/numfmt.h"

using namespace kelvarion;
using namespace kelvarion::loss;
using kelvarion::loss::test_support::error_of;
using kelvarion::loss::test_support::objective;

namespace {

struct Row {
  float y, r, w;
};

// Textbook forms in f64: gradient and hessian of the negative log-likelihood in the raw score, and the
// weighted deviance (half the squared error for squared error, 2w times the unit deviance otherwise).
struct Closed {
  double g, h, dev;
};

Closed closed_form(const std::string& name, Row row, double rho = 1.5) {
  const double y = row.y, r = row.r, w = row.w;
  if (name == "squared-error") return {w * (r - y), w, 0.5 * w * (r - y) * (r - y)};
  if (name == "logistic") {
    const double p = 1.0 / (1.0 + std::exp(-r));
    const double a = y > 0 ? y * std::log(y / p) : 0.0;
    const double b = y < 1 ? (1 - y) * std::log((1 - y) / (1 - p)) : 0.0;
    return {w * (p - y), w * p * (1 - p), 2 * w * (a + b)};
  }
  if (name == "poisson") {
    const double mu = std::exp(r);
    return {w * (mu - y), w * mu, 2 * w * ((y > 0 ? y * std::log(y / mu) : 0.0) - y + mu)};
  }
  if (name == "gamma") {
    const double mu = std::exp(r);
    return {w * (1 - y / mu), w * y / mu, 2 * w * (y / mu - 1 - std::log(y / mu))};
  }
  // Tweedie
  const double mu = std::exp(r);
  const double a = 1 - rho, b = 2 - rho;
  return {w * (std::pow(mu, b) - y * std::pow(mu, a)), w * (b * std::pow(mu, b) - a * y * std::pow(mu, a)),
          2 * w * (std::pow(y, b) / (a * b) - y * std::pow(mu, a) / a + std::pow(mu, b) / b)};
}

const std::vector<std::pair<std::string, std::vector<Row>>>& table() {
  static const std::vector<std::pair<std::string, std::vector<Row>>> t = {
      {"squared-error", {{1.0f, 2.5f, 1.0f}, {-3.0f, 0.25f, 0.5f}, {10.0f, 9.0f, 2.0f}}},
      {"logistic", {{1.0f, 0.3f, 1.0f}, {0.0f, -1.5f, 2.0f}, {0.25f, 2.0f, 0.75f}}},
      {"poisson", {{0.0f, -0.5f, 1.0f}, {3.0f, 0.75f, 2.0f}, {1.0f, 1.5f, 0.5f}}},
      {"gamma", {{2.0f, 0.25f, 1.0f}, {0.5f, 1.0f, 3.0f}, {7.0f, 1.5f, 0.5f}}},
      {"tweedie", {{0.0f, -0.5f, 1.0f}, {2.5f, 0.5f, 1.5f}, {0.75f, 1.25f, 2.0f}}},
  };
  return t;
}

std::vector<float> column(const std::vector<Row>& rows, float Row::*field) {
  std::vector<float> out;
  for (const Row& r : rows) out.push_back(r.*field);
  return out;
}

float single_deviance(const Loss& loss, float y, float r, float w) {
  const std::vector<float> ys{y}, rs{r}, ws{w};
  return loss.deviance(ys, rs, ws);
}

}  // namespace

TEST(LossGradients, MatchClosedForms) {
  for (const auto& [name, rows] : table()) {
    SCOPED_TRACE(name);
    const auto loss = objective(name);
    const auto y = column(rows, &Row::y), r = column(rows, &Row::r), w = column(rows, &Row::w);
    GradHess out;
    loss->grad_hess(y, r, w, out);
    ASSERT_EQ(out.g.size(), rows.size());
    ASSERT_EQ(out.h.size(), rows.size());
    double dev = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Closed c = closed_form(name, rows[i]);
      // f32 arithmetic with a few roundings: relative to the size of the terms involved.
      const double scale = rows[i].w * (1.0 + std::abs(rows[i].y) + std::exp(std::abs(rows[i].r)));
      EXPECT_NEAR(out.g[i], c.g, 4e-7 * scale) << "row " << i;
      EXPECT_NEAR(out.h[i], c.h, 4e-7 * scale) << "row " << i;
      dev += c.dev;
    }
    const float d = loss->deviance(y, r, w);
    EXPECT_NEAR(d, dev, 1e-6 * (1.0 + dev));
  }
}

TEST(LossGradients, DerivativesOfDevianceAreGradientAndHessian) {
  // Squared error reports half the weighted squares (derivative g), the others 2w times the unit deviance
  // (derivative 2g). Central differences of the f32 deviance in the raw score.
  const float step = 1.0f / 64.0f;
  for (const auto& [name, rows] : table()) {
    SCOPED_TRACE(name);
    const auto loss = objective(name);
    const double factor = name == "squared-error" ? 1.0 : 2.0;
    for (const Row& row : rows) {
      SCOPED_TRACE(util::str("y=", row.y, " r=", row.r, " w=", row.w));
      const std::vector<float> y{row.y}, r{row.r}, w{row.w};
      GradHess gh;
      loss->grad_hess(y, r, w, gh);
      const double up = single_deviance(*loss, row.y, row.r + step, row.w);
      const double mid = single_deviance(*loss, row.y, row.r, row.w);
      const double down = single_deviance(*loss, row.y, row.r - step, row.w);
      const double d1 = (up - down) / (2.0 * step);
      const double d2 = (up - 2.0 * mid + down) / (static_cast<double>(step) * step);
      EXPECT_NEAR(d1, factor * gh.g[0], 2e-3 * (1.0 + std::abs(factor * gh.g[0])));
      EXPECT_NEAR(d2, factor * gh.h[0], 2e-2 * (1.0 + std::abs(factor * gh.h[0])));
    }
  }
}

TEST(LossGradients, ExponentArgumentsAreClampedToThirty) {
  // Pairs of raw scores that must give identical gradients (both beyond the clamp) or different ones.
  struct Case {
    std::string name;
    float r1, r2;
    bool same;
  };
  const std::vector<Case> cases = {
      {"poisson", 40.0f, 30.0f, true},   {"poisson", -40.0f, -30.0f, true}, {"poisson", 29.0f, 30.0f, false},
      {"gamma", -40.0f, -30.0f, true},   {"gamma", 40.0f, 30.0f, true},
      {"logistic", 100.0f, 30.0f, true}, {"logistic", -100.0f, -30.0f, true},
      // The Tweedie clamp applies to a·r and b·r (a = -0.5, b = 0.5 at rho 1.5), not to r.
      {"tweedie", 100.0f, 60.0f, true},  {"tweedie", 40.0f, 30.0f, false},  {"tweedie", -100.0f, -60.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::str(c.name, " ", c.r1, " vs ", c.r2));
    const auto loss = objective(c.name);
    const std::vector<float> y{0.5f}, w{0.25f}, r1{c.r1}, r2{c.r2};
    GradHess a, b;
    loss->grad_hess(y, r1, w, a);
    loss->grad_hess(y, r2, w, b);
    EXPECT_EQ(a == b, c.same);
    // The inverse link clamps the raw score itself.
    if (c.name != "tweedie") {
      EXPECT_EQ(loss->pred_from_raw(c.r1) == loss->pred_from_raw(c.r2), c.same);
    }
  }
  // Poisson at raw 40 uses mu = exp(30) in f32.
  const auto poisson = objective("poisson");
  const std::vector<float> y{2.0f}, r{40.0f}, w{0.5f};
  GradHess gh;
  poisson->grad_hess(y, r, w, gh);
  const float mu = std::exp(30.0f);
  EXPECT_EQ(gh.g[0], 0.5f * (mu - 2.0f));
  EXPECT_EQ(gh.h[0], 0.5f * mu);
  // Tweedie at raw 40: e2 = exp(20), e1 = exp(-20), unclamped.
  const auto tweedie = objective("tweedie");
  tweedie->grad_hess(y, r, w, gh);
  EXPECT_EQ(gh.g[0], 0.5f * (std::exp(20.0f) - 2.0f * std::exp(-20.0f)));
}

TEST(LossGradients, InverseLinks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto logistic = objective("logistic");
  const auto poisson = objective("poisson");
  const auto se = objective("squared-error");
  EXPECT_EQ(logistic->pred_from_raw(0.0f), 0.5f);
  EXPECT_EQ(logistic->pred_from_raw(100.0f), logistic->pred_from_raw(30.0f));
  EXPECT_EQ(logistic->pred_from_raw(-100.0f), logistic->pred_from_raw(-30.0f));
  EXPECT_GT(logistic->pred_from_raw(-100.0f), 0.0f);
  EXPECT_EQ(logistic->pred_from_raw(-100.0f), std::exp(-30.0f) / (1.0f + std::exp(-30.0f)));
  EXPECT_EQ(logistic->pred_from_raw(50.0f), 1.0f);
  EXPECT_TRUE(std::isnan(logistic->pred_from_raw(nan)));
  EXPECT_EQ(poisson->pred_from_raw(50.0f), std::exp(30.0f));
  EXPECT_EQ(poisson->pred_from_raw(-50.0f), std::exp(-30.0f));
  EXPECT_TRUE(std::isnan(poisson->pred_from_raw(nan)));
  for (const char* log_link : {"gamma", "tweedie"}) {
    EXPECT_EQ(objective(log_link)->pred_from_raw(50.0f), std::exp(30.0f)) << log_link;
    EXPECT_EQ(objective(log_link)->pred_from_raw(1.5f), std::exp(1.5f)) << log_link;
  }
  EXPECT_EQ(se->pred_from_raw(50.0f), 50.0f);
  EXPECT_EQ(se->pred_from_raw(-1e30f), -1e30f);
}

TEST(LossGradients, HessianFloor) {
  struct Case {
    std::string name;
    Row row;
    float g;  // expected gradient; the hessian is the floor in every case
  };
  const std::vector<Case> cases = {
      // Zero weight: zero gradient, floored hessian, for every objective.
      {"squared-error", {2.0f, 1.0f, 0.0f}, 0.0f},
      {"logistic", {1.0f, 0.5f, 0.0f}, 0.0f},
      {"poisson", {2.0f, 1.0f, 0.0f}, 0.0f},
      {"gamma", {2.0f, 1.0f, 0.0f}, 0.0f},
      {"tweedie", {2.0f, 1.0f, 0.0f}, 0.0f},
      // Negative zero weight is accepted.
      {"poisson", {2.0f, 0.0f, -0.0f}, 0.0f},
      // Gamma accepts y = 0 in grad_hess: g = w, the hessian w·y·e = 0 is floored.
      {"gamma", {0.0f, 0.7f, 1.5f}, 1.5f},
      // A saturated sigmoid has p·(1 - p) = 0 in f32.
      {"logistic", {1.0f, 30.0f, 1.0f}, 0.0f},
      // A hessian below the floor (w·exp(-30) ≈ 9e-44).
      {"poisson", {0.0f, -30.0f, 1e-30f}, 1e-30f * std::exp(-30.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::str(c.name, " y=", c.row.y, " r=", c.row.r, " w=", c.row.w));
    const std::vector<float> y{c.row.y}, r{c.row.r}, w{c.row.w};
    GradHess gh;
    objective(c.name)->grad_hess(y, r, w, gh);
    EXPECT_EQ(gh.g[0], c.g);
    EXPECT_EQ(gh.h[0], 1e-16f);
  }
}

TEST(LossGradients, NonFiniteGradientOrHessianIsRefused) {
  const float big = 3e38f;
  const float mu30 = std::exp(30.0f);
  struct Case {
    std::string name;
    Row row;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"squared-error", {-big, big, 1.0f}, "squared-error grad_hess row 0 produced non-finite g/h: g=inf, h=1"},
      {"poisson", {0.0f, 30.0f, 1e30f}, "poisson grad_hess row 0 produced non-finite g/h: g=inf, h=inf"},
      // g = 0 (y equals mu) but the hessian overflows.
      {"poisson", {mu30, 30.0f, 1e30f}, "poisson grad_hess row 0 produced non-finite g/h: g=0, h=inf"},
      // 0·inf: both NaN before the floor; the floor turns the hessian into 1e-16, the gradient stays NaN.
      {"tweedie", {big, -60.0f, 0.0f},
       "tweedie grad_hess row 0 produced non-finite g/h: g=NaN, h=0.0000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> y{c.row.y}, r{c.row.r}, w{c.row.w};
    GradHess gh;
    const PbError e = error_of([&] { objective(c.name)->grad_hess(y, r, w, gh); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST(LossGradients, DevianceClosedValues) {
  struct Case {
    std::string name;
    std::vector<float> y, r, w;
    float expected;
  };
  const std::vector<Case> cases = {
      // Half the sum of squares.
      {"squared-error", {1.0f, 3.0f}, {2.0f, 2.0f}, {1.0f, 1.0f}, 1.0f},
      // At the mean the Poisson deviance is 0.
      {"poisson", {1.0f}, {0.0f}, {1.0f}, 0.0f},
      // A zero count adds 2w·mu: 2·1.5·1.
      {"poisson", {0.0f}, {0.0f}, {1.5f}, 3.0f},
      {"gamma", {1.0f}, {0.0f}, {4.0f}, 0.0f},
      // y = 0.5 at p = 0.5 is a perfect fit; y = 1 at p = 0.5 costs 2w·ln 2.
      {"logistic", {0.5f}, {0.0f}, {1.0f}, 0.0f},
      {"logistic", {1.0f}, {0.0f}, {1.0f}, static_cast<float>(2.0 * std::log(2.0))},
      // Tweedie at y = 0, r = 0, rho 1.5: 2w·(0 - 0 + 1/b) = 4w.
      {"tweedie", {0.0f}, {0.0f}, {0.5f}, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(objective(c.name)->deviance(c.y, c.r, c.w), c.expected);
  }
  // The deviance is a sum: doubling every weight doubles it.
  const std::vector<float> y{0.0f, 2.0f, 5.0f}, r{0.5f, 0.1f, 1.2f}, w{1.0f, 1.0f, 1.0f}, w2{2.0f, 2.0f, 2.0f};
  for (const char* name : {"squared-error", "poisson", "gamma", "tweedie"}) {
    if (std::string(name) == "gamma") continue;  // y = 0 is outside the Gamma range
    EXPECT_FLOAT_EQ(objective(name)->deviance(y, r, w2), 2.0f * objective(name)->deviance(y, r, w)) << name;
  }
}

TEST(LossGradients, LogisticDevianceClampsTheProbability) {
  // p is 1 in f32 at raw 30; the deviance uses q = 1 - 1e-12 (f64 bits 0x3FEFFFFFFFFFDCD1), so y = 0 costs
  // 2w·ln(1 / (1 - q)) instead of infinity.
  const double q = std::bit_cast<double>(std::uint64_t{0x3FEFFFFFFFFFDCD1});
  const std::vector<float> y{0.0f}, r{30.0f}, w{1.0f};
  EXPECT_EQ(objective("logistic")->deviance(y, r, w), static_cast<float>(2.0 * std::log(1.0 / (1.0 - q))));
  // The gradient keeps the unclamped p = 1.
  GradHess gh;
  objective("logistic")->grad_hess(y, r, w, gh);
  EXPECT_EQ(gh.g[0], 1.0f);
}

TEST(LossGradients, DevianceThatOverflowsF32IsRefused) {
  // Half of (2^70)^2 is 2^139: finite in f64, not representable in f32.
  const std::vector<float> y{0.0f}, r{std::ldexp(1.0f, 70)}, w{1.0f};
  const PbError e = error_of([&] { objective("squared-error")->deviance(y, r, w); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.text(), "squared-error deviance is not finite/representable as f32: " +
                          util::format_float(std::ldexp(1.0, 139)));
  // A zero count adds 2w·mu = 2·1e30·exp(30), beyond f32.
  const std::vector<float> py{0.0f}, pr{30.0f}, pw{1e30f};
  const double w64 = 1e30f;
  const double total = (w64 + w64) * static_cast<double>(std::exp(30.0f));
  const PbError pe = error_of([&] { objective("poisson")->deviance(py, pr, pw); });
  EXPECT_EQ(pe.text(), "poisson deviance is not finite/representable as f32: " + util::format_float(total));
}
