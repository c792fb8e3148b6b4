#include "engine/boost/multiclass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/boost/raw.h"
#include "engine/boost/sampling.h"
#include "engine/split.h"
#include "error.h"
#include "fixtures.h"
#include "util/pool.h"
#include "test_support.h"

using namespace kelvarion;
using engine::boost::fill_grad_hess_from_probs;
using engine::boost::fit_multiclass;
using engine::boost::multiclass_deviance_for_rows;
using engine::boost::multiclass_init;
using engine::boost::multiclass_softmax;

using kelvarion::test_support::error_of;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

const std::vector<std::string> ABC = {"a", "b", "c"};

// Three classes driven by axis 0 (codes 1..3 -> class 0, 4..7 -> 1, 8..10 -> 2), with a share of rows
// relabelled at random so that no model reaches certainty; axes 1 and 2 are noise.
struct ClassData {
  data::BinnedMatrix x;
  std::vector<float> y;
};

ClassData three_classes(std::uint32_t n, std::uint64_t seed, double noise = 0.25) {
  std::vector<std::vector<std::uint8_t>> cols(3, std::vector<std::uint8_t>(n));
  ClassData d;
  for (std::uint32_t i = 0; i < n; ++i) {
    cols[0][i] = static_cast<std::uint8_t>(1 + static_cast<int>(test::unit(seed, 3 * i) * 10));
    cols[1][i] = static_cast<std::uint8_t>(static_cast<int>(test::unit(seed + 1, 3 * i) * 5));  // 0 = missing
    cols[2][i] = static_cast<std::uint8_t>(1 + static_cast<int>(test::unit(seed + 2, 3 * i) * 4));
    int label = cols[0][i] <= 3 ? 0 : (cols[0][i] <= 7 ? 1 : 2);
    if (test::unit(seed + 3, i) < noise) label = static_cast<int>(test::unit(seed + 4, i) * 3);
    d.y.push_back(static_cast<float>(label));
  }
  d.x = test::matrix_from_codes(std::move(cols), {11, 6, 5});
  return d;
}

using test::config_with;

std::vector<std::uint32_t> as_labels(const std::vector<float>& y) {
  std::vector<std::uint32_t> out;
  for (float v : y) out.push_back(static_cast<std::uint32_t>(v));
  return out;
}

// Per-class raw scores (one vector per class) of every row of `x` under the fitted model.
std::vector<std::vector<float>> class_raw(const engine::MultiClassModel& m, const data::BinnedMatrix& x) {
  std::vector<std::vector<float>> raw;
  for (const auto& cm : m.classes) {
    raw.emplace_back(x.n_rows);
    cm.score_trees(x, std::nullopt, raw.back());
  }
  return raw;
}

}  // namespace

