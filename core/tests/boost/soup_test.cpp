/*
 * Tests soup_models, which merges weighted Exact models into one. The merged intercept is the
 * weighted sum of member intercepts, computed in double. Every member tree is kept with its weight
 * multiplied by the member's alpha, and trees whose weight or alpha is zero are left out.
 * Correction tables are dropped, and member 0's feature names carry over. Members must agree on
 * grids, provenance, link, objective and schema version; alphas must be finite, non-negative and
 * sum to 1 within a tolerance, and RefusalsInOrder pins the order in which these checks fire.
 * Fixtures are built from dyadic values so scores compare with ==, and outcome turns each call
 * into a comparable string.
 */
#include "engine/boost/soup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/model.h"
#include "error.h"

namespace {

using kelvarion::PbError;
using kelvarion::cat::CatEncoder;
using kelvarion::data::AxisKind;
using kelvarion::data::BinnedMatrix;
using kelvarion::data::BorderGrid;
using kelvarion::data::FeatureId;
using kelvarion::loss::Link;
using kelvarion::loss::LossId;
using namespace kelvarion::engine;
using kelvarion::engine::boost::soup_models;
using kelvarion::engine::boost::WeightedModel;

// Extreme values for the refusal cases. F32_MAX scaled by any weight above 1 no longer fits in
// f32.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr double NaN64 = std::numeric_limits<double>::quiet_NaN();
constexpr double INF64 = std::numeric_limits<double>::infinity();
constexpr float F32_MAX = std::numeric_limits<float>::max();

// Every agreement failure shares this one message, so those cases show only that some agreement
// check fired, not which field tripped it.
const std::string SHAPE =
    "shape mismatch: model soup members must share grids, provenance, link, objective, and schema version";
const std::string NOT_EXACT = "exactness firewall: model soup accepts only Exact members";

ObliviousTree make_tree(std::vector<Split> splits, std::array<float, 8> leaves) {
  ObliviousTree t;
  // Depth follows the split count. The leaf array always has eight slots, and the unused ones are
  // zero here.
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

// A valid Poisson model over three axes (two numeric, one categorical with its encoder) with two trees and
// a correction table. Every leaf, weight and intercept is a short dyadic fraction, so raw scores of soups
// built from it are exact in f32 and can be compared with ==.
Model member(float f0 = 0.5f, float leaf_shift = 0.0f) {
  Model m;
  m.f0 = f0;
  // Axis 0 has two borders and 4 codes, while axes 1 and 2 have one border and 3 codes. This
  // matches the code ranges walked by all_rows_matrix.
  m.grids = {BorderGrid{{1.0f, 2.0f}, 4, 0}, BorderGrid{{0.5f}, 3, 0}, BorderGrid{{0.25f}, 3, 0}};
  m.provenance = {{FeatureId{0}, AxisKind::numeric()},
                  {FeatureId{1}, AxisKind::numeric()},
                  {FeatureId{2}, AxisKind::categorical({0})}};
  m.link = Link::Log;
  m.schema.feature_names = {"f0", "f1", "f2"};
  m.schema.feature_kinds = {AxisKind::numeric(), AxisKind::numeric(), AxisKind::categorical({0})};
  // The encoder for raw feature 2 uses id 0, matching categorical({0}) in provenance and feature
  // kinds. The "encoding id" case breaks exactly this match.
  CatEncoder enc;
  enc.raw = FeatureId{2};
  enc.id = {0};
  m.schema.cat_encoders.encoders = {enc};
  m.schema.objective = {Link::Log, LossId::Poisson, std::nullopt};
  // leaf_shift moves three leaves, so a second member differs in scores but not in shape.
  const float s = leaf_shift;
  // Each entry pairs a tree weight with a tree: the first tree has two splits at weight 1, the
  // second one split at weight 0.5.
  m.trees = {
      {1.0f, make_tree({{0, 2, false}, {1, 1, true}}, {0.125f + s, -0.25f, 0.375f, -0.5f + s, 0, 0, 0, 0})},
      {0.5f, make_tree({{2, 1, false}}, {0.25f, -0.75f + s, 0, 0, 0, 0, 0, 0})},
  };
  // The correction table on axis 1 is the part a soup drops, so score comparisons reset it on the
  // members first.
  CorrectionTable table;
  table.axes = {1};
  table.shape = {2};
  table.bin_to_cell = {{0, 0, 1}};
  table.values = {0.0625, -0.0625};
  m.correction = CorrectionBank{{table}};
  return m;
}

// Maps success to "ok" and a failure to the error's display text, so expected refusals are plain
// string comparisons.
std::string outcome(const std::vector<WeightedModel>& members) {
  try {
    (void)soup_models(members);
  } catch (const PbError& e) {
    return e.display();
  }
  return "ok";
}

// Every code of every axis appears: rows walk all leaves of both trees, the missing code included.
BinnedMatrix all_rows_matrix(const Model& m) {
  // Yields 4*3*3 = 36 rows, one for every combination of codes across the three axes.
  BinnedMatrix b;
  for (std::uint8_t a = 0; a < 4; ++a) {
    for (std::uint8_t c1 = 0; c1 < 3; ++c1) {
      for (std::uint8_t c2 = 0; c2 < 3; ++c2) {
        // Columns are sized on the first row, before any push_back.
        if (b.columns.empty()) b.columns.resize(3);
        b.columns[0].push_back(a);
        b.columns[1].push_back(c1);
        b.columns[2].push_back(c2);
      }
    }
  }
  b.n_rows = static_cast<std::uint32_t>(b.columns[0].size());
  b.grids = m.grids;
  b.provenance = m.provenance;
  return b;
}

std::vector<float> raw_of(const Model& m, const BinnedMatrix& b) {
  // The sentinel fill makes any row the scorer failed to write show up as a mismatch.
  std::vector<float> out(b.n_rows, -12345.0f);
  m.score_trees(b, std::nullopt, out);
  return out;
}

TEST(ModelSoup, FixtureMembersAreValid) {
  member().validate();
  member(0.25f, 0.0625f).validate();
}

TEST(ModelSoup, SingleMemberIsACopyWithoutCorrections) {
  Model m = member();
  m.schema.feature_names = {"age", "power", "region"};
  // A single member at alpha 1 comes back equal to itself, custom names included, except that its
  // correction is removed.
  const Model soup = soup_models(std::vector<WeightedModel>{{m, 1.0}});
  Model expected = m;
  expected.correction.reset();
  EXPECT_EQ(soup, expected);
  EXPECT_TRUE(is_exact(soup.mode));
  EXPECT_FALSE(soup.correction.has_value());
}

TEST(ModelSoup, HalvesAverageInterceptsAndConcatenateTrees) {
  const Model a = member(0.25f);
  const Model b = member(1.0f, 0.0625f);
  const Model soup = soup_models(std::vector<WeightedModel>{{a, 0.5}, {b, 0.5}});
  // 0.5*0.25 + 0.5*1.0 = 0.625. Member a's trees come first, then b's, each weight halved and each
  // tree body unchanged.
  EXPECT_EQ(soup.f0, 0.625f);
  ASSERT_EQ(soup.trees.size(), 4u);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(soup.trees[t].first, a.trees[t].first * 0.5f);
    EXPECT_EQ(soup.trees[t].second, a.trees[t].second);
    EXPECT_EQ(soup.trees[2 + t].first, b.trees[t].first * 0.5f);
    EXPECT_EQ(soup.trees[2 + t].second, b.trees[t].second);
  }
}

// The intercept is summed in f64 and rounded once: two members with intercept 3 at weights 0.1 and 0.9 average
// to exactly 3, while summing f32-rounded products would give the f32 just below 3.
TEST(ModelSoup, InterceptIsSummedInDoubleAndRoundedOnce) {
  const Model soup = soup_models(std::vector<WeightedModel>{{member(3.0f), 0.1}, {member(3.0f), 0.9}});
  EXPECT_EQ(soup.f0, 3.0f);
  // Recomputes the f32 path, so the test fails loudly if the fixture stops telling the two
  // summations apart.
  const float f32_path = static_cast<float>(0.1) * 3.0f + static_cast<float>(0.9) * 3.0f;
  EXPECT_NE(f32_path, 3.0f) << "fixture no longer tells the two summations apart";
}

TEST(ModelSoup, IdenticalMembersScoreLikeTheMember) {
  const Model m = member();
  const BinnedMatrix rows = all_rows_matrix(m);
  Model plain = m;
  plain.correction.reset();  // the soup drops corrections, so compare with the member's trees alone
  // n identical copies at weight 1/n give 2n trees whose halved or quartered weights add back to
  // the member's own score. Because 1/n is dyadic, the result is exact.
  for (std::size_t n : {1u, 2u, 4u}) {
    std::vector<WeightedModel> members(n, WeightedModel{m, 1.0 / static_cast<double>(n)});
    const Model soup = soup_models(members);
    EXPECT_EQ(soup.trees.size(), 2 * n);
    EXPECT_EQ(raw_of(soup, rows), raw_of(plain, rows)) << n << " members";
  }
}

// The raw score of a soup is the weighted average of its members' raw scores (exact with dyadic values).
TEST(ModelSoup, RawScoreIsTheWeightedAverage) {
  Model a = member(0.25f);
  Model b = member(-1.0f, 0.5f);
  a.correction.reset();
  b.correction.reset();
  const BinnedMatrix rows = all_rows_matrix(a);
  const std::vector<float> ra = raw_of(a, rows);
  const std::vector<float> rb = raw_of(b, rows);
  // Weights 0.25 and 0.75 and the dyadic leaves keep every weighted sum exact in f32.
  const std::vector<float> rs = raw_of(soup_models(std::vector<WeightedModel>{{a, 0.25}, {b, 0.75}}), rows);
  ASSERT_EQ(rs.size(), ra.size());
  for (std::size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i], 0.25f * ra[i] + 0.75f * rb[i]) << "row " << i;
  }
}

