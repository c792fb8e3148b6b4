#include "cat/fit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cat/leakage.h"
#include "data/bin.h"
#include "error.h"
#include "test_support.h"
#include "util/draws.h"
#include "util/cancel.h"
#include "util/pool.h"

using namespace kelvarion;
using cat::CatFit;
using cat::TsConfig;

using kelvarion::test_support::error_of;

namespace {

TsConfig config(cat::LeakageScheme leakage, cat::Smooth smooth, float min_data = 0.0f,
                cat::CatTarget target = cat::CatTarget::Mean) {
  TsConfig c;
  c.leakage = leakage;
  c.smooth = smooth;
  c.min_data_per_group = min_data;
  c.target = target;
  return c;
}

struct Column {
  std::vector<std::string> labels;
  std::vector<float> y;
  std::optional<std::vector<float>> w;
  std::optional<std::vector<float>> e;

  CatFit fit(const TsConfig& c, std::uint64_t seed = 0) const {
    std::optional<std::span<const float>> ws, es;
    if (w) ws = std::span<const float>(*w);
    if (e) es = std::span<const float>(*e);
    const auto coded = data::LabelColumn::from_labels(labels);
    return cat::fit_cat_encoder(coded, y, ws, es, c, seed, data::FeatureId{4}, cat::TsEncodingId{0});
  }
};

const cat::CatLevel& find_level(const cat::CatEncoder& enc, const std::string& label) {
  for (const auto& l : enc.levels) {
    if (l.label == label) return l;
  }
  throw std::runtime_error("no level " + label);
}

float shrink(double sa, double sb, float base, float m) {
  return static_cast<float>((sa + static_cast<double>(base) * m) / (sb + m));
}

}  // namespace

TEST(ShrunkenEncoding, ValuesAndErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(cat::shrunken_encoding(cat::Fixed{0.0f}, 3.0, 2.0, 0.5f), 1.5f);
  // (3 + 0.5·2) ÷ (2 + 2) = 1
  EXPECT_EQ(cat::shrunken_encoding(cat::Fixed{2.0f}, 3.0, 2.0, 0.5f), 1.0f);
  EXPECT_NEAR(cat::shrunken_encoding(cat::Fixed{1e6f}, 3.0, 2.0, 0.5f), 0.5f, 1e-5f);
  // Rounded once to f32 from the f64 quotient.
  EXPECT_EQ(cat::shrunken_encoding(cat::Fixed{0.0f}, 1.0, 3.0, 0.0f), static_cast<float>(1.0 / 3.0));

  struct Case {
    const char* name;
    cat::Smooth smooth;
    double sa, sb;
    float base;
    const char* expected;
  };
  const Case cases[] = {
      {"sum_a NaN", cat::Fixed{0.0f}, nan, 1.0, 0.5f,
       "invalid input: invalid categorical shrinkage inputs: sum_wy=NaN, sum_w=1, base=0.5"},
      {"sum_b negative", cat::Fixed{0.0f}, 1.0, -2.0, 0.5f,
       "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=-2, base=0.5"},
      {"base infinite", cat::Fixed{0.0f}, 1.0, 1.0, std::numeric_limits<float>::infinity(),
       "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=1, base=inf"},
      {"auto", cat::Auto{}, 1.0, 1.0, 0.5f,
       "invalid config: Smooth::Auto requires the full encoder-fit variance estimator"},
      {"m negative", cat::Fixed{-1.0f}, 1.0, 1.0, 0.5f,
       "invalid config: Smooth::Fixed m must be finite and >= 0, got -1"},
      {"zero denominator", cat::Fixed{0.0f}, 0.0, 0.0, 0.5f,
       "invalid input: categorical shrinkage denominator sum_w + m must be > 0"},
      {"beyond f32", cat::Fixed{0.0f}, 1e300, 1.0, 0.5f, "invalid input: categorical shrinkage output is not finite"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)cat::shrunken_encoding(c.smooth, c.sa, c.sb, c.base); }), c.expected) << c.name;
  }
}

