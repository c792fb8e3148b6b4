// Checks of the training configuration: every rule, its order and its exact text.
#include "engine/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "error.h"

using kelvarion::ErrorKind;
using kelvarion::PbError;
using kelvarion::boosters::Acceleration;
using kelvarion::boosters::BoosterConfig;
using kelvarion::boosters::CellRefitSpec;
using kelvarion::boosters::DartSpec;
using kelvarion::boosters::EnsembleSpec;
using kelvarion::boosters::HpGrid;
using kelvarion::boosters::RefitSpec;
using kelvarion::engine::Config;
using kelvarion::engine::HistPrecision;
using kelvarion::engine::MvsSpec;

namespace {

// A quiet NaN fails every "finite" rule, and the cases check that it prints as "NaN" in the
// message text.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Positive infinity prints as "inf"; negated, as in the lambda case, it prints as "-inf".
constexpr float INF = std::numeric_limits<float>::infinity();

// The carried text of the first failure, or nothing when the configuration passes. Any failure must be
// of the invalid-config kind.
template <class T>
std::optional<std::string> failure(const T& cfg) {
  // Only a PbError is caught here, so any other exception leaves the helper and fails the calling
  // test.
  try {
    // Works for any type with a const validate(), so both Config and BoosterConfig are checked the
    // same way.
    cfg.validate();
  } catch (const PbError& e) {
    // The kind check is a non-fatal EXPECT, so a wrong kind is reported but the text is still
    // returned and compared; display() is streamed only to explain that failure.
    EXPECT_EQ(e.kind(), ErrorKind::InvalidConfig) << e.display();
    // text() holds the bare rule text, without the "invalid config: " prefix that what() carries,
    // as the display test shows.
    return e.text();
  }
  // Reached only when validate() returned without throwing, which means the configuration passed.
  return std::nullopt;
}

// One row of a rule table: a name for failure output, an edit made to a default Config, and the
// outcome validate() must give.
struct Case {
  const char* name;
  std::function<void(Config&)> edit;
  std::optional<std::string> expected;  // nothing: accepted
};

// Cases run in sequence with no early exit, so a failing case reports its name and the later cases
// still run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A fresh default Config for each case keeps one case's edits out of the next; the defaults
    // pass on their own, so each case's outcome comes from its edit alone.
    Config cfg;
    c.edit(cfg);
    // Comparing optionals checks two things at once: whether the config passed or failed, and on
    // failure the exact text.
    EXPECT_EQ(failure(cfg), c.expected) << c.name;
  }
}

// One candidate per list, each inside the ranges the grid cases test, so a case that replaces one
// list can fail only on that list.
HpGrid good_grid() { return HpGrid{{254}, {1.0f}, {0.1f}, {100}, {3}, {0.0f}}; }

// The default sizes 4, 2 and 2 pass the size rules because seed_top_n 2 lies within
// 1..=library_size 4.
EnsembleSpec::GreedySelect greedy(HpGrid grid, std::uint16_t library = 4, std::uint16_t bags = 2,
                                  std::uint8_t top = 2) {
  return EnsembleSpec::GreedySelect{std::move(grid), library, bags, top};
}

}  // namespace

// Pins every default field and checks that an untouched Config validates; the last three checks
// pin the enums' numeric values and that GreedySelect is alternative index 2 of the ensemble
// variant.
TEST(Config, DefaultsMatchTheBoosterDefaultsAndPass) {
  const Config cfg;
  EXPECT_EQ(cfg.n_trees, 1000u);
  EXPECT_EQ(cfg.learning_rate, 0.05f);
  EXPECT_EQ(cfg.lambda, 1.0f);
  EXPECT_EQ(cfg.l1_leaf, 0.0f);
  EXPECT_EQ(cfg.min_split_gain, 0.0f);
  // An EXPECT_FALSE on this field and the other optional settings below means they are unset by
  // default.
  EXPECT_FALSE(cfg.max_delta_step);
  EXPECT_FALSE(cfg.mvs);
  EXPECT_EQ(cfg.colsample_bytree, 1.0f);
  EXPECT_EQ(cfg.learning_rate_decay, 0.0f);
  EXPECT_FALSE(cfg.validation_fraction);
  EXPECT_EQ(cfg.early_stopping_rounds, 50u);
  // Full histogram precision is the default; the Quantized value is pinned as 1 further down.
  EXPECT_EQ(cfg.hist_precision, HistPrecision::Full);
  EXPECT_EQ(cfg.leaf_refine_steps, 0u);
  EXPECT_EQ(cfg.leaf_refine_backtracks, 4u);
  EXPECT_TRUE(cfg.ensemble.is_single());
  EXPECT_FALSE(cfg.refit);
  EXPECT_FALSE(cfg.dart);
  EXPECT_EQ(cfg.random_strength, 0.0f);
  EXPECT_FALSE(cfg.reanchor);
  EXPECT_FALSE(cfg.acceleration);
  EXPECT_EQ(failure(cfg), std::nullopt);
  EXPECT_EQ(static_cast<int>(HistPrecision::Quantized), 1);
  EXPECT_EQ(static_cast<int>(Acceleration::Agbm), 1);
  EXPECT_EQ(EnsembleSpec(EnsembleSpec::GreedySelect{}).value.index(), 2u);
}

