#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/model.h"
#include "error.h"

namespace {

using kelvarion::Invariant;
using kelvarion::PbError;
using kelvarion::cat::CatEncoder;
using kelvarion::data::AxisKind;
using kelvarion::data::AxisProvenance;
using kelvarion::data::BorderGrid;
using kelvarion::data::FeatureId;
using kelvarion::loss::Link;
using kelvarion::loss::LossId;
using namespace kelvarion::engine;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

const std::string BUDGET = PbError::invariant_violated(Invariant::FeatureBudget).display();

// A valid Poisson model over four axes: three numeric (axis 2 used by nothing) and one categorical axis with
// its encoder, two trees and one two-axis correction table.
Model valid_model() {
  Model m;
  m.f0 = -0.5f;
  m.grids = {
      BorderGrid{{1.0f, 2.0f}, 4, 0},
      BorderGrid{{0.5f}, 3, 0},
      BorderGrid{{}, 2, 0},
      BorderGrid{{0.25f}, 3, 0},
  };
  m.provenance = {
      {FeatureId{0}, AxisKind::numeric()},
      {FeatureId{1}, AxisKind::numeric()},
      {FeatureId{2}, AxisKind::numeric()},
      {FeatureId{3}, AxisKind::categorical({0})},
  };
  m.link = Link::Log;
  m.schema.feature_names = {"f0", "f1", "f2", "f3"};
  m.schema.feature_kinds = {AxisKind::numeric(), AxisKind::numeric(), AxisKind::numeric(),
                            AxisKind::categorical({0})};
  CatEncoder enc;
  enc.raw = FeatureId{3};
  enc.id = {0};
  m.schema.cat_encoders.encoders = {enc};
  m.schema.objective = {Link::Log, LossId::Poisson, std::nullopt};

  ObliviousTree t0;
  t0.splits = {{0, 2, false}, {1, 1, true}};
  t0.depth = 2;
  t0.leaves = {0.1f, -0.2f, 0.3f, -0.4f, 0.f, 0.f, 0.f, 0.f};
  ObliviousTree t1;
  t1.splits = {{3, 1, false}};
  t1.depth = 1;
  t1.leaves = {0.25f, -0.25f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  m.trees = {{1.0f, t0}, {0.5f, t1}};

  CorrectionTable table;
  table.axes = {0, 1};
  table.shape = {2, 3};
  table.bin_to_cell = {{0, 0, 1, 1}, {0, 1, 2}};
  table.values = {0.01, -0.01, 0.02, -0.02, 0.03, -0.03};
  m.correction = CorrectionBank{{table}};
  return m;
}

template <class M>
std::string outcome(const M& m) {
  try {
    m.validate();
  } catch (const PbError& e) {
    return e.display();
  }
  return "ok";
}

struct Case {
  const char* name;
  std::function<void(Model&)> mutate;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Model m = valid_model();
    c.mutate(m);
    EXPECT_EQ(outcome(m), c.expected) << c.name;
  }
}

TEST(ModelValidate, BaseFixtureIsValid) { EXPECT_EQ(outcome(valid_model()), "ok"); }

TEST(ModelValidate, HeaderRulesInOrder) {
  run_cases({
      {"version before intercept", [](Model& m) { m.schema_version = 1; m.f0 = NaN; },
       "serialization: model schema_version 1 != build schema_version 2"},
      {"NaN intercept", [](Model& m) { m.f0 = NaN; }, "invalid input: model f0 must be finite, got NaN"},
      {"infinite intercept", [](Model& m) { m.f0 = -INF; }, "invalid input: model f0 must be finite, got -inf"},
      {"grids vs provenance", [](Model& m) { m.provenance.pop_back(); },
       "shape mismatch: model grids len 4 != provenance len 3"},
      {"feature names", [](Model& m) { m.schema.feature_names.push_back("extra"); },
       "shape mismatch: schema feature_names len 5 != grid count 4"},
      {"feature kinds", [](Model& m) { m.schema.feature_kinds.pop_back(); },
       "shape mismatch: schema feature_kinds len 3 != grid count 4"},
      {"objective link", [](Model& m) { m.schema.objective.link = Link::Logit; },
       "invalid input: schema objective link does not match model link"},
      {"kind variant differs", [](Model& m) { m.schema.feature_kinds[3] = AxisKind::numeric(); },
       "shape mismatch: schema feature_kinds[3] Numeric != provenance kind CategoricalTS { encoding: "
       "TsEncodingId(0) }"},
      {"encoding id differs", [](Model& m) { m.schema.feature_kinds[3] = AxisKind::categorical({1}); },
       "shape mismatch: schema feature_kinds[3] CategoricalTS { encoding: TsEncodingId(1) } != provenance kind "
       "CategoricalTS { encoding: TsEncodingId(0) }"},
      {"missing kind", [](Model& m) { m.schema.feature_kinds[2] = AxisKind::missing(); },
       "shape mismatch: schema feature_kinds[2] Missing != provenance kind Numeric"},
      {"encoder of another encoding id",
       [](Model& m) { m.schema.cat_encoders.encoders[0].id = {1}; },
       "invalid input: categorical axis 3 references missing encoder FeatureId(3)/TsEncodingId(0)"},
      {"encoder of another raw feature",
       [](Model& m) { m.schema.cat_encoders.encoders[0].raw = FeatureId{2}; },
       "invalid input: categorical axis 3 references missing encoder FeatureId(3)/TsEncodingId(0)"},
  });
}

TEST(ModelValidate, GridRules) {
  run_cases({
      {"missing_bin", [](Model& m) { m.grids[2].missing_bin = 1; },
       "invalid input: grid 2 missing_bin must be 0, got 1"},
      {"n_bins 0", [](Model& m) { m.grids[2].n_bins = 0; },
       "invalid input: grid 2 n_bins must be in 1..=255, got 0"},
      {"n_bins 256", [](Model& m) { m.grids[2].n_bins = 256; },
       "invalid input: grid 2 n_bins must be in 1..=255, got 256"},
      {"too many borders",
       [](Model& m) { m.grids[2] = BorderGrid{std::vector<float>(65534, 1.0f), 255, 0}; },
       "invalid input: grid 2 has too many borders"},
      {"one bin, no borders", [](Model& m) { m.grids[2] = BorderGrid{{}, 1, 0}; }, "ok"},
      {"two bins, no borders", [](Model& m) { m.grids[2] = BorderGrid{{}, 2, 0}; }, "ok"},
      {"three bins, no borders", [](Model& m) { m.grids[2] = BorderGrid{{}, 3, 0}; },
       "invalid input: grid 2 n_bins 3 inconsistent with 0 borders"},
      {"one bin, one border", [](Model& m) { m.grids[2] = BorderGrid{{1.0f}, 1, 0}; },
       "invalid input: grid 2 n_bins 1 inconsistent with 1 borders"},
      {"NaN border", [](Model& m) { m.grids[2] = BorderGrid{{1.0f, NaN}, 4, 0}; },
       "invalid input: grid 2 border 1 must be finite"},
      {"infinite border", [](Model& m) { m.grids[2] = BorderGrid{{-INF, 1.0f}, 4, 0}; },
       "invalid input: grid 2 border 0 must be finite"},
      {"equal borders", [](Model& m) { m.grids[2] = BorderGrid{{1.0f, 1.0f}, 4, 0}; },
       "invalid input: grid 2 borders must be strictly ascending"},
      // -0.0 and 0.0 are one value, though the total order would rank them.
      {"signed zeros", [](Model& m) { m.grids[2] = BorderGrid{{-0.0f, 0.0f}, 4, 0}; },
       "invalid input: grid 2 borders must be strictly ascending"},
      {"descending", [](Model& m) { m.grids[2] = BorderGrid{{2.0f, 1.0f, 3.0f}, 5, 0}; },
       "invalid input: grid 2 borders must be strictly ascending"},
      {"first bad grid wins", [](Model& m) { m.grids[1].missing_bin = 3; m.grids[0].n_bins = 9; },
       "invalid input: grid 0 n_bins 9 inconsistent with 2 borders"},
  });
}

TEST(ModelValidate, TreeRules) {
  run_cases({
      {"alpha NaN before depth", [](Model& m) { m.trees[1].first = NaN; m.trees[1].second.depth = 0; },
       "invalid input: tree 1 alpha must be finite, got NaN"},
      {"alpha inf", [](Model& m) { m.trees[0].first = INF; }, "invalid input: tree 0 alpha must be finite, got inf"},
      {"depth 0", [](Model& m) { m.trees[1].second.depth = 0; m.trees[1].second.splits.clear(); }, BUDGET},
      {"depth 4",
       [](Model& m) {
         m.trees[0].second.splits = {{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, false}};
         m.trees[0].second.depth = 4;
       },
       BUDGET},
      {"depth differs from split count", [](Model& m) { m.trees[0].second.depth = 3; }, BUDGET},
      {"split axis past grids", [](Model& m) { m.trees[1].second.splits[0].axis = 4; },
       "shape mismatch: tree 1 split axis 4 absent from provenance"},
      {"bin_le equal to n_bins", [](Model& m) { m.trees[0].second.splits[1].bin_le = 3; },
       "invalid input: tree 0 split bin_le 3 outside grid 1 n_bins 3"},
      {"bin_le below n_bins", [](Model& m) { m.trees[0].second.splits[1].bin_le = 2; }, "ok"},
      {"axis check before repeated raw feature",
       [](Model& m) { m.trees[0].second.splits = {{1, 1, false}, {9, 1, false}}; },
       "shape mismatch: tree 0 split axis 9 absent from provenance"},
      {"two axes of one raw feature",
       [](Model& m) {
         m.provenance[2].raw = FeatureId{1};
         m.trees[0].second.splits = {{1, 1, false}, {2, 1, false}};
       },
       BUDGET},
      // Unreachable leaves of a shallow tree are checked too.
      {"unreachable NaN leaf", [](Model& m) { for (int l = 2; l < 8; ++l) m.trees[1].second.leaves[l] = NaN; },
       "invalid input: tree 1 leaf 2 must be finite, got NaN"},
      {"reachable infinite leaf", [](Model& m) { m.trees[0].second.leaves[3] = -INF; },
       "invalid input: tree 0 leaf 3 must be finite, got -inf"},
      {"first bad leaf wins", [](Model& m) { m.trees[0].second.leaves[7] = NaN; m.trees[0].second.leaves[5] = INF; },
       "invalid input: tree 0 leaf 5 must be finite, got inf"},
  });
}

TEST(ModelValidate, CorrectionRules) {
  auto table = [](Model& m) -> CorrectionTable& { return m.correction->tables[0]; };
  run_cases({
      {"no correction", [](Model& m) { m.correction.reset(); }, "ok"},
      {"empty bank", [](Model& m) { m.correction->tables.clear(); }, "ok"},
      {"order 0", [&](Model& m) { table(m) = CorrectionTable{}; },
       "invalid input: correction table 0 order 0 not in 1..=3"},
      {"order 4", [&](Model& m) { table(m).axes = {0, 1, 2, 3}; },
       "invalid input: correction table 0 order 4 not in 1..=3"},
      {"shape shorter", [&](Model& m) { table(m).shape = {2}; },
       "shape mismatch: correction table 0: axes 2, shape 1, bin_to_cell 2"},
      {"bin_to_cell longer", [&](Model& m) { table(m).bin_to_cell.push_back({0}); },
       "shape mismatch: correction table 0: axes 2, shape 2, bin_to_cell 3"},
      {"descending axes", [&](Model& m) { table(m).axes = {3, 1}; table(m).bin_to_cell = {{0, 0, 1}, {0, 1, 2}}; },
       "invalid input: correction table 0 axes not strictly ascending"},
      {"repeated axis", [&](Model& m) {
         table(m).axes = {1, 1};
         table(m).shape = {3, 2};
         table(m).bin_to_cell = {{0, 1, 2}, {0, 1, 1}};
       },
       "invalid input: correction table 0 axes not strictly ascending"},
      {"axis past grids", [&](Model& m) { table(m).axes = {0, 4}; },
       "shape mismatch: correction table 0 axis 4 absent from grids"},
      {"bin map shorter than n_bins", [&](Model& m) { table(m).bin_to_cell[1] = {0, 1}; },
       "shape mismatch: correction table 0 axis 1 bin_to_cell len 2 != n_bins 3"},
      {"cell equal to shape", [&](Model& m) { table(m).bin_to_cell[0] = {0, 0, 2, 1}; },
       "invalid input: correction table 0 axis 0 cell 2 >= shape 2"},
      {"shape product overflow",
       [&](Model& m) {
         CorrectionTable& t = table(m);
         t.axes = {0, 1, 3};
         t.shape = {U32_MAX, U32_MAX, U32_MAX};
         t.bin_to_cell = {{0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
         t.values.clear();
       },
       "internal bug: correction table 0 shape product overflow"},
      {"values shorter", [&](Model& m) { table(m).values.pop_back(); },
       "shape mismatch: correction table 0 values len 5 != cell count 6"},
      {"NaN value", [&](Model& m) { table(m).values[1] = std::nan(""); table(m).values[4] = HUGE_VAL; },
       "invalid input: correction table 0 value 1 must be finite, got NaN"},
      // Finite in f64, an infinity as the f32 it is scored in.
      {"value past the f32 range", [&](Model& m) { table(m).values[2] = -3.5e38; },
       "invalid input: correction table 0 value 2 must be finite, got -inf"},
      {"second table",
       [&](Model& m) {
         CorrectionTable t2 = table(m);
         t2.values[5] = -HUGE_VAL;
         m.correction->tables.push_back(t2);
       },
       "invalid input: correction table 1 value 5 must be finite, got -inf"},
  });
}

// What validation deliberately leaves alone.
TEST(ModelValidate, IgnoresNamesModeLossAndUnusedEncoders) {
  Model m = valid_model();
  m.schema.feature_names = {"", "", "same", "same"};
  m.schema.class_labels = std::vector<std::string>{};
  m.mode = Approximate{"merged grids"};
  m.schema.objective.loss = LossId::Softmax;
  m.schema.objective.tweedie_rho = NaN;
  CatEncoder unused;
  unused.raw = FeatureId{40};
  m.schema.cat_encoders.encoders.push_back(unused);
  EXPECT_EQ(outcome(m), "ok");
}

MultiClassModel valid_multiclass(std::size_t k) {
  MultiClassModel mc;
  for (std::size_t i = 0; i < k; ++i) {
    Model m = valid_model();
    m.link = Link::Identity;
    m.schema.objective = {Link::Identity, LossId::Softmax, std::nullopt};
    m.f0 = static_cast<float>(i);
    mc.classes.push_back(m);
    mc.class_labels.push_back(std::to_string(i));
  }
  return mc;
}

TEST(MultiClassValidate, RulesInOrder) {
  struct MCase {
    const char* name;
    std::function<void(MultiClassModel&)> mutate;
    std::string expected;
  };
  const std::vector<MCase> cases = {
      {"valid", [](MultiClassModel&) {}, "ok"},
      {"version first", [](MultiClassModel& mc) { mc.schema_version = 3; mc.classes.resize(1); },
       "serialization: multiclass schema_version 3 != build schema_version 2"},
      {"one class before labels", [](MultiClassModel& mc) { mc.classes.resize(1); },
       "invalid input: multiclass model must have >= 2 classes, got 1"},
      {"no class", [](MultiClassModel& mc) { mc.classes.clear(); mc.class_labels.clear(); },
       "invalid input: multiclass model must have >= 2 classes, got 0"},
      {"labels", [](MultiClassModel& mc) { mc.class_labels.pop_back(); },
       "shape mismatch: multiclass class_labels len 2 != class count 3"},
      {"class 0 error unchanged", [](MultiClassModel& mc) { mc.classes[0].f0 = NaN; },
       "invalid input: model f0 must be finite, got NaN"},
      {"class 2 error unchanged", [](MultiClassModel& mc) { mc.classes[2].schema_version = 1; },
       "serialization: model schema_version 1 != build schema_version 2"},
      {"class 1 border differs",
       [](MultiClassModel& mc) { mc.classes[0].grids[1].borders = {0.25f}; mc.classes[1].grids[1].borders = {0.5f}; },
       "shape mismatch: multiclass class 1 grids differ from class 0"},
      {"class 2 border count differs",
       [](MultiClassModel& mc) { mc.classes[2].grids[2] = BorderGrid{{1.0f}, 3, 0}; },
       "shape mismatch: multiclass class 2 grids differ from class 0"},
      {"signed zero borders are equal",
       [](MultiClassModel& mc) { mc.classes[0].grids[2] = BorderGrid{{0.0f}, 3, 0};
                                 mc.classes[1].grids[2] = BorderGrid{{-0.0f}, 3, 0};
                                 mc.classes[2].grids[2] = BorderGrid{{0.0f}, 3, 0}; },
       "ok"},
      {"provenance differs",
       [](MultiClassModel& mc) { mc.classes[2].provenance[2].raw = FeatureId{7}; },
       "shape mismatch: multiclass class 2 provenance differ from class 0"},
  };
  for (const auto& c : cases) {
    MultiClassModel mc = valid_multiclass(3);
    c.mutate(mc);
    EXPECT_EQ(outcome(mc), c.expected) << c.name;
  }
}

}  // namespace