TEST(FitCatEncoder, HandComputedLevelsAndLeaveOneOut) {
  // a: y 0, 1; b: y 2, 4, 6. base = 13 / 5.
  const Column col{{"a", "b", "a", "b", "b"}, {0, 2, 1, 4, 6}, std::nullopt, std::nullopt};
  const CatFit plain = col.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}));
  EXPECT_EQ(plain.encoder.base, static_cast<float>(13.0 / 5.0));
  ASSERT_EQ(plain.encoder.levels.size(), 2u);
  EXPECT_EQ(plain.encoder.levels[0], (cat::CatLevel{"a", {"a"}, 0.5f, 1, 2.0f}));
  EXPECT_EQ(plain.encoder.levels[1], (cat::CatLevel{"b", {"b"}, 4.0f, 2, 3.0f}));
  EXPECT_EQ(plain.encoder.raw, data::FeatureId{4});
  EXPECT_EQ(plain.encoder.config.smooth, cat::Smooth(cat::Fixed{0.0f}));
  // Each row sees its level without itself: a rows 1 and 0, b rows (4+6)/2, (2+6)/2, (2+4)/2.
  EXPECT_EQ(plain.training_encodings, (std::vector<float>{1.0f, 5.0f, 0.0f, 4.0f, 3.0f}));

  const float m = 2.0f;
  const CatFit smoothed = col.fit(config(cat::LeaveOneOut{}, cat::Fixed{m}));
  const float base = smoothed.encoder.base;
  EXPECT_EQ(find_level(smoothed.encoder, "a").encoding, shrink(1.0, 2.0, base, m));
  EXPECT_EQ(find_level(smoothed.encoder, "b").encoding, shrink(12.0, 3.0, base, m));
  EXPECT_EQ(smoothed.training_encodings,
            (std::vector<float>{shrink(1, 1, base, m), shrink(10, 2, base, m), shrink(0, 1, base, m),
                                shrink(8, 2, base, m), shrink(6, 2, base, m)}));
}

TEST(FitCatEncoder, WeightsExposuresAndLogMean) {
  // Mean with exposures: a = y·w, b = e·w; level a: Σa = 1·2 + 3·1 = 5, Σb = 0.5·2 + 1.5·1 = 2.5.
  const Column rate{{"a", "a", "b"}, {1, 3, 2}, std::vector<float>{2, 1, 1}, std::vector<float>{0.5f, 1.5f, 4.0f}};
  const CatFit r = rate.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}));
  EXPECT_EQ(find_level(r.encoder, "a").encoding, 2.0f);
  EXPECT_EQ(find_level(r.encoder, "a").weight, 2.5f);
  EXPECT_EQ(find_level(r.encoder, "b").encoding, 0.5f);
  EXPECT_EQ(r.encoder.base, static_cast<float>(7.0 / 6.5));

  // LogMean: weighted mean of ln y; exposures are checked but do not enter.
  const Column logs{{"a", "a", "b"}, {1, 4, 8}, std::nullopt, std::vector<float>{3, 3, 3}};
  const CatFit l = logs.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}, 0.0f, cat::CatTarget::LogMean));
  EXPECT_EQ(find_level(l.encoder, "a").encoding, static_cast<float>(std::log(4.0) / 2.0));
  EXPECT_EQ(find_level(l.encoder, "a").weight, 2.0f);
  EXPECT_EQ(find_level(l.encoder, "b").encoding, static_cast<float>(std::log(8.0)));
  EXPECT_EQ(l.encoder.base, static_cast<float>((std::log(4.0) + std::log(8.0)) / 3.0));
}

TEST(FitCatEncoder, RareLabelsFoldAtMinDataPerGroup) {
  Column col;
  auto add = [&](const std::string& label, int rows, float w, float y) {
    for (int i = 0; i < rows; ++i) {
      col.labels.push_back(label);
      col.y.push_back(y);
      if (!col.w) col.w.emplace();
      col.w->push_back(w);
    }
  };
  add("x", 3, 1.0f, 1.0f);   // weight 3: rare
  add("big", 12, 1.0f, 2.0f);
  add("w", 4, 1.0f, 4.0f);   // weight 4: rare
  add("eq", 5, 2.0f, 3.0f);  // weight exactly 10: kept
  const CatFit fit = col.fit(config(cat::KFold{5}, cat::Fixed{0.0f}, 10.0f));
  ASSERT_EQ(fit.encoder.levels.size(), 3u);
  const auto& rare = find_level(fit.encoder, std::string(cat::RARE_LABEL));
  EXPECT_EQ(rare.members, (std::vector<std::string>{"w", "x"}));
  EXPECT_EQ(rare.weight, 7.0f);
  EXPECT_EQ(rare.encoding, static_cast<float>((3.0 * 1.0 + 4.0 * 4.0) / 7.0));  // pooled Σa ÷ Σb
  EXPECT_EQ(find_level(fit.encoder, "eq").weight, 10.0f);
  EXPECT_EQ(find_level(fit.encoder, "big").members, std::vector<std::string>{"big"});
  const auto map = fit.encoder.encoding_map();
  EXPECT_EQ(map.at("x"), rare.encoding);
  EXPECT_EQ(map.at("w"), rare.encoding);

  // Just below the threshold "eq" folds too.
  const CatFit higher = col.fit(config(cat::KFold{5}, cat::Fixed{0.0f}, 10.5f));
  EXPECT_EQ(find_level(higher.encoder, std::string(cat::RARE_LABEL)).members,
            (std::vector<std::string>{"eq", "w", "x"}));
  // Folding off: every label is its own level.
  EXPECT_EQ(col.fit(config(cat::KFold{5}, cat::Fixed{0.0f}, 0.0f)).encoder.levels.size(), 4u);
}