TEST(FitMulticlass, ThreeClassProbabilitiesSumToOneAndBeatThePrior) {
  const auto d = three_classes(900, 3);
  const auto c = config_with(30, 0.3f);
  const auto m = fit_multiclass(c, d.x, d.y, 3, ABC, engine::FitSpec{}, {});

  ASSERT_EQ(m.classes.size(), 3u);
  EXPECT_EQ(m.class_labels, ABC);
  EXPECT_EQ(m.schema_version, engine::SCHEMA_VERSION);
  std::vector<double> count(3, 0.0);
  for (float v : d.y) count[static_cast<std::size_t>(v)] += 1.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& cm = m.classes[k];
    EXPECT_EQ(cm.f0, static_cast<float>(std::log(count[k] / 900.0))) << k;
    EXPECT_EQ(cm.link, loss::Link::Identity);
    EXPECT_TRUE(engine::is_exact(cm.mode));
    EXPECT_EQ(cm.schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2"}));
    EXPECT_EQ(cm.schema.feature_kinds, std::vector<data::AxisKind>(3, data::AxisKind::numeric()));
    EXPECT_EQ(cm.schema.objective, (loss::ObjectiveTag{loss::Link::Identity, loss::LossId::Softmax, std::nullopt}));
    EXPECT_FALSE(cm.schema.class_labels.has_value());
    EXPECT_TRUE(cm.schema.cat_encoders.encoders.empty());
    EXPECT_FALSE(cm.correction.has_value());
    EXPECT_EQ(cm.grids, d.x.grids);
    EXPECT_EQ(cm.provenance, d.x.provenance);
    EXPECT_FALSE(cm.trees.empty());
    EXPECT_LE(cm.trees.size(), 30u);
    for (const auto& [alpha, tree] : cm.trees) EXPECT_EQ(alpha, 1.0f);
  }

  const std::vector<float> proba = m.predict_proba(d.x);
  ASSERT_EQ(proba.size(), 900u * 3u);
  double fitted_nll = 0.0;
  double prior_nll = 0.0;
  for (std::size_t i = 0; i < 900; ++i) {
    const float sum = proba[3 * i] + proba[3 * i + 1] + proba[3 * i + 2];
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << i;
    const auto y = static_cast<std::size_t>(d.y[i]);
    fitted_nll -= std::log(static_cast<double>(proba[3 * i + y]));
    prior_nll -= std::log(count[y] / 900.0);
  }
  // The driver's own deviance over all rows agrees with the probabilities of the fitted model.
  std::vector<std::uint32_t> all(900);
  for (std::uint32_t i = 0; i < 900; ++i) all[i] = i;
  const std::vector<float> ones(900, 1.0f);
  EXPECT_NEAR(multiclass_deviance_for_rows(class_raw(m, d.x), as_labels(d.y), ones, all), fitted_nll / 900.0, 1e-5);
  // A clear gain over the class shares: three quarters of the rows follow axis 0.
  EXPECT_LT(fitted_nll, 0.8 * prior_nll);
}

TEST(FitMulticlass, BitIdenticalWithOneAndEightThreads) {
  // Large enough for chunked histograms (32768 rows).
  const auto d = three_classes(40000, 9);
  auto c = config_with(4, 0.3f);
  c.validation_fraction = 0.1f;
  c.colsample_bytree = 0.7f;
  c.random_strength = 0.5f;
  std::vector<float> w;
  for (std::uint32_t i = 0; i < 40000; ++i) w.push_back(static_cast<float>(0.5 + test::unit(77, i)));
  engine::FitSpec spec;
  spec.weight = std::span<const float>(w);
  spec.seed = 5;
  engine::MultiClassModel one, eight;
  util::Pool(1).run([&] { one = fit_multiclass(c, d.x, d.y, 3, ABC, spec, {}); });
  util::Pool(8).run([&] { eight = fit_multiclass(c, d.x, d.y, 3, ABC, spec, {}); });
  ASSERT_FALSE(one.classes[0].trees.empty());
  EXPECT_EQ(one, eight);
}

TEST(MulticlassInit, WeightedSharesWithAFloorForAbsentClasses) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
    std::vector<double> expected;
  };
  const double floor = std::log(1e-12);
  const std::vector<Case> cases = {
      {"unit weights", {0, 1, 1, 1}, {1, 1, 1, 1}, {std::log(0.25), std::log(0.75), floor}},
      {"weights decide the shares", {0, 1, 1, 0}, {1, 2, 3, 4}, {std::log(0.5), std::log(0.5), floor}},
      {"a zero-weight class counts as absent", {0, 1, 2}, {1, 1, 0}, {std::log(0.5), std::log(0.5), floor}},
  };
  for (const Case& c : cases) {
    const auto init = multiclass_init(c.labels, c.weights, 3);
    ASSERT_EQ(init.size(), 3u) << c.what;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(init[k], c.expected[k]) << c.what << " class " << k;
  }
  // ln(1e-12) as the f32 intercept of an absent class.
  EXPECT_NEAR(static_cast<float>(floor), -27.631021f, 1e-5f);

  struct Refusal {
    const char* what;
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {"no rows", {}, {}, "invalid input: multiclass init: non-positive total weight"},
      {"zero total", {0, 1}, {1, -1}, "invalid input: multiclass init: non-positive total weight"},
      {"label beyond K", {0, 3}, {1, 1}, "internal bug: multiclass init label escaped"},
      {"row without weight", {0, 1}, {1}, "internal bug: multiclass init weight row escaped"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(error_of([&] { multiclass_init(r.labels, r.weights, 3); }), r.message) << r.what;
  }
}