// The order cases pair two faults and expect the earlier rule's text, e.g. n_trees 0 is reported
// before a NaN learning rate. Floats print in positional digits, so -1e-10 shows as -0.0000000001.
// The sign of -0 is kept in the text: "> 0" rules reject -0 while ">= 0" rules accept it.
TEST(Config, RunOptionRules) {
  run_cases({
      {"n_trees 0 before a NaN learning rate", [](Config& c) { c.n_trees = 0; c.learning_rate = NaN; },
       "n_trees must be > 0"},
      {"learning_rate -0", [](Config& c) { c.learning_rate = -0.0f; }, "learning_rate must be finite and > 0, got -0"},
      {"learning_rate 0", [](Config& c) { c.learning_rate = 0.0f; }, "learning_rate must be finite and > 0, got 0"},
      {"learning_rate NaN", [](Config& c) { c.learning_rate = NaN; }, "learning_rate must be finite and > 0, got NaN"},
      {"learning_rate inf", [](Config& c) { c.learning_rate = INF; }, "learning_rate must be finite and > 0, got inf"},
      {"learning_rate f32 text", [](Config& c) { c.learning_rate = -0.1f; },
       "learning_rate must be finite and > 0, got -0.1"},
      {"lambda -0 passes", [](Config& c) { c.lambda = -0.0f; }, std::nullopt},
      {"lambda 0 passes", [](Config& c) { c.lambda = 0.0f; }, std::nullopt},
      {"lambda negative", [](Config& c) { c.lambda = -1.0f; }, "lambda must be finite and >= 0, got -1"},
      {"lambda -inf", [](Config& c) { c.lambda = -INF; }, "lambda must be finite and >= 0, got -inf"},
      {"l1_leaf NaN", [](Config& c) { c.l1_leaf = NaN; }, "l1_leaf must be finite and >= 0, got NaN"},
      {"min_split_gain negative", [](Config& c) { c.min_split_gain = -0.5f; },
       "min_split_gain must be finite and >= 0, got -0.5"},
      {"max_delta_step 0", [](Config& c) { c.max_delta_step = 0.0f; },
       "max_delta_step must be finite and > 0 when set, got 0"},
      {"max_delta_step inf", [](Config& c) { c.max_delta_step = INF; },
       "max_delta_step must be finite and > 0 when set, got inf"},
      {"max_delta_step 0.7 passes", [](Config& c) { c.max_delta_step = 0.7f; }, std::nullopt},
      {"MVS rate 1 passes", [](Config& c) { c.mvs = MvsSpec{1.0f, 1}; }, std::nullopt},
      {"MVS rate 0", [](Config& c) { c.mvs = MvsSpec{0.0f, 1}; }, "MVS rate must be finite and in (0, 1], got 0"},
      {"MVS rate above 1", [](Config& c) { c.mvs = MvsSpec{1.5f, 1}; }, "MVS rate must be finite and in (0, 1], got 1.5"},
      {"MVS rate NaN", [](Config& c) { c.mvs = MvsSpec{NaN, 1}; }, "MVS rate must be finite and in (0, 1], got NaN"},
      {"MVS rate before min_rows", [](Config& c) { c.mvs = MvsSpec{-0.5f, 0}; },
       "MVS rate must be finite and in (0, 1], got -0.5"},
      {"MVS min_rows 0", [](Config& c) { c.mvs = MvsSpec{0.5f, 0}; }, "MVS min_rows must be > 0"},
      {"colsample 1 passes", [](Config& c) { c.colsample_bytree = 1.0f; }, std::nullopt},
      {"colsample just above 1", [](Config& c) { c.colsample_bytree = 1.0000001f; },
       "colsample_bytree must be finite and in (0, 1], got 1.0000001"},
      {"colsample -0", [](Config& c) { c.colsample_bytree = -0.0f; },
       "colsample_bytree must be finite and in (0, 1], got -0"},
      {"decay tiny negative, positional digits", [](Config& c) { c.learning_rate_decay = -1e-10f; },
       "learning_rate_decay must be finite and >= 0, got -0.0000000001"},
      {"validation_fraction 1", [](Config& c) { c.validation_fraction = 1.0f; },
       "validation_fraction must be finite and in (0, 1), got 1"},
      {"validation_fraction 0", [](Config& c) { c.validation_fraction = 0.0f; },
       "validation_fraction must be finite and in (0, 1), got 0"},
      {"validation_fraction NaN before rounds", [](Config& c) { c.validation_fraction = NaN; c.early_stopping_rounds = 0; },
       "validation_fraction must be finite and in (0, 1), got NaN"},
      {"early stopping 0 with a validation set", [](Config& c) { c.validation_fraction = 0.2f; c.early_stopping_rounds = 0; },
       "early_stopping_rounds must be > 0 when validation_fraction is set"},
      {"early stopping 0 without a validation set passes", [](Config& c) { c.early_stopping_rounds = 0; }, std::nullopt},
      {"refine without backtracks", [](Config& c) { c.leaf_refine_steps = 1; c.leaf_refine_backtracks = 0; },
       "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {"no refine, no backtracks passes", [](Config& c) { c.leaf_refine_backtracks = 0; }, std::nullopt},
      {"quantized histograms pass", [](Config& c) { c.hist_precision = HistPrecision::Quantized; }, std::nullopt},
      {"run rules before ensemble rules", [](Config& c) { c.leaf_refine_steps = 2; c.leaf_refine_backtracks = 0; c.random_strength = -1.0f; },
       "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {"ensemble rules reached last", [](Config& c) { c.random_strength = -1.0f; },
       "random_strength must be finite and >= 0, got -1"},
  });
}

// The ensemble-level rules run after the run-level rules. Refit is checked before the ensemble
// spec, and DART's drop rate before both its clash with acceleration and random_strength. Cell
// refit's base and gamma are checked before the rule that it needs n_bags >= 2.
TEST(Config, EnsembleRules) {
  run_cases({
      {"refit l2 negative", [](Config& c) { c.refit = RefitSpec{std::nullopt, -1.0f, 5}; },
       "refit l2 must be finite and >= 0, got -1"},
      {"refit l2 NaN", [](Config& c) { c.refit = RefitSpec{std::nullopt, NaN, 5}; },
       "refit l2 must be finite and >= 0, got NaN"},
      {"refit max_iter 0", [](Config& c) { c.refit = RefitSpec{std::nullopt, 1.0f, 0}; }, "refit max_iter must be > 0"},
      {"refit every_k 0", [](Config& c) { c.refit = RefitSpec{0u, 1.0f, 5}; }, "refit every_k_trees must be > 0 when set"},
      {"refit every 3 passes", [](Config& c) { c.refit = RefitSpec{3u, 0.0f, 1}; }, std::nullopt},
      {"refit before ensemble",
       [](Config& c) { c.refit = RefitSpec{std::nullopt, 1.0f, 0}; c.ensemble = EnsembleSpec::OuterBag{0, 1.0f, {}}; },
       "refit max_iter must be > 0"},
      {"OuterBag no bags", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{0, 1.0f, {}}; }, "OuterBag n_bags must be > 0"},
      {"OuterBag subsample 0", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{3, 0.0f, {}}; },
       "OuterBag bag_subsample must be finite and > 0"},
      {"OuterBag subsample NaN", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{3, NaN, {}}; },
       "OuterBag bag_subsample must be finite and > 0"},
      {"OuterBag subsample 2.5 passes", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{3, 2.5f, {}}; }, std::nullopt},
      {"OuterBag one bag without cell refit passes", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{1, 1.0f, {}}; },
       std::nullopt},
      {"cell refit base 0", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{2, 1.0f, CellRefitSpec{0.0, 2.0}}; },
       "OuterBag cell_refit base must be finite and > 0"},
      {"cell refit base inf", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{2, 1.0f, CellRefitSpec{INF, 2.0}}; },
       "OuterBag cell_refit base must be finite and > 0"},
      {"cell refit gamma negative", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{2, 1.0f, CellRefitSpec{1.0, -1.0}}; },
       "OuterBag cell_refit gamma must be finite and >= 0"},
      {"cell refit gamma -0 passes", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{2, 1.0f, CellRefitSpec{1.0, -0.0}}; },
       std::nullopt},
      {"cell refit with one bag", [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{1, 1.0f, CellRefitSpec{1.0, 2.0}}; },
       "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
      {"one bag: base and gamma checked first",
       [](Config& c) { c.ensemble = EnsembleSpec::OuterBag{1, 1.0f, CellRefitSpec{1.0, NaN}}; },
       "OuterBag cell_refit gamma must be finite and >= 0"},
      {"DART rate 0 passes", [](Config& c) { c.dart = DartSpec{0.0f, true}; }, std::nullopt},
      {"DART rate -0 passes", [](Config& c) { c.dart = DartSpec{-0.0f, false}; }, std::nullopt},
      {"DART rate 1", [](Config& c) { c.dart = DartSpec{1.0f, true}; }, "DART drop_rate must be finite and in [0, 1), got 1"},
      {"DART rate negative", [](Config& c) { c.dart = DartSpec{-0.1f, true}; },
       "DART drop_rate must be finite and in [0, 1), got -0.1"},
      {"DART with Nesterov", [](Config& c) { c.dart = DartSpec{0.0f, true}; c.acceleration = Acceleration::Nesterov; },
       "DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline"},
      {"DART with Agbm", [](Config& c) { c.dart = DartSpec{0.3f, true}; c.acceleration = Acceleration::Agbm; },
       "DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline"},
      {"DART rate before acceleration", [](Config& c) { c.dart = DartSpec{NaN, true}; c.acceleration = Acceleration::Agbm; },
       "DART drop_rate must be finite and in [0, 1), got NaN"},
      {"acceleration alone passes", [](Config& c) { c.acceleration = Acceleration::Agbm; }, std::nullopt},
      {"DART before random_strength", [](Config& c) { c.dart = DartSpec{2.0f, true}; c.random_strength = NaN; },
       "DART drop_rate must be finite and in [0, 1), got 2"},
      {"random_strength -0 passes", [](Config& c) { c.random_strength = -0.0f; }, std::nullopt},
      {"random_strength inf", [](Config& c) { c.random_strength = INF; }, "random_strength must be finite and >= 0, got inf"},
  });
}