TEST(FitCatEncoder, ReservedLabelIsOrdinaryWithFoldingOff) {
  const std::string reserved(cat::RARE_LABEL);
  const Column col{{"a", reserved, "a"}, {1, 2, 3}, std::nullopt, std::nullopt};
  EXPECT_EQ(error_of([&] { col.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}, 1.0f)); }),
            "invalid input: categorical label `__kelvarion_rare__` is reserved for rare buckets");
  const CatFit fit = col.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}, 0.0f));
  EXPECT_EQ(find_level(fit.encoder, reserved).members, std::vector<std::string>{reserved});
  EXPECT_EQ(find_level(fit.encoder, reserved).encoding, 2.0f);
}

TEST(FitCatEncoder, AutoSmoothing) {
  // a: 1, 3 (mean 2); b: 5, 7 (mean 6); base 4. between = (2·4 + 2·4) / 4 = 4, within = 4 / 4 = 1, m = 1/4.
  const Column spread{{"a", "a", "b", "b"}, {1, 3, 5, 7}, std::nullopt, std::nullopt};
  const CatFit fit = spread.fit(config(cat::LeaveOneOut{}, cat::Auto{}));
  EXPECT_EQ(fit.encoder.config.smooth, cat::Smooth(cat::Fixed{0.25f}));
  EXPECT_EQ(find_level(fit.encoder, "a").encoding, shrink(4.0, 2.0, 4.0f, 0.25f));

  // Same level means and no variation within levels: m = 0.
  const Column flat{{"a", "a", "b"}, {2, 2, 2}, std::nullopt, std::nullopt};
  EXPECT_EQ(flat.fit(config(cat::LeaveOneOut{}, cat::Auto{})).encoder.config.smooth,
            cat::Smooth(cat::Fixed{0.0f}));
  // Same level means (equal to base) but variation within levels: m = 1e6.
  const Column within{{"a", "a", "b", "b"}, {1, 3, 0, 4}, std::nullopt, std::nullopt};
  EXPECT_EQ(within.fit(config(cat::LeaveOneOut{}, cat::Auto{})).encoder.config.smooth,
            cat::Smooth(cat::Fixed{1e6f}));
}

TEST(FitCatEncoder, FisherBinsSpreadRanksOver254Bins) {
  Column col;
  for (int i = 0; i < 300; ++i) {
    char label[8];
    std::snprintf(label, sizeof label, "L%03d", 299 - i);  // label order opposite to encoding order
    col.labels.emplace_back(label);
    col.y.push_back(static_cast<float>(i));
  }
  const CatFit fit = col.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}));
  ASSERT_EQ(fit.encoder.levels.size(), 300u);
  bool some_share = false;
  for (std::size_t r = 0; r < 300; ++r) {
    const auto& level = fit.encoder.levels[r];
    EXPECT_EQ(level.encoding, static_cast<float>(r));
    EXPECT_EQ(level.bin, r * 254 / 300 + 1) << r;
    if (r > 0 && fit.encoder.levels[r - 1].bin == level.bin) some_share = true;
  }
  EXPECT_EQ(fit.encoder.levels.back().bin, 254);
  EXPECT_TRUE(some_share);
  // The grid codes each level's own encoding into its Fisher bin.
  const auto grid = fit.encoder.border_grid();
  EXPECT_EQ(grid.n_bins, 255);
  for (const auto& level : fit.encoder.levels) EXPECT_EQ(data::bin::bin(grid, level.encoding), level.bin);
}

TEST(FitCatEncoder, EqualEncodingsShareARankOrderedByLabel) {
  const Column col{{"c", "b", "a", "d"}, {2, 1, 1, 3}, std::nullopt, std::nullopt};
  const CatFit fit = col.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}));
  std::vector<std::pair<std::string, int>> got;
  for (const auto& l : fit.encoder.levels) got.emplace_back(l.label, l.bin);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3}}));
}

