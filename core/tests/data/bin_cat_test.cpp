/*
 * Tests the binning of raw columns into byte-coded matrices. bin_train_columns takes numeric
 * columns, categorical columns each paired with a target-statistics config, the targets, and
 * optional weights or exposures. It returns a training matrix with leak-free categorical codes, a
 * full-data matrix and the fitted encoders. bin_serve_columns rebuilds the full-data matrix from
 * raw columns, the grids, the provenance and a store of those encoders. The tests check axis
 * layout, agreement with standalone encoder fits, serving against the full matrix, determinism
 * across pools and seeds, error texts and their order, and release of handed-over columns.
 */
#include "data/bin_cat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cat/fit.h"
#include "data/bin.h"
#include "error.h"
#include "util/pool.h"
#include "test_support.h"

using namespace kelvarion;
using data::AxisKind;
using data::AxisProvenance;
using data::BinnedMatrix;
using data::FeatureId;
using data::bin::CatServeColumn;
using data::bin::CatTrainColumn;
using data::bin::NumericColumn;
using data::bin::TrainBinning;

using kelvarion::test_support::error_of;

namespace {

// Builds a TsConfig in which only the leakage scheme, the smoothing and min_data_per_group differ
// from the defaults.
cat::TsConfig ts(cat::LeakageScheme leakage, cat::Smooth smooth, float min_data) {
  cat::TsConfig c;
  c.leakage = leakage;
  c.smooth = smooth;
  c.min_data_per_group = min_data;
  return c;
}

// Two numeric columns (raw 0 and 1, the second with NaN) and one categorical column (raw 2) with thirteen
// common labels and two rare ones ("r1" twice, "r2" once).
struct Data {
  std::vector<float> x0, x1, y, w;
  std::vector<std::string> labels;
  data::LabelColumn coded;  // the labels as codes, the form binning reads
  // Three folds, fixed smoothing 1 and a group floor of 8. Together with the ordered config this
  // gives raw column 2 two encodings, with ids 0 and 1.
  cat::TsConfig kfold = ts(cat::KFold{3}, cat::Fixed{1.0f}, 8.0f);
  cat::TsConfig ordered = ts(cat::Ordered{2}, cat::Auto{}, 8.0f);

  Data() {
    for (int i = 0; i < 400; ++i) {
      x0.push_back(static_cast<float>((i * 37) % 101));
      x1.push_back(i % 9 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i % 17) * 0.5f);
      const int code = (i * 7) % 13;
      std::string label = i == 5 || i == 50 ? "r1" : i == 77 ? "r2" : "L";
      if (label == "L") label += std::to_string(code);
      labels.push_back(std::move(label));
      y.push_back(static_cast<float>((i * 11 + code * 3) % 10) * 0.25f);
      w.push_back(1.0f + static_cast<float>(i % 3));
    }
    coded = data::LabelColumn::from_labels(labels);
  }
  // Raw ids 0 and 1 in this order; the numeric axes come before the categorical ones.
  std::vector<NumericColumn> numeric() const { return {{x0, FeatureId{0}}, {x1, FeatureId{1}}}; }
  // Both columns read the same codes under raw id 2 and differ only in config and encoding id.
  std::vector<CatTrainColumn> categorical() const {
    return {{coded, kfold, FeatureId{2}, cat::TsEncodingId{0}}, {coded, ordered, FeatureId{2}, cat::TsEncodingId{1}}};
  }
  TrainBinning train(std::uint64_t seed = 7) const {
    const auto num = numeric();
    const auto cats = categorical();
    return data::bin::bin_train_columns(num, cats, y, std::span<const float>(w), std::nullopt, data::BinConfig{},
                                        seed);
  }
};

// Scans levels in order and returns the first one whose members hold the label, or nullptr. Rare
// labels are found as members of the rare bucket's level.
const cat::CatLevel* level_of(const cat::CatEncoder& enc, const std::string& label) {
  for (const auto& l : enc.levels) {
    for (const auto& m : l.members) {
      if (m == label) return &l;
    }
  }
  return nullptr;
}

}  // namespace