TEST(MulticlassSoftmax, ShiftedClampedAndUniformWhenDegenerate) {
  struct Case {
    const char* what;
    std::vector<float> logits;  // one row, one value per class
    std::vector<float> expected;
  };
  const float third = 1.0f / 3.0f;
  const float e1 = std::exp(1.0f);
  const float tiny = std::exp(-30.0f);
  const std::vector<Case> cases = {
      {"equal logits", {0.5f, 0.5f, 0.5f}, {third, third, third}},
      {"ordinary row", {1.0f, 0.0f, 0.0f}, {e1 / (e1 + 2.0f), 1.0f / (e1 + 2.0f), 1.0f / (e1 + 2.0f)}},
      // Without the shift the exponentials overflow; the difference of 1000 is clamped at -30.
      {"huge logits", {1000.0f, 1000.0f, 0.0f},
       {1.0f / (2.0f + tiny), 1.0f / (2.0f + tiny), tiny / (2.0f + tiny)}},
      {"all minus infinity", {-INF, -INF, -INF}, {third, third, third}},
      {"a NaN spoils the sum", {NaN, 0.0f, 1.0f}, {third, third, third}},
      // An infinite maximum is no shift: each logit is clamped on its own.
      {"plus infinity", {INF, 0.0f, 0.0f}, {std::exp(30.0f) / (std::exp(30.0f) + 2.0f),
                                            1.0f / (std::exp(30.0f) + 2.0f), 1.0f / (std::exp(30.0f) + 2.0f)}},
  };
  // All cases as the rows of one call, so the row-major layout is exercised too.
  std::vector<std::vector<float>> raw(3);
  for (const Case& c : cases) {
    for (std::size_t k = 0; k < 3; ++k) raw[k].push_back(c.logits[k]);
  }
  std::vector<float> probs = {42.0f};  // resized by the call
  multiclass_softmax(raw, 3, cases.size(), probs);
  ASSERT_EQ(probs.size(), cases.size() * 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(probs[3 * i + k], cases[i].expected[k]) << cases[i].what;
  }

  EXPECT_EQ(error_of([&] { multiclass_softmax(raw, 4, 1, probs); }),
            "internal bug: multiclass softmax raw class escaped");
  EXPECT_EQ(error_of([&] { multiclass_softmax(raw, 3, cases.size() + 1, probs); }),
            "internal bug: multiclass softmax raw row escaped");
  EXPECT_EQ(error_of([&] { multiclass_softmax(raw, 2, std::numeric_limits<std::size_t>::max(), probs); }),
            "internal bug: multiclass softmax size overflows usize");
}

TEST(MulticlassGradHess, OneClassFromTheSharedProbabilities) {
  // Two rows, two classes: row 0 is class 1 with weight 2, row 1 class 0 with weight 1.
  const std::vector<float> probs = {0.75f, 0.25f, 0.5f, 0.5f};
  const std::vector<std::uint32_t> labels = {1, 0};
  const std::vector<float> weights = {2.0f, 1.0f};
  loss::GradHess gh;
  fill_grad_hess_from_probs(probs, labels, weights, 1, 2, gh);
  EXPECT_EQ(gh.g, (std::vector<float>{2.0f * (0.25f - 1.0f), 0.5f}));
  EXPECT_EQ(gh.h, (std::vector<float>{0.75f * 0.5f, 0.25f}));
  fill_grad_hess_from_probs(probs, labels, weights, 0, 2, gh);
  EXPECT_EQ(gh.g, (std::vector<float>{1.5f, -0.5f}));
  EXPECT_EQ(gh.h, (std::vector<float>{0.25f * 1.5f, 0.25f}));

  // Certain probabilities and a NaN give the hessian floor.
  const std::vector<float> extreme = {1.0f, 0.0f, NaN, 0.0f};
  fill_grad_hess_from_probs(extreme, labels, weights, 0, 2, gh);
  EXPECT_EQ(gh.h[0], 1e-16f);
  EXPECT_EQ(gh.h[1], 1e-16f);
  EXPECT_TRUE(std::isnan(gh.g[1]));

  EXPECT_EQ(error_of([&] { fill_grad_hess_from_probs(std::span(probs).first(3), labels, weights, 1, 2, gh); }),
            "internal bug: multiclass gh prob escaped");
  EXPECT_EQ(error_of([&] { fill_grad_hess_from_probs(probs, labels, std::span(weights).first(1), 0, 2, gh); }),
            "internal bug: multiclass gh weight escaped");
}

