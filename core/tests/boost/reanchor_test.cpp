#include "engine/boost/reanchor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.h"
#include "test_support.h"

using namespace kelvarion;
using engine::boost::reanchor_delta;
using engine::boost::reanchored_intercept;
using loss::Link;

using kelvarion::test_support::error_of;

namespace {

double weighted_sigmoid_total(double shift, const std::vector<float>& raw, const std::vector<float>& w) {
  double s = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) s += w[i] / (1.0 + std::exp(-(shift + raw[i])));
  return s;
}

}  // namespace

TEST(Reanchor, IdentityClosedForm) {
  // Every raw at O / W already: no shift.
  EXPECT_NEAR(reanchor_delta(Link::Identity, {{1, 2, 3}}, {{1, 1, 2}}, {{2.25f, 2.25f, 2.25f}}), 0.0, 1e-15);
  // O = 1*1 + 3*2 = 7, W = 3, P = 0.5*1 + 1.5*2 = 3.5: delta = 3.5 / 3.
  EXPECT_DOUBLE_EQ(reanchor_delta(Link::Identity, {{1, 3}}, {{1, 2}}, {{0.5f, 1.5f}}), 3.5 / 3.0);
  // Lists of different lengths: each sum stops at its shorter pair, W sums every weight.
  // O = 1*1 = 1 (y has one entry), P = 0.5*1 + 1.5*2 = 3.5, W = 1 + 2 + 4 = 7.
  EXPECT_DOUBLE_EQ(reanchor_delta(Link::Identity, {{1}}, {{1, 2, 4}}, {{0.5f, 1.5f}}), (1.0 - 3.5) / 7.0);
}

TEST(Reanchor, LogMatchesObservedTotal) {
  const std::vector<float> y = {0, 2, 1, 0, 3};
  const std::vector<float> w = {1, 0.5f, 2, 1, 1};
  const std::vector<float> raw = {-0.3f, 0.1f, 0.4f, -1.0f, 0.0f};
  const double delta = reanchor_delta(Link::Log, y, w, raw);
  double predicted = 0, observed = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    predicted += w[i] * std::exp(raw[i] + delta);
    observed += w[i] * y[i];
  }
  EXPECT_NEAR(predicted, observed, 1e-12);
  // Raw scores beyond +-30 enter as exp(+-30).
  const double clamped = reanchor_delta(Link::Log, {{1, 1}}, {{1, 1}}, {{100.0f, -100.0f}});
  EXPECT_DOUBLE_EQ(clamped, std::log(2.0 / (std::exp(30.0) + std::exp(-30.0))));
}

TEST(Reanchor, LogitBisection) {
  const std::vector<float> y = {0, 1, 1, 0, 1, 0};
  const std::vector<float> w = {1, 1, 2, 1, 0.5f, 1};
  const std::vector<float> raw = {-1, 0.5f, 2, -0.2f, 0.1f, 1};
  const double delta = reanchor_delta(Link::Logit, y, w, raw);
  EXPECT_NEAR(weighted_sigmoid_total(delta, raw, w), 3.5, 1e-9);
  // No raw scores: the sum stays 0 below O at every midpoint, so the interval closes on 60 exactly.
  EXPECT_EQ(reanchor_delta(Link::Logit, {{1, 0}}, {{1, 1}}, {}), 60.0);
  // Huge raw scores: S >= O at every midpoint, the interval closes on -60 exactly.
  EXPECT_EQ(reanchor_delta(Link::Logit, {{1, 0}}, {{1, 1}}, {{1e30f, 1e30f}}), -60.0);
}

TEST(Reanchor, RefusalsInCheckOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Link link;
    std::vector<float> y, w, raw;
    const char* text;
  };
  const Case cases[] = {
      {Link::Identity, {1}, {}, {0}, "invalid input: reanchor requires positive finite total weight"},
      // Zero total weight is refused before y is read (the NaN target is never seen).
      {Link::Identity, {nan}, {0}, {0}, "invalid input: reanchor requires positive finite total weight"},
      {Link::Identity, {1}, {nan}, {0}, "invalid input: reanchor requires positive finite total weight"},
      {Link::Identity, {nan}, {1}, {0}, "invalid input: reanchor observed total is not finite"},
      {Link::Log, {0, 0}, {1, 1}, {0, 0}, "invalid input: log-link reanchor requires positive observed total"},
      {Link::Log, {1}, {1}, {nan}, "invalid input: log-link reanchor predicted total must be positive and finite"},
      {Link::Log, {1}, {1}, {}, "invalid input: log-link reanchor predicted total must be positive and finite"},
      {Link::Logit, {1, 1}, {1, 1}, {0, 0},
       "invalid input: logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
      {Link::Logit, {0, 0}, {1, 1}, {0, 0},
       "invalid input: logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { reanchor_delta(c.link, c.y, c.w, c.raw); }), c.text);
  }
}

TEST(Reanchor, InterceptMustStayInF32Range) {
  EXPECT_EQ(reanchored_intercept(1.5f, 0.25), 1.75f);
  for (double delta : {3.5e38, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(error_of([&] { reanchored_intercept(0.0f, delta); }),
              "invalid input: reanchored intercept is not representable as f32");
  }
}