TEST(BinTrainColumns, LayoutAndCodes) {
  const Data d;
  const TrainBinning r = d.train();
  const std::vector<AxisProvenance> prov{{FeatureId{0}, AxisKind::numeric()},
                                         {FeatureId{1}, AxisKind::numeric()},
                                         {FeatureId{2}, AxisKind::categorical(cat::TsEncodingId{0})},
                                         {FeatureId{2}, AxisKind::categorical(cat::TsEncodingId{1})}};
  // The training and full matrices share one layout: four axes of 400 codes in provenance order.
  for (const BinnedMatrix* m : {&r.train, &r.full}) {
    EXPECT_EQ(m->provenance, prov);
    EXPECT_EQ(m->n_rows, 400u);
    ASSERT_EQ(m->columns.size(), 4u);
    for (const auto& c : m->columns) EXPECT_EQ(c.size(), 400u);
  }
  // Only the categorical training codes may differ between the two matrices. Numeric codes and all
  // grids are the same.
  EXPECT_EQ(r.train.grids, r.full.grids);
  EXPECT_EQ(r.train.columns[0], r.full.columns[0]);
  EXPECT_EQ(r.train.columns[1], r.full.columns[1]);
  EXPECT_EQ(r.full.columns[1][0], 0);  // NaN takes the missing code

  ASSERT_EQ(r.encoders.size(), 2u);
  EXPECT_EQ(r.encoders[0].id, cat::TsEncodingId{0});
  EXPECT_EQ(r.encoders[1].id, cat::TsEncodingId{1});
  for (std::size_t e = 0; e < 2; ++e) {
    const auto& enc = r.encoders[e];
    // Encoder e sits on axis 2 + e, after the two numeric axes.
    EXPECT_EQ(r.full.grids[2 + e], enc.border_grid());
    // Full-data codes are each label's Fisher bin (the rare labels the rare bucket's).
    for (std::size_t i = 0; i < 400; ++i) {
      const cat::CatLevel* l = level_of(enc, d.labels[i]);
      ASSERT_NE(l, nullptr) << d.labels[i];
      EXPECT_EQ(r.full.columns[2 + e][i], l->bin) << i;
    }
    EXPECT_EQ(level_of(enc, "r1")->label, cat::RARE_LABEL);
    EXPECT_EQ(level_of(enc, "r2")->label, cat::RARE_LABEL);
    // Training codes are the encoder fit's leak-free encodings on the same grid.
    const auto cats = d.categorical();
    // A standalone fit with the same codes, targets, weights, config and seed 7 must reproduce
    // both the encoder and the training codes. This shows binning passes all of them through
    // unchanged.
    const cat::CatFit fit = cat::fit_cat_encoder(d.coded, d.y, std::span<const float>(d.w), std::nullopt,
                                                 cats[e].config.get(), 7, FeatureId{2}, cat::TsEncodingId{
                                                     static_cast<std::uint8_t>(e)});
    EXPECT_EQ(fit.encoder, enc);
    EXPECT_EQ(r.train.columns[2 + e], data::bin::bin_values(fit.training_encodings, enc.border_grid()));
  }
  // The k-fold out-of-fold encodings give codes that differ from the full-data ones.
  EXPECT_NE(r.train.columns[2], r.full.columns[2]);
}

TEST(BinTrainColumns, FullDataMatrixEqualsServingCodes) {
  const Data d;
  const TrainBinning r = d.train();
  const auto num = d.numeric();
  // Listed in the reverse order of the encoding ids. The result still equals the full matrix, so
  // serving matches columns to axes by raw id and encoding id, not by position.
  const std::vector<CatServeColumn> cats{{d.coded, FeatureId{2}, cat::TsEncodingId{1}},
                                         {d.coded, FeatureId{2}, cat::TsEncodingId{0}}};
  const cat::CatEncoderStore store{r.encoders};
  EXPECT_EQ(data::bin::bin_serve_columns(num, cats, r.full.grids, r.full.provenance, store), r.full);
}

TEST(BinTrainColumns, DeterministicAcrossThreadCountsAndRuns) {
  const Data d;
  std::optional<TrainBinning> one, eight, again;
  // The same binning on one thread, on eight threads and outside any pool must agree in every
  // matrix and encoder.
  util::Pool(1).run([&] { one = d.train(); });
  util::Pool(8).run([&] { eight = d.train(); });
  again = d.train();
  ASSERT_TRUE(one && eight && again);
  for (const TrainBinning* other : {&*eight, &*again}) {
    EXPECT_EQ(one->train, other->train);
    EXPECT_EQ(one->full, other->full);
    EXPECT_EQ(one->encoders, other->encoders);
  }
  // Another seed moves the k-fold training codes, never the full-data codes.
  const TrainBinning reseeded = d.train(8);
  EXPECT_NE(reseeded.train.columns[2], one->train.columns[2]);
  EXPECT_EQ(reseeded.full.columns[2], one->full.columns[2]);
}