// A level mean that underflows f32 from below becomes -0.0; it equals the +0.0 of another level and must share
// its bin, or the encoder's own grid refuses the two bins as a split tie.
TEST(FitCatEncoder, SignedZeroEncodingsShareABin) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const Column col{{"z", "a", "z", "z", "m"}, {-tiny, 0.0f, 0.0f, 0.0f, 1.0f}, std::nullopt, std::nullopt};
  const CatFit fit = col.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}));
  ASSERT_EQ(fit.encoder.levels.size(), 3u);
  EXPECT_EQ(fit.encoder.levels[0].label, "z");
  EXPECT_TRUE(std::signbit(fit.encoder.levels[0].encoding));
  EXPECT_EQ(fit.encoder.levels[1].label, "a");
  EXPECT_FALSE(std::signbit(fit.encoder.levels[1].encoding));
  EXPECT_EQ(fit.encoder.levels[0].bin, 1);
  EXPECT_EQ(fit.encoder.levels[1].bin, 1);
  EXPECT_EQ(fit.encoder.levels[2].bin, 2);
  EXPECT_EQ(fit.encoder.border_grid().borders, std::vector<float>{0.5f});
}

// Three levels at consecutive f32 encodings survive the whole fit with one bin each.
TEST(FitCatEncoder, ConsecutiveFloatLevelsKeepTheirBins) {
  for (const float start : {1.0f, std::nextafter(1.0f, 2.0f)}) {
    const float e1 = std::nextafter(start, 2.0f);
    const float e2 = std::nextafter(e1, 2.0f);
    const Column col{{"a", "b", "c"}, {start, e1, e2}, std::nullopt, std::nullopt};
    const CatFit fit = col.fit(config(cat::LeaveOneOut{}, cat::Fixed{0.0f}));
    const auto grid = fit.encoder.border_grid();
    ASSERT_EQ(grid.borders.size(), 2u);
    for (const auto& l : fit.encoder.levels) EXPECT_EQ(data::bin::bin(grid, l.encoding), l.bin) << l.label;
    EXPECT_EQ(fit.encoder.levels[2].bin, 3);
  }
}

TEST(FitCatEncoder, ZeroWeightLevelTrainsAtBaseOrFailsWithoutSmoothing) {
  // Level b has only zero-weight rows; folding is off.
  const Column col{{"a", "b", "a", "b"}, {1, 5, 3, 7}, std::vector<float>{1, 0, 1, 0}, std::nullopt};
  for (const cat::LeakageScheme& scheme :
       {cat::LeakageScheme{cat::LeaveOneOut{}}, cat::LeakageScheme{cat::KFold{2}}, cat::LeakageScheme{cat::Ordered{3}}}) {
    const CatFit fit = col.fit(config(scheme, cat::Fixed{1.0f}));
    EXPECT_EQ(fit.training_encodings[1], fit.encoder.base) << scheme.index();
    EXPECT_EQ(fit.training_encodings[3], fit.encoder.base) << scheme.index();
    EXPECT_EQ(find_level(fit.encoder, "b").encoding, fit.encoder.base);
    EXPECT_EQ(error_of([&] { col.fit(config(scheme, cat::Fixed{0.0f})); }),
              "invalid input: categorical shrinkage denominator sum_w + m must be > 0");
  }
}