TEST(ModelSoup, ZeroWeightsLeaveTreesOut) {
  Model a = member();
  a.trees[1].first = 0.0f;  // a tree whose own weight is 0
  Model b = member(2.0f);
  b.trees[0].first = -0.0f;
  // Member a's zero-weight tree is dropped, and member b at alpha 0 contributes no trees at all.
  // That leaves a's first tree, scaled by alpha 1 and so unchanged.
  const Model soup = soup_models(std::vector<WeightedModel>{{a, 1.0}, {b, 0.0}});
  ASSERT_EQ(soup.trees.size(), 1u);
  EXPECT_EQ(soup.trees[0], a.trees[0]);
  EXPECT_EQ(soup.f0, a.f0);  // the zero-weight member adds nothing to the intercept

  // A negative zero alpha is accepted like zero.
  EXPECT_EQ(outcome({{member(), -0.0}, {member(), 1.0}}), "ok");
}

TEST(ModelSoup, NamesMayDifferAndMemberZeroNamesTheResult) {
  Model a = member();
  a.schema.feature_names = {"age", "power", "region"};
  Model b = member();
  b.schema.feature_names = {"x", "y", "z"};
  // Feature names are not part of the agreement check, and the result takes member 0's names.
  const Model soup = soup_models(std::vector<WeightedModel>{{a, 0.5}, {b, 0.5}});
  EXPECT_EQ(soup.schema.feature_names, a.schema.feature_names);
}