TEST(MulticlassDeviance, WeightedMeanNegativeLogLikelihoodOfListedRows) {
  // Row 0: equal logits (p = 1/2 for either class); row 1: class 1 leads by ln 3 (p = 3/4).
  const std::vector<std::vector<float>> raw = {{0.0f, 0.0f, 5.0f}, {0.0f, std::log(3.0f), -5.0f}};
  const std::vector<std::uint32_t> labels = {0, 1, 0};
  const std::vector<float> weights = {1.0f, 3.0f, 100.0f};
  const double p1 = static_cast<double>(std::exp(std::log(3.0f))) / (1.0 + std::exp(std::log(3.0f)));
  const double expected = (std::log(2.0) - 3.0 * std::log(p1)) / 4.0;
  EXPECT_NEAR(multiclass_deviance_for_rows(raw, labels, weights, std::vector<std::uint32_t>{0, 1}), expected, 1e-6);
  // Only the listed rows count.
  EXPECT_NEAR(multiclass_deviance_for_rows(raw, labels, weights, std::vector<std::uint32_t>{1}), -std::log(p1),
              1e-6);
  // A logit of minus infinity is clamped 30 below the row's maximum: a large but finite deviance.
  const std::vector<std::vector<float>> certain = {{-INF}, {0.0f}};
  EXPECT_NEAR(multiclass_deviance_for_rows(certain, std::vector<std::uint32_t>{0}, std::vector<float>{1.0f},
                                           std::vector<std::uint32_t>{0}),
              -std::log(static_cast<double>(std::exp(-30.0f)) / (1.0 + std::exp(-30.0f))), 1e-9);

  const char* no_weight = "invalid input: multiclass deviance: non-positive total weight over eval rows";
  EXPECT_EQ(error_of([&] { multiclass_deviance_for_rows(raw, labels, weights, {}); }), no_weight);
  const std::vector<float> zero = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(error_of([&] { multiclass_deviance_for_rows(raw, labels, zero, std::vector<std::uint32_t>{0}); }),
            no_weight);
  EXPECT_EQ(error_of([&] { multiclass_deviance_for_rows(raw, labels, weights, std::vector<std::uint32_t>{3}); }),
            "internal bug: multiclass deviance raw row escaped");
  const std::vector<std::uint32_t> bad_label = {2, 1, 0};
  EXPECT_EQ(error_of([&] { multiclass_deviance_for_rows(raw, bad_label, weights, std::vector<std::uint32_t>{0}); }),
            "internal bug: multiclass deviance label escaped");
}