TEST(FitCatEncoder, ErrorsInTheirOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto none = std::nullopt;
  using V = std::vector<float>;
  const std::string reserved(cat::RARE_LABEL);
  struct Case {
    const char* name;
    Column col;
    TsConfig cfg;
    const char* expected;
  };
  const TsConfig mean = config(cat::KFold{2}, cat::Fixed{1.0f}, 0.0f);
  const TsConfig folding = config(cat::KFold{2}, cat::Fixed{1.0f}, 1.0f);
  const TsConfig log_mean = config(cat::KFold{2}, cat::Fixed{1.0f}, 0.0f, cat::CatTarget::LogMean);
  const Case cases[] = {
      {"config before lengths", {{"a"}, {1, 2}, none, none}, config(cat::KFold{1}, cat::Auto{}),
       "invalid config: KFold target statistics require k >= 2, got 1"},
      {"labels vs y", {{"a", "b"}, {1, 2, 3}, none, none}, mean,
       "shape mismatch: categorical fit: levels=2, y=3"},
      {"weights", {{"a", "b", "c"}, {1, 2, 3}, V{1, 1}, none}, mean,
       "shape mismatch: categorical fit: y=3, weight=2"},
      {"exposures", {{"a", "b", "c"}, {1, 2, 3}, none, V{1, 1, 1, 1}}, mean,
       "shape mismatch: categorical fit: y=3, exposure=4"},
      {"y NaN", {{"a", "b"}, {1, nan}, none, none}, mean, "invalid input: invalid categorical row 1: y=NaN, weight=1"},
      {"weight negative", {{"a", "b"}, {1, 2}, V{1, -0.5f}, none}, mean,
       "invalid input: invalid categorical row 1: y=2, weight=-0.5"},
      {"weight infinite", {{"a", "b"}, {1, 2}, V{inf, 1}, none}, mean,
       "invalid input: invalid categorical row 0: y=1, weight=inf"},
      {"row before exposure", {{"a", "b"}, {nan, 2}, none, V{0, 1}}, mean,
       "invalid input: invalid categorical row 0: y=NaN, weight=1"},
      {"exposure zero", {{"a", "b", "c"}, {1, 2, 3}, none, V{1, 1, 0}}, mean,
       "invalid input: categorical exposure[2] must be finite and > 0, got 0"},
      {"exposure -0", {{"a"}, {1}, none, V{-0.0f}}, mean,
       "invalid input: categorical exposure[0] must be finite and > 0, got -0"},
      {"exposure before log y", {{"a"}, {0}, none, V{nan}}, log_mean,
       "invalid input: categorical exposure[0] must be finite and > 0, got NaN"},
      {"log y zero", {{"a", "b"}, {1, 0}, none, none}, log_mean,
       "invalid input: cat_target='log_mean' requires y[1] > 0, got 0"},
      {"log y negative", {{"a"}, {-2}, none, none}, log_mean,
       "invalid input: cat_target='log_mean' requires y[0] > 0, got -2"},
      {"reserved label", {{"a", reserved}, {1, 2}, none, none}, folding,
       "invalid input: categorical label `__kelvarion_rare__` is reserved for rare buckets"},
      {"no rows", {{}, {}, none, none}, mean, "invalid input: categorical base rate denominator Σw·e must be > 0"},
      {"zero weights", {{"a", "b"}, {1, 2}, V{0, 0}, none}, mean,
       "invalid input: categorical base rate denominator Σw·e must be > 0"},
      {"zero weights log", {{"a", "b"}, {1, 2}, V{0, -0.0f}, none}, log_mean,
       "invalid input: categorical log-mean denominator Σw must be > 0"},
      // Σw·y ÷ Σw·e = 2^100 ÷ 2^-100 = 2^200, beyond f32.
      {"base beyond f32", {{"a"}, {0x1p100f}, none, V{0x1p-100f}}, mean,
       "invalid input: categorical base target statistic is not representable as f32: "
       "1606938044258990300000000000000000000000000000000000000000000"},
      // A level's weight is stored as a float32: the sum of its rows' weights (times exposures under Mean) must
      // stay within that range, though the column's total may not.
      {"level weight beyond f32", {{"a", "b", "b"}, {1, 2, 3}, V{1, 3e38f, 3e38f}, none}, mean,
       "invalid input: categorical encoder FeatureId(4)/TsEncodingId(0) level `b`: the weights of its rows sum "
       "past the float32 range; scale the weights down"},
      {"level weight times exposure", {{"a", "a"}, {1, 2}, V{3e38f, 3e38f}, V{1, 0.5f}}, mean,
       "invalid input: categorical encoder FeatureId(4)/TsEncodingId(0) level `a`: the weights times exposures "
       "of its rows sum past the float32 range; scale the weights down"},
      {"level weight log", {{"a", "a"}, {1, 2}, V{3e38f, 3e38f}, V{1e-3f, 1e-3f}}, log_mean,
       "invalid input: categorical encoder FeatureId(4)/TsEncodingId(0) level `a`: the weights of its rows sum "
       "past the float32 range; scale the weights down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { c.col.fit(c.cfg); }), c.expected) << c.name;
  }
}

// Level weights up to the float32 range fit, and the level keeps its sum: exactly the largest float32, or
// huge weights whose exposures bring the Mean denominator back within range.
TEST(FitCatEncoder, LevelWeightsUpToTheFloat32RangeFit) {
  const float half_max = std::numeric_limits<float>::max() / 2;
  using V = std::vector<float>;
  const TsConfig mean = config(cat::KFold{2}, cat::Fixed{1.0f}, 0.0f);
  const Column at_max{{"a", "a", "b"}, {1, 2, 3}, V{half_max, half_max, 1}, std::nullopt};
  EXPECT_EQ(find_level(at_max.fit(mean).encoder, "a").weight, std::numeric_limits<float>::max());
  const Column exposed{{"a", "a"}, {1, 2}, V{3e38f, 3e38f}, V{0.25f, 0.25f}};
  EXPECT_EQ(find_level(exposed.fit(mean).encoder, "a").weight,
            static_cast<float>(2.0 * static_cast<double>(3e38f) * 0.25));
}

// A column's table may hold a label twice and labels no row names, and its codes need not follow first
// appearance: the fit groups rows by label text in row order all the same, so it matches the plain column's.
TEST(FitCatEncoder, LabelTablesWithRepeatsAndUnusedEntriesFitAsThePlainColumn) {
  const std::vector<std::string> rows{"b", "a", "b", "c", "a", "b", "d", "a", "c", "b"};
  const std::vector<float> y{1, 0, 3, 2, 1, 5, 4, 2, 2, 0};
  const std::vector<float> w{1, 2, 1, 1, 0.5f, 2, 1, 1, 3, 1};
  // Table: "a" twice, "b" twice, "d", an unused "zz"; each row points at one of its entries.
  const std::vector<std::string> table{"zz", "a", "b", "c", "a", "b", "d"};
  const std::vector<std::uint32_t> codes{5, 1, 2, 3, 4, 5, 6, 1, 3, 2};
  const data::LabelView scrambled{table, codes};
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(table[codes[i]], rows[i]);
  const auto plain = data::LabelColumn::from_labels(rows);
  for (const TsConfig& c : {config(cat::KFold{3}, cat::Auto{}), config(cat::LeaveOneOut{}, cat::Fixed{1.0f}, 2.5f),
                            config(cat::Ordered{2}, cat::Fixed{0.5f}, 0.0f, cat::CatTarget::LogMean)}) {
    std::vector<float> positive = y;
    for (float& v : positive) v += 1.0f;
    const auto fit = [&](data::LabelView labels) {
      return cat::fit_cat_encoder(labels, positive, std::span<const float>(w), std::nullopt, c, 9, data::FeatureId{1},
                                  cat::TsEncodingId{0});
    };
    const CatFit expected = fit(plain);
    const CatFit got = fit(scrambled);
    EXPECT_EQ(got.encoder, expected.encoder);
    EXPECT_EQ(got.training_encodings, expected.training_encodings);
  }
  // A code past the table is a fault of the caller, caught before any row is read.
  const std::vector<std::uint32_t> escaped{0, 7};
  const std::vector<float> two{1, 2};
  EXPECT_EQ(error_of([&] {
              cat::fit_cat_encoder({table, escaped}, two, std::nullopt, std::nullopt,
                                   config(cat::KFold{2}, cat::Fixed{1.0f}), 0, data::FeatureId{1}, cat::TsEncodingId{0});
            }),
            "internal bug: categorical label code escaped its table");
}

namespace {

// A long column (several parallel chunks of rows): 40 labels of skewed frequency, Poisson-like counts and
// exposures, written out by index so that any row can be spoilt.
Column long_column(std::size_t n) {
  Column c;
  c.e.emplace();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t h = (i * 2654435761u) % 1000;
    c.labels.push_back("L" + std::to_string(h * h % 40));
    c.y.push_back(static_cast<float>(h % 7 == 0) + static_cast<float>(h % 31 == 0));
    c.e->push_back(0.05f + static_cast<float>(h) / 1000.0f);
  }
  return c;
}

}  // namespace

