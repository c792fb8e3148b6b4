/*
 * Checks the engine's model types through their public entry points: ObliviousTree::try_new
 * refusing bad split lists and keeping good ones, the routing of one code by split_goes_left and
 * of a whole row by lookup, the visit_fields name lists of each record in const and mutable forms,
 * and the defaults of a fresh Model. Trees are built against five_axes, whose last two axes share
 * one raw feature, and LEAVES, whose values equal their indices so a lookup result names the leaf
 * it reached.
 */
#include "engine/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace {

using kelvarion::ErrorKind;
using kelvarion::Invariant;
using kelvarion::PbError;
using kelvarion::data::AxisKind;
using kelvarion::data::AxisProvenance;
using kelvarion::data::FeatureId;
using namespace kelvarion::engine;

// Leaf i holds the value i, so a looked-up value is the leaf index itself.
constexpr std::array<float, 8> LEAVES = {0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f};

// Five axes: raw features 0, 1, 2 numeric; axes 3 and 4 are two target-statistic encodings of raw feature 5.
std::vector<AxisProvenance> five_axes() {
  return {
      {FeatureId{0}, AxisKind::numeric()},
      {FeatureId{1}, AxisKind::numeric()},
      {FeatureId{2}, AxisKind::numeric()},
      {FeatureId{5}, AxisKind::categorical({0})},
      {FeatureId{5}, AxisKind::categorical({1})},
  };
}

// Runs try_new and returns the display text of the PbError it throws, or "ok" when it accepts the
// list, so each case compares one string.
std::string error_display(const std::vector<Split>& splits) {
  try {
    ObliviousTree::try_new(splits, LEAVES, five_axes());
  } catch (const PbError& e) {
    return e.display();
  }
  return "ok";
}