TEST(BinTrainColumns, CategoricalOnlyAndExposures) {
  // Rate per exposure: a = y·w, b = e·w; one level "a" of two rows (1 and 3 over exposures 1 and 3), one
  // level "b". No numeric columns: the categorical axes come first.
  const auto labels = data::LabelColumn::from_labels(std::vector<std::string>{"a", "a", "b"});
  const std::vector<float> y{1, 3, 2}, e{1, 3, 4};
  const auto cfg = ts(cat::LeaveOneOut{}, cat::Fixed{0.0f}, 0.0f);
  const std::vector<CatTrainColumn> cats{{labels, cfg, FeatureId{0}, cat::TsEncodingId{0}}};
  // No numeric columns, no weights, exposures e and seed 0. Leave-one-out with zero smoothing and
  // a zero group floor leaves the raw rates untouched.
  const TrainBinning r = data::bin::bin_train_columns({}, cats, y, std::nullopt, std::span<const float>(e),
                                                      data::BinConfig{}, 0);
  ASSERT_EQ(r.encoders.size(), 1u);
  // "a": (1 + 3) / (1 + 3) = 1.0; "b": 2 / 4 = 0.5.
  EXPECT_EQ(level_of(r.encoders[0], "a")->encoding, 1.0f);
  EXPECT_EQ(level_of(r.encoders[0], "b")->encoding, 0.5f);
  // The higher encoding of "a" takes the higher code, 2, and "b" takes 1.
  EXPECT_EQ(r.full.columns, (std::vector<std::vector<std::uint8_t>>{{2, 2, 1}}));
  // Leave-one-out: rows of "a" see 3/3 and 1/1, the single "b" row the base 6/8.
  EXPECT_EQ(r.train.columns[0], data::bin::bin_values(std::vector<float>{1.0f, 1.0f, 0.75f}, r.full.grids[0]));
  // Serving without numeric columns takes its row count from the first categorical column.
  const std::vector<CatServeColumn> serve{{labels, FeatureId{0}, cat::TsEncodingId{0}}};
  EXPECT_EQ(data::bin::bin_serve_columns({}, serve, r.full.grids, r.full.provenance, cat::CatEncoderStore{r.encoders}),
            r.full);
}