TEST(ModelSoup, AlphaSumTolerance) {
  struct Case {
    std::vector<double> alphas;
    std::string expected;
  };
  // Sums are compared in double: a deviation of 5e-7 is accepted and 2e-6 is refused. The message
  // prints the sum as the double it really is, so 0.3 three times shows as 0.8999999999999999.
  const std::vector<Case> cases = {
      {{0.3, 0.3, 0.3}, "invalid config: model soup alphas must sum to 1.0, got 0.8999999999999999"},
      {{0.5, 0.5 + 5e-7}, "ok"},
      {{0.5, 0.5 - 5e-7}, "ok"},
      {{0.5, 0.5 + 2e-6}, "invalid config: model soup alphas must sum to 1.0, got 1.0000019999999998"},
      {{0.25, 0.25}, "invalid config: model soup alphas must sum to 1.0, got 0.5"},
      {{0.0}, "invalid config: model soup alphas must sum to 1.0, got 0"},
      {{2.0}, "invalid config: model soup alphas must sum to 1.0, got 2"},
  };
  for (const Case& c : cases) {
    std::vector<WeightedModel> members;
    // Every member is the same valid fixture, so only the alpha sum can cause a failure.
    for (double a : c.alphas) members.push_back({member(), a});
    EXPECT_EQ(outcome(members), c.expected) << c.alphas.size() << " members, first " << c.alphas[0];
  }
}