TEST(ObliviousTreeTryNew, RefusesBadSplitLists) {
  // In the cases below, a bad split count, a repeated axis and a shared raw feature all yield this
  // one error; only an axis outside the provenance has its own message.
  const std::string budget = PbError::invariant_violated(Invariant::FeatureBudget).display();
  struct Case {
    const char* name;
    std::vector<Split> splits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no split", {}, budget},
      {"four splits", {{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, false}}, budget},
      {"two encodings of one raw feature", {{3, 1, false}, {4, 1, false}}, budget},
      {"one axis twice", {{1, 1, false}, {1, 2, true}}, budget},
      {"axis equal to provenance length", {{0, 1, false}, {5, 1, false}},
       "internal bug: split axis 5 absent from provenance"},
      // The axis check walks every split before raw features are compared.
      {"repeat before a missing axis", {{1, 1, false}, {1, 1, false}, {7, 1, false}},
       "internal bug: split axis 7 absent from provenance"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_display(c.splits), c.error) << c.name;
}

TEST(ObliviousTreeTryNew, KeepsSplitsLeavesAndSetsDepth) {
  // Depths 1, 2 and 3 are accepted: each pass keeps the first n of three splits on axes 0, 3 and
  // 2, which name three different raw features (0, 5 and 2).
  for (std::size_t n = 1; n <= 3; ++n) {
    std::vector<Split> splits = {{0, 1, true}, {3, 2, false}, {2, 1, true}};
    splits.resize(n);
    const ObliviousTree t = ObliviousTree::try_new(splits, LEAVES, five_axes());
    // depth is set from the split count, and splits and leaves come back unchanged.
    EXPECT_EQ(t.depth, n);
    EXPECT_EQ(t.splits, splits);
    EXPECT_EQ(t.leaves, LEAVES);
  }
}

TEST(ObliviousTreeRouting, LevelTestsAndLeafBits) {
  struct Case {
    const char* name;
    Split split;
    std::uint8_t code;
    bool left;
  };
  const Case cases[] = {
      {"missing goes left", {0, 2, true}, 0, true},
      {"missing goes right", {0, 2, false}, 0, false},
      {"code equal to bin_le", {0, 2, false}, 2, true},
      {"code below bin_le", {0, 2, false}, 1, true},
      {"code above bin_le", {0, 2, true}, 3, false},
      // bin_le 0 sends every non-missing code right.
      {"bin_le 0", {0, 0, false}, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_goes_left(c.split, c.code), c.left) << c.name;
    // Depth 1: a left row lands in leaf 1, a right row in leaf 0.
    const ObliviousTree t = ObliviousTree::try_new({c.split}, LEAVES, five_axes());
    // Five codes, one per axis of five_axes; only axis 0 is read, so the others stay 0.
    const std::vector<std::uint8_t> row = {c.code, 0, 0, 0, 0};
    EXPECT_EQ(t.lookup(row), c.left ? 1.f : 0.f) << c.name;
  }

  // Three levels: left at levels 0 and 2 only sets bits 0 and 2, leaf 5.
  const ObliviousTree t3 = ObliviousTree::try_new({{0, 1, false}, {1, 1, false}, {2, 1, false}}, LEAVES, five_axes());
  EXPECT_EQ(t3.lookup(std::vector<std::uint8_t>{1, 2, 1, 0, 0}), 5.f);
  // Codes 2, 1, 2: right at level 0, left at level 1 (bit 1), right at level 2, so leaf 2.
  EXPECT_EQ(t3.lookup(std::vector<std::uint8_t>{2, 1, 2, 0, 0}), 2.f);
  // Every code 1 is at or below bin_le 1, so all three bits are set: leaf 7.
  EXPECT_EQ(t3.lookup(std::vector<std::uint8_t>{1, 1, 1, 0, 0}), 7.f);
}

// Records every visited name, and on mutable records writes through the visited reference.
struct NameRecorder {
  std::vector<std::string> names;
  // F binds to a const field type when the record is const, so one recorder serves both visit
  // forms; the field's value is never read.
  template <class F>
  void operator()(std::string_view name, F&) {
    names.emplace_back(name);
  }
};

// R keeps the record's constness, so passing cm visits a const Model.
template <class R>
std::vector<std::string> field_names(R& record) {
  NameRecorder rec;
  visit_fields(record, rec);
  return rec.names;
}

using Names = std::vector<std::string>;

TEST(ModelFieldLists, DeclaredOrderAndSerialisedNames) {
  Model m;
  // The Model list is checked through a const reference; the mutable visit is exercised in the
  // next test.
  const Model& cm = m;
  EXPECT_EQ(field_names(cm), (Names{"f0", "trees", "grids", "provenance", "link", "mode", "schema",
                                    "schema_version", "correction"}));
  EXPECT_EQ(field_names(m.schema),
            (Names{"feature_names", "feature_kinds", "cat_encoders", "class_labels", "objective"}));
  ObliviousTree t;
  EXPECT_EQ(field_names(t), (Names{"splits", "leaves", "depth"}));
  Split s;
  EXPECT_EQ(field_names(s), (Names{"axis", "bin_le", "missing_left"}));
  CorrectionTable ct;
  EXPECT_EQ(field_names(ct), (Names{"axes", "shape", "bin_to_cell", "values"}));
  CorrectionBank cb;
  EXPECT_EQ(field_names(cb), (Names{"tables"}));
  MultiClassModel mc;
  EXPECT_EQ(field_names(mc), (Names{"classes", "class_labels", "schema_version"}));
  Exact ex;
  // Exact has no fields, so its visit calls the visitor zero times.
  EXPECT_EQ(field_names(ex), Names{});
  Approximate ap;
  EXPECT_EQ(field_names(ap), (Names{"reason"}));
}

// A reader fills a record through the same list: every visited reference must be the record's own field.
TEST(ModelFieldLists, MutableVisitWritesTheFields) {
  Split s;
  visit_fields(s, [](std::string_view name, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    // Split's three fields have three distinct types, so the field type alone tells which one is
    // visited and the name must match it.
    if constexpr (std::is_same_v<F, std::uint32_t>) {
      EXPECT_EQ(name, "axis");
      field = 7;
    } else if constexpr (std::is_same_v<F, std::uint8_t>) {
      EXPECT_EQ(name, "bin_le");
      field = 3;
    } else if constexpr (std::is_same_v<F, bool>) {
      EXPECT_EQ(name, "missing_left");
      field = true;
    }
  });
  EXPECT_EQ(s, (Split{7, 3, true}));

  Model m;
  visit_fields(m, [](std::string_view name, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    // Model fields are picked by type and name together, so a write reaches only the named field
    // even if another field shares its type.
    if constexpr (std::is_same_v<F, float>) {
      if (name == "f0") field = 2.5f;
    } else if constexpr (std::is_same_v<F, std::uint32_t>) {
      if (name == "schema_version") field = 9;
    } else if constexpr (std::is_same_v<F, std::optional<CorrectionBank>>) {
      if (name == "correction") field = CorrectionBank{};
    }
  });
  EXPECT_EQ(m.f0, 2.5f);
  EXPECT_EQ(m.schema_version, 9u);
  EXPECT_TRUE(m.correction.has_value());
}

TEST(ModelDefaults, FreshModelIsExactVersionTwoWithoutCorrection) {
  const Model m;
  EXPECT_EQ(m.schema_version, 2u);
  EXPECT_TRUE(is_exact(m.mode));
  // Exact is the first alternative of ExactnessMode and Approximate the second, carrying its
  // reason string.
  EXPECT_EQ(m.mode.index(), 0u);
  EXPECT_FALSE(m.correction.has_value());
  EXPECT_EQ(MultiClassModel{}.schema_version, 2u);

  const ExactnessMode approx = Approximate{"soup of mixed grids"};
  EXPECT_FALSE(is_exact(approx));
  EXPECT_EQ(approx.index(), 1u);
  EXPECT_EQ(Exact::NAME, "Exact");
  EXPECT_EQ(Approximate::NAME, "Approximate");
}

}  // namespace
