/*
 * Checks the record types of the categorical target-statistic encoder. One group fixes the order
 * in which TsConfig validation reports its first broken rule, and another the field names each
 * record hands to a visitor. Others cover the label-to-encoding map with its fallback to the base
 * value, and the border grid that turns level encodings into bin boundaries. Helpers build levels
 * and an encoder with fixed ids, so error messages can be matched word for word. The grid tests
 * cover the midpoint rule, levels sharing a bin, adjacent float encodings and the encoder states
 * the grid refuses.
 */
#include "cat/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/bin.h"
#include "error.h"
#include "test_support.h"

using namespace kelvarion;
using cat::CatEncoder;
using cat::CatLevel;
using cat::TsConfig;

using kelvarion::test_support::error_of;

namespace {

// A level given no members lists its own label as its only member; its weight is always 1.
CatLevel level(std::string label, float encoding, std::uint8_t bin, std::vector<std::string> members = {}) {
  if (members.empty()) members.push_back(label);
  return CatLevel{std::move(label), std::move(members), encoding, bin, 1.0f};
}

// Feature id 3 and encoding id 1 show up as FeatureId(3)/TsEncodingId(1) in the error text below;
// smoothing is Fixed 0.
CatEncoder encoder(std::vector<CatLevel> levels, float base = 0.0f) {
  CatEncoder e;
  e.raw = data::FeatureId{3};
  e.id = cat::TsEncodingId{1};
  e.levels = std::move(levels);
  e.base = base;
  e.config.smooth = cat::Fixed{0.0f};
  return e;
}

}  // namespace

TEST(TsConfigValidate, FirstFailingRuleIsReported) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    TsConfig config;
    const char* expected;
  };
  // Starts each case from a default TsConfig and applies one edit, so only the edited fields
  // differ from the defaults.
  auto with = [](auto edit) {
    TsConfig c;
    edit(c);
    return c;
  };
  // Rules are checked in this order: the leakage scheme (KFold needs k >= 2, Ordered needs n_perms
  // > 0), then target_borders > 0, then min_data_per_group finite and >= 0, then a Fixed m finite
  // and >= 0. A case expecting "no error" must validate without throwing.
  const Case cases[] = {
      {"defaults", TsConfig{}, "no error"},
      {"kfold k=1", with([](TsConfig& c) { c.leakage = cat::KFold{1}; }),
       "invalid config: KFold target statistics require k >= 2, got 1"},
      {"kfold k=0", with([](TsConfig& c) { c.leakage = cat::KFold{0}; }),
       "invalid config: KFold target statistics require k >= 2, got 0"},
      {"kfold k=2", with([](TsConfig& c) { c.leakage = cat::KFold{2}; }), "no error"},
      {"ordered 0 perms", with([](TsConfig& c) { c.leakage = cat::Ordered{0}; }),
       "invalid config: Ordered target statistics require n_perms > 0"},
      {"leave-one-out", with([](TsConfig& c) { c.leakage = cat::LeaveOneOut{}; }), "no error"},
      {"target_borders before min_data", with([](TsConfig& c) {
         // Both target_borders and min_data_per_group are broken here, yet only the target_borders
         // message may appear.
         c.target_borders = 0;
         c.min_data_per_group = -1.0f;
       }),
       "invalid config: target_borders must be > 0"},
      {"min_data negative", with([](TsConfig& c) { c.min_data_per_group = -0.5f; }),
       "invalid config: min_data_per_group must be finite and >= 0, got -0.5"},
      {"min_data NaN", with([&](TsConfig& c) { c.min_data_per_group = nan; }),
       "invalid config: min_data_per_group must be finite and >= 0, got NaN"},
      {"min_data inf", with([&](TsConfig& c) { c.min_data_per_group = inf; }),
       "invalid config: min_data_per_group must be finite and >= 0, got inf"},
      {"min_data -0 passes", with([](TsConfig& c) { c.min_data_per_group = -0.0f; }), "no error"},
      {"fixed m negative", with([](TsConfig& c) { c.smooth = cat::Fixed{-1.0f}; }),
       "invalid config: Smooth::Fixed m must be finite and >= 0, got -1"},
      {"fixed m NaN", with([&](TsConfig& c) { c.smooth = cat::Fixed{nan}; }),
       "invalid config: Smooth::Fixed m must be finite and >= 0, got NaN"},
      {"fixed m 0.1", with([](TsConfig& c) { c.smooth = cat::Fixed{0.1f}; }), "no error"},
      {"fixed m -0 passes", with([](TsConfig& c) { c.smooth = cat::Fixed{-0.0f}; }), "no error"},
      {"min_data before m", with([&](TsConfig& c) {
         // A NaN min_data_per_group and a negative m together: min_data_per_group is checked
         // first, so its message wins.
         c.min_data_per_group = nan;
         c.smooth = cat::Fixed{-1.0f};
       }),
       "invalid config: min_data_per_group must be finite and >= 0, got NaN"},
  };
  // -0.0 passes both >= 0 rules because it compares equal to 0. NaN and infinity fail the
  // finiteness part and print as NaN and inf.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { c.config.validate(); }), c.expected) << c.name;
  }
}

