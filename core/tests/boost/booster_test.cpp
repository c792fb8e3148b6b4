/*
 * Tests for the booster front end. Construction must reject a bad configuration, and each fit
 * method must give exactly the model of the matching `engine::boost` driver, compared with `==`.
 * The training forms must validate the result and carry the encoder store into each schema. Errors
 * are checked through `error_of` as exact message strings, so any change in wording breaks these
 * tests. The helpers below supply the shared loss, configuration and encoder store.
 */
#include "engine/booster.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/bin.h"
#include "data/bin_cat.h"
#include "engine/boost/dispatch.h"
#include "engine/boost/multiclass.h"
#include "engine/boost/run.h"
#include "error.h"
#include "fixtures.h"
#include "loss/squared_error.h"
#include "test_support.h"

using namespace kelvarion;

using kelvarion::test_support::error_of;

namespace {

// A fresh squared-error spec on each call. The equality checks only hold if the Booster and the
// direct driver calls are given equivalent specs.
engine::FitSpec squared_spec() { return test::spec_with(std::make_shared<loss::SquaredError>()); }

// The encoder a categorical fourth axis of the portfolio needs, alone in a store.
cat::CatEncoderStore axis3_encoder_store() {
  // The encoder matches what the tests write into `provenance[3]`: raw feature 3 with encoding 0.
  // A different id on either side brings back the "missing encoder" validation error.
  cat::CatEncoder enc;
  enc.raw = data::FeatureId{3};
  enc.id = cat::TsEncodingId{0};
  enc.config.smooth = cat::Fixed{1.0f};
  cat::CatEncoderStore store;
  store.encoders.push_back(enc);
  return store;
}

// This serves both to build boosters and as the reference configuration for direct driver calls,
// so both must use the same values.
engine::Config small_config() { return test::config_with(5, 0.3f); }

}  // namespace

TEST(Booster, ConstructionValidatesTheConfiguration) {
  engine::Config bad;
  // Negative zero fails the "> 0" test. It prints as "-0" because `str` writes floats in the
  // positional layout of `format_float`.
  bad.learning_rate = -0.0f;
  EXPECT_EQ(error_of([&] { engine::Booster b(bad); }), "invalid config: learning_rate must be finite and > 0, got -0");
  const engine::Booster b(small_config());
  // The booster hands back the configuration it was built with, unchanged.
  EXPECT_EQ(b.config(), small_config());
}

TEST(Booster, FitReturnsTheSingleRun) {
  const auto p = test::make_portfolio(500, 31);
  const engine::Booster b(small_config());
  const auto spec = squared_spec();
  const auto m = b.fit(p.matrix, p.amounts, spec);
  // Both the single run and the dispatcher give an equal model, so `Booster::fit` adds nothing of
  // its own.
  EXPECT_EQ(m, engine::boost::fit_single(small_config(), p.matrix, p.amounts, spec, {}));
  EXPECT_EQ(m, engine::boost::fit(small_config(), p.matrix, p.amounts, spec, {}));
  EXPECT_FALSE(m.trees.empty());
}

TEST(Booster, FitTrainKeepsEncodersAndValidates) {
  // A categorical axis whose encoder is missing: the plain fit hands the model back unvalidated, the
  // training form refuses it with the validation error.
  auto p = test::make_portfolio(400, 37);
  // This marks axis 3 as categorical with encoding 0 but supplies no encoder, so validation has
  // nothing to find.
  p.matrix.provenance[3] = {data::FeatureId{3}, data::AxisKind::categorical(cat::TsEncodingId{0})};
  const engine::Booster b(small_config());
  const auto spec = squared_spec();
  const auto unchecked = b.fit(p.matrix, p.amounts, spec);
  // The plain fit does not validate, so the dangling categorical kind survives into the schema.
  EXPECT_EQ(unchecked.schema.feature_kinds[3], data::AxisKind::categorical(cat::TsEncodingId{0}));
  EXPECT_EQ(error_of([&] { b.fit_train(p.matrix, p.amounts, spec, {}); }),
            "invalid input: categorical axis 3 references missing encoder FeatureId(3)/TsEncodingId(0)");
  // With its encoder the model validates and carries the store in its schema.
  const cat::CatEncoderStore store = axis3_encoder_store();
  const auto m = b.fit_train(p.matrix, p.amounts, spec, store);
  EXPECT_EQ(m.schema.cat_encoders, store);
}