// Each case runs on pools of one and eight threads. The same first error must come back whichever
// column fails first in time.
TEST(BinTrainColumns, Errors) {
  const Data d;
  const std::vector<float> short_values{1, 2, 3};
  const auto short_labels = data::LabelColumn::from_labels(std::vector<std::string>{"a", "b"});
  const std::vector<float> short_w{1, 1};
  // One fold cannot hold rows out, so fitting with this config fails.
  const cat::TsConfig bad = ts(cat::KFold{1}, cat::Auto{}, 0.0f);
  data::BinConfig bad_bins;
  // Below the allowed minimum of 2; binning fails before any column is read.
  bad_bins.max_bin = 1;
  struct Case {
    const char* name;
    std::vector<NumericColumn> numeric;
    std::vector<CatTrainColumn> categorical;
    std::optional<std::span<const float>> w, e;
    data::BinConfig bins;
    const char* expected;
  };
  const auto num = d.numeric();
  const auto cats = d.categorical();
  const Case cases[] = {
      {"bin config", num, cats, std::nullopt, std::nullopt, bad_bins, "invalid config: max_bin must be >= 2, got 1"},
      {"weights", num, cats, std::span<const float>(short_w), std::nullopt, {},
       "shape mismatch: weight len 2 != n_rows 400"},
      {"exposures", num, cats, std::nullopt, std::span<const float>(short_w), {},
       "shape mismatch: exposure len 2 != n_rows 400"},
      // Numeric columns are checked (and binned) before any categorical column.
      {"numeric length", {num[0], {short_values, FeatureId{1}}}, {{short_labels, d.kfold, FeatureId{2}, {}}},
       std::nullopt, std::nullopt, {}, "shape mismatch: numeric raw FeatureId(1) len 3 != n_rows 400"},
      {"categorical length", num, {cats[0], {short_labels, d.kfold, FeatureId{3}, {}}}, std::nullopt, std::nullopt,
       {}, "shape mismatch: categorical raw FeatureId(3) len 2 != n_rows 400"},
      {"duplicate encoder", num, {cats[0], cats[1], cats[0]}, std::nullopt, std::nullopt, {},
       "invalid config: duplicate categorical encoder TsEncodingId(0) for raw FeatureId(2)"},
      {"encoder fit", num, {{d.coded, bad, FeatureId{2}, {}}}, std::nullopt, std::nullopt, {},
       "invalid config: KFold target statistics require k >= 2, got 1"},
      // Numeric and categorical columns are binned side by side, yet report in that order.
      {"numeric length before an encoder fit", {num[0], {short_values, FeatureId{1}}},
       {{d.coded, bad, FeatureId{2}, {}}}, std::nullopt, std::nullopt, {},
       "shape mismatch: numeric raw FeatureId(1) len 3 != n_rows 400"},
      {"categorical length before an earlier column's encoder fit", num,
       {{d.coded, bad, FeatureId{2}, {}}, {short_labels, d.kfold, FeatureId{3}, {}}}, std::nullopt, std::nullopt, {},
       "shape mismatch: categorical raw FeatureId(3) len 2 != n_rows 400"},
  };
  for (const auto& c : cases) {
    // Threads 1 and 8 differ in how columns are spread, not in which error is reported.
    for (const std::size_t threads : {1u, 8u}) {
      std::string got;
      util::Pool(threads).run([&] {
        got = error_of([&] { data::bin::bin_train_columns(c.numeric, c.categorical, d.y, c.w, c.e, c.bins, 0); });
      });
      EXPECT_EQ(got, c.expected) << c.name << " threads=" << threads;
    }
  }
}

TEST(BinServeColumns, UnseenEmptyAndRareLabels) {
  const Data d;
  const TrainBinning r = d.train();
  const auto& enc = r.encoders[0];
  const data::BorderGrid& grid = r.full.grids[2];
  // "never" was unseen in training and "" is empty; both take the base encoding's bin. "r1" and
  // "r2" take the rare bucket's bin, and "L3" its own level's bin.
  const auto labels = data::LabelColumn::from_labels(std::vector<std::string>{"never", "", "r2", "r1", "L3"});
  const std::vector<float> x0{std::numeric_limits<float>::infinity(), -1.0f, 50.0f,
                              std::numeric_limits<float>::quiet_NaN(), 3.0f};
  const std::vector<float> ignored{9, 9, 9, 9, 9};
  // FeatureId 7 has no axis in the provenance, so its column is ignored. Only raw 0 is matched.
  const std::vector<NumericColumn> num{{ignored, FeatureId{7}}, {x0, FeatureId{0}}};
  const std::vector<CatServeColumn> cats{{labels, FeatureId{2}, cat::TsEncodingId{0}}};
  // Serves only two of the four axes: raw 0 and encoding 0 of raw 2. Raw 1 and encoding 1 need no
  // columns.
  const std::vector<data::BorderGrid> grids{r.full.grids[0], grid};
  const std::vector<AxisProvenance> prov{r.full.provenance[0], r.full.provenance[2]};
  const BinnedMatrix m = data::bin::bin_serve_columns(num, cats, grids, prov, cat::CatEncoderStore{r.encoders});
  EXPECT_EQ(m.n_rows, 5u);
  EXPECT_EQ(m.grids, grids);
  EXPECT_EQ(m.provenance, prov);
  const std::uint8_t base_bin = data::bin::bin(grid, enc.base);
  const std::uint8_t rare_bin = level_of(enc, "r1")->bin;
  ASSERT_NE(base_bin, rare_bin);  // the fixture tells the two apart
  EXPECT_EQ(m.columns[1], (std::vector<std::uint8_t>{base_bin, base_bin, rare_bin, rare_bin, level_of(enc, "L3")->bin}));
  const auto& g0 = r.full.grids[0];
  EXPECT_EQ(m.columns[0], (std::vector<std::uint8_t>{static_cast<std::uint8_t>(g0.n_bins - 1), 1,
                                                     data::bin::bin(g0, 50.0f), 0, data::bin::bin(g0, 3.0f)}));
}