TEST(FieldLists, RecordsListTheirSerialisedNamesInDeclaredOrder) {
  // Joins the names visit_fields passes, each followed by a space, so a record with no fields
  // yields the empty string.
  auto names = [](auto& record) {
    std::string out;
    visit_fields(record, [&](std::string_view name, auto&) {
      out += name;
      out += ' ';
    });
    return out;
  };
  const TsConfig config;
  CatLevel lvl;
  const CatEncoder enc;
  cat::CatEncoderStore store;
  cat::Ordered ordered;
  cat::KFold kfold;
  cat::LeaveOneOut loo;
  cat::Fixed fixed;
  cat::Auto aut;
  // Each record must list its serialised names in declaration order; LeaveOneOut and Auto have
  // none.
  EXPECT_EQ(names(config), "leakage smooth target target_borders one_hot_max_size min_data_per_group ");
  EXPECT_EQ(names(lvl), "label members encoding bin weight ");
  EXPECT_EQ(names(enc), "raw id levels base config ");
  EXPECT_EQ(names(store), "encoders ");
  EXPECT_EQ(names(ordered), "n_perms ");
  EXPECT_EQ(names(kfold), "k ");
  EXPECT_EQ(names(loo), "");
  EXPECT_EQ(names(fixed), "m ");
  EXPECT_EQ(names(aut), "");

  // Variant tags are the alternative indices; the names are the serialised variant names.
  EXPECT_EQ(cat::LeakageScheme(cat::Ordered{}).index(), 0u);
  EXPECT_EQ(cat::LeakageScheme(cat::KFold{}).index(), 1u);
  EXPECT_EQ(cat::LeakageScheme(cat::LeaveOneOut{}).index(), 2u);
  EXPECT_EQ(cat::Smooth(cat::Fixed{}).index(), 0u);
  EXPECT_EQ(cat::Smooth(cat::Auto{}).index(), 1u);
  // NAME on a variant alternative and cat_target_name give the serialised spelling.
  EXPECT_EQ(cat::KFold::NAME, "KFold");
  EXPECT_EQ(cat::cat_target_name(cat::CatTarget::Mean), "Mean");
  EXPECT_EQ(cat::cat_target_name(cat::CatTarget::LogMean), "LogMean");

  // A reader can fill a record through the same list.
  cat::KFold read;
  // The visitor receives a mutable reference, so assigning 7 to every field sets KFold's only
  // field, k.
  visit_fields(read, [](std::string_view, auto& field) { field = 7; });
  EXPECT_EQ(read, cat::KFold{7});
}

TEST(EncodingMap, LevelsMembersAndAbsentLabels) {
  // Levels are a (bin 1), a rare bucket holding q and r (bin 2) and b (bin 3), with base 0.6.
  const CatEncoder e = encoder({level("a", 0.5f, 1), level(std::string(cat::RARE_LABEL), 0.75f, 2, {"q", "r"}),
                                level("b", 0.9f, 3)},
                               0.6f);
  const auto map = e.encoding_map();
  // Keys are each level's label plus its members. The rare label, q and r give three, and a and b,
  // whose only member is their label, add one each: five in all.
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.at("a"), 0.5f);
  EXPECT_EQ(map.at("q"), 0.75f);
  EXPECT_EQ(map.at("r"), 0.75f);
  EXPECT_EQ(map.at(std::string(cat::RARE_LABEL)), 0.75f);
  EXPECT_EQ(map.count("zzz"), 0u);
  EXPECT_EQ(map.count(""), 0u);
  // encode returns the mapped value for a known label and the base for any other, so r maps to
  // 0.75 and zzz to 0.6.
  EXPECT_EQ(CatEncoder::encode(map, "r", e.base), 0.75f);
  EXPECT_EQ(CatEncoder::encode(map, "zzz", e.base), 0.6f);
  // Lookup is by exact bytes.
  EXPECT_EQ(CatEncoder::encode(map, "A", e.base), 0.6f);
}

TEST(EncodingMap, LaterLevelReplacesAnEqualKey) {
  // Level y lists x as a member, so the key x is written twice, and y's 2 replaces x's own 1.
  const CatEncoder e = encoder({level("x", 1.0f, 1), level("y", 2.0f, 2, {"x"})});
  EXPECT_EQ(e.encoding_map().at("x"), 2.0f);
}

