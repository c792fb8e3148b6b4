// Initial scores of the five objectives, with and without exposure offsets, and the rows they refuse.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "loss/fixtures.h"
#include "util/pool.h"

using namespace kelvarion;
using namespace kelvarion::loss;
using kelvarion::loss::test_support::error_of;
using kelvarion::loss::test_support::objective;

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

using Vec = std::vector<float>;

// Builds the offset slice only when offsets are given, so a missing offset reaches init_score as
// std::nullopt; an empty Vec{} still counts as given, which the logistic empty case in
// RefusedInputs relies on.
double init(const std::string& name, const Vec& y, const Vec& w, const std::optional<Vec>& o = std::nullopt) {
  std::optional<Slice> off;
  if (o) off = Slice(*o);
  return objective(name)->init_score(y, w, off);
}

}  // namespace

TEST(LossInitScore, SquaredErrorIsTheWeightedMeanOfTargetMinusOffset) {
  // Weighted sum 1·1 + 1·2 + 2·3 = 9 over a weight total of 4 gives 2.25, compared exactly.
  EXPECT_EQ(init("squared-error", {1, 2, 3}, {1, 1, 2}), (1.0 + 2.0 + 6.0) / 4.0);
  // (1·0.5 + 1·1.5 + 2·2) / 4, each y - o taken in f64.
  EXPECT_EQ(init("squared-error", {1, 2, 3}, {1, 1, 2}, Vec{0.5f, 0.5f, 1.0f}), 1.5);
  // Both values are widened from f32 before subtracting, matching the f64 difference the objective
  // is expected to return bit for bit.
  const double y = 0.1f, o = 0.3f;
  EXPECT_EQ(init("squared-error", {0.1f}, {1}, Vec{0.3f}), y - o);
}

TEST(LossInitScore, LogLinkObjectivesShareOneAlgorithm) {
  const Vec y{1.0f, 0.5f, 2.0f}, w{1.0f, 2.0f, 0.5f};
  // Without offsets the score is log(Σw·y / Σw): 1·1 + 2·0.5 + 0.5·2 = 3 over 3.5.
  const double expected = std::log((1.0 + 1.0 + 1.0) / 3.5);
  const Vec o{0.25f, -1.0f, 2.0f};
  // Offsets enter through exp(o) in f32.
  const double exposure = 1.0 * static_cast<double>(std::exp(0.25f)) + 2.0 * static_cast<double>(std::exp(-1.0f)) +
                          0.5 * static_cast<double>(std::exp(2.0f));
  // With offsets the denominator becomes Σw·exp(o), each exponential taken in f32 and then
  // widened.
  const double with_offsets = std::log(3.0 / exposure);
  // A second Tweedie at rho 1.9 must give the same bits as the others.
  const std::vector<std::shared_ptr<const Loss>> losses = {
      objective("poisson"), objective("gamma"), objective("tweedie"),
      std::make_shared<const Tweedie>(Tweedie::create(1.9f))};  // rho plays no part
  for (const auto& loss : losses) {
    SCOPED_TRACE(to_display(loss->objective_tag()));
    EXPECT_EQ(loss->init_score(y, w, std::nullopt), expected);
    EXPECT_EQ(loss->init_score(y, w, Slice(o)), with_offsets);
    // An offset of 40 counts as 30.
    const Vec big_y{1e14f}, one{1.0f}, far{40.0f};
    // The clamped offset gives exposure exp(30), so the expected score is log(1e14 / exp(30)).
    EXPECT_EQ(loss->init_score(big_y, one, Slice(far)),
              std::log(static_cast<double>(1e14f) / static_cast<double>(std::exp(30.0f))));
  }
  // An all-zero target is floored at 1e-12.
  EXPECT_EQ(init("poisson", {0, 0}, {1, 1}), std::log(1e-12));
  // Offsets 1 and 2 still give exactly log(1e-12), so the floor applies to the ratio of sums, not
  // to the target sum alone.
  EXPECT_EQ(init("tweedie", {0, 0}, {1, 1}, Vec{1, 2}), std::log(1e-12));
}