TEST(Dispatch, OuterBagOfOneIsTheSingleRun) {
  const auto p = test::make_portfolio(300, 43);
  auto bag = small_config();
  bag.ensemble = boosters::EnsembleSpec::OuterBag{1, 1.0f, std::nullopt};
  const auto spec = squared_spec();
  // An outer bag built with these arguments must reproduce the plain single run exactly.
  EXPECT_EQ(engine::boost::fit(bag, p.matrix, p.amounts, spec, {}),
            engine::boost::fit_single(small_config(), p.matrix, p.amounts, spec, {}));
  bag.ensemble = boosters::EnsembleSpec::OuterBag{3, 0.5f, std::nullopt};
  const auto bagged = engine::boost::fit(bag, p.matrix, p.amounts, spec, {});
  // With three bags the model holds more trees than one run's count.
  EXPECT_GT(bagged.trees.size(), small_config().n_trees);  // the soup holds every bag's trees
}

TEST(Dispatch, GreedySelectionChecksItsInputsFirst) {
  const auto p = test::make_portfolio(100, 41);
  auto greedy = small_config();
  boosters::EnsembleSpec::GreedySelect g;
  g.grid = {{254}, {1.0f}, {0.1f}, {5}, {3}, {0.0f}};
  greedy.ensemble = g;
  // The input checks that open a greedy selection come before any row is split off.
  auto empty_library = greedy;
  g.library_size = 0;
  empty_library.ensemble = g;
  // 99 targets against the portfolio's 100 rows.
  const std::vector<float> short_y(99, 1.0f);
  struct Case {
    const char* what;
    std::function<void()> fit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"configuration", [&] { engine::boost::fit(empty_library, p.matrix, p.amounts, squared_spec(), {}); },
       "invalid config: GreedySelect library_size must be > 0"},
      {"targets", [&] { engine::boost::fit(greedy, p.matrix, short_y, squared_spec(), {}); },
       "shape mismatch: y len 99 != n_rows 100"},
  };
  // Streaming `c.what` names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.fit), c.message) << c.what;
}

// The road of a fit with a categorical column: training binning fits the encoder, the booster fits on the
// leak-free codes and keeps the encoder, and serving bins an unseen label at the encoder's prior.
TEST(Booster, CategoricalFitServesAnUnseenLabelAtTheEncodersBaseBin) {
  std::vector<float> x;
  std::vector<std::string> labels;
  std::vector<float> y;
  for (int i = 0; i < 600; ++i) {
    // Because 7 and 10 are coprime, `level` cycles through all ten labels, giving 60 rows each
    // over 600 rows.
    const int level = (i * 7) % 10;
    x.push_back(static_cast<float>((i * 37) % 101));
    labels.push_back("c" + std::to_string(level));
    // The level moves the target by 2 per step, across 0..18. `x` adds at most 0.01 * 100 = 1. The
    // category therefore dominates and trees should split on it.
    y.push_back(2.0f * static_cast<float>(level) + 0.01f * x.back());
  }
  cat::TsConfig ts;
  // K-fold target statistics give each training row a code computed without its own target.
  ts.leakage = cat::KFold{3};
  ts.smooth = cat::Fixed{1.0f};
  // A minimum of 0 keeps every level at its own statistic.
  ts.min_data_per_group = 0.0f;
  const std::vector<data::bin::NumericColumn> numeric = {{x, data::FeatureId{0}}};
  const auto coded = data::LabelColumn::from_labels(labels);
  const std::vector<data::bin::CatTrainColumn> categorical = {{coded, ts, data::FeatureId{1}, cat::TsEncodingId{0}}};
  const data::bin::TrainBinning binned =
      data::bin::bin_train_columns(numeric, categorical, y, std::nullopt, std::nullopt, data::BinConfig{}, 11);
  // One categorical column gives exactly one fitted encoder.
  ASSERT_EQ(binned.encoders.size(), 1u);
  const cat::CatEncoder& enc = binned.encoders[0];

  auto config = small_config();
  config.n_trees = 20;
  const engine::Booster b(config);
  const engine::Model model = b.fit_train(binned.train, y, squared_spec(), cat::CatEncoderStore{binned.encoders});
  EXPECT_NO_THROW(model.validate());
  ASSERT_EQ(model.schema.cat_encoders.encoders.size(), 1u);
  EXPECT_EQ(model.schema.cat_encoders.encoders[0], enc);
  bool splits_on_category = false;
  for (const auto& [alpha, tree] : model.trees) {
    // Numeric columns come first, so axis 1 is the categorical column.
    for (const auto& s : tree.splits) splits_on_category = splits_on_category || s.axis == 1;
  }
  ASSERT_TRUE(splits_on_category) << "the target is driven by the category";

  // The unseen label's code is the bin of the encoder's prior on the encoder's own grid.
  const std::uint8_t base_bin = data::bin::bin(enc.border_grid(), enc.base);
  // `same` is the first level sharing the prior's bin, and `other` is the last level outside it.
  // Both are needed: one to match the unseen label, one to contrast with it.
  const cat::CatLevel* same = nullptr;
  const cat::CatLevel* other = nullptr;
  for (const auto& level : enc.levels) {
    if (level.bin == base_bin && same == nullptr) same = &level;
    if (level.bin != base_bin) other = &level;
  }
  ASSERT_NE(same, nullptr) << "every code of a categorical grid is some level's bin";
  ASSERT_NE(other, nullptr);

  // A constant numeric value leaves the label as the only difference between the three rows.
  const std::vector<float> serve_x(3, 50.0f);
  const auto serve_labels = data::LabelColumn::from_labels(
      std::vector<std::string>{"never seen in training", same->members.at(0), other->members.at(0)});
  const std::vector<data::bin::NumericColumn> serve_numeric = {{serve_x, data::FeatureId{0}}};
  const std::vector<data::bin::CatServeColumn> serve_cat = {{serve_labels, data::FeatureId{1}, cat::TsEncodingId{0}}};
  const data::BinnedMatrix served = data::bin::bin_serve_columns(serve_numeric, serve_cat, model.grids,
                                                                 model.provenance, model.schema.cat_encoders);
  ASSERT_EQ(served.columns.size(), 2u);
  // The unseen label and the base-bin level both bin to `base_bin`.
  EXPECT_EQ(served.columns[1][0], base_bin);
  EXPECT_EQ(served.columns[1][1], base_bin);
  EXPECT_EQ(served.columns[1][2], other->bin);
  std::vector<float> raw(served.n_rows);
  model.score_trees(served, std::nullopt, raw);
  // Identical binned rows must score bit for bit the same.
  EXPECT_EQ(raw[0], raw[1]) << "the unseen label scores as the level sharing the prior's bin";
  EXPECT_NE(raw[0], raw[2]) << "a level in another bin scores differently";
}