TEST(FitCatEncoder, LongColumnsFitTheSameOnOneAndEightThreads) {
  const Column col = long_column(300000);
  for (const cat::LeakageScheme& scheme : {cat::LeakageScheme{cat::KFold{5}}, cat::LeakageScheme{cat::LeaveOneOut{}}}) {
    CatFit one, eight;
    util::Pool(1).run([&] { one = col.fit(config(scheme, cat::Auto{}, 10.0f), 3); });
    util::Pool(8).run([&] { eight = col.fit(config(scheme, cat::Auto{}, 10.0f), 3); });
    EXPECT_TRUE(one.encoder == eight.encoder) << scheme.index();
    EXPECT_EQ(one.training_encodings, eight.training_encodings) << scheme.index();
  }
  // The fit adds the out-of-fold sums in its own pass over the rows; the scheme on its own gives the same
  // encodings. No label folds here, so the levels number the labels by first appearance.
  const CatFit fit = col.fit(config(cat::KFold{5}, cat::Auto{}, 10.0f), 3);
  std::vector<std::uint32_t> level_of_row;
  std::map<std::string, std::uint32_t> level_of;
  for (const auto& label : col.labels) {
    level_of_row.push_back(level_of.try_emplace(label, static_cast<std::uint32_t>(level_of.size())).first->second);
  }
  const cat::RowTerms terms = cat::RowTerms::of_rows(col.y, std::nullopt, *col.e, cat::CatTarget::Mean);
  const float m = std::get<cat::Fixed>(fit.encoder.config.smooth).m;
  EXPECT_EQ(fit.training_encodings,
            cat::kfold_training_encodings(level_of_row, terms, level_of.size(), fit.encoder.base, m, 3, 5));
}