TEST(BinServeColumns, Errors) {
  const Data d;
  const TrainBinning r = d.train();
  const cat::CatEncoderStore store{r.encoders};
  const auto& g = r.full.grids;
  const auto& p = r.full.provenance;
  const auto num = d.numeric();
  const std::vector<CatServeColumn> cats{{d.coded, FeatureId{2}, cat::TsEncodingId{0}},
                                         {d.coded, FeatureId{2}, cat::TsEncodingId{1}}};
  const std::vector<float> short_values{1, 2};
  const auto short_labels = data::LabelColumn::from_labels(std::vector<std::string>{"a"});
  struct Case {
    const char* name;
    std::vector<NumericColumn> numeric;
    std::vector<CatServeColumn> categorical;
    std::vector<data::BorderGrid> grids;
    std::vector<AxisProvenance> provenance;
    cat::CatEncoderStore store;
    const char* expected;
  };
  // Only the axis kinds built by the calls here are used: numeric, categorical and missing.
  const AxisProvenance missing{FeatureId{0}, AxisKind::missing()};
  const AxisProvenance cat_other{FeatureId{2}, AxisKind::categorical(cat::TsEncodingId{5})};
  const Case cases[] = {
      {"grids vs provenance", num, cats, {g[0]}, {p[0], p[1]}, store,
       "shape mismatch: serve grids len 1 != provenance len 2"},
      {"numeric lengths", {num[0], {short_values, FeatureId{1}}}, cats, g, p, store,
       "shape mismatch: serve numeric columns have unequal lengths"},
      {"categorical lengths", num, {cats[0], {short_labels, FeatureId{2}, cat::TsEncodingId{1}}}, g, p, store,
       "shape mismatch: serve categorical columns have unequal lengths"},
      {"categorical vs numeric rows", num, {{short_labels, FeatureId{2}, {}}}, g, p, store,
       "shape mismatch: serve categorical columns have unequal lengths"},
      {"missing numeric", {num[0]}, cats, g, p, store, "shape mismatch: missing numeric raw column FeatureId(1)"},
      {"duplicate numeric", {num[0], num[1], num[0]}, cats, g, p, store,
       "shape mismatch: duplicate numeric raw column FeatureId(0)"},
      {"missing categorical", num, {cats[0]}, g, p, store,
       "shape mismatch: missing categorical raw/id column FeatureId(2)/TsEncodingId(1)"},
      {"duplicate categorical", num, {cats[0], cats[1], cats[0]}, g, p, store,
       "shape mismatch: duplicate categorical raw/id column FeatureId(2)/TsEncodingId(0)"},
      {"encoder not in store", num, {{d.coded, FeatureId{2}, cat::TsEncodingId{5}}}, {g[2]}, {cat_other}, store,
       "internal bug: categorical encoder TsEncodingId(5) for raw feature FeatureId(2) not found"},
      {"missing axis", num, cats, {g[0], g[1]}, {p[0], missing}, store,
       "invalid input: serve axis 1 is a standalone Missing axis; unsupported in v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { data::bin::bin_serve_columns(c.numeric, c.categorical, c.grids, c.provenance, c.store); }),
              c.expected)
        << c.name;
  }
  // No axes and no columns: an empty matrix.
  const BinnedMatrix empty = data::bin::bin_serve_columns({}, {}, {}, {}, cat::CatEncoderStore{});
  EXPECT_EQ(empty.n_rows, 0u);
  EXPECT_TRUE(empty.columns.empty());
}

