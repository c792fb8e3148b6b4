/*
 * Checks the objective tag layer of the loss code. Link and LossId map to names and indices and
 * back, and the readers refuse anything but exact names and in-range indices. ObjectiveTag exposes
 * its three fields through visit_fields in one fixed order, and the same list serves both printing
 * and filling a tag. Tags compare rho as f32 and print in a debug form. Each fixture objective
 * reports its tag, link, metric and step constants, and Tweedie construction accepts rho only
 * strictly between 1 and 2, with an exact error text otherwise.
 */
#include "loss/tag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "loss/fixtures.h"
#include "util/numfmt.h"

using namespace kelvarion;
using namespace kelvarion::loss;
using kelvarion::loss::test_support::all_objectives;

// An enumerator's numeric value must equal its position in this list, so index, name, util::str
// and both readers agree; for example Link::Logit is 2 and reads back from both "Logit" and 2.
TEST(LossTag, VariantNamesAndIndicesRoundTrip) {
  const std::vector<std::pair<Link, std::string>> links = {
      {Link::Identity, "Identity"}, {Link::Log, "Log"}, {Link::Logit, "Logit"}};
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& [l, name] = links[i];
    EXPECT_EQ(static_cast<std::size_t>(l), i);
    EXPECT_EQ(link_name(l), name);
    EXPECT_EQ(util::str(l), name);
    EXPECT_EQ(link_from_name(name), l);
    EXPECT_EQ(link_from_index(i), l);
  }
  const std::vector<std::pair<LossId, std::string>> ids = {
      {LossId::SquaredError, "SquaredError"}, {LossId::Logistic, "Logistic"}, {LossId::Poisson, "Poisson"},
      {LossId::Gamma, "Gamma"},               {LossId::Tweedie, "Tweedie"},   {LossId::Softmax, "Softmax"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& [id, name] = ids[i];
    EXPECT_EQ(static_cast<std::size_t>(id), i);
    EXPECT_EQ(loss_id_name(id), name);
    EXPECT_EQ(util::str(id), name);
    EXPECT_EQ(loss_id_from_name(name), id);
    EXPECT_EQ(loss_id_from_index(i), id);
  }
}

TEST(LossTag, ReadersAcceptOnlyExactNamesAndIndices) {
  // Index 3 is one past the last Link and 6 is one past the last LossId, so both readers return
  // nullopt rather than wrapping or clamping.
  EXPECT_EQ(link_from_index(3), std::nullopt);
  EXPECT_EQ(loss_id_from_index(6), std::nullopt);
  // Names match case-sensitively with no trimming, so "LOG" and "Logit " are refused. A name from
  // the other enumeration ("Softmax" here, "Identity" below) is refused too.
  for (const char* bad : {"identity", "LOG", "Logit ", "", "Softmax"}) EXPECT_EQ(link_from_name(bad), std::nullopt) << bad;
  for (const char* bad : {"squared_error", "Identity", "tweedie", ""}) EXPECT_EQ(loss_id_from_name(bad), std::nullopt) << bad;
}

TEST(LossTag, FieldListIsInDocumentOrderAndWritable) {
  ObjectiveTag tag{Link::Log, LossId::Tweedie, 1.25f};
  std::vector<std::string> names;
  const ObjectiveTag& view = tag;
  // Visiting a const tag yields the field names in the fixed order link, loss, tweedie_rho.
  visit_fields(view, [&](std::string_view name, const auto&) { names.emplace_back(name); });
  EXPECT_EQ(names, (std::vector<std::string>{"link", "loss", "tweedie_rho"}));

  // A reader fills a tag through the same list.
  ObjectiveTag read;
  // Dispatch is on the field's type, and each of the three types occurs once, so each assignment
  // reaches exactly one field and the result must equal the tag built directly.
  visit_fields(read, [&](std::string_view, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<T, Link>) field = Link::Log;
    if constexpr (std::is_same_v<T, LossId>) field = LossId::Tweedie;
    if constexpr (std::is_same_v<T, std::optional<float>>) field = 1.25f;
  });
  EXPECT_EQ(read, tag);
}

// Equality follows float ==, so 0.0 equals -0.0 and a NaN rho makes two otherwise identical tags
// unequal. A present rho never equals an absent one.
TEST(LossTag, EqualityComparesRhoAsF32) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    ObjectiveTag a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {{Link::Log, LossId::Tweedie, 1.5f}, {Link::Log, LossId::Tweedie, 1.5f}, true},
      {{Link::Log, LossId::Tweedie, 0.0f}, {Link::Log, LossId::Tweedie, -0.0f}, true},
      {{Link::Log, LossId::Tweedie, nan}, {Link::Log, LossId::Tweedie, nan}, false},
      {{Link::Log, LossId::Tweedie, 1.5f}, {Link::Log, LossId::Tweedie, std::nullopt}, false},
      {{Link::Log, LossId::Poisson, std::nullopt}, {Link::Log, LossId::Gamma, std::nullopt}, false},
      {{Link::Identity, LossId::Softmax, std::nullopt}, {Link::Log, LossId::Softmax, std::nullopt}, false},
  };
  // On failure, both tags are printed in their debug form so the differing field is visible.
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << to_display(c.a) << " vs " << to_display(c.b);
}