// Binning asks for out-of-fold encodings by cell; every row's cell then holds the row's own encoding, with or
// without labels folded, on any pool; other schemes give their rows' encodings either way. A cell that cannot be
// encoded reports as the rows' encodings do.
TEST(FitCatEncoder, OutOfFoldEncodingsByCellAreEachRowsOwn) {
  const Column col = long_column(300000);
  // The cells read the column's codes: the column outlives the fits.
  const auto coded = data::LabelColumn::from_labels(col.labels);
  const auto fit = [&](const TsConfig& c, bool by_cell) {
    cat::CatFitShared shared;
    shared.by_cell = by_cell;
    return cat::fit_cat_encoder(coded, col.y, std::nullopt, std::span<const float>(*col.e), c, 3, data::FeatureId{4},
                                cat::TsEncodingId{0}, shared);
  };
  const TsConfig configs[] = {config(cat::KFold{5}, cat::Auto{}, 10.0f), config(cat::KFold{3}, cat::Auto{}, 9000.0f),
                              config(cat::LeaveOneOut{}, cat::Auto{}, 10.0f)};
  for (const TsConfig& c : configs) {
    const CatFit rows = fit(c, false);
    const bool out_of_fold = std::holds_alternative<cat::KFold>(c.leakage);
    for (const std::size_t threads : {1u, 8u}) {
      CatFit cells;
      util::Pool(threads).run([&] { cells = fit(c, true); });
      SCOPED_TRACE(testing::Message() << "scheme " << c.leakage.index() << ", min data " << c.min_data_per_group
                                      << ", " << threads << " threads");
      EXPECT_TRUE(cells.encoder == rows.encoder);
      if (!out_of_fold) {
        EXPECT_EQ(cells.training_encodings, rows.training_encodings);
        EXPECT_TRUE(cells.training_cell_encoding.empty());
        continue;
      }
      EXPECT_TRUE(cells.training_encodings.empty());
      ASSERT_EQ(cells.training_cells.n_rows(), rows.training_encodings.size());
      const cat::RowGroups cell_of = cells.training_cells.rows("cell escaped");
      std::size_t differ = 0;
      for (std::size_t i = 0; i < rows.training_encodings.size(); ++i) {
        differ += cells.training_cell_encoding.at(cell_of.at(i)) != rows.training_encodings[i];
      }
      EXPECT_EQ(differ, 0u);
    }
  }
  // Unshrunk, a level of a huge claim on a tiny exposure and a row without claims on a long one (in the other
  // fold) has a rate within f32, and the second row's out-of-fold rate past it.
  const auto fold_of = [](std::size_t i) { return util::draw_key(1, util::SALT_CAT, 0, i) % 2; };
  std::size_t other = 200001;
  while (fold_of(other) == fold_of(123456)) ++other;
  Column spoilt = long_column(300000);
  spoilt.labels[123456] = spoilt.labels[other] = "rare";
  spoilt.y[123456] = 3e38f;
  spoilt.y[other] = 0.0f;
  (*spoilt.e)[123456] = 1e-3f;
  (*spoilt.e)[other] = 1.0f;
  const auto spoilt_fit = [&](bool by_cell) {
    const auto coded = data::LabelColumn::from_labels(spoilt.labels);
    cat::CatFitShared shared;
    shared.by_cell = by_cell;
    return cat::fit_cat_encoder(coded, spoilt.y, std::nullopt, std::span<const float>(*spoilt.e),
                                config(cat::KFold{2}, cat::Fixed{0.0f}), 1, data::FeatureId{4}, cat::TsEncodingId{0},
                                shared);
  };
  const std::string want = error_of([&] { spoilt_fit(false); });
  EXPECT_EQ(want, "invalid input: categorical shrinkage output is not finite");
  EXPECT_EQ(error_of([&] { spoilt_fit(true); }), want);
}