TEST(LossInitScore, LogisticIsTheLogOddsOfTheWeightedMean) {
  // Weighted mean 1/4, log-odds log(0.25 / 0.75).
  EXPECT_EQ(init("logistic", {1, 0, 0, 0}, {1, 1, 1, 1}), std::log(0.25 / 0.75));
  // Weight 3 on the positive row makes the mean 3/4, so the log-odds flip sign.
  EXPECT_EQ(init("logistic", {1, 0}, {3, 1}), std::log(0.75 / 0.25));
  EXPECT_EQ(init("logistic", {0.5f, 0.5f}, {1, 1}), 0.0);
  // Finite offsets take no part.
  EXPECT_EQ(init("logistic", {1, 0, 0, 0}, {1, 1, 1, 1}, Vec{3, -2, 40, 0}), std::log(0.25 / 0.75));
  // The mean is clamped to [1e-12, 1 - 1e-12] (upper bound f64 bits 0x3FEFFFFFFFFFDCD1).
  const double q_max = std::bit_cast<double>(std::uint64_t{0x3FEFFFFFFFFFDCD1});
  // A weight of 1e-14 on the positive row keeps both classes present, while the mean of about
  // 1e-14 falls below 1e-12 and is raised to it.
  EXPECT_EQ(init("logistic", {1, 0}, {1e-14f, 1}), std::log(1e-12 / (1.0 - 1e-12)));
  // Mirror case: the mean of about 1 - 1e-14 is lowered to q_max.
  EXPECT_EQ(init("logistic", {0, 1}, {1e-14f, 1}), std::log(q_max / (1.0 - q_max)));
}