TEST(Booster, FitMulticlassReturnsTheMulticlassDriver) {
  const auto p = test::make_portfolio(400, 47);
  std::vector<float> y;
  // Counts of 2 or more collapse to 2, giving classes 0, 1 and 2.
  for (float c : p.counts) y.push_back(c >= 2.0f ? 2.0f : c);  // claim counts 0, 1, 2+ as three classes
  const std::vector<std::string> labels = {"none", "one", "more"};
  const engine::Booster b(small_config());
  const auto spec = squared_spec();
  const auto m = b.fit_multiclass(p.matrix, y, 3, labels, spec);
  EXPECT_EQ(m, engine::boost::fit_multiclass(small_config(), p.matrix, y, 3, labels, spec, {}));
  ASSERT_EQ(m.classes.size(), 3u);
  EXPECT_FALSE(m.classes[0].trees.empty());
  // The objective of the fit specification plays no part: none at all gives the same model.
  EXPECT_EQ(b.fit_multiclass(p.matrix, y, 3, labels, engine::FitSpec{}), m);
  // Three labels for two classes is a shape error, raised before any fitting.
  EXPECT_EQ(error_of([&] { b.fit_multiclass(p.matrix, y, 2, labels, spec); }),
            "shape mismatch: class_labels len 3 != n_classes 2");
}

TEST(Booster, FitMulticlassTrainKeepsEncodersInEveryClassAndValidates) {
  auto p = test::make_portfolio(400, 53);
  p.matrix.provenance[3] = {data::FeatureId{3}, data::AxisKind::categorical(cat::TsEncodingId{0})};
  std::vector<float> y;
  // Any claim gives class 1, otherwise class 0: two classes.
  for (float c : p.counts) y.push_back(c >= 1.0f ? 1.0f : 0.0f);
  const std::vector<std::string> labels = {"no claim", "claim"};
  const engine::Booster b(small_config());
  const auto spec = squared_spec();
  // A categorical axis without its encoder: the first class model fails validation, in both forms (the
  // driver validates every class model it builds).
  const char* missing = "invalid input: categorical axis 3 references missing encoder FeatureId(3)/TsEncodingId(0)";
  // The plain multiclass form fails too, unlike the single-model `fit` above, because the driver
  // validates each class model.
  EXPECT_EQ(error_of([&] { b.fit_multiclass(p.matrix, y, 2, labels, spec); }), missing);
  EXPECT_EQ(error_of([&] { b.fit_multiclass_train(p.matrix, y, 2, labels, spec, {}); }), missing);
  const cat::CatEncoderStore store = axis3_encoder_store();
  const auto m = b.fit_multiclass_train(p.matrix, y, 2, labels, spec, store);
  ASSERT_EQ(m.classes.size(), 2u);
  // Each class model, not just the first, carries the same store.
  for (const auto& cm : m.classes) EXPECT_EQ(cm.schema.cat_encoders, store);
  EXPECT_EQ(m.class_labels, labels);
}