TEST(Config, GreedySelectRules) {
  // Builds an edit that starts from the good grid, changes one part of it, and installs it as a
  // GreedySelect with the default sizes.
  const auto with_grid = [](auto edit) {
    return [edit](Config& c) {
      HpGrid g = good_grid();
      edit(g);
      // The grid is moved into the spec, so each call of the returned edit builds its own grid
      // from good_grid().
      c.ensemble = greedy(std::move(g));
    };
  };
  // Size rules come before list rules. Every list is checked for emptiness before any entry is
  // checked, and within a list the first bad entry is reported: {0.1, 0, -1} gives "got 0".
  run_cases({
      {"good grid passes", [](Config& c) { c.ensemble = greedy(good_grid()); }, std::nullopt},
      {"library 0", [](Config& c) { c.ensemble = greedy(good_grid(), 0, 2, 1); }, "GreedySelect library_size must be > 0"},
      {"selection bags 0", [](Config& c) { c.ensemble = greedy(good_grid(), 4, 0, 1); },
       "GreedySelect selection_bags must be > 0"},
      {"seed_top_n 0", [](Config& c) { c.ensemble = greedy(good_grid(), 4, 2, 0); },
       "GreedySelect seed_top_n must be in 1..=library_size"},
      {"seed_top_n above library", [](Config& c) { c.ensemble = greedy(good_grid(), 4, 2, 5); },
       "GreedySelect seed_top_n must be in 1..=library_size"},
      {"seed_top_n equal to library passes", [](Config& c) { c.ensemble = greedy(good_grid(), 4, 2, 4); }, std::nullopt},
      {"sizes before empty lists", [](Config& c) { c.ensemble = greedy(HpGrid{}, 0, 2, 1); },
       "GreedySelect library_size must be > 0"},
      {"empty list", with_grid([](HpGrid& g) { g.random_strength.clear(); }), "HpGrid candidate lists must be non-empty"},
      {"empty list before bad entries", with_grid([](HpGrid& g) { g.max_bin = {1}; g.n_trees.clear(); }),
       "HpGrid candidate lists must be non-empty"},
      {"max_bin 1", with_grid([](HpGrid& g) { g.max_bin = {254, 1}; }), "HpGrid max_bin must be in 2..=254, got 1"},
      {"max_bin 255", with_grid([](HpGrid& g) { g.max_bin = {255}; }), "HpGrid max_bin must be in 2..=254, got 255"},
      {"max_bin 2 and 254 pass", with_grid([](HpGrid& g) { g.max_bin = {2, 254}; }), std::nullopt},
      {"lambda -0 passes", with_grid([](HpGrid& g) { g.lambda = {-0.0f}; }), std::nullopt},
      {"lambda negative", with_grid([](HpGrid& g) { g.lambda = {0.5f, -2.0f}; }), "HpGrid lambda must be finite and >= 0, got -2"},
      {"learning_rate first bad entry", with_grid([](HpGrid& g) { g.learning_rate = {0.1f, 0.0f, -1.0f}; }),
       "HpGrid learning_rate must be finite and > 0, got 0"},
      {"n_trees 0", with_grid([](HpGrid& g) { g.n_trees = {10, 0}; }), "HpGrid n_trees must be > 0"},
      {"interaction order 0", with_grid([](HpGrid& g) { g.max_interaction_order = {0}; }),
       "HpGrid max_interaction_order must be in 1..=3, got 0"},
      {"interaction order 4", with_grid([](HpGrid& g) { g.max_interaction_order = {1, 2, 3, 4}; }),
       "HpGrid max_interaction_order must be in 1..=3, got 4"},
      {"random_strength NaN", with_grid([](HpGrid& g) { g.random_strength = {NaN}; }),
       "HpGrid random_strength must be finite and >= 0, got NaN"},
      {"lists in grid order", with_grid([](HpGrid& g) { g.random_strength = {-1.0f}; g.lambda = {-3.0f}; g.max_bin = {300}; }),
       "HpGrid max_bin must be in 2..=254, got 300"},
      {"lambda before learning_rate", with_grid([](HpGrid& g) { g.learning_rate = {0.0f}; g.lambda = {INF}; }),
       "HpGrid lambda must be finite and >= 0, got inf"},
  });
}

