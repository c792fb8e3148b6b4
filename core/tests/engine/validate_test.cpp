/*
 * Checks Model::validate and MultiClassModel::validate by mutating a fresh valid fixture once per
 * case and comparing the displayed error text. Each case therefore fixes which rule fires, and
 * where two faults are planted, which rule is checked first. flat_model builds models whose leaves
 * and table values are each one constant, so the expected score bound is a plain sum of term
 * sizes. scores runs the full-matrix and one-row scorers on a single row, so the bound can be set
 * against real scoring at the float32 edge. The last tests check that the document readers and
 * writers report the same bound error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/model.h"
#include "error.h"
#include "serialize/binary_doc.h"
#include "serialize/documents.h"
#include "serialize/json_doc.h"
#include "test_support.h"
#include "util/numfmt.h"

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

// Every tree-shape fault ends in this one message rather than a specific one: depth 0, depth 4, a
// depth that differs from the split count, and two splits on one raw feature.
const std::string BUDGET = PbError::invariant_violated(Invariant::FeatureBudget).display();

// A valid Poisson model over four axes: three numeric (axis 2 used by nothing) and one categorical axis with
// its encoder, two trees and one two-axis correction table.
Model valid_model() {
  Model m;
  m.f0 = -0.5f;
  // Each grid has its border count plus two bins: 2 borders and 4 bins, 1 and 3, 0 and 2, 1 and 3.
  // missing_bin is 0 throughout, as GridRules requires.
  m.grids = {
      BorderGrid{{1.0f, 2.0f}, 4, 0},
      BorderGrid{{0.5f}, 3, 0},
      BorderGrid{{}, 2, 0},
      BorderGrid{{0.25f}, 3, 0},
  };
  // Axis i comes from raw FeatureId i. The categorical axis's encoding id 0 must equal
  // schema.feature_kinds[3] and must name an encoder whose raw and id are both (3, 0).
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
  // The encoder lookup matches both raw feature and id: changing either field alone makes axis 3's
  // encoder missing.
  CatEncoder enc;
  enc.raw = FeatureId{3};
  enc.id = {0};
  m.schema.cat_encoders.encoders = {enc};
  // The objective's link must equal m.link. The loss and the third field are not checked (see
  // IgnoresNamesModeLossAndUnusedEncoders).
  m.schema.objective = {Link::Log, LossId::Poisson, std::nullopt};

  // Each split's bin_le must be below its axis grid's n_bins: 2 < 4 for axis 0 and 1 < 3 for axis
  // 1. Leaves has eight slots, but a depth-2 tree reaches only the first four. The zeros in the
  // rest keep the score bound unaffected.
  ObliviousTree t0;
  t0.splits = {{0, 2, false}, {1, 1, true}};
  t0.depth = 2;
  t0.leaves = {0.1f, -0.2f, 0.3f, -0.4f, 0.f, 0.f, 0.f, 0.f};
  ObliviousTree t1;
  t1.splits = {{3, 1, false}};
  t1.depth = 1;
  t1.leaves = {0.25f, -0.25f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  // Each entry is (alpha, tree). The alpha scales every leaf of its tree and must be finite.
  m.trees = {{1.0f, t0}, {0.5f, t1}};

  // bin_to_cell has one map per axis, with one entry per bin of that axis's grid: 4 for grid 0 and
  // 3 for grid 1. Every cell is below the matching shape entry, and values holds the shape's
  // product, 2 * 3 = 6 cells.
  CorrectionTable table;
  table.axes = {0, 1};
  table.shape = {2, 3};
  table.bin_to_cell = {{0, 0, 1, 1}, {0, 1, 2}};
  table.values = {0.01, -0.01, 0.02, -0.02, 0.03, -0.03};
  m.correction = CorrectionBank{{table}};
  return m;
}

// Returns the display text of the PbError that validate throws, or "ok". It is a template so Model
// and MultiClassModel share it. Any other exception escapes and fails the test.
template <class M>
std::string outcome(const M& m) {
  try {
    m.validate();
  } catch (const PbError& e) {
    return e.display();
  }
  return "ok";
}

// One table-driven case: mutate turns the valid fixture into the faulty model, and expected is the
// full error text or "ok".
struct Case {
  const char* name;
  std::function<void(Model&)> mutate;
  std::string expected;
};

// A new valid_model is built for every case, so no mutation carries over into the next case. The
// case name is streamed into the failure message to identify it.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Model m = valid_model();
    c.mutate(m);
    EXPECT_EQ(outcome(m), c.expected) << c.name;
  }
}

// Every expected message below assumes the unmutated fixture passes, so that is checked on its
// own.
TEST(ModelValidate, BaseFixtureIsValid) { EXPECT_EQ(outcome(valid_model()), "ok"); }

// The checks run in this order: schema_version, f0, grid vs provenance length, feature_names and
// feature_kinds lengths, objective link, per-axis kind equality (variant and encoding id), then
// encoder presence. The first case plants a bad version and a NaN intercept together to show the
// version is reported.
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

// n_bins must be in 1..=255. An empty border list allows 1 or 2 bins. Otherwise the border count
// must be n_bins minus 2, e.g. 2 borders need 4 bins, so 9 is refused. The border-count limit is
// reported before that consistency check, finiteness before ordering, and grids are checked in
// index order. Borders are compared by value, so -0.0 then 0.0 is not ascending.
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

// The alpha is checked before depth, and the split axis is checked against provenance before a
// repeated raw feature is looked for. bin_le equal to n_bins is refused, while one below passes.
// All eight leaf slots must be finite, even those a shallow tree never reaches, and the lowest bad
// index is the one reported.
TEST(ModelValidate, TreeRules) {
  run_cases({
      {"alpha NaN before depth", [](Model& m) { m.trees[1].first = NaN; m.trees[1].second.depth = 0; },
       "invalid input: tree 1 alpha must be finite, got NaN"},
      {"alpha inf", [](Model& m) { m.trees[0].first = INF; }, "invalid input: tree 0 alpha must be finite, got inf"},
      {"depth 0", [](Model& m) { m.trees[1].second.depth = 0; m.trees[1].second.splits.clear(); }, BUDGET},
      {"depth 4",
       [](Model& m) {
         // Four distinct axes, each with bin_le below its grid's n_bins, so only the depth of 4
         // can break the budget.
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
         // Axes 1 and 2 now both come from raw feature 1, so a tree splitting on both uses one raw
         // feature twice. The budget invariant forbids that, even though the axes differ.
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

// A table's order is its axis count and must be 1..=3. The lengths of axes, shape and bin_to_cell
// must agree, and axes must be strictly ascending and below the grid count. Each axis map must
// have n_bins entries, with every cell below its shape. The product of shape must not overflow and
// must equal the values length. Each value must stay finite once narrowed to f32.
TEST(ModelValidate, CorrectionRules) {
  // Returns a reference into the bank's first table, so this helper is used only on cases that
  // keep correction present.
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
         // Shape and both maps are made consistent with axis 1's 3 bins, so only the repeated axis
         // is at fault.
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
         // Three axes of U32_MAX cells each give a product near 2^96, beyond 64 bits. The grids of
         // axes 0, 1 and 3 have 4, 3 and 3 bins, matching the maps. The overflow is reported as an
         // internal bug before any values-length check.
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
         // A copy of table 0 with one infinite value, so tables after the first are checked too,
         // and the message gives index 1.
         CorrectionTable t2 = table(m);
         t2.values[5] = -HUGE_VAL;
         m.correction->tables.push_back(t2);
       },
       "invalid input: correction table 1 value 5 must be finite, got -inf"},
  });
}

// What validation deliberately leaves alone.
TEST(ModelValidate, IgnoresNamesModeLossAndUnusedEncoders) {
  // Empty or repeated feature names, empty class labels, approximate mode, a Softmax loss under a
  // Log link, a NaN tweedie_rho and an encoder for an axis that does not exist all pass
  // validation.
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

// Builds k copies of the fixture with an identity link and Softmax objective, so grids and
// provenance match across classes. f0 is set to the class index so the classes are not identical,
// and labels are "0", "1", and so on.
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

// The fixture with every leaf of tree t equal to leaves[t] under weight alphas[t] (trees copied from the last
// when there are more), and every value of correction table c equal to tables[c]: each row then reaches the
// largest magnitude of every term, and the validation's bound is that row's score.
Model flat_model(float f0, const std::vector<std::pair<float, float>>& trees, const std::vector<double>& tables) {
  Model m = valid_model();
  m.f0 = f0;
  // The fixture's last tree (depth 1) is the template. resize keeps existing trees, so with one
  // entry only the depth-2 tree 0 remains, and with 40 entries the tail is 38 copies of tree 1.
  // fill sets all eight leaf slots, including unreachable ones.
  const ObliviousTree shape = m.trees.back().second;
  m.trees.resize(trees.size(), {1.0f, shape});
  for (std::size_t t = 0; t < trees.size(); ++t) {
    m.trees[t].first = trees[t].first;
    m.trees[t].second.leaves.fill(trees[t].second);
  }
  // Every table is a copy of the fixture's table. An empty list leaves the bank present but with
  // no tables, which counts nothing toward the bound.
  const CorrectionTable table = m.correction->tables[0];
  m.correction->tables.assign(tables.size(), table);
  for (std::size_t c = 0; c < tables.size(); ++c) {
    std::fill(m.correction->tables[c].values.begin(), m.correction->tables[c].values.end(), tables[c]);
  }
  return m;
}

// Builds the exact refusal text for a given bound using the library's float formatting. The fixed
// limit printed at the end is the largest f32 written in decimal.
std::string bound_error(double bound) {
  return "invalid input: model score bound " + kelvarion::util::format_float(bound) +
         " exceeds the float32 range: |f0| plus each tree's largest |weight * leaf| plus each correction table's "
         "largest |value|, summed in float32 as scores are, must stay within 340282350000000000000000000000000000000";
}

constexpr float F32_MAX = std::numeric_limits<float>::max();
// Half the largest f32, exactly: two of them add up to the largest f32.
constexpr float HALF = F32_MAX / 2.0f;
// Half an f32 step at HALF (2^102): a value that far above HALF rounds up to the next f32, a value below stays.
constexpr double HALF_STEP = 5070602400912917605986812821504.0;

// The model's score of one row, through the full-matrix scorer and the one-row scorer.
std::pair<float, float> scores(const Model& m) {
  // One row with bins 1, 2, 1, 1 on the four axes. Every leaf and cell of a flat model holds the
  // same value, so the path taken does not change the score.
  kelvarion::data::BinnedMatrix b;
  b.columns = {{1}, {2}, {1}, {1}};
  b.grids = m.grids;
  b.provenance = m.provenance;
  b.n_rows = 1;
  std::vector<float> full(1), row(1);
  // The full-matrix scorer adds each table's value to the f32 score one at a time. The one-row
  // scorer below rounds the tables' f64 sum once, and ScoreBoundCoversBothOrdersOfTheTables shows
  // the two can differ.
  m.score_trees(b, std::nullopt, full);
  const std::uint32_t rows[] = {0};
  m.score_trees_rows(b, rows, row);
  return {full[0], row[0]};
}

// The bound is |f0| plus, for each tree, the largest |alpha * leaf| over its reachable leaves,
// plus each table's largest |value|. For example, weights ±2 on leaves of 1e38 give 4e38, which is
// refused. Weights ±1 give 2e38 and load, and 0.5 * 3e38 twice gives 3e38 and loads. Signs never
// cancel: f0 3e38 with a leaf of -1e38 is refused even though the score is about 2e38.
TEST(ModelValidate, ScoreBoundOfTermsEachWithinFloat32) {
  struct BoundCase {
    const char* name;
    Model model;
    double refused_bound;  // 0: the model loads
  };
  // The f32 value of 3e38 widened to double, because tree terms enter the bound as f32 values.
  // Table values are f64 and enter as written, hence 6e38 and big + 3e38 in the expectations.
  const double big = 3e38f;
  const BoundCase cases[] = {
      {"two tables of 3e38", flat_model(0.0f, {{1.0f, 0.0f}}, {3e38, 3e38}), 6e38},
      {"two trees of 3e38", flat_model(0.0f, {{1.0f, 3e38f}, {1.0f, 3e38f}}, {}), 2 * big},
      {"one tree and one table of 3e38", flat_model(0.0f, {{1.0f, -3e38f}}, {3e38}), big + 3e38},
      {"intercept and a tree", flat_model(-3e38f, {{1.0f, -1e38f}}, {}), big + double(1e38f)},
      // A tree's leaves may take either sign, so a negative leaf adds its size too.
      {"signs are not netted", flat_model(3e38f, {{1.0f, -1e38f}}, {}), big + double(1e38f)},
      {"weights scale the leaves", flat_model(0.0f, {{2.0f, 1e38f}, {-2.0f, 1e38f}}, {}), 4 * double(1e38f)},
      {"same leaves under unit weights", flat_model(0.0f, {{1.0f, 1e38f}, {-1.0f, 1e38f}}, {}), 0},
      {"halved weights", flat_model(0.0f, {{0.5f, 3e38f}, {0.5f, 3e38f}}, {}), 0},
      {"many small terms past the range", flat_model(0.0f, std::vector<std::pair<float, float>>(40, {1.0f, 1e37f}), {}),
       40 * double(1e37f)},
      {"intercept, trees and tables within", flat_model(1e38f, {{1.0f, 1e38f}}, {1e38}), 0},
      {"largest table value alone", flat_model(0.0f, {{1.0f, 0.0f}}, {F32_MAX}), 0},
  };
  // Leaves past the first 2^depth are never scored: they count nothing (the fixture's trees have depth 2 and 1).
  Model unreachable = flat_model(0.0f, {{1.0f, 1e38f}, {1.0f, 1e38f}}, {});
  // Tree 0 has depth 2 and reaches slots 0..3, and tree 1 has depth 1 and reaches 0..1. Slots set
  // to ±3e38 past those ranges leave the bound at 2e38.
  for (std::size_t l = 4; l < 8; ++l) unreachable.trees[0].second.leaves[l] = 3e38f;
  for (std::size_t l = 2; l < 8; ++l) unreachable.trees[1].second.leaves[l] = -3e38f;
  EXPECT_EQ(outcome(unreachable), "ok");
  // Slot 1 is reachable in tree 1, so that tree's term becomes 3e38 and the bound becomes 1e38 +
  // 3e38.
  unreachable.trees[1].second.leaves[1] = -3e38f;
  EXPECT_EQ(outcome(unreachable), bound_error(double(1e38f) + double(3e38f)));
  // Models that load must also score finitely through both scorers. That ties the bound to scoring
  // rather than only to the arithmetic in the test.
  for (const BoundCase& c : cases) {
    EXPECT_EQ(outcome(c.model), c.refused_bound == 0 ? "ok" : bound_error(c.refused_bound)) << c.name;
    if (c.refused_bound != 0) continue;
    const auto [full, row] = scores(c.model);
    EXPECT_TRUE(std::isfinite(full) && std::isfinite(row)) << c.name;
  }
  // The bound is checked after every term's own rules.
  Model m = flat_model(0.0f, {{1.0f, 3e38f}, {1.0f, 3e38f}}, {});
  m.trees[1].second.leaves[4] = NaN;
  EXPECT_EQ(outcome(m), "invalid input: tree 1 leaf 4 must be finite, got NaN");
}

// At the edge the bound is the score itself: a model just inside scores the largest f32, one step further
// scores an infinity and is refused, for the intercept, the trees under their weights and the tables alike.
TEST(ModelValidate, ScoreBoundMeetsScoringAtTheEdge) {
  // The next f32 above HALF. Added to HALF it passes the largest f32 and rounds to an infinity in
  // f32.
  const float past_half = std::nextafter(HALF, F32_MAX);
  struct EdgeCase {
    const char* name;
    Model inside;
    Model past;
    float past_row;  // the one-row scorer's score of `past`
  };
  // In each pair the inside sum is exactly F32_MAX. For the weighted trees, 2 * HALF/2 + (-0.5) *
  // (-2 * HALF) = HALF + HALF, with every scaling by a power of two and so exact.
  const EdgeCase cases[] = {
      {"two trees", flat_model(0.0f, {{1.0f, HALF}, {1.0f, HALF}}, {}),
       flat_model(0.0f, {{1.0f, HALF}, {1.0f, past_half}}, {}), INF},
      {"weighted trees", flat_model(0.0f, {{2.0f, HALF / 2}, {-0.5f, -2 * HALF}}, {}),
       flat_model(0.0f, {{2.0f, past_half / 2}, {-0.5f, -2 * HALF}}, {}), INF},
      {"intercept and a tree", flat_model(HALF, {{1.0f, HALF}}, {}), flat_model(past_half, {{1.0f, HALF}}, {}), INF},
      // A table's f64 value is rounded to f32 before it is added: half a step above HALF is the first that
      // rounds up. The one-row scorer rounds the tables' f64 sum once, which stays within the range.
      {"two tables", flat_model(0.0f, {{1.0f, 0.0f}}, {HALF, std::nextafter(HALF + HALF_STEP, 0.0)}),
       flat_model(0.0f, {{1.0f, 0.0f}}, {HALF, HALF + HALF_STEP}), F32_MAX},
  };
  // An inside model must load and score exactly F32_MAX in both scorers. The past model is
  // refused, with only the message prefix compared, and the full-matrix scorer gives an infinity
  // for it.
  for (const EdgeCase& c : cases) {
    EXPECT_EQ(outcome(c.inside), "ok") << c.name;
    const auto [full, row] = scores(c.inside);
    EXPECT_EQ(full, F32_MAX) << c.name;
    EXPECT_EQ(row, F32_MAX) << c.name;
    EXPECT_EQ(outcome(c.past).rfind("invalid input: model score bound ", 0), 0u) << c.name;
    const auto [full_past, row_past] = scores(c.past);
    EXPECT_EQ(full_past, INF) << c.name;
    EXPECT_EQ(row_past, c.past_row) << c.name;
  }
}

// Scoring adds the tables one by one in f32, while one row scored alone adds their f64 sum rounded once: each
// of two tables of 1.5 * 2^102 is lost in the rounding of the largest f32, while their sum is not.
TEST(ModelValidate, ScoreBoundCoversBothOrdersOfTheTables) {
  // under_step is 1.5 * 2^102. In the full scorer each table is added to F32_MAX separately, and
  // each is under the 2^103 half-step at F32_MAX, so both round away. The one-row scorer adds 3 *
  // 2^102 = 1.5 * 2^103 at once, which rounds up to an infinity. Validation refuses the pair,
  // while one such table alone loads.
  const double under_step = 1.5 * HALF_STEP;
  const Model m = flat_model(0.0f, {{1.0f, HALF}, {1.0f, HALF}}, {under_step, under_step});
  const auto [full, row] = scores(m);
  EXPECT_EQ(full, F32_MAX);
  EXPECT_EQ(row, INF);
  EXPECT_EQ(outcome(m), bound_error(double(F32_MAX) + 2 * under_step));
  EXPECT_EQ(outcome(flat_model(0.0f, {{1.0f, HALF}, {1.0f, HALF}}, {under_step})), "ok");
}

// Both document readers and both writers refuse such a model, single and multiclass; a model at the edge
// reads back equal.
TEST(ModelValidate, ScoreBoundInDocuments) {
  using kelvarion::test_support::error_of;
  namespace serialize = kelvarion::serialize;
  // The inside model sums to exactly F32_MAX. In the past model the second tree's 3e38 pushes the
  // bound to HALF + 3e38.
  const Model inside = flat_model(0.0f, {{1.0f, HALF}, {1.0f, HALF}}, {});
  const Model past = flat_model(0.0f, {{1.0f, HALF}, {1.0f, 3e38f}}, {});
  const std::string error = bound_error(double(HALF) + double(3e38f));
  for (const Model* m : {&inside, &past}) {
    const bool ok = m == &inside;
    MultiClassModel mc = valid_multiclass(3);
    // Every class gets the model's trees, so each class of the multiclass document hits the same
    // per-class bound and reports the same message.
    for (Model& c : mc.classes) c.trees = m->trees;
    // encode_doc and the JSON writers used here produce the past model's bytes and text without
    // refusing it. The readers below therefore receive a document that validation must reject.
    const std::vector<std::uint8_t> bytes = serialize::binary::encode_doc(serialize::ModelDoc{1, 2, *m});
    // The multiclass binary document is the magic bytes followed by the encoded body.
    std::vector<std::uint8_t> mc_bytes(serialize::MULTICLASS_MAGIC.begin(), serialize::MULTICLASS_MAGIC.end());
    const std::vector<std::uint8_t> mc_body = serialize::binary::encode_doc(serialize::MultiClassDoc{.model = mc});
    mc_bytes.insert(mc_bytes.end(), mc_body.begin(), mc_body.end());
    const std::string text = serialize::encode_doc_json({1, 2, *m});
    const std::string mc_text = serialize::write_json(serialize::MultiClassDoc{.model = mc});
    // At the edge, all four readers must return a model equal to the one written, single and
    // multiclass.
    if (ok) {
      EXPECT_EQ(serialize::from_bincode(bytes), *m);
      EXPECT_EQ(serialize::from_json(text), *m);
      EXPECT_EQ(serialize::decode_multiclass(mc_bytes), mc);
      EXPECT_EQ(serialize::decode_multiclass_json(mc_text), mc);
      continue;
    }
    // Readers and writers must all fail with the bound message itself, not a wrapped or different
    // error.
    EXPECT_EQ(error_of([&] { serialize::from_bincode(bytes); }), error);
    EXPECT_EQ(error_of([&] { serialize::from_json(text); }), error);
    EXPECT_EQ(error_of([&] { serialize::decode_multiclass(mc_bytes); }), error);
    EXPECT_EQ(error_of([&] { serialize::decode_multiclass_json(mc_text); }), error);
    EXPECT_EQ(error_of([&] { serialize::to_json(*m); }), error);
    EXPECT_EQ(error_of([&] { serialize::to_bincode(*m); }), error);
    EXPECT_EQ(error_of([&] { serialize::encode_multiclass_json(mc); }), error);
  }
}

// The checks run in this order: multiclass schema_version, at least two classes, then labels
// length. Next comes each class's own validate, whose message is passed through unchanged. Last,
// each class's grids and provenance are compared with class 0 in index order. Borders compare by
// value, so 0.0 and -0.0 match. The score bound applies to each class alone.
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
      // Each class is bounded on its own: the classes' scores are never added.
      {"one class past the float32 range",
       [](MultiClassModel& mc) { mc.classes[1] = flat_model(0.0f, {{1.0f, 3e38f}, {1.0f, 3e38f}}, {});
                                 mc.classes[1].link = Link::Identity;
                                 mc.classes[1].schema.objective = mc.classes[0].schema.objective; },
       bound_error(2 * double(3e38f))},
      {"every class near the range",
       [](MultiClassModel& mc) { for (Model& c : mc.classes) c.trees = flat_model(0.0f, {{1.0f, 3e38f}}, {}).trees; },
       "ok"},
      {"provenance differs",
       [](MultiClassModel& mc) { mc.classes[2].provenance[2].raw = FeatureId{7}; },
       "shape mismatch: multiclass class 2 provenance differ from class 0"},
  };
  // Each case starts from a fresh three-class model, so mutations do not carry over between cases.
  for (const auto& c : cases) {
    MultiClassModel mc = valid_multiclass(3);
    c.mutate(mc);
    EXPECT_EQ(outcome(mc), c.expected) << c.name;
  }
}

}  // namespace
