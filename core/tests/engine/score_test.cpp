/*
 * Tests the checked and prevalidated scoring paths of a Model and a MultiClassModel against raw
 * scores worked out by hand. hand_model has two trees and one correction table over three small
 * numeric axes, and its values are dyadic so every expected score is exact; matrix_for builds a
 * BinnedMatrix that copies the model's grids and provenance, so it passes validation until a case
 * mutates it. Other tests pin the f32 rounding order of products, trees and correction cells, the
 * clamping of inverse links and softmax, the order in which matrix checks report the first
 * mismatch, and the guards that refuse rows or axes past the data.
 */
#include "engine/score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/model.h"
#include "error.h"
#include "test_support.h"

using kelvarion::test_support::error_of;

namespace {

using kelvarion::PbError;
using kelvarion::data::AxisKind;
using kelvarion::data::AxisProvenance;
using kelvarion::data::BinnedMatrix;
using kelvarion::data::BorderGrid;
using kelvarion::data::FeatureId;
using kelvarion::loss::Link;
using kelvarion::loss::LossId;
using namespace kelvarion::engine;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Fills output buffers so a row the scorer never wrote, or wrote during a refused call, shows as
// this value.
constexpr float SENTINEL = -12345.0f;
using Columns = std::vector<std::vector<std::uint8_t>>;

// Three numeric axes with 4, 3 and 2 bins; no trees.
Model base_model(Link link = Link::Identity) {
  Model m;
  // In each grid n_bins is the border count plus two, and valid codes run from 0 to n_bins - 1:
  // 0..3, 0..2 and 0..1.
  m.grids = {BorderGrid{{1.0f, 2.0f}, 4, 0}, BorderGrid{{0.5f}, 3, 0}, BorderGrid{{}, 2, 0}};
  m.provenance = {{FeatureId{0}, AxisKind::numeric()},
                  {FeatureId{1}, AxisKind::numeric()},
                  {FeatureId{2}, AxisKind::numeric()}};
  m.link = link;
  m.schema.feature_names = {"f0", "f1", "f2"};
  m.schema.feature_kinds = {AxisKind::numeric(), AxisKind::numeric(), AxisKind::numeric()};
  // The objective's loss follows the link: Log pairs with Poisson, Logit with Logistic, and
  // Identity with squared error.
  const LossId loss = link == Link::Log ? LossId::Poisson : link == Link::Logit ? LossId::Logistic
                                                                                 : LossId::SquaredError;
  m.schema.objective = {link, loss, std::nullopt};
  return m;
}

ObliviousTree tree(std::vector<Split> splits, std::array<float, 8> leaves) {
  // Built through try_new against the three-axis provenance, so split axes must lie in 0..2.
  return ObliviousTree::try_new(std::move(splits), leaves, base_model().provenance);
}

// Every value is a short dyadic fraction, so each row's raw score is exact in any order and can be
// worked out by hand. Unreachable leaves hold 100 to expose a wrong leaf index.
Model hand_model(Link link = Link::Identity) {
  Model m = base_model(link);
  m.f0 = 0.5f;
  m.trees = {
      {1.0f, tree({{0, 1, true}, {1, 1, false}}, {0.0f, 0.25f, 0.5f, 0.75f, 100, 100, 100, 100})},
      {0.5f, tree({{2, 1, false}}, {-1.0f, 1.0f, 100, 100, 100, 100, 100, 100})},
  };
  CorrectionTable t;
  // One-axis table on axis 1: bin_to_cell maps codes 0 and 1 to cell 0 and code 2 to cell 1, whose
  // values are +0.125 and -0.125.
  t.axes = {1};
  t.shape = {2};
  t.bin_to_cell = {{0, 0, 1}};
  t.values = {0.125, -0.125};
  m.correction = CorrectionBank{{t}};
  return m;
}

// Codes per axis for four rows.
const Columns HAND_COLUMNS = {{0, 2, 1, 3}, {1, 2, 0, 1}, {1, 0, 1, 0}};
// Row 0: tree A left/left -> leaf 3 (0.75); tree B left -> 0.5 * 1; cell 0 (0.125): 0.5+0.75+0.5+0.125.
// Row 1: A right/right -> leaf 0 (0); B missing goes right -> 0.5 * -1; cell 1: 0.5+0-0.5-0.125.
// Row 2: A left/missing right -> leaf 1 (0.25); B left; cell 0: 0.5+0.25+0.5+0.125.
// Row 3: A right/left -> leaf 2 (0.5); B right; cell 0: 0.5+0.5-0.5+0.125.
const std::vector<float> HAND_RAW = {1.875f, -0.125f, 1.375f, 0.625f};

BinnedMatrix matrix_for(const Model& m, Columns cols) {
  BinnedMatrix b;
  // A matrix without columns has no rows.
  b.n_rows = cols.empty() ? 0 : static_cast<std::uint32_t>(cols[0].size());
  b.columns = std::move(cols);
  b.grids = m.grids;
  b.provenance = m.provenance;
  return b;
}

std::vector<float> score_all(const Model& m, const BinnedMatrix& b) {
  std::vector<float> out(b.n_rows, SENTINEL);
  m.score_trees(b, std::nullopt, out);
  return out;
}

std::vector<float> score_rows(const Model& m, const BinnedMatrix& b) {
  std::vector<float> out(b.n_rows, SENTINEL);
  // The identity row list 0..n_rows-1, so the row-subset path must reproduce the full-matrix path.
  std::vector<std::uint32_t> rows(b.n_rows);
  for (std::uint32_t r = 0; r < b.n_rows; ++r) rows[r] = r;
  m.score_trees_rows(b, rows, out);
  return out;
}

// Gathers row r across all columns for the single-row functions ensemble_f64 and correction_delta.
std::vector<std::uint8_t> row_of(const Columns& cols, std::size_t r) {
  std::vector<std::uint8_t> row;
  for (const auto& c : cols) row.push_back(c[r]);
  return row;
}

TEST(Score, HandModelValidatesAndScoresExactly) {
  const Model m = hand_model();
  m.validate();
  const BinnedMatrix b = matrix_for(m, HAND_COLUMNS);
  EXPECT_EQ(score_all(m, b), HAND_RAW);
  EXPECT_EQ(score_rows(m, b), HAND_RAW);
  for (std::size_t r = 0; r < HAND_RAW.size(); ++r) {
    // The f64 path matches too because every sum here is exact in f32.
    EXPECT_EQ(m.ensemble_f64(row_of(HAND_COLUMNS, r)), static_cast<double>(HAND_RAW[r])) << r;
  }
  // Row 1 reads code 2 on axis 1, cell 1, so the delta is -0.125; a model without correction gives
  // 0.
  EXPECT_EQ(m.correction_delta(row_of(HAND_COLUMNS, 1)), -0.125);
  EXPECT_EQ(base_model().correction_delta(row_of(HAND_COLUMNS, 1)), 0.0);

  const std::vector<float> offset = {0.0f, 1.0f, -2.0f, 0.25f};
  std::vector<float> out(4, SENTINEL);
  m.score_trees(b, offset, out);
  // Offsets add to each raw score: 1.875 + 0, -0.125 + 1, 1.375 - 2 and 0.625 + 0.25.
  EXPECT_EQ(out, (std::vector<float>{1.875f, 0.875f, -0.625f, 0.875f}));
}

TEST(Score, PredictsThroughEveryLink) {
  for (const Link link : {Link::Identity, Link::Log, Link::Logit}) {
    const Model m = hand_model(link);
    m.validate();
    const std::vector<float> p = m.predict_binned(matrix_for(m, HAND_COLUMNS), std::nullopt);
    ASSERT_EQ(p.size(), HAND_RAW.size());
    for (std::size_t r = 0; r < p.size(); ++r) {
      const double x = HAND_RAW[r];
      // The inverse links are exp for Log and the logistic sigmoid for Logit, computed in f64 and
      // compared within four float ulps.
      const double expected = link == Link::Identity ? x : link == Link::Log ? std::exp(x) : 1.0 / (1.0 + std::exp(-x));
      EXPECT_FLOAT_EQ(p[r], static_cast<float>(expected)) << kelvarion::loss::link_name(link) << " row " << r;
    }
  }
}

// A model without trees predicts f0 plus the offset, through the clamped inverse link.
TEST(Score, InverseLinkClampsAndKeepsNaN) {
  // With no trees the Identity case returns each offset unchanged, so the raw score here is the
  // offset itself.
  const std::vector<float> offset = {100.0f, -1000.0f, 1000.0f, -100.0f, NaN, 0.0f};
  const Columns cols = {std::vector<std::uint8_t>(6, 1), std::vector<std::uint8_t>(6, 1),
                        std::vector<std::uint8_t>(6, 1)};
  const float e30 = std::exp(30.0f);
  const float em30 = std::exp(-30.0f);
  struct Case {
    Link link;
    std::vector<float> expected;
  };
  // Log and Logit clamp the raw score to -30..30 before the inverse link: 100 and 1000 act as 30,
  // -100 and -1000 as -30, NaN passes through, and 0 gives exp 1 and sigmoid 0.5.
  const Case cases[] = {
      {Link::Identity, {100.0f, -1000.0f, 1000.0f, -100.0f, NaN, 0.0f}},
      {Link::Log, {e30, em30, e30, em30, NaN, 1.0f}},
      // Below zero the clamp keeps the result positive: exp(-30) / (exp(-30) + 1), never 0.
      {Link::Logit, {1.0f / (1.0f + em30), em30 / (em30 + 1.0f), 1.0f / (1.0f + em30), em30 / (em30 + 1.0f), NaN,
                     0.5f}},
  };
  for (const auto& c : cases) {
    const Model m = base_model(c.link);
    const std::vector<float> p = m.predict_binned(matrix_for(m, cols), offset);
    ASSERT_EQ(p.size(), c.expected.size());
    for (std::size_t r = 0; r < p.size(); ++r) {
      if (std::isnan(c.expected[r])) {
        EXPECT_TRUE(std::isnan(p[r])) << r;
      } else {
        EXPECT_EQ(p[r], c.expected[r]) << kelvarion::loss::link_name(c.link) << " row " << r;
      }
    }
  }
  // The matrix comes from an Identity base model; its grids and provenance do not depend on the
  // link, so it validates, and row 1's offset of -1000 still gives a positive probability.
  EXPECT_GT(base_model(Link::Logit).predict_binned(matrix_for(base_model(), cols), offset)[1], 0.0f);
}

// Each product alpha * leaf is rounded to f32 before it is added; a fused multiply-add would keep the 2^-24
// of (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 (an exact tie at 1, rounded to even), and f64 keeps it too.
TEST(Score, ProductRoundedBeforeSum) {
  const float a = 1.0f + std::ldexp(1.0f, -12);
  Model m = base_model();
  m.f0 = -1.0f;
  m.trees = {{a, tree({{0, 1, false}}, {a, a, a, a, a, a, a, a})}};
  // Every leaf is a, so all three rows score the same whichever side each split sends them.
  const BinnedMatrix b = matrix_for(m, {{0, 1, 2}, {0, 1, 2}, {0, 1, 1}});
  const std::vector<float> expected(3, std::ldexp(1.0f, -11));
  EXPECT_EQ(score_all(m, b), expected);
  EXPECT_EQ(score_rows(m, b), expected);
  EXPECT_EQ(m.ensemble_f64(std::vector<std::uint8_t>{1, 1, 1}), std::ldexp(1.0, -11) + std::ldexp(1.0, -24));
}

// Trees are added one by one to the intercept: 2^24 + 1 rounds back to 2^24 (tie to even) each time, while
// summing the two trees first would give 2^24 + 2.
TEST(Score, TreesAddedToInterceptInOrder) {
  Model m = base_model();
  m.f0 = 16777216.0f;
  // All leaves are 1, so each row adds 1 per tree whatever its codes.
  const ObliviousTree ones = tree({{1, 1, true}}, {1, 1, 1, 1, 1, 1, 1, 1});
  m.trees = {{1.0f, ones}, {1.0f, ones}};
  const BinnedMatrix b = matrix_for(m, {{0, 3}, {0, 2}, {1, 0}});
  EXPECT_EQ(score_all(m, b), (std::vector<float>{16777216.0f, 16777216.0f}));
  EXPECT_EQ(score_rows(m, b), (std::vector<float>{16777216.0f, 16777216.0f}));
  // In f64 both ones survive: 2^24 + 2.
  EXPECT_EQ(m.ensemble_f64(std::vector<std::uint8_t>{0, 0, 1}), 16777218.0);
}

// Full scoring rounds each table's cell to f32 and adds it; row-subset scoring rounds the f64 sum of all
// tables once. Tables 1 + 2^-24 and 2^-24: full gives 0 + 1 (tie to even) + 2^-24 -> 1 (tie to even);
// rows give f32(1 + 2^-23) = 1 + 2^-23. Both are kept as they are.
TEST(Score, CorrectionRoundingDiffersBetweenFullAndRowScoring) {
  Model m = base_model();
  const double tiny = std::ldexp(1.0, -24);
  CorrectionTable t;
  // Table on axis 2 with one cell; bin_to_cell sends both codes of axis 2 to it, so every row
  // reads both tables.
  t.axes = {2};
  t.shape = {1};
  t.bin_to_cell = {{0, 0}};
  t.values = {1.0 + tiny};
  CorrectionTable u = t;
  u.values = {tiny};
  m.correction = CorrectionBank{{t, u}};
  m.validate();
  const BinnedMatrix b = matrix_for(m, {{1}, {1}, {1}});
  EXPECT_EQ(score_all(m, b), std::vector<float>{1.0f});
  EXPECT_EQ(score_rows(m, b), std::vector<float>{1.0f + std::ldexp(1.0f, -23)});
  // correction_delta sums in f64 and keeps both tiny parts: 1 + 2^-23.
  EXPECT_EQ(m.correction_delta(std::vector<std::uint8_t>{1, 1, 1}), 1.0 + 2 * tiny);
}

TEST(Score, ZeroRows) {
  const Model m = hand_model(Link::Log);
  // Three empty columns: a zero-row matrix that still has the model's column count.
  const BinnedMatrix b = matrix_for(m, {{}, {}, {}});
  EXPECT_TRUE(m.predict_binned(b, std::nullopt).empty());
  // Multiclass raw scores and probabilities come back empty as well.
  MultiClassModel mc{{hand_model(), hand_model()}, {"a", "b"}};
  EXPECT_TRUE(mc.predict_raw(b).empty());
  EXPECT_TRUE(mc.predict_proba(b).empty());
}

TEST(ValidateBinnedMatrix, FirstMismatchWins) {
  struct Case {
    const char* name;
    std::function<void(Model&, BinnedMatrix&)> mutate;
    std::string expected;
  };
  // Each case applies one mutation except the last, which shows columns are checked one at a time:
  // column 0's bad code is reported before column 1's short length. Borders compare as float
  // values, so -0.0 matches 0.0.
  const std::vector<Case> cases = {
      {"valid", [](Model&, BinnedMatrix&) {}, "no error"},
      {"column count", [](Model&, BinnedMatrix& b) { b.columns.pop_back(); },
       "shape mismatch: matrix has 2 columns, model has 3 features"},
      {"border differs", [](Model&, BinnedMatrix& b) { b.grids[0].borders[1] = 2.5f; },
       "shape mismatch: matrix grids do not match model grids"},
      {"extra grid", [](Model&, BinnedMatrix& b) { b.grids.push_back(BorderGrid{}); },
       "shape mismatch: matrix grids do not match model grids"},
      {"n_bins differs", [](Model&, BinnedMatrix& b) { b.grids[2].n_bins = 3; },
       "shape mismatch: matrix grids do not match model grids"},
      {"signed zero border accepted",
       [](Model& m, BinnedMatrix& b) { m.grids[1].borders = {0.0f}; b.grids[1].borders = {-0.0f}; }, "no error"},
      {"encoding id differs",
       [](Model& m, BinnedMatrix& b) {
         // The kinds differ only in their categorical argument, which the provenance comparison
         // still tells apart.
         m.provenance[2].kind = AxisKind::categorical({0});
         b.provenance[2].kind = AxisKind::categorical({1});
       },
       "shape mismatch: matrix provenance does not match model provenance"},
      {"raw feature differs", [](Model&, BinnedMatrix& b) { b.provenance[0].raw = FeatureId{9}; },
       "shape mismatch: matrix provenance does not match model provenance"},
      {"provenance shorter", [](Model&, BinnedMatrix& b) { b.provenance.pop_back(); },
       "shape mismatch: matrix provenance does not match model provenance"},
      {"short column", [](Model&, BinnedMatrix& b) { b.columns[1].pop_back(); },
       "shape mismatch: column 1 len 3 != n_rows 4"},
      {"code at n_bins", [](Model&, BinnedMatrix& b) { b.columns[1][2] = 3; },
       "invalid input: column 1 row 2 bin 3 outside grid n_bins 3"},
      {"earlier column's code first",
       [](Model&, BinnedMatrix& b) { b.columns[0][3] = 200; b.columns[1].pop_back(); },
       "invalid input: column 0 row 3 bin 200 outside grid n_bins 4"},
  };
  for (const auto& c : cases) {
    Model m = hand_model();
    BinnedMatrix b = matrix_for(m, HAND_COLUMNS);
    c.mutate(m, b);
    EXPECT_EQ(error_of([&] { m.validate_binned_matrix(b); }), c.expected) << c.name;
    // Every checked form refuses the same matrix with the same error.
    std::vector<float> out(4, SENTINEL);
    EXPECT_EQ(error_of([&] { m.score_trees(b, std::nullopt, out); }), c.expected) << c.name;
    // score_trees_rows validates the matrix even when the row list is empty.
    EXPECT_EQ(error_of([&] { m.score_trees_rows(b, {}, out); }), c.expected) << c.name;
    EXPECT_EQ(error_of([&] { m.predict_binned(b, std::nullopt); }), c.expected) << c.name;
    // A refused call writes nothing to out.
    if (c.expected != "no error") {
      EXPECT_EQ(out, std::vector<float>(4, SENTINEL)) << c.name;
    }
  }
}

TEST(Score, LengthChecksBeforeAnyRow) {
  const Model m = hand_model();
  const BinnedMatrix b = matrix_for(m, HAND_COLUMNS);
  std::vector<float> out(4, SENTINEL);
  const std::vector<float> short_offset(3, 0.0f);
  EXPECT_EQ(error_of([&] { m.score_trees(b, short_offset, out); }), "shape mismatch: offset len 3 != n_rows 4");
  EXPECT_EQ(error_of([&] { m.predict_binned(b, short_offset); }), "shape mismatch: offset len 3 != n_rows 4");
  // Both refused calls left out untouched: lengths are checked before any row is scored.
  EXPECT_EQ(out, std::vector<float>(4, SENTINEL));
  std::vector<float> short_out(3, SENTINEL);
  EXPECT_EQ(error_of([&] { m.score_trees(b, std::nullopt, short_out); }), "shape mismatch: out len 3 != n_rows 4");
  const std::vector<std::uint32_t> rows = {0};
  // The row-subset path checks out against n_rows, not against the one listed row.
  EXPECT_EQ(error_of([&] { m.score_trees_rows(b, rows, short_out); }), "shape mismatch: out len 3 != n_rows 4");
  EXPECT_EQ(short_out, std::vector<float>(3, SENTINEL));
}

TEST(ScoreTreesRows, WritesOnlyListedRows) {
  const Model m = hand_model();
  const BinnedMatrix b = matrix_for(m, HAND_COLUMNS);
  std::vector<float> out(4, SENTINEL);
  m.score_trees_rows(b, std::vector<std::uint32_t>{}, out);
  EXPECT_EQ(out, std::vector<float>(4, SENTINEL));
  // Rows may repeat and come in any order; only rows 1 and 3 are written.
  m.score_trees_rows(b, std::vector<std::uint32_t>{3, 1, 3}, out);
  EXPECT_EQ(out, (std::vector<float>{SENTINEL, HAND_RAW[1], SENTINEL, HAND_RAW[3]}));

  // Row 4 is one past the four rows; which guard refuses it depends on what the model has to
  // score.
  const std::vector<std::uint32_t> past_end = {0, 4};
  EXPECT_EQ(error_of([&] { m.score_trees_rows(b, past_end, out); }),
            "internal bug: tree scorer: row out of split column");
  Model no_trees = base_model();
  CorrectionTable t;
  t.axes = {0};
  t.shape = {1};
  t.bin_to_cell = {{0, 0, 0, 0}};
  t.values = {0.5};
  no_trees.correction = CorrectionBank{{t}};
  // Without trees, a model with a correction refuses the row while reading its column, and one
  // with neither trees nor correction refuses it when writing out.
  EXPECT_EQ(error_of([&] { no_trees.score_trees_rows(b, past_end, out); }),
            "internal bug: score_trees_rows column shorter than n_rows");
  no_trees.correction.reset();
  EXPECT_EQ(error_of([&] { no_trees.score_trees_rows(b, past_end, out); }),
            "internal bug: score_trees_rows row escaped out");
}

TEST(Score, RowLookupErrors) {
  const Model m = hand_model();
  // Row of one code: tree A reads axis 1 and the correction reads axis 1.
  const std::vector<std::uint8_t> short_row = {1};
  EXPECT_EQ(error_of([&] { (void)m.trees[0].second.lookup(short_row); }),
            "shape mismatch: row has no axis 1 for tree lookup");
  EXPECT_EQ(error_of([&] { (void)m.ensemble_f64(short_row); }), "shape mismatch: row has no axis 1 for tree lookup");
  EXPECT_EQ(error_of([&] { (void)m.correction_delta(short_row); }),
            "shape mismatch: row has no axis 1 for correction lookup");
  ObliviousTree stump;
  stump.leaves = {4.5f, 1, 1, 1, 1, 1, 1, 1};
  // A stump with no splits lands in leaf 0 without reading any axis, so the short row is accepted.
  EXPECT_EQ(stump.lookup(short_row), 4.5f);

  // An unvalidated bank: a map shorter than the grid, and a cell past the values.
  Model bad = hand_model();
  // The map covers codes 0 and 1 only, while the row has code 2 on axis 1.
  bad.correction->tables[0].bin_to_cell = {{0, 0}};
  const std::vector<std::uint8_t> row = {0, 2, 0};
  EXPECT_EQ(error_of([&] { (void)bad.correction_delta(row); }),
            "invalid input: correction: model bin 2 outside bin_to_cell for axis 1");
  const BinnedMatrix b = matrix_for(bad, HAND_COLUMNS);
  std::vector<float> out(4);
  // The prevalidated scorer reports the same fault with slightly different wording.
  EXPECT_EQ(error_of([&] { bad.score_trees_prevalidated(b, std::nullopt, out); }),
            "invalid input: correction: model bin 2 outside bin_to_cell axis 1");
  bad.correction->tables[0].bin_to_cell = {{0, 0, 1}};
  // Code 2 now maps to cell 1, but values has one entry.
  bad.correction->tables[0].values = {0.5};
  EXPECT_EQ(error_of([&] { (void)bad.correction_delta(row); }), "internal bug: correction flat index escaped values");
  // Matrix validation passes here, so the error comes from the correction lookup in the checked
  // scorer as well.
  EXPECT_EQ(error_of([&] { bad.score_trees(b, std::nullopt, out); }),
            "internal bug: correction flat index escaped values");
  // Axis 5 is past the matrix's three columns.
  bad.correction->tables[0].axes = {5};
  EXPECT_EQ(error_of([&] { bad.score_trees_prevalidated(b, std::nullopt, out); }),
            "shape mismatch: matrix has no axis 5 for correction");
}

TEST(TreeSplitColumns, ResolvesAndGuards) {
  const Model m = hand_model();
  const ObliviousTree& a = m.trees[0].second;
  const SplitColumns cols = tree_split_columns(a, HAND_COLUMNS);
  ASSERT_EQ(cols.size(), 2u);
  // The resolved columns point at the matrix's own storage rather than at copies.
  EXPECT_EQ(cols[0].data(), HAND_COLUMNS[0].data());
  EXPECT_EQ(cols[1].data(), HAND_COLUMNS[1].data());
  const std::uint32_t expected_leaves[] = {3, 0, 1, 2};  // worked out beside HAND_RAW
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(tree_leaf_index_for_row_with_columns(a, cols, r), expected_leaves[r]);

  const Columns first_only(HAND_COLUMNS.begin(), HAND_COLUMNS.begin() + 1);
  // Tree A splits on axis 1, which a one-column list lacks.
  EXPECT_EQ(error_of([&] { (void)tree_split_columns(a, first_only); }),
            "internal bug: tree scorer: split axis out of range");
  const SplitColumns one(cols.begin(), cols.begin() + 1);
  // Two splits need two resolved columns; one is refused.
  EXPECT_EQ(error_of([&] { (void)tree_leaf_index_for_row_with_columns(a, one, 0); }),
            "internal bug: tree scorer: split column count mismatch");
  // Row 4 is past the four-code columns.
  EXPECT_EQ(error_of([&] { (void)tree_leaf_index_for_row_with_columns(a, cols, 4); }),
            "internal bug: tree scorer: row out of split column");
}

MultiClassModel two_class() {
  Model c1 = hand_model();
  c1.f0 = -0.5f;  // every raw logit of class 1 is class 0's minus 1
  return MultiClassModel{{hand_model(), c1}, {"a", "b"}};
}

TEST(MultiClassScore, RawLayoutAndSoftmax) {
  const MultiClassModel mc = two_class();
  const BinnedMatrix b = matrix_for(mc.classes[0], HAND_COLUMNS);
  const std::vector<float> raw = mc.predict_raw(b);
  // Two classes times four rows, laid out row by row with the classes of a row adjacent.
  ASSERT_EQ(raw.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(raw[i * 2], HAND_RAW[i]);
    EXPECT_EQ(raw[i * 2 + 1], HAND_RAW[i] - 1.0f);
  }
  const std::vector<float> p = mc.predict_proba(b);
  ASSERT_EQ(p.size(), 8u);
  // Softmax of (x, x - 1) is (1 / (1 + e^-1), e^-1 / (1 + e^-1)) for every row.
  const double p0 = 1.0 / (1.0 + std::exp(-1.0));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(p[i * 2], p0, 1e-6);
    EXPECT_NEAR(p[i * 2 + 1], 1.0 - p0, 1e-6);
  }
}