// Serving codes a label once per table entry: repeated and unused entries, and an unseen label, code as the
// rows' labels do one by one.
TEST(BinServeColumns, LabelTablesWithRepeatsAndUnusedEntries) {
  const Data d;
  const TrainBinning r = d.train();
  // Index 0 is never referenced and index 1 holds a label training never saw. Row labels start at
  // index 2.
  std::vector<std::string> table{"unused", "never seen"};
  std::vector<std::uint32_t> codes;
  for (std::size_t i = 0; i < d.labels.size(); ++i) {
    // Every row's label enters the table twice and the rows alternate between the copies; every seventh row
    // names a label training never saw.
    const auto first = static_cast<std::uint32_t>(table.size());
    table.push_back(d.labels[i]);
    table.push_back(d.labels[i]);
    // The table holds 2 + 2i entries before row i. Row 3 gets code 1 because 3 % 7 == 3. Row 4
    // gets code 10 (first = 10, plus 0), and row 5 gets code 13 (first = 12, plus 1), its second
    // copy.
    codes.push_back(i % 7 == 3 ? 1u : first + static_cast<std::uint32_t>(i % 2));
  }
  std::vector<std::string> rows;
  for (const std::uint32_t c : codes) rows.push_back(table[c]);
  const auto plain = data::LabelColumn::from_labels(rows);
  const auto num = d.numeric();
  const cat::CatEncoderStore store{r.encoders};
  const std::vector<CatServeColumn> scrambled{{{table, codes}, FeatureId{2}, cat::TsEncodingId{0}},
                                              {{table, codes}, FeatureId{2}, cat::TsEncodingId{1}}};
  const std::vector<CatServeColumn> expected{{plain, FeatureId{2}, cat::TsEncodingId{0}},
                                             {plain, FeatureId{2}, cat::TsEncodingId{1}}};
  const BinnedMatrix got = data::bin::bin_serve_columns(num, scrambled, r.full.grids, r.full.provenance, store);
  // Coding through the repeated and unused table must equal coding the rows' own labels one by
  // one.
  EXPECT_EQ(got, data::bin::bin_serve_columns(num, expected, r.full.grids, r.full.provenance, store));
  const std::uint8_t base_bin = data::bin::bin(r.full.grids[2], r.encoders[0].base);
  // Row 3 names the unseen label, so it takes the base encoding's bin.
  EXPECT_EQ(got.columns[2][3], base_bin);

  // Every code is one past the last table entry.
  const std::vector<std::uint32_t> escaped(d.labels.size(), static_cast<std::uint32_t>(table.size()));
  const std::vector<CatServeColumn> bad{{{table, escaped}, FeatureId{2}, cat::TsEncodingId{0}},
                                        {{table, escaped}, FeatureId{2}, cat::TsEncodingId{1}}};
  EXPECT_EQ(error_of([&] { data::bin::bin_serve_columns(num, bad, r.full.grids, r.full.provenance, store); }),
            "internal bug: categorical label code escaped its table");
}

// Columns handed over are released once binned, and the result is the same as binning borrowed columns.
TEST(BinTrainColumns, ReleasesHandedOverColumns) {
  const Data d;
  const TrainBinning expected = d.train();
  // Copies of the fixture's columns, so that releasing them leaves d intact for the comparison
  // run.
  std::vector<float> x0 = d.x0, x1 = d.x1;
  data::LabelColumn a = d.coded, b = d.coded;
  // The last member is the storage that binning may free once the column is coded.
  const std::vector<NumericColumn> num{{x0, FeatureId{0}, &x0}, {x1, FeatureId{1}, &x1}};
  const std::vector<CatTrainColumn> cats{{a, d.kfold, FeatureId{2}, cat::TsEncodingId{0}, &a},
                                         {b, d.ordered, FeatureId{2}, cat::TsEncodingId{1}, &b}};
  const TrainBinning got =
      data::bin::bin_train_columns(num, cats, d.y, std::span<const float>(d.w), std::nullopt, data::BinConfig{}, 7);
  EXPECT_EQ(got.train, expected.train);
  EXPECT_EQ(got.full, expected.full);
  EXPECT_EQ(got.encoders, expected.encoders);
  // Zero capacity shows the storage was freed, not just cleared.
  EXPECT_EQ(x0.capacity(), 0u);
  EXPECT_EQ(x1.capacity(), 0u);
  EXPECT_TRUE(a.codes.empty() && a.labels.empty());
  EXPECT_TRUE(b.codes.empty() && b.labels.empty());
}

namespace {

// A long book (several chunks of rows) with weights and exposures and one label column read under several
// encodings: targets and out-of-fold schemes that share the rows' checked terms and folds, and ones that do not.
struct LongBook {
  std::vector<float> y, w, e;
  data::LabelColumn coded;
  std::vector<cat::TsConfig> configs;