// The rows are checked in parallel chunks, yet the first failing row reports its first failing rule.
TEST(FitCatEncoder, LongColumnsReportTheFirstFailingRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Spoil {
    std::size_t row;
    bool y_nan;  // else a zero exposure
  };
  struct Case {
    const char* name;
    std::vector<Spoil> spoilt;
    const char* expected;
  };
  const Case cases[] = {
      {"exposure in an early chunk before y in a later one", {{250000, true}, {70000, false}},
       "invalid input: categorical exposure[70000] must be finite and > 0, got 0"},
      {"y before exposure in one chunk", {{131073, false}, {131072, true}},
       "invalid input: invalid categorical row 131072: y=NaN, weight=1"},
      {"both rules on one row", {{299999, false}, {299999, true}},
       "invalid input: invalid categorical row 299999: y=NaN, weight=1"},
  };
  for (const auto& c : cases) {
    Column col = long_column(300000);
    for (const Spoil& s : c.spoilt) {
      if (s.y_nan) {
        col.y[s.row] = nan;
      } else {
        (*col.e)[s.row] = 0.0f;
      }
    }
    for (const std::size_t threads : {1u, 8u}) {
      std::string got;
      util::Pool(threads).run([&] { got = error_of([&] { col.fit(config(cat::KFold{5}, cat::Auto{})); }); });
      EXPECT_EQ(got, c.expected) << c.name << " threads=" << threads;
    }
  }
}

// The within-level terms of a long column are formed in blocks of parallel chunks and added in row order.
// Integer-valued terms make every sum exact whatever its order, so the strength is known in closed form:
// levels of means 2, 4 and 9 with rows at mean ± 1 (within = 1) around a base of 5 (between = 26/3).
TEST(FitCatEncoder, AutoSmoothingOfLongColumnsCountsEveryRowOnce) {
  const std::size_t n = 6 * 400001;  // past two blocks of rows, in whole sixes
  const double means[3] = {2.0, 4.0, 9.0};
  cat::FoldedLevels levels;
  levels.labels = {"a", "b", "c"};
  levels.members = {{"a"}, {"b"}, {"c"}};
  levels.own_level_of_row.resize(n);
  std::vector<double> a(n), b(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto l = static_cast<std::uint32_t>(i % 3);
    levels.own_level_of_row[i] = l;
    a[i] = means[l] + ((i / 3) % 2 == 0 ? 1.0 : -1.0);
  }
  levels.level_of_row = levels.own_level_of_row;
  const cat::RowTerms terms = cat::RowTerms::given(a, b);
  const float expected = static_cast<float>(1.0 / (26.0 / 3.0));
  for (const std::size_t threads : {1u, 8u}) {
    float m = 0.0f;
    util::Pool(threads).run([&] { m = cat::resolve_smooth(levels, terms, cat::Auto{}, 5.0f).m; });
    EXPECT_EQ(m, expected) << threads;
  }
}

// An encoder of 1000 folds over 100,000 labels (cells past the dense table) checks for cancellation through every
// pass of its fit: it stops at the poll that asks, wherever it falls among its checks, and the next fit gives the
// same encoder and encodings, by row and by cell.
TEST(FitCatEncoder, ManyLabelsAndFoldsStopWhenCancelled) {
  Column col;
  col.e.emplace();
  for (std::size_t i = 0; i < 300000; ++i) {
    const std::size_t h = (i * 2654435761u) % 1000003;
    col.labels.push_back("L" + std::to_string(h % 100000));
    col.y.push_back(static_cast<float>(h % 7 == 0));
    col.e->push_back(0.05f + static_cast<float>(h % 1000) / 1000.0f);
  }
  const auto coded = data::LabelColumn::from_labels(col.labels);
  const TsConfig c = config(cat::KFold{1000}, cat::Auto{}, 2.0f);
  for (const bool by_cell : {false, true}) {
    // On a pool of one thread, so that every check is the calling thread's poll.
    util::Pool one(1);
    const auto fit = [&] {
      cat::CatFitShared shared;
      shared.by_cell = by_cell;
      CatFit f;
      one.run([&] {
        f = cat::fit_cat_encoder(coded, col.y, std::nullopt, std::span<const float>(*col.e), c, 3, data::FeatureId{4},
                                 cat::TsEncodingId{0}, shared);
      });
      return f;
    };
    const auto same = [&](const CatFit& x, const CatFit& y) {
      return x.encoder == y.encoder && x.training_encodings == y.training_encodings &&
             x.training_cell_encoding == y.training_cell_encoding;
    };
    const CatFit plain = fit();
    int checks = 0;
    {
      util::CancelScope never([&] { return ++checks < 0; }, std::chrono::nanoseconds{0});
      EXPECT_TRUE(same(fit(), plain)) << by_cell;
    }
    for (const int stop_at : {1, checks / 4, checks / 2, 3 * checks / 4, checks}) {
      int polls = 0;
      util::CancelScope scope([&] { return ++polls == stop_at; }, std::chrono::nanoseconds{0});
      EXPECT_THROW(fit(), util::Cancelled) << "poll " << stop_at << " of " << checks << ", by cell " << by_cell;
      EXPECT_EQ(polls, stop_at);
    }
    EXPECT_TRUE(same(fit(), plain)) << by_cell;
  }
}