TEST(FitMulticlass, RefusalsInTheirOrder) {
  const auto d = three_classes(20, 4);
  const auto c = config_with(3, 0.3f);
  const engine::FitSpec spec;
  auto with_label = [&](std::size_t row, float v) {
    auto y = d.y;
    y[row] = v;
    return y;
  };
  const auto y_nan = with_label(5, NaN);
  const auto y_inf = with_label(5, INF);
  const auto y_neg = with_label(7, -1.0f);
  const auto y_half = with_label(2, 2.5f);
  const auto y_three = with_label(9, 3.0f);
  const auto y_huge = with_label(9, 1e20f);
  // The first bad row in row order is named, whichever rule it breaks.
  auto y_two_bad = with_label(4, 3.0f);
  y_two_bad[11] = 0.5f;
  const std::vector<float> short_y(19, 0.0f);
  const std::vector<float> short_w(19, 1.0f);
  engine::FitSpec short_weight;
  short_weight.weight = std::span<const float>(short_w);
  auto bad_config = c;
  bad_config.learning_rate = 0.0f;
  engine::FitSpec bad_spec;
  bad_spec.interaction.max_order = 0;
  engine::FitSpec unknown_monotone;
  unknown_monotone.monotone["g1"] = 0;

  struct Case {
    const char* what;
    std::function<void()> fit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"configuration first", [&] { fit_multiclass(bad_config, d.x, short_y, 1, {}, spec, {}); },
       "invalid config: learning_rate must be finite and > 0, got 0"},
      {"fit spec", [&] { fit_multiclass(c, d.x, short_y, 1, {}, bad_spec, {}); },
       "invalid config: interaction.max_order must be in 1..=3, got 0"},
      {"y length before classes", [&] { fit_multiclass(c, d.x, short_y, 1, {}, spec, {}); },
       "shape mismatch: y len 19 != n_rows 20"},
      {"one class", [&] { fit_multiclass(c, d.x, d.y, 1, std::vector<std::string>{"a"}, spec, {}); },
       "invalid input: multiclass requires >= 2 classes, got 1"},
      {"labels per class", [&] { fit_multiclass(c, d.x, d.y, 3, std::vector<std::string>{"a", "b"}, spec, {}); },
       "shape mismatch: class_labels len 2 != n_classes 3"},
      {"NaN", [&] { fit_multiclass(c, d.x, y_nan, 3, ABC, spec, {}); },
       "invalid input: multiclass label[5] must be a non-negative integer, got NaN"},
      {"infinity", [&] { fit_multiclass(c, d.x, y_inf, 3, ABC, spec, {}); },
       "invalid input: multiclass label[5] must be a non-negative integer, got inf"},
      {"negative", [&] { fit_multiclass(c, d.x, y_neg, 3, ABC, spec, {}); },
       "invalid input: multiclass label[7] must be a non-negative integer, got -1"},
      {"fraction", [&] { fit_multiclass(c, d.x, y_half, 3, ABC, spec, {}); },
       "invalid input: multiclass label[2] must be a non-negative integer, got 2.5"},
      {"class id K", [&] { fit_multiclass(c, d.x, y_three, 3, ABC, spec, {}); },
       "invalid input: multiclass label[9] = 3 >= n_classes 3"},
      {"saturating class id", [&] { fit_multiclass(c, d.x, y_huge, 3, ABC, spec, {}); },
       "invalid input: multiclass label[9] = 4294967295 >= n_classes 3"},
      {"first bad row", [&] { fit_multiclass(c, d.x, y_two_bad, 3, ABC, spec, {}); },
       "invalid input: multiclass label[4] = 3 >= n_classes 3"},
      {"labels before weights", [&] { fit_multiclass(c, d.x, y_half, 3, ABC, short_weight, {}); },
       "invalid input: multiclass label[2] must be a non-negative integer, got 2.5"},
      {"weight length", [&] { fit_multiclass(c, d.x, d.y, 3, ABC, short_weight, {}); },
       "shape mismatch: weight len 19 != n_rows 20"},
      {"monotone names", [&] { fit_multiclass(c, d.x, d.y, 3, ABC, unknown_monotone, {}); },
       "invalid config: unknown monotone feature `g1`; expected default name f{axis}"},
  };
  for (const Case& k : cases) EXPECT_EQ(error_of(k.fit), k.message) << k.what;

  // -0.0 is class 0: the same model as with +0.0.
  auto y_pos = d.y;
  auto y_neg_zero = d.y;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    if (d.y[i] == 0.0f) y_neg_zero[i] = -0.0f;
  }
  ASSERT_GT(std::count(d.y.begin(), d.y.end(), 0.0f), 0);
  EXPECT_EQ(fit_multiclass(c, d.x, y_neg_zero, 3, ABC, spec, {}), fit_multiclass(c, d.x, y_pos, 3, ABC, spec, {}));
}

TEST(FitMulticlass, TwoClassesAndAnExposureItDoesNotRead) {
  auto d = three_classes(200, 6);
  for (float& v : d.y) v = v == 2.0f ? 1.0f : v;
  const auto c = config_with(5, 0.3f);
  const std::vector<float> exposure(200, 0.5f);
  engine::FitSpec with_exposure;
  with_exposure.exposure = std::span<const float>(exposure);
  const std::vector<std::string> labels = {"no", "yes"};
  const auto m = fit_multiclass(c, d.x, d.y, 2, labels, with_exposure, {});
  ASSERT_EQ(m.classes.size(), 2u);
  EXPECT_FALSE(m.classes[0].trees.empty());
  EXPECT_EQ(m, fit_multiclass(c, d.x, d.y, 2, labels, engine::FitSpec{}, {}));
}