  explicit LongBook(std::size_t n) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t h = test_support::spread(i);
      // Labels fall in L0 to L60, so at most 61 levels.
      labels.push_back("L" + std::to_string((h % 97) * (h % 97) % 61));
      // h >> 61 is 0 to 7, so y is between 0.5 and 7.5 and always > 0, as the log-mean target
      // needs.
      y.push_back(0.5f + static_cast<float>(h >> 61));
      w.push_back(1.0f + static_cast<float>((h >> 20) % 3));
      // Exposures from 0.05 to 0.999, weights 1 to 3.
      e.push_back(0.05f + static_cast<float>((h >> 30) % 950) / 1000.0f);
    }
    coded = data::LabelColumn::from_labels(labels);
    cat::TsConfig log_mean = ts(cat::KFold{5}, cat::Auto{}, 10.0f);
    log_mean.target = cat::CatTarget::LogMean;
    // Several of these configs use the same five folds. The others differ by target (log-mean),
    // fold count (3 and 300) or scheme (leave-one-out).
    configs = {ts(cat::KFold{5}, cat::Auto{}, 10.0f), log_mean, ts(cat::KFold{3}, cat::Fixed{2.0f}, 4000.0f),
               ts(cat::KFold{300}, cat::Auto{}, 0.0f), ts(cat::LeaveOneOut{}, cat::Auto{}, 10.0f),
               ts(cat::KFold{5}, cat::Fixed{0.5f}, 0.0f)};
  }

  std::vector<CatTrainColumn> columns() const {
    std::vector<CatTrainColumn> out;
    for (std::size_t j = 0; j < configs.size(); ++j) {
      // Column j gets raw id j and encoding id j, all over the same codes.
      out.push_back({coded, configs[j], FeatureId{static_cast<std::uint32_t>(j)},
                     cat::TsEncodingId{static_cast<std::uint8_t>(j)}});
    }
    return out;
  }
};

}  // namespace

// The columns of one binning share the rows' checked terms and folds; each still gets what its encoder fit alone
// gives, on any pool.
TEST(BinTrainColumns, ColumnsSharingTheRowsFitAsAlone) {
  // Three full chunks of 65536 rows plus a ragged tail of 5.
  const LongBook book(3 * 65536 + 5);
  const auto cats = book.columns();
  for (const std::size_t threads : {1u, 8u}) {
    TrainBinning r;
    util::Pool(threads).run([&] {
      // with_full is false, so only the training matrix and the encoders are compared.
      r = data::bin::bin_train_columns({}, cats, book.y, std::span<const float>(book.w),
                                       std::span<const float>(book.e), data::BinConfig{}, 11, /*with_full=*/false);
    });
    ASSERT_EQ(r.encoders.size(), cats.size());
    for (std::size_t j = 0; j < cats.size(); ++j) {
      // Seed 11 and the same ids as the shared binning, so the standalone fit must match exactly.
      const cat::CatFit alone =
          cat::fit_cat_encoder(book.coded, book.y, std::span<const float>(book.w), std::span<const float>(book.e),
                               book.configs[j], 11, cats[j].raw, cats[j].id);
      EXPECT_EQ(r.encoders[j], alone.encoder) << j << ", " << threads << " threads";
      EXPECT_EQ(r.train.columns[j], data::bin::bin_values(alone.training_encodings, alone.encoder.border_grid()))
          << j << ", " << threads << " threads";
    }
  }
  // A row that fails the log-mean check fails that column alone, as its own fit reports it.
  LongBook zero(3 * 65536 + 5);
  // A zero target fails only config 1, the log-mean one, and the text names row 70001.
  zero.y[70001] = 0.0f;
  const std::string want = error_of([&] {
    cat::fit_cat_encoder(zero.coded, zero.y, std::span<const float>(zero.w), std::span<const float>(zero.e),
                         zero.configs[1], 11, FeatureId{1}, cat::TsEncodingId{1});
  });
  EXPECT_EQ(want, "invalid input: cat_target='log_mean' requires y[70001] > 0, got 0");
  for (const std::size_t threads : {1u, 8u}) {
    std::string got;
    util::Pool(threads).run([&] {
      got = error_of([&] {
        // The whole binning fails with exactly the text column 1's standalone fit gives, on either
        // pool.
        data::bin::bin_train_columns({}, zero.columns(), zero.y, std::span<const float>(zero.w),
                                     std::span<const float>(zero.e), data::BinConfig{}, 11, false);
      });
    });
    EXPECT_EQ(got, want) << threads << " threads";
  }
}