TEST(LossInitScore, RefusedInputs) {
  struct Case {
    std::string name;
    Vec y, w;
    std::optional<Vec> o;
    ErrorKind kind;
    std::string text;
  };
  // ShapeMismatch marks length disagreements; InvalidInput marks rejected values and weightless or
  // one-class data.
  const ErrorKind II = ErrorKind::InvalidInput, SM = ErrorKind::ShapeMismatch;
  const std::vector<Case> cases = {
      // Lengths: weight first, then offset.
      {"squared-error", {1, 2}, {1}, Vec{1, 2, 3}, SM, "init_score: y=2, weight=1"},
      {"squared-error", {1, 2}, {1, 1}, Vec{1, 2, 3}, SM, "init_score: y=2, offset=3"},
      {"gamma", {1, 2, 3}, {1, 1}, std::nullopt, SM, "gamma init_score: y=3, weight=2"},
      {"tweedie", {1, 2, 3}, {1, 1, 1}, Vec{1, 2, 3, 4}, SM, "tweedie init_score: y=3, offset=4"},
      {"logistic", {1, 0}, {1, 1}, Vec{INF, 0, 0}, SM, "logistic init_score: y=2, offset=3"},
      // Row checks.
      {"squared-error", {NaN}, {1}, std::nullopt, II, "squared-error y[0] must be finite, got NaN"},
      {"squared-error", {1, 2}, {1, -1}, std::nullopt, II, "squared-error weight[1] must be finite and >= 0, got -1"},
      {"squared-error", {1, 2}, {1, 1}, Vec{0, NaN}, II, "squared-error offset[1] must be finite, got NaN"},
      // Log link order per row: y, weight, offset, range.
      {"poisson", {-1}, {1}, Vec{NaN}, II, "poisson offset[0] must be finite, got NaN"},
      {"poisson", {-1}, {-1}, Vec{NaN}, II, "poisson weight[0] must be finite and >= 0, got -1"},
      {"poisson", {INF}, {-1}, Vec{NaN}, II, "poisson y[0] must be finite, got inf"},
      {"poisson", {1, -2}, {1, 1}, Vec{0, 0}, II, "poisson: y[1] must be >= 0, got -2"},
      {"gamma", {1, 0}, {1, 1}, std::nullopt, II, "gamma: y[1] must be > 0, got 0"},
      {"tweedie", {-0.5f}, {1}, std::nullopt, II, "tweedie: y[0] must be >= 0, got -0.5"},
      // Logistic checks every offset before any target.
      {"logistic", {5, 0, 1}, {1, 1, 1}, Vec{0, 0, INF}, II, "logistic offset[2] must be finite, got inf"},
      {"logistic", {5, 0, 1}, {1, 1, 1}, Vec{0, 0, 0}, II, "logistic: y[0] must be in [0, 1], got 5"},
      {"logistic", {0.5f, NaN}, {-1, 1}, std::nullopt, II, "logistic weight[0] must be finite and >= 0, got -1"},
      // Weightless or empty data.
      {"squared-error", {1, 2}, {0, 0}, std::nullopt, II, "squared-error init_score: all-zero (or non-positive) weights"},
      {"squared-error", {}, {}, std::nullopt, II, "squared-error init_score: all-zero (or non-positive) weights"},
      {"poisson", {1}, {0}, Vec{1}, II, "poisson init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)"},
      {"gamma", {}, {}, std::nullopt, II, "gamma init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)"},
      {"tweedie", {0}, {-0.0f}, std::nullopt, II, "tweedie init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)"},
      {"logistic", {1, 0}, {0, 0}, std::nullopt, II, "logistic init_score: all-zero weights"},
      {"logistic", {}, {}, Vec{}, II, "logistic init_score: all-zero weights"},
      // One class only under the weights.
      {"logistic", {0, 0}, {1, 1}, std::nullopt, II, "logistic: no positive (or no negative) class under w"},
      {"logistic", {1, 1}, {1, 1}, std::nullopt, II, "logistic: no positive (or no negative) class under w"},
      {"logistic", {1, 0}, {1, 0}, std::nullopt, II, "logistic: no positive (or no negative) class under w"},
  };
  // Each case must fail with exactly its kind and message, so the order of checks is pinned as
  // well as which check fires.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.text);
    const PbError e = error_of([&] { init(c.name, c.y, c.w, c.o); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
}

// Long inputs take their offsets' exponentials in parallel chunks; the sums stay one pass in row order, so
// every pool size gives the sequential sum's bits, and a refused row is still the first one.
TEST(LossInitScore, LongInputsMatchTheSequentialSumOnEveryPoolSize) {
  const std::size_t n = 600000;  // past two blocks of exponentials
  Vec y(n), w(n), o(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Targets are 0, 1 or 2, so some rows carry weight with a zero target and the sums never
    // vanish.
    y[i] = static_cast<float>(i % 5 == 0) + static_cast<float>(i % 37 == 0);
    w[i] = 0.5f + static_cast<float>(i % 3);
    o[i] = std::log(0.05f + static_cast<float>(i % 101) / 100.0f);
  }
  double sum_y = 0.0, sum_e = 0.0;
  // Reference sums in plain row order: products and additions in f64, each exponential taken in
  // f32 as the objective does.
  for (std::size_t i = 0; i < n; ++i) {
    sum_y += static_cast<double>(w[i]) * static_cast<double>(y[i]);
    sum_e += static_cast<double>(w[i]) * static_cast<double>(std::exp(o[i]));
  }
  const double expected = std::log(sum_y / sum_e);
  // Refused rows in several chunks, of several checks: the first row reports, whatever chunk finishes first.
  struct Spoilt {
    Vec y, w, o;
    std::string text;
  };
  // Each copy is spoilt at several rows in different chunks; the expected text names the earliest
  // refused row.
  std::vector<Spoilt> spoilt(3, Spoilt{y, w, o, ""});
  // NaN at 150000 precedes INF at 590000, which sits in a later chunk that may finish first.
  spoilt[0].o[150000] = NaN;
  spoilt[0].o[590000] = INF;
  spoilt[0].text = "poisson offset[150000] must be finite, got NaN";
  // A bad target at 100000 outranks the bad weight at 100001 one row later.
  spoilt[1].y[100000] = -1.0f;
  spoilt[1].w[100001] = NaN;
  spoilt[1].o[599999] = NaN;
  spoilt[1].text = "poisson: y[100000] must be >= 0, got -1";
  // On row 300000 both the weight and the target are bad; the weight reports because a negative
  // target fails only the range check, which comes after the weight check.
  spoilt[2].w[300000] = -2.0f;
  spoilt[2].y[300000] = -1.0f;
  spoilt[2].y[500000] = INF;
  spoilt[2].text = "poisson weight[300000] must be finite and >= 0, got -2";
  // The clean and spoilt calls run inside a pool of 1 and then 8 threads, and both must give the
  // same results.
  for (const std::size_t threads : {1u, 8u}) {
    double got = 0.0;
    std::vector<std::string> refused;
    util::Pool(threads).run([&] {
      got = init("poisson", y, w, o);
      for (const Spoilt& s : spoilt) refused.push_back(error_of([&] { init("poisson", s.y, s.w, s.o); }).text());
    });
    // Compares bit patterns, so a sum in any other order that changed the last bit would fail.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << threads;
    for (std::size_t k = 0; k < spoilt.size(); ++k) EXPECT_EQ(refused[k], spoilt[k].text) << threads << " " << k;
  }
}