TEST(BorderGrid, Shapes) {
  // With no borders the grid still reports 2 bins, with missing_bin 0; a single level adds no
  // border either.
  const auto empty = encoder({}).border_grid();
  EXPECT_TRUE(empty.borders.empty());
  EXPECT_EQ(empty.n_bins, 2);
  EXPECT_EQ(empty.missing_bin, 0);

  const auto one = encoder({level("a", 0.5f, 1)}).border_grid();
  EXPECT_TRUE(one.borders.empty());
  EXPECT_EQ(one.n_bins, 2);

  // Midpoint in f64, rounded to f32.
  const auto two = encoder({level("b", 0.4f, 2), level("a", 0.2f, 1)}).border_grid();
  ASSERT_EQ(two.borders.size(), 1u);
  EXPECT_EQ(two.borders[0], static_cast<float>((static_cast<double>(0.2f) + static_cast<double>(0.4f)) * 0.5));
  EXPECT_EQ(two.borders[0], 0.3f);
  EXPECT_EQ(two.n_bins, 3);

  // Levels sharing a bin add no border.
  const auto shared =
      encoder({level("a", 1.0f, 1), level("b", 2.0f, 1), level("c", 4.0f, 2), level("d", 4.0f, 2)}).border_grid();
  EXPECT_EQ(shared.borders, std::vector<float>{3.0f});
  EXPECT_EQ(shared.n_bins, 3);
}

// Between consecutive f32 values the midpoint rounds (ties to even) onto one of them. Where it lands on the
// upper one, that level would be coded into the lower level's bin, or two equal borders would refuse the
// grid. Both parities of the starting value are covered.
TEST(BorderGrid, ConsecutiveFloatEncodingsStayInTheirOwnBins) {
  for (const float start : {1.0f, std::nextafter(1.0f, 2.0f)}) {
    const float e0 = start;
    // e0, e1 and e2 are adjacent floats, so no float lies strictly between neighbours, and each
    // midpoint must round onto one of them.
    const float e1 = std::nextafter(e0, 2.0f);
    const float e2 = std::nextafter(e1, 2.0f);
    const CatEncoder enc = encoder({level("a", e0, 1), level("b", e1, 2), level("c", e2, 3)});
    const auto grid = enc.border_grid();
    // Three bins need two distinct, increasing borders, giving n_bins 4.
    ASSERT_EQ(grid.borders.size(), 2u) << start;
    EXPECT_LT(grid.borders[0], grid.borders[1]);
    EXPECT_EQ(grid.n_bins, 4);
    // Binning each level's own encoding through the grid must land it in that level's assigned
    // bin.
    for (const auto& l : enc.levels) EXPECT_EQ(data::bin::bin(grid, l.encoding), l.bin) << l.label;
  }
}

TEST(BorderGrid, BrokenEncodersAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<CatLevel> levels;
    const char* expected;
  };
  // A non-finite encoding is reported with its label, and bin 0 is refused as reserved. Bins may
  // not fall as encodings rise, and equal encodings, -0.0 against +0.0 included, may not sit in
  // different bins.
  const Case cases[] = {
      {"non-finite", {level("a", 0.0f, 1), level("b", nan, 2)},
       "invalid input: categorical encoder FeatureId(3)/TsEncodingId(1) has non-finite encoding for `b`"},
      {"infinite", {level("a", std::numeric_limits<float>::infinity(), 1)},
       "invalid input: categorical encoder FeatureId(3)/TsEncodingId(1) has non-finite encoding for `a`"},
      {"bin 0", {level("a", 0.0f, 1), level("b", 1.0f, 0)},
       "invalid input: categorical encoder FeatureId(3)/TsEncodingId(1) assigned reserved bin 0 to `b`"},
      {"decreasing bins", {level("a", 0.0f, 2), level("b", 1.0f, 1)},
       "invalid input: categorical encoder bins must be non-decreasing in encoding order"},
      {"tie split", {level("a", 1.0f, 1), level("b", 1.0f, 2)},
       "invalid input: categorical encoder split tied encodings across bins"},
      // -0.0 sorts before +0.0 but is the same value: two bins for them split a tie.
      {"signed zeros split", {level("a", -0.0f, 1), level("b", 0.0f, 2)},
       "invalid input: categorical encoder split tied encodings across bins"},
  };
  for (const auto& c : cases) {
    // The grid is discarded; only the thrown message is compared.
    EXPECT_EQ(error_of([&] { (void)encoder(c.levels).border_grid(); }), c.expected) << c.name;
  }
}