TEST(FitMulticlass, RoundsGoOnWhileAnyClassGrowsAndEndWhenNoneDoes) {
  // Class 2 has no rows: it starts at ln(1e-12), its hessians are about 1e-12, and the hessian floor of a
  // leaf keeps it from ever splitting, while classes 0 and 1 grow a tree every round.
  auto d = three_classes(300, 8);
  for (float& v : d.y) v = v == 2.0f ? 1.0f : v;
  auto c = config_with(6, 0.3f);
  engine::FitSpec spec;
  spec.credibility.min_sum_hessian_in_leaf = 1e-3f;
  const auto m = fit_multiclass(c, d.x, d.y, 3, ABC, spec, {});
  EXPECT_EQ(m.classes[0].trees.size(), 6u);
  EXPECT_EQ(m.classes[1].trees.size(), 6u);
  EXPECT_TRUE(m.classes[2].trees.empty());
  EXPECT_EQ(m.classes[2].f0, static_cast<float>(std::log(1e-12)));

  // A single bin gives nothing to split on: the first round grows nothing and the fit ends with the
  // intercepts alone.
  const auto flat = test::matrix_from_codes({std::vector<std::uint8_t>(300, 1)}, {2});
  const auto none = fit_multiclass(c, flat, d.y, 3, ABC, engine::FitSpec{}, {});
  std::vector<double> count(3, 0.0);
  for (float v : d.y) count[static_cast<std::size_t>(v)] += 1.0;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(none.classes[k].trees.empty()) << k;
    EXPECT_EQ(none.classes[k].f0, static_cast<float>(std::log(std::max(count[k] / 300.0, 1e-12)))) << k;
  }
}

TEST(FitMulticlass, ValidationThatNeverImprovesKeepsOnlyTheIntercepts) {
  // Validation rows carry the opposite class of the training rows with the same code: every tree the
  // training rows grow moves the validation rows away from their labels.
  const std::uint32_t n = 80;
  std::vector<std::uint8_t> codes(n);
  for (std::uint32_t i = 0; i < n; ++i) codes[i] = static_cast<std::uint8_t>(1 + i % 2);
  const auto x = test::matrix_from_codes({codes}, {3});
  const auto validation = *engine::boost::carve_validation_rows(n, 0.5f, 13).validation_rows;
  std::vector<float> y(n);
  for (std::uint32_t i = 0; i < n; ++i) y[i] = codes[i] == 1 ? 0.0f : 1.0f;
  for (auto v : validation) y[v] = 1.0f - y[v];
  auto c = config_with(20, 0.5f);
  c.validation_fraction = 0.5f;
  c.early_stopping_rounds = 2;
  engine::FitSpec spec;
  spec.seed = 13;
  const auto m = fit_multiclass(c, x, y, 2, std::vector<std::string>{"p", "q"}, spec, {});
  for (const auto& cm : m.classes) EXPECT_TRUE(cm.trees.empty());
  // Validation rows that agree with the training rows keep trees.
  for (auto v : validation) y[v] = 1.0f - y[v];
  const auto agreeing = fit_multiclass(c, x, y, 2, std::vector<std::string>{"p", "q"}, spec, {});
  for (const auto& cm : agreeing.classes) EXPECT_FALSE(cm.trees.empty());
}