TEST(LossTag, DebugForm) {
  // An optional rho prints as Some(value) or None, with the float in its shortest form (1.5).
  EXPECT_EQ(to_display(ObjectiveTag{Link::Log, LossId::Tweedie, 1.5f}),
            "ObjectiveTag { link: Log, loss: Tweedie, tweedie_rho: Some(1.5) }");
  EXPECT_EQ(to_display(ObjectiveTag{Link::Identity, LossId::Softmax, std::nullopt}),
            "ObjectiveTag { link: Identity, loss: Softmax, tweedie_rho: None }");
}

TEST(LossTag, ObjectivesAnswerTheirConstants) {
  struct Expect {
    std::string name;
    ObjectiveTag tag;
    Metric metric;
    bool hessian_depends_on_raw;
    std::optional<float> max_delta_step;
  };
  const std::vector<Expect> expect = {
      {"squared-error", {Link::Identity, LossId::SquaredError, std::nullopt}, {Metric::Kind::SquaredError, std::nullopt}, false, std::nullopt},
      {"logistic", {Link::Logit, LossId::Logistic, std::nullopt}, {Metric::Kind::Logistic, std::nullopt}, true, std::nullopt},
      {"poisson", {Link::Log, LossId::Poisson, std::nullopt}, {Metric::Kind::Poisson, std::nullopt}, true, 0.7f},
      {"gamma", {Link::Log, LossId::Gamma, std::nullopt}, {Metric::Kind::Gamma, std::nullopt}, true, std::nullopt},
      {"tweedie", {Link::Log, LossId::Tweedie, 1.5f}, {Metric::Kind::Tweedie, 1.5f}, true, std::nullopt},
  };
  const auto objs = all_objectives();
  // The fixture list must hold the five objectives in the same order as expect, and asserting the
  // size stops the loop from indexing past either list.
  ASSERT_EQ(objs.size(), expect.size());
  for (std::size_t i = 0; i < objs.size(); ++i) {
    const Loss& l = *objs[i].loss;
    const Expect& e = expect[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(objs[i].name, e.name);
    EXPECT_EQ(l.objective_tag(), e.tag);
    EXPECT_EQ(l.link(), e.tag.link);
    EXPECT_EQ(l.default_metric(), e.metric);
    EXPECT_EQ(l.hessian_depends_on_raw(), e.hessian_depends_on_raw);
    EXPECT_EQ(l.max_delta_step(), e.max_delta_step);
    // All five objectives share the hessian floor 1e-16f; only Poisson has a max delta step.
    EXPECT_EQ(l.hessian_floor(), 1e-16f);
  }
  // 0.7 as f32, not as f64.
  EXPECT_EQ(util::str(*kelvarion::loss::test_support::objective("poisson")->max_delta_step()), "0.7");
  // Widening the stored 0.7f to double shows its f32 rounding, 0.699999988079071, which would be
  // 0.7 exactly if the value were kept as double.
  EXPECT_EQ(static_cast<double>(*kelvarion::loss::test_support::objective("poisson")->max_delta_step()), 0.699999988079071);
}

TEST(LossTag, TweedieAcceptsOnlyOpenUnitInterval) {
  struct Case {
    float rho;
    const char* text;  // nullptr: accepted
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 1.0000001f and 1.9999999f round to the floats adjacent to 1 and 2, so they are the tightest
  // accepted values. Whole numbers print without a fraction ("got 1"), and NaN and the infinities
  // are refused with their own spellings.
  const std::vector<Case> cases = {
      {1.5f, nullptr},
      {1.0000001f, nullptr},
      {1.9999999f, nullptr},
      {1.0f, "Tweedie rho must be in (1, 2) exclusive, got 1"},
      {2.0f, "Tweedie rho must be in (1, 2) exclusive, got 2"},
      {0.5f, "Tweedie rho must be in (1, 2) exclusive, got 0.5"},
      {std::numeric_limits<float>::quiet_NaN(), "Tweedie rho must be in (1, 2) exclusive, got NaN"},
      {inf, "Tweedie rho must be in (1, 2) exclusive, got inf"},
      {-inf, "Tweedie rho must be in (1, 2) exclusive, got -inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rho);
    if (c.text == nullptr) {
      const Tweedie t = Tweedie::create(c.rho);
      // An accepted rho is kept unchanged and carried into the tag with the Log link.
      EXPECT_EQ(t.rho(), c.rho);
      EXPECT_EQ(t.objective_tag(), (ObjectiveTag{Link::Log, LossId::Tweedie, c.rho}));
    } else {
      // error_of runs the lambda and returns the error it throws, so the kind and the text can be
      // checked separately.
      const PbError e = kelvarion::loss::test_support::error_of([&] { Tweedie::create(c.rho); });
      EXPECT_EQ(e.kind(), ErrorKind::InvalidConfig);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}