// Each case changes members of an otherwise valid pair; the first failing member decides the error, and
// the alpha sum is looked at only after every member passed its own checks.
TEST(ModelSoup, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(std::vector<WeightedModel>&)> edit;
    std::string expected;
  };
  // Switching the mode to Approximate makes a member fail the exactness check while leaving its
  // shape intact.
  auto approximate = [](Model& m) { m.mode = Approximate{"refit"}; };
  // Order pinned by these cases: emptiness first; then per member, alpha before exactness before
  // agreement with member 0 before the member's own validation and f32 range of scaled weights;
  // and the alpha sum last. Zero-weight members are still checked in full.
  const std::vector<Case> cases = {
      {"empty", [](auto& ms) { ms.clear(); }, "invalid config: model soup requires at least one member"},
      {"negative alpha", [](auto& ms) { ms[1].weight = -0.5; },
       "invalid config: model soup member 1 alpha must be finite and >= 0"},
      {"NaN alpha first", [](auto& ms) { ms[0].weight = NaN64; },
       "invalid config: model soup member 0 alpha must be finite and >= 0"},
      {"infinite alpha", [](auto& ms) { ms[1].weight = INF64; },
       "invalid config: model soup member 1 alpha must be finite and >= 0"},
      {"alpha before exactness", [&](auto& ms) { ms[1].weight = NaN64; approximate(ms[1].model); },
       "invalid config: model soup member 1 alpha must be finite and >= 0"},
      {"only member approximate", [&](auto& ms) { ms.pop_back(); ms[0].weight = 1.0; approximate(ms[0].model); },
       NOT_EXACT},
      {"zero-weight member still checked", [&](auto& ms) { ms[0].weight = 1.0; ms[1].weight = 0.0; approximate(ms[1].model); },
       NOT_EXACT},
      {"exactness before shape", [&](auto& ms) { approximate(ms[1].model); ms[1].model.grids[0].borders[1] = 3.0f; },
       NOT_EXACT},
      {"one border differs", [](auto& ms) { ms[1].model.grids[0].borders[1] = 2.5f; }, SHAPE},
      {"NaN border never matches", [](auto& ms) { ms[1].model.grids[0].borders[0] = NaN; }, SHAPE},
      // Member 0 is not compared with itself: its NaN border is its own fault, also when member 1 shares it.
      {"member zero's NaN border", [](auto& ms) { ms[0].model.grids[0].borders[1] = NaN; },
       "invalid input: grid 0 border 1 must be finite"},
      {"NaN border on both", [](auto& ms) { ms[0].model.grids[0].borders[0] = NaN; ms[1].model.grids[0].borders[0] = NaN; },
       "invalid input: grid 0 border 0 must be finite"},
      {"grid count", [](auto& ms) { ms[1].model.grids.pop_back(); }, SHAPE},
      {"n_bins", [](auto& ms) { ms[1].model.grids[1].n_bins = 2; }, SHAPE},
      {"missing_bin", [](auto& ms) { ms[1].model.grids[1].missing_bin = 1; }, SHAPE},
      {"border count", [](auto& ms) { ms[1].model.grids[1].borders.push_back(0.75f); }, SHAPE},
      {"provenance raw", [](auto& ms) { ms[1].model.provenance[1].raw = FeatureId{7}; }, SHAPE},
      {"provenance kind", [](auto& ms) { ms[1].model.provenance[2].kind = AxisKind::numeric(); }, SHAPE},
      {"encoding id", [](auto& ms) { ms[1].model.provenance[2].kind = AxisKind::categorical({1}); }, SHAPE},
      {"provenance count", [](auto& ms) { ms[1].model.provenance.pop_back(); }, SHAPE},
      {"link", [](auto& ms) { ms[1].model.link = Link::Identity; ms[1].model.schema.objective.link = Link::Identity; },
       SHAPE},
      {"objective loss", [](auto& ms) { ms[1].model.schema.objective.loss = LossId::Gamma; }, SHAPE},
      {"rho present on one side", [](auto& ms) { ms[1].model.schema.objective.tweedie_rho = 1.5f; }, SHAPE},
      {"rho differs", [](auto& ms) {
         // Both members are switched to Tweedie, so the only difference left is rho.
         for (auto& m : ms) m.model.schema.objective = {Link::Log, LossId::Tweedie, 1.5f};
         ms[1].model.schema.objective.tweedie_rho = 1.25f;
       },
       SHAPE},
      {"schema version", [](auto& ms) { ms[1].model.schema_version = 1; }, SHAPE},
      {"member zero's own validation", [](auto& ms) { ms[0].model.schema_version = 1; },
       "serialization: model schema_version 1 != build schema_version 2"},
      {"member validation after agreement", [](auto& ms) { ms[1].model.trees[0].second.leaves[5] = NaN; },
       "invalid input: tree 0 leaf 5 must be finite, got NaN"},
      {"bad member before alpha sum", [](auto& ms) { ms[0].weight = 0.3; ms[1].weight = 0.3; ms[1].model.f0 = NaN; },
       "invalid input: model f0 must be finite, got NaN"},
      {"scaled tree weight beyond f32", [](auto& ms) { ms[0].weight = 2.0; ms[0].model.trees[1].first = F32_MAX; },
       "invalid input: model soup tree alpha is not representable as f32"},
      {"tree weight checked before alpha sum", [](auto& ms) { ms[1].weight = 2.0; ms[1].model.trees[0].first = F32_MAX; },
       "invalid input: model soup tree alpha is not representable as f32"},
      {"intercept beyond f32", [](auto& ms) { ms.pop_back(); ms[0].weight = 1.0 + 1e-6; ms[0].model.f0 = F32_MAX; },
       "invalid input: model soup intercept is not representable as f32"},
      {"largest f32 intercept fits", [](auto& ms) { ms.pop_back(); ms[0].weight = 1.0; ms[0].model.f0 = F32_MAX; },
       "ok"},
      {"equal rho agrees", [](auto& ms) {
         // Equal rho on both members agrees.
         for (auto& m : ms) m.model.schema.objective = {Link::Log, LossId::Tweedie, 1.5f};
       },
       "ok"},
      {"signed zero border agrees", [](auto& ms) {
         // 0.0 and -0.0 compare equal, so border agreement uses float equality, not bit patterns.
         ms[0].model.grids[1].borders[0] = 0.0f;
         ms[1].model.grids[1].borders[0] = -0.0f;
       },
       "ok"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh, valid pair of differing members at alpha 0.5 each.
    std::vector<WeightedModel> members = {{member(), 0.5}, {member(0.25f, 0.0625f), 0.5}};
    c.edit(members);
    EXPECT_EQ(outcome(members), c.expected) << c.name;
  }
}

TEST(ModelSoup, MembersAreLeftUntouched) {
  const std::vector<WeightedModel> members = {{member(), 0.5}, {member(0.25f, 0.0625f), 0.5}};
  const std::vector<WeightedModel> before = members;
  (void)soup_models(members);
  ASSERT_EQ(members.size(), before.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].model, before[i].model);
    EXPECT_EQ(members[i].weight, before[i].weight);
  }
}

}  // namespace