namespace {

// The validation deviance after every round, and each class's tree count then, from the rounds the fit makes
// (the same growth, grown here without early stopping).
struct Trajectory {
  double initial = 0.0;
  std::vector<double> deviance;                   // per round
  std::vector<std::vector<std::size_t>> counts;   // per round, per class
  std::vector<std::vector<engine::ObliviousTree>> trees;  // per class, in growth order
};

Trajectory trajectory(const engine::Config& c, const data::BinnedMatrix& x, const std::vector<float>& y,
                      std::size_t k_classes, std::uint64_t seed) {
  const auto split = engine::boost::carve_validation_rows(x.n_rows, c.validation_fraction, seed);
  const auto labels = as_labels(y);
  const std::vector<float> weights(y.size(), 1.0f);
  const auto init = multiclass_init(labels, weights, k_classes);
  std::vector<std::vector<float>> raw;
  for (double v : init) raw.emplace_back(y.size(), static_cast<float>(v));
  // The growth settings a round takes from the configuration, written out field by field.
  engine::split::GrowParams p;
  p.lambda = c.lambda;
  p.l1_leaf = c.l1_leaf;
  p.min_split_gain = c.min_split_gain;
  p.random_strength = c.random_strength;
  if (c.max_delta_step) p.max_delta_step = static_cast<double>(*c.max_delta_step);
  p.budget_penalty = engine::split::TableBudgetPenalty{0.5, 2'000'000};
  p.seed = seed;
  std::vector<std::uint32_t> all_axes(x.n_axes());
  for (std::uint32_t a = 0; a < all_axes.size(); ++a) all_axes[a] = a;

  Trajectory t;
  t.trees.resize(k_classes);
  t.initial = multiclass_deviance_for_rows(raw, labels, weights, *split.validation_rows);
  std::vector<float> probs;
  loss::GradHess gh;
  for (std::uint32_t r = 0; r < c.n_trees; ++r) {
    p.round = r;
    p.learning_rate = static_cast<double>(c.learning_rate) /
                      (1.0 + static_cast<double>(c.learning_rate_decay) * static_cast<double>(r));
    const auto axes = engine::boost::sample_axes(c.colsample_bytree, all_axes, seed, r);
    multiclass_softmax(raw, k_classes, y.size(), probs);
    for (std::size_t k = 0; k < k_classes; ++k) {
      fill_grad_hess_from_probs(probs, labels, weights, k, k_classes, gh);
      auto grown = engine::split::grow_oblivious_tree_with_leaf_map(x, gh, split.train_rows, axes, p, weights);
      if (!grown) continue;
      engine::boost::update_raw(raw[k], x.columns, grown->tree, std::nullopt);
      t.trees[k].push_back(grown->tree);
    }
    t.deviance.push_back(multiclass_deviance_for_rows(raw, labels, weights, *split.validation_rows));
    std::vector<std::size_t> counts;
    for (const auto& tk : t.trees) counts.push_back(tk.size());
    t.counts.push_back(counts);
  }
  return t;
}

}  // namespace

TEST(FitMulticlass, EarlyStoppingCountsRounds) {
  const auto d = three_classes(400, 21, 0.3);
  auto c = config_with(40, 0.3f);
  c.validation_fraction = 0.3f;
  c.colsample_bytree = 0.3f;
  const std::uint64_t seed = 21;
  const Trajectory t = trajectory(c, d.x, d.y, 3, seed);
  ASSERT_EQ(t.deviance.size(), 40u);

  // With patience e and the best deviance in round b (strictly lower than every earlier one), the fit stops
  // at the end of round b + e unless a round before that improves again.
  std::set<std::vector<std::size_t>> outcomes;
  for (std::uint32_t e : {1u, 2u, 3u, 4u, 6u}) {
    double best = t.initial;
    std::optional<std::size_t> best_round;
    std::size_t stop = 0;
    for (std::size_t r = 0; r < t.deviance.size(); ++r) {
      stop = r;
      if (t.deviance[r] < best) {
        best = t.deviance[r];
        best_round = r;
      } else if (r - best_round.value_or(0) >= e) {
        break;
      }
    }
    const std::vector<std::size_t> expected = best_round ? t.counts[*best_round] : std::vector<std::size_t>(3, 0);
    outcomes.insert(expected);
    c.early_stopping_rounds = e;
    engine::FitSpec spec;
    spec.seed = seed;
    const auto m = fit_multiclass(c, d.x, d.y, 3, ABC, spec, {});
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(m.classes[k].trees.size(), expected[k]) << "patience " << e << " stop round " << stop;
      for (std::size_t j = 0; j < expected[k]; ++j) EXPECT_EQ(m.classes[k].trees[j].second, t.trees[k][j]);
    }
  }
  // One axis of three per round: rounds without axis 0 grow trees on noise and the validation deviance
  // rises for a round or a few before the next round with axis 0 takes it lower, so the patience decides
  // which round is kept (and counting trees instead of rounds would stop too early).
  EXPECT_GE(outcomes.size(), 2u);
}