TEST(MultiClassScore, DegenerateLogits) {
  const BinnedMatrix b = matrix_for(base_model(), {{1}, {1}, {1}});
  // All logits NaN: every class gets 1/K.
  MultiClassModel nan3{{base_model(), base_model(), base_model()}, {"a", "b", "c"}};
  // Setting f0 to NaN makes every logit NaN, since no trees or correction add to it.
  for (Model& m : nan3.classes) m.f0 = NaN;
  EXPECT_EQ(nan3.predict_proba(b), std::vector<float>(3, 1.0f / 3.0f));
  // A gap of 1000: the difference is clamped at -30, so the small class keeps exp(-30) instead of 0.
  MultiClassModel gap{{base_model(), base_model()}, {"a", "b"}};
  gap.classes[0].f0 = 1000.0f;
  const std::vector<float> p = gap.predict_proba(b);
  EXPECT_EQ(p[1], std::exp(-30.0f) / (1.0f + std::exp(-30.0f)));
  EXPECT_GT(p[1], 0.0f);
  // The matrix is checked once, against class 0.
  const BinnedMatrix wrong = matrix_for(base_model(), {{1}, {1}});
  EXPECT_EQ(error_of([&] { (void)gap.predict_raw(wrong); }),
            "shape mismatch: matrix has 2 columns, model has 3 features");
  const MultiClassModel none{};
  // A default MultiClassModel has no classes, and predict_proba refuses it.
  EXPECT_EQ(error_of([&] { (void)none.predict_proba(b); }),
            "invalid input: multiclass model must have >= 2 classes, got 0");
}

}  // namespace