// booster() yields a part whose validate() checks only the ensemble-level rules, so n_trees 0
// passes there, while a standalone BoosterConfig with zero bags is still rejected.
TEST(Config, BoosterValidateAloneChecksOnlyTheEnsemblePart) {
  Config cfg;
  cfg.n_trees = 0;
  // failure() also requires the thrown error to have the invalid-config kind, so this check covers
  // the booster part's errors too.
  EXPECT_EQ(failure(cfg.booster()), std::nullopt);
  BoosterConfig b;
  b.ensemble = EnsembleSpec::OuterBag{0, 1.0f, {}};
  EXPECT_EQ(failure(b), "OuterBag n_bags must be > 0");
}

TEST(Config, DisplayTextCarriesTheKindPrefix) {
  Config cfg;
  cfg.lambda = -0.25f;
  try {
    cfg.validate();
    // Reached only if validate() does not throw; FAIL() ends the test there.
    FAIL() << "expected a failure";
  } catch (const PbError& e) {
    EXPECT_STREQ(e.what(), "invalid config: lambda must be finite and >= 0, got -0.25");
  }
}

// Changing the copy's grid lists and its refit must leave the original equal to its snapshot, so
// the copy shares none of their storage with the original; validate() must not change the config
// either.
TEST(Config, CopiesAreDeepAndValidationChangesNothing) {
  Config original;
  original.ensemble = greedy(good_grid());
  original.refit = RefitSpec{2u, 0.5f, 3};
  const Config before = original;

  Config copy = original;
  // greedy_select() gives access to the copy's GreedySelect; it is usable here because the
  // ensemble was set to GreedySelect above.
  copy.ensemble.greedy_select()->grid.lambda.push_back(7.0f);
  copy.ensemble.greedy_select()->grid.max_bin[0] = 16;
  copy.refit->l2 = 9.0f;
  // Config equality must see nested lists and the refit spec, or the check on the next line could
  // not tell the copy from the original.
  EXPECT_EQ(original, before);
  EXPECT_NE(copy, original);
  // Growing the copy's lambda list to two entries left the original's list at one entry.
  EXPECT_EQ(original.ensemble.greedy_select()->grid.lambda.size(), 1u);

  // A valid config validates without throwing, and the check below proves the call left every
  // field as it was.
  original.validate();
  EXPECT_EQ(original, before);

  // Equality sees every part, the ensemble-level part included.
  Config other = before;
  // Only this field differs from the snapshot, so the inequality shows that equality also compares
  // the ensemble-level part.
  other.reanchor = true;
  EXPECT_NE(other, before);
}