// The decay of the learning rate, the configured maximum delta step and the other growth settings reach
// every round's trees (there is no objective default for the delta step here).
TEST(FitMulticlass, RoundSettingsFollowTheConfiguration) {
  const auto d = three_classes(400, 31, 0.3);
  auto c = config_with(8, 0.8f);
  c.validation_fraction = 0.25f;
  c.early_stopping_rounds = 8;  // never stops early within the eight rounds
  c.learning_rate_decay = 0.5f;
  c.max_delta_step = 0.15f;
  c.l1_leaf = 0.5f;
  c.min_split_gain = 0.01f;
  c.random_strength = 0.3f;
  const std::uint64_t seed = 4;
  const Trajectory t = trajectory(c, d.x, d.y, 3, seed);
  std::size_t best_round = 0;
  double best = t.initial;
  for (std::size_t r = 0; r < t.deviance.size(); ++r) {
    if (t.deviance[r] < best) {
      best = t.deviance[r];
      best_round = r;
    }
  }
  ASSERT_LT(best, t.initial) << "some round must improve for the comparison to see trees";
  engine::FitSpec spec;
  spec.seed = seed;
  const auto m = fit_multiclass(c, d.x, d.y, 3, ABC, spec, {});
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(m.classes[k].trees.size(), t.counts[best_round][k]) << "class " << k;
    for (std::size_t j = 0; j < t.counts[best_round][k]; ++j) {
      EXPECT_EQ(m.classes[k].trees[j].second, t.trees[k][j]) << "class " << k << " tree " << j;
    }
  }
  // Every leaf is one clamped step at most, shrunk by its round's rate: never beyond 0.8 * 0.15.
  for (const auto& cm : m.classes) {
    for (const auto& [alpha, tree] : cm.trees) {
      for (const float leaf : tree.leaves) EXPECT_LE(std::fabs(leaf), 0.8f * 0.15f + 1e-6f);
    }
  }
}

// A direction on a feature binds every class model: each class's raw score moves only one way along it.
TEST(FitMulticlass, MonotoneDirectionsBindEveryClass) {
  const auto d = three_classes(600, 12);
  const auto c = config_with(15, 0.3f);
  // Every combination of codes of the three axes, axis 0 varying fastest.
  std::vector<std::vector<std::uint8_t>> grid_cols(3);
  for (std::uint8_t c2 = 0; c2 < 5; ++c2) {
    for (std::uint8_t c1 = 0; c1 < 6; ++c1) {
      for (std::uint8_t c0 = 0; c0 < 11; ++c0) {
        grid_cols[0].push_back(c0);
        grid_cols[1].push_back(c1);
        grid_cols[2].push_back(c2);
      }
    }
  }
  const auto all_cells = test::matrix_from_codes(grid_cols, {11, 6, 5});
  // Along axis 0, does any class's raw score fall (rise) somewhere, with the other codes held?
  auto moves = [&](const engine::MultiClassModel& m) {
    std::pair<bool, bool> falls_rises{false, false};
    for (const auto& raw : class_raw(m, all_cells)) {
      for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
        // Compare neighbours of one line of axis 0, from code 1 on: the missing code 0 follows its split's
        // missing side, which no direction orders.
        if ((i + 1) % 11 == 0 || i % 11 == 0) continue;
        falls_rises.first = falls_rises.first || raw[i + 1] < raw[i];
        falls_rises.second = falls_rises.second || raw[i + 1] > raw[i];
      }
    }
    return falls_rises;
  };
  // Unconstrained, class 0 (low codes) falls along axis 0 and class 2 (high codes) rises.
  EXPECT_EQ(moves(fit_multiclass(c, d.x, d.y, 3, ABC, engine::FitSpec{}, {})), std::make_pair(true, true));
  engine::FitSpec up;
  up.monotone["f0"] = engine::MONOTONE_INCREASING;
  EXPECT_FALSE(moves(fit_multiclass(c, d.x, d.y, 3, ABC, up, {})).first);
  engine::FitSpec down;
  down.monotone["f0"] = engine::MONOTONE_DECREASING;
  EXPECT_FALSE(moves(fit_multiclass(c, d.x, d.y, 3, ABC, down, {})).second);
}
