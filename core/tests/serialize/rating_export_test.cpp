/*
 * Checks to_rating_export, which turns a TableBank, a link, an exactness mode, a schema and an
 * optional RatingBasis into a RatingExport, and the JSON writers for that export. A golden text
 * pins the direct writer's key order and number digits. Rebasing moves each referenced cell's
 * value into f0 and subtracts it from every cell of that table, so no score changes. Relativities
 * exist only under the log link, tables are ordered by Sobol share, and refusals carry their error
 * kind and text. A model explained into a bank must reproduce every row, and the per-label object
 * and the sorted-key form are checked as well.
 */
#include "serialize/rating_export.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/model.h"
#include "error.h"
#include "explain/explain.h"
#include "explain/merged_grids.h"
#include "explain/queries.h"
#include "test_support.h"

namespace {

using namespace kelvarion;
using explain::AxisId;
using explain::DenseValues;
using explain::EffectTable;
using explain::FactoredTriple;
using explain::FeatureSet;
using explain::SparseEntries;
using explain::TableBank;
using explain::Tensor;
using serialize::RatingBasis;
using serialize::RatingExport;
using serialize::RatingTable;
using serialize::to_rating_export;
using test_support::error_of;

// Used to show that NaN passes through the relativities and that non-finite numbers are written as
// null.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The cell count is the border count plus 2, so one border gives 3 cells and no borders give 2.
AxisId axis(std::uint32_t raw, std::vector<float> borders) {
  const auto cells = static_cast<std::uint32_t>(borders.size() + 2);
  return AxisId{std::move(borders), raw, cells};
}

// Builds a tensor from the given shape and row-major dense values.
Tensor dense(std::vector<std::uint32_t> shape, DenseValues values) { return Tensor{std::move(values), std::move(shape)}; }
// Sparse entries are (flat index, value) pairs, and absent cells read 0: {{1, 1.0}, {2, -1.0}}
// over shape {3} is written as [0.0, 1.0, -1.0].
Tensor sparse(std::vector<std::uint32_t> shape, SparseEntries entries) {
  return Tensor{std::move(entries), std::move(shape)};
}

// A table over `axes` with the given values and a support of ones.
EffectTable table(std::vector<AxisId> axes, Tensor values, double variance) {
  EffectTable t;
  std::vector<std::uint32_t> ids;
  for (const AxisId& a : axes) ids.push_back(a.raw);
  // The feature set comes from the axes' raw ids, taken in axis order.
  t.feature_set = FeatureSet::from_ids(ids);
  // The support takes its size from the dense expansion of values, so sparse tables also get a
  // full list of ones. It must be built before values is moved on the next line.
  t.support = dense(values.shape, DenseValues(values.dense_values().size(), 1.0));
  t.values = std::move(values);
  t.axes = std::move(axes);
  t.variance = variance;
  return t;
}

// Only the feature names and the objective are set; the rest of the schema keeps its defaults.
engine::ModelSchema schema_with(std::vector<std::string> names, loss::ObjectiveTag objective) {
  engine::ModelSchema s;
  s.feature_names = std::move(names);
  s.objective = objective;
  return s;
}

// ---- The golden export ---------------------------------------------------------------------------------
// Variances 0.25, 0.75 and 1.0 give Sobol shares 0.125, 0.375 and 0.5, so the [1] table comes first.

TableBank golden_bank() {
  TableBank bank;
  const AxisId age = axis(0, {0.1f});
  const AxisId zone = axis(1, {2.5f});
  const AxisId power = axis(2, {10.0f, 20.0f});
  EffectTable a = table({age}, dense({3}, {0.0, 0.5, -0.5}), 0.25);
  // Supports differ from the default ones so the golden text shows they are copied as given.
  a.support = dense({3}, {1.0, 2.0, 3.0});
  // The sparse zone values expand to [0.0, 1.0, -1.0] in the text.
  EffectTable b = table({zone}, sparse({3}, {{1, 1.0}, {2, -1.0}}), 0.75);
  b.support = dense({3}, {4.0, 0.0, 2.0});
  bank.tables = {a, b};
  FactoredTriple f;
  f.axes = {age, zone, power};
  f.feature_set = {0, 1, 2};
  f.variance = 1.0;
  // Low cells: age cell 1 (threshold 0.1), zone cells 0-1 (2.5, missing low), power cells 0-2 (20, missing low).
  f.boxes = {{{std::vector<std::uint8_t>{0, 1, 0}, {1, 1, 0}, {1, 1, 1, 0}},
              {0.5, -0.5, 0.25, -0.25, 1e16, -0.0, 1e-7, -2.0}}};
  bank.factored = {f};
  bank.grids = {{{0.1f}, 3, 0}, {{2.5f}, 3, 0}, {{10.0f, 20.0f}, 4, 0}};
  // Laplace 0.1 is an f32. The direct writer prints it as 0.1, while the sorted form prints its
  // f64 widening.
  bank.reference_measure = explain::ProductMarginals{0.1f};
  bank.intercept = -1.25;
  return bank;
}

// Log link, Tweedie loss and rho 1.5, which become the golden objective block.
const engine::ModelSchema GOLDEN_SCHEMA =
    schema_with({"age", "zone", "power"}, {loss::Link::Log, loss::LossId::Tweedie, 1.5f});

// Relativities are exp of the values: exp(0.5) = 1.6487212707001282, exp(-0.5) = 0.6065306597126334,
// exp(1) = 2.718281828459045, exp(-1) = 0.36787944117144233 (shortest round-trip digits).
constexpr const char* GOLDEN_TEXT = R"({
  "format_version": 1,
  "schema_version": 2,
  "mode": "Exact",
  "link": "Log",
  "objective": {
    "link": "Log",
    "loss": "Tweedie",
    "tweedie_rho": 1.5
  },
  "f0": -1.25,
  "reference_measure": {
    "ProductMarginals": {
      "laplace": 0.1
    }
  },
  "tables": [
    {
      "feature_set": [
        1
      ],
      "feature_names": [
        "zone"
      ],
      "axes": [
        {
          "raw": 1,
          "name": "zone",
          "borders": [
            2.5
          ],
          "cells": 3
        }
      ],
      "shape": [
        3
      ],
      "values": [
        0.0,
        1.0,
        -1.0
      ],
      "relativities": [
        1.0,
        2.718281828459045,
        0.36787944117144233
      ],
      "support": [
        4.0,
        0.0,
        2.0
      ],
      "variance": 0.75,
      "sobol": 0.375
    },
    {
      "feature_set": [
        0
      ],
      "feature_names": [
        "age"
      ],
      "axes": [
        {
          "raw": 0,
          "name": "age",
          "borders": [
            0.1
          ],
          "cells": 3
        }
      ],
      "shape": [
        3
      ],
      "values": [
        0.0,
        0.5,
        -0.5
      ],
      "relativities": [
        1.0,
        1.6487212707001282,
        0.6065306597126334
      ],
      "support": [
        1.0,
        2.0,
        3.0
      ],
      "variance": 0.25,
      "sobol": 0.125
    }
  ],
  "factored": [
    {
      "feature_set": [
        0,
        1,
        2
      ],
      "feature_names": [
        "age",
        "zone",
        "power"
      ],
      "boxes": [
        {
          "thresholds": [
            0.1,
            2.5,
            20.0
          ],
          "missing_left": [
            false,
            true,
            true
          ],
          "octants": [
            0.5,
            -0.5,
            0.25,
            -0.25,
            1e+16,
            -0.0,
            1e-7,
            -2.0
          ]
        }
      ],
      "variance": 1.0,
      "sobol": 0.5
    }
  ]
})";

// The direct writer keeps declared key order: format_version, schema_version, mode, link,
// objective, f0, reference_measure, tables, factored. Tables appear by Sobol share, so [1] with
// 0.375 comes before [0] with 0.125. Factored triples are written as boxes with no values, and no
// se_band key appears when a table carries none.
TEST(RatingExport, GoldenTextOfASmallBank) {
  const TableBank bank = golden_bank();
  const TableBank before = bank;
  // With no basis nothing is rebased, so f0 is the intercept, -1.25.
  const RatingExport e = to_rating_export(bank, loss::Link::Log, engine::Exact{}, GOLDEN_SCHEMA, std::nullopt);
  EXPECT_EQ(serialize::write_rating_export_json(e), GOLDEN_TEXT);
  // The export takes the bank by const reference and leaves its tables as they were.
  EXPECT_EQ(bank.tables[1].values, before.tables[1].values) << "the bank is only read";

  // A band tensor, when a table carries one, is written between the support and the variance.
  TableBank banded = golden_bank();
  // Table [0] (age) gets a band with cell 2 at 0.5. It expands to [0.0, 0.0, 0.5], and the
  // searched text starts at the end of age's support list.
  banded.tables[0].se_band = sparse({3}, {{2, 0.5}});
  const std::string text = serialize::write_rating_export_json(
      to_rating_export(banded, loss::Link::Log, engine::Exact{}, GOLDEN_SCHEMA, std::nullopt));
  EXPECT_NE(text.find(R"(        3.0
      ],
      "se_band": [
        0.0,
        0.0,
        0.5
      ],
      "variance": 0.25,)"),
            std::string::npos)
      << text;
}

// ---- Rebasing ------------------------------------------------------------------------------------------

// Tables [0] (3 cells), [0, 1] (3 x 4), [1] (sparse, 4 cells) and [2] (2 cells), with values that are not
// exact binary fractions so that rounding shows.
TableBank rebasing_bank() {
  TableBank bank;
  const AxisId a0 = axis(0, {1.0f});
  const AxisId a1 = axis(1, {1.0f, 2.0f});
  const AxisId a2 = axis(2, {});
  bank.tables.push_back(table({a0}, dense({3}, {0.3, -0.7, 1.1}), 0.2));
  DenseValues pair;
  // Row-major over 3 x 4, so flat index i = 4 * cell0 + cell1. Cell (1, 2) is i = 6, about 0.15.
  for (int i = 0; i < 12; ++i) pair.push_back(0.1 * i - 0.45);
  bank.tables.push_back(table({a0, a1}, dense({3, 4}, pair), 0.1));
  // Table [1] holds only cells 1 and 3; cells 0 and 2 read 0.
  bank.tables.push_back(table({a1}, sparse({4}, {{1, 0.9}, {3, -0.35}}), 0.3));
  bank.tables.push_back(table({a2}, dense({2}, {-0.2, 0.2}), 0.4));
  bank.reference_measure = explain::Uniform{};
  bank.intercept = 0.77;
  return bank;
}

// A missing set records a failure but still returns a table, so the caller can go on. This needs
// at least one exported table.
const RatingTable& find_table(const RatingExport& e, std::vector<std::uint32_t> set) {
  for (const RatingTable& t : e.tables) {
    if (t.feature_set == set) return t;
  }
  ADD_FAILURE() << "no exported table for the set";
  return e.tables.front();
}

// Row-major index into an exported table's lists at one cell per raw feature.
std::size_t flat_of(const RatingTable& t, std::span<const std::uint32_t> cells) {
  std::size_t flat = 0;
  for (std::size_t k = 0; k < t.feature_set.size(); ++k) flat = flat * t.shape[k] + cells[t.feature_set[k]];
  return flat;
}

double exported_at(const RatingTable& t, std::span<const std::uint32_t> cells) { return t.values.at(flat_of(t, cells)); }

double bank_at(const EffectTable& t, std::span<const std::uint32_t> cells) {
  std::vector<std::uint64_t> coord;
  for (const std::uint32_t raw : t.feature_set) coord.push_back(cells[raw]);
  // The bank tensor takes one coordinate per axis, and its result is dereferenced without a check.
  return *t.values.at(coord);
}

TEST(RatingExport, RebasingKeepsEveryCellsScoreAndZeroesTheBaseCells) {
  const TableBank bank = rebasing_bank();
  const TableBank before = bank;
  const engine::ModelSchema schema =
      schema_with({"a", "b", "c"}, {loss::Link::Log, loss::LossId::Poisson, std::nullopt});
  // [1] is rebased on an absent sparse cell (value 0); the second reference for [0] is never used; [2] has no
  // reference and keeps its values.
  const RatingBasis basis{{{{0}, {2}}, {{0, 1}, {1, 2}}, {{1}, {2}}, {{0}, {1}}}};
  const RatingExport e = to_rating_export(bank, loss::Link::Log, engine::Exact{}, schema, basis);

  const double base0 = 1.1;
  // Read from the bank rather than written as a literal, because 0.1 * 6 - 0.45 is not an exact
  // binary fraction.
  const double base01 = bank.tables[1].values.at(std::vector<std::uint64_t>{1, 2}).value();
  // The grouping fixes the order of the additions: intercept, then [0], [0, 1] and [1] as they
  // stand in the bank. This lets the test compare exactly; [2] adds nothing.
  EXPECT_EQ(e.f0, ((0.77 + base0) + base01) + 0.0) << "each base value moves into f0 in bank order";

  struct Base {
    std::vector<std::uint32_t> set;
    std::vector<std::uint32_t> cells;  // one per raw feature 0, 1, 2
  };
  // Each rebased base cell reads exactly 0, and its relativity is exp(0) = 1.
  for (const Base& b : std::vector<Base>{{{0}, {2, 0, 0}}, {{0, 1}, {1, 2, 0}}, {{1}, {0, 2, 0}}}) {
    const RatingTable& t = find_table(e, b.set);
    EXPECT_EQ(exported_at(t, b.cells), 0.0);
    EXPECT_EQ(t.relativities->at(flat_of(t, b.cells)), 1.0);
  }
  EXPECT_EQ(find_table(e, {2}).values, (std::vector<double>{-0.2, 0.2}));
  // The sparse [1] is written densely, and its base value of 0 leaves it unchanged.
  EXPECT_EQ(find_table(e, {1}).values, (std::vector<double>{0.0, 0.9, 0.0, -0.35}));

  // Every prediction is unchanged: f0 plus the tables at any cell equals the bank's intercept plus its tables.
  std::vector<std::uint32_t> cells(3);
  // All 3 x 4 x 2 = 24 cell combinations. The tolerance allows for rounding when base values move
  // between the tables and f0.
  for (cells[0] = 0; cells[0] < 3; ++cells[0]) {
    for (cells[1] = 0; cells[1] < 4; ++cells[1]) {
      for (cells[2] = 0; cells[2] < 2; ++cells[2]) {
        double exported = e.f0;
        for (const RatingTable& t : e.tables) exported += exported_at(t, cells);
        double original = bank.intercept;
        for (const EffectTable& t : bank.tables) original += bank_at(t, cells);
        EXPECT_NEAR(exported, original, 1e-14) << cells[0] << " " << cells[1] << " " << cells[2];
      }
    }
  }
  // Every cell of a rebased table moves by the same amount.
  const RatingTable& pair = find_table(e, {0, 1});
  const DenseValues original_pair = bank.tables[1].values.dense_values();
  // Rebasing adds the negated base to each value, so exact equality holds.
  for (std::size_t i = 0; i < pair.values.size(); ++i) EXPECT_EQ(pair.values[i], original_pair[i] + -base01);
  for (std::size_t i = 0; i < bank.tables.size(); ++i) {
    EXPECT_EQ(bank.tables[i].values, before.tables[i].values) << "rebasing works on copies";
  }
  EXPECT_EQ(bank.intercept, before.intercept);
}

TEST(RatingExport, WithoutABasisNothingIsShifted) {
  const TableBank bank = rebasing_bank();
  const engine::ModelSchema schema =
      schema_with({"a", "b", "c"}, {loss::Link::Identity, loss::LossId::SquaredError, std::nullopt});
  // An absent basis and an empty reference list both leave f0 at the intercept and every table at
  // the dense expansion of its bank values.
  for (const std::optional<RatingBasis>& basis : {std::optional<RatingBasis>{}, std::optional{RatingBasis{}}}) {
    const RatingExport e = to_rating_export(bank, loss::Link::Identity, engine::Exact{}, schema, basis);
    EXPECT_EQ(e.f0, 0.77);
    for (const EffectTable& t : bank.tables) {
      EXPECT_EQ(find_table(e, {t.feature_set.begin(), t.feature_set.end()}).values, t.values.dense_values());
    }
  }
}

// ---- Relativities --------------------------------------------------------------------------------------

TEST(RatingExport, RelativitiesAreExpOfTheClampedRebasedValuesForALogLinkOnly) {
  TableBank bank;
  // Values beyond +-30, a NaN, a tiny positive value and -0.0 exercise the clamp before exp.
  const DenseValues values = {100.0, -100.0, NaN, 0.25, 30.0, -31.0, 1e-300, -0.0};
  bank.tables.push_back(table({axis(0, {1, 2, 3, 4, 5, 6})}, dense({8}, values), 1.0));
  const engine::ModelSchema schema = schema_with({"x"}, {loss::Link::Log, loss::LossId::Gamma, std::nullopt});

  const RatingExport plain = to_rating_export(bank, loss::Link::Log, engine::Exact{}, schema, std::nullopt);
  const std::vector<double>& rel = plain.tables[0].relativities.value();
  ASSERT_EQ(rel.size(), values.size());
  // The clamp limits values to [-30, 30] and leaves NaN, 1e-300 and -0.0 as they are.
  const std::vector<double> clamped = {30.0, -30.0, NaN, 0.25, 30.0, -30.0, 1e-300, -0.0};
  for (std::size_t i = 0; i < rel.size(); ++i) {
    SCOPED_TRACE(i);
    if (std::isnan(clamped[i])) {
      EXPECT_TRUE(std::isnan(rel[i]));
    } else {
      EXPECT_EQ(rel[i], std::exp(clamped[i]));
    }
  }

  // Rebased on cell 3 (0.25): values lose 0.25 first, then the relativities follow the rebased values.
  const RatingExport rebased =
      to_rating_export(bank, loss::Link::Log, engine::Exact{}, schema, RatingBasis{{{{0}, {3}}}});
  const RatingTable& t = rebased.tables[0];
  // The bank's intercept is left at its default and only the base 0.25 is added.
  EXPECT_EQ(rebased.f0, 0.25);
  EXPECT_EQ(t.relativities->at(3), 1.0);
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    SCOPED_TRACE(i);
    // NaN minus 0.25 is still NaN, which equality cannot show, so NaN is checked separately.
    EXPECT_TRUE(t.values[i] == values[i] + -0.25 || (std::isnan(t.values[i]) && std::isnan(values[i])));
    // The clamp applies after rebasing: 100 becomes 99.75 and then 30.
    const double v = std::min(std::max(t.values[i], -30.0), 30.0);
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(t.relativities->at(i)));
    } else {
      EXPECT_EQ(t.relativities->at(i), std::exp(v));
    }
  }

  // For Identity and Logit links the relativities are absent and written as null. With no band on
  // any table, no se_band key is written.
  for (const loss::Link link : {loss::Link::Identity, loss::Link::Logit}) {
    SCOPED_TRACE(loss::link_name(link));
    const RatingExport e = to_rating_export(bank, link, engine::Exact{}, schema, std::nullopt);
    EXPECT_FALSE(e.tables[0].relativities.has_value());
    EXPECT_EQ(e.link, link);
    const std::string text = serialize::write_rating_export_json(e);
    EXPECT_NE(text.find("\"relativities\": null,\n"), std::string::npos);
    EXPECT_EQ(text.find("se_band"), std::string::npos);
  }
}

// ---- Order of the tables -------------------------------------------------------------------------------

TEST(RatingExport, TablesSortBySobolDescendingUnderTotalOrderThenBySet) {
  // The share is variance over total variance. Ties in share keep ascending feature sets.
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<std::uint32_t>, double>> tables;  // set and variance, bank order
    std::vector<std::vector<std::uint32_t>> expected;
  };
  const std::vector<Case> cases = {
      {"equal shares keep ascending sets", {{{0}, 1.0}, {{0, 1}, 1.0}, {{1}, 1.0}}, {{0}, {0, 1}, {1}}},
      {"larger share first", {{{0}, 1.0}, {{0, 1}, 3.0}, {{1}, 2.0}}, {{0, 1}, {1}, {0}}},
      {"-0.0 after +0.0", {{{0}, -0.0}, {{1}, 0.0}, {{2}, 1.0}}, {{2}, {1}, {0}}},
      {"a zero total gives every share 0", {{{2}, 0.0}, {{0, 2}, 0.0}}, {{0, 2}, {2}}},
  };
  const engine::ModelSchema schema =
      schema_with({"a", "b", "c"}, {loss::Link::Identity, loss::LossId::SquaredError, std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank bank;
    for (const auto& [ids, variance] : c.tables) {
      std::vector<AxisId> axes;
      std::vector<std::uint32_t> shape;
      for (const std::uint32_t raw : ids) {
        axes.push_back(axis(raw, {}));
        shape.push_back(2);
      }
      // Every axis has 2 cells, so a table of order k has 2^k cells.
      const std::size_t cells = std::size_t{1} << ids.size();
      bank.tables.push_back(table(axes, dense(shape, DenseValues(cells, 0.0)), variance));
    }
    const RatingExport e = to_rating_export(bank, loss::Link::Identity, engine::Exact{}, schema, std::nullopt);
    std::vector<std::vector<std::uint32_t>> order;
    for (const RatingTable& t : e.tables) order.push_back(t.feature_set);
    EXPECT_EQ(order, c.expected);
    // Shares are the bank's Sobol shares.
    for (const explain::SobolEntry& s : explain::sobol(bank)) {
      // The sign is checked separately because EXPECT_EQ treats -0.0 and +0.0 as equal.
      EXPECT_EQ(std::signbit(find_table(e, {s.feature_set.begin(), s.feature_set.end()}).sobol), std::signbit(s.share));
      EXPECT_EQ(find_table(e, {s.feature_set.begin(), s.feature_set.end()}).sobol, s.share);
    }
  }
}

// ---- Refusals ------------------------------------------------------------------------------------------

// Tables [0] and [0, 3] over 3 x 4 cells, and a factored triple [0, 1, 2].
TableBank refusal_bank() {
  TableBank bank;
  const AxisId a0 = axis(0, {1.0f});
  const AxisId a3 = axis(3, {1.0f, 2.0f});
  bank.tables.push_back(table({a0}, dense({3}, {0.0, 1.0, 2.0}), 1.0));
  // The one sparse entry, flat 6 over 3 x 4, is cell (1, 2). Raw id 3 needs a fourth schema name.
  bank.tables.push_back(table({a0, a3}, sparse({3, 4}, {{6, 5.0}}), 1.0));
  FactoredTriple f;
  f.axes = {a0, axis(1, {1.0f}), axis(2, {1.0f})};
  f.feature_set = {0, 1, 2};
  bank.factored.push_back(f);
  return bank;
}

TEST(RatingExport, RefusalsWithTheirKindsAndTexts) {
  const engine::ModelSchema schema =
      schema_with({"a", "b", "c", "d"}, {loss::Link::Log, loss::LossId::Poisson, std::nullopt});
  struct Case {
    const char* name;
    engine::ExactnessMode mode;
    std::optional<RatingBasis> basis;
    const char* message;
  };
  // Checks run in this order: exactness mode first, so an approximate model fails even with a bad
  // basis. Then each reference in list order is checked against factored sets and against the
  // bank's sets with ids in the same order. Then come the coordinate count and the range: a
  // coordinate must be below its axis cell count, so 4 on a 4-cell axis fails.
  const std::vector<Case> cases = {
      {"approximate model, even with a bad basis", engine::Approximate{"bagged soup is not exact"},
       RatingBasis{{{{9}, {0}}}}, "exactness firewall: bagged soup is not exact"},
      {"factored set, whatever its coordinates", engine::Exact{}, RatingBasis{{{{0, 1, 2}, {99}}}},
       "invalid config: rating basis cannot rebase factored high-order effect [0, 1, 2]"},
      {"ids in another order", engine::Exact{}, RatingBasis{{{{3, 0}, {1, 2}}}},
       "invalid config: rating basis references support [3, 0] not present in the bank"},
      {"empty set", engine::Exact{}, RatingBasis{{{{}, {}}}},
       "invalid config: rating basis references support [] not present in the bank"},
      {"references are checked in list order, before any table", engine::Exact{},
       RatingBasis{{{{0}, {7}}, {{1}, {0}}, {{0, 1, 2}, {0, 0, 0}}}},
       "invalid config: rating basis references support [1] not present in the bank"},
      {"too few coordinates", engine::Exact{}, RatingBasis{{{{0, 3}, {1}}}},
       "shape mismatch: rating basis for order-2 table has 1 coordinates"},
      {"too many coordinates", engine::Exact{}, RatingBasis{{{{0}, {1, 1}}}},
       "shape mismatch: rating basis for order-1 table has 2 coordinates"},
      {"coordinate at the cell count", engine::Exact{}, RatingBasis{{{{0, 3}, {1, 4}}}},
       "internal bug: rating basis coordinate escaped table"},
      {"coordinate far beyond", engine::Exact{}, RatingBasis{{{{0}, {4294967295u}}}},
       "internal bug: rating basis coordinate escaped table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { to_rating_export(refusal_bank(), loss::Link::Log, c.mode, schema, c.basis); }),
              c.message);
  }

  // A schema too short for a table's raw id; the basis coordinates of a table are checked before its names.
  const engine::ModelSchema short_schema =
      schema_with({"a", "b", "c"}, {loss::Link::Log, loss::LossId::Poisson, std::nullopt});
  // Table [0, 3] needs a name for raw 3, which the three-name schema lacks.
  EXPECT_EQ(error_of([&] {
              to_rating_export(refusal_bank(), loss::Link::Log, engine::Exact{}, short_schema, std::nullopt);
            }),
            "shape mismatch: schema missing feature name for raw 3");
  // Coordinate 3 exceeds the 3-cell axis 0, and that check fires before the missing name for raw
  // 3.
  EXPECT_EQ(error_of([&] {
              to_rating_export(refusal_bank(), loss::Link::Log, engine::Exact{}, short_schema,
                               RatingBasis{{{{0, 3}, {3, 0}}}});
            }),
            "internal bug: rating basis coordinate escaped table");
  // The last cell of each axis is a valid base.
  EXPECT_EQ(error_of([&] {
              // 2 and 3 are the last cells of the 3-cell and 4-cell axes.
              to_rating_export(refusal_bank(), loss::Link::Log, engine::Exact{}, schema, RatingBasis{{{{0, 3}, {2, 3}}}});
            }),
            "no error");
}

// A table whose cells cannot be listed fails the export; it is never written with an empty value list.
TEST(RatingExport, ATableThatCannotBeListedFailsInsteadOfExportingNoCells) {
  TableBank bank;
  // The cell count (2^32 - 1)^3 exceeds the u64 range. Both the plain path and the rebasing path
  // must report it rather than list no cells.
  const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
  EffectTable t;
  t.feature_set = {0, 1, 2};
  t.axes = {axis(0, {}), axis(1, {}), axis(2, {})};
  t.values = sparse({huge, huge, huge}, {{5, 1.0}});
  t.support = sparse({huge, huge, huge}, {});
  bank.tables.push_back(t);
  const engine::ModelSchema schema =
      schema_with({"a", "b", "c"}, {loss::Link::Log, loss::LossId::Poisson, std::nullopt});
  for (const std::optional<RatingBasis>& basis :
       {std::optional<RatingBasis>{}, std::optional{RatingBasis{{{{0, 1, 2}, {0, 0, 5}}}}}}) {
    EXPECT_EQ(error_of([&] { to_rating_export(bank, loss::Link::Log, engine::Exact{}, schema, basis); }),
              "internal bug: tensor shape overflows u64");
  }
}

// ---- A bank explained from a model ---------------------------------------------------------------------

engine::ObliviousTree tree(std::vector<engine::Split> splits, std::array<float, 8> leaves) {
  engine::ObliviousTree t;
  // The depth equals the number of splits, and leaves past 2^depth stay 0.
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

// Three numeric axes and trees of orders 1 to 3, under a log link.
engine::Model log_model() {
  engine::Model m;
  m.f0 = -2.0f;
  // The cell counts 5, 4 and 3 match the code ranges of the serve rows below.
  m.grids = {{{1.0f, 2.0f, 3.0f}, 5, 0}, {{10.0f, 20.0f}, 4, 0}, {{0.5f}, 3, 0}};
  for (std::uint32_t a = 0; a < 3; ++a) m.provenance.push_back({data::FeatureId{a}, data::AxisKind::numeric()});
  m.trees = {
      {0.5f, tree({{0, 2, true}}, {0.4f, -0.3f})},
      {0.5f, tree({{1, 1, false}, {0, 3, true}}, {1.0f, -0.5f, 0.25f, 0.125f})},
      {0.25f, tree({{2, 1, true}, {0, 1, false}, {1, 2, true}}, {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.5f, -2.0f, 0.25f})},
  };
  m.link = loss::Link::Log;
  m.mode = engine::Exact{};
  m.schema.feature_names = {"age", "zone", "power"};
  m.schema.feature_kinds = {data::AxisKind::numeric(), data::AxisKind::numeric(), data::AxisKind::numeric()};
  m.schema.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  return m;
}

TEST(RatingExport, RebasedExportOfAnExplainedModelReproducesEveryRow) {
  const engine::Model m = log_model();
  m.validate();
  data::BinnedMatrix serve;
  serve.grids = m.grids;
  serve.provenance = m.provenance;
  serve.n_rows = 60;  // every combination of codes: 5 x 4 x 3
  serve.columns.resize(3);
  // Codes r % 5, (r / 5) % 4 and r / 20 cover each combination once: r = 37 gives 2, 3 and 1.
  for (std::uint32_t r = 0; r < serve.n_rows; ++r) {
    serve.columns[0].push_back(static_cast<std::uint8_t>(r % 5));
    serve.columns[1].push_back(static_cast<std::uint8_t>((r / 5) % 4));
    serve.columns[2].push_back(static_cast<std::uint8_t>(r / 20));
  }
  const TableBank bank =
      explain::explain_with_budget(m, serve, explain::ProductMarginals{1.0f}, explain::TableBudget{});
  ASSERT_FALSE(bank.tables.empty());

  // Every effect table rebased on its last cell.
  RatingBasis basis;
  for (const EffectTable& t : bank.tables) {
    std::vector<std::uint32_t> coord;
    // The last cell on each axis is extent - 1, so the base is the final flat entry.
    for (const std::uint32_t e : t.values.shape) coord.push_back(e - 1);
    basis.reference.push_back({{t.feature_set.begin(), t.feature_set.end()}, coord});
  }
  const RatingExport e = to_rating_export(bank, m.link, m.mode, m.schema, basis);
  ASSERT_EQ(e.tables.size(), bank.tables.size());
  ASSERT_EQ(e.factored.size(), bank.factored.size());
  for (const RatingTable& t : e.tables) {
    // The final flat entry is the base, so it reads 0 and its relativity is 1.
    EXPECT_EQ(t.values.back(), 0.0);
    EXPECT_EQ(t.relativities->back(), 1.0);
    for (std::size_t k = 0; k < t.axes.size(); ++k) {
      EXPECT_EQ(t.axes[k].name, m.schema.feature_names[t.feature_set[k]]);
      EXPECT_EQ(t.axes[k].cells, t.shape[k]);
    }
  }

  const explain::MergedGrids merged = explain::MergedGrids::from_model(m);
  const double tolerance = 1e-5;  // well above the f32 rounding of three trees
  for (std::uint32_t r = 0; r < serve.n_rows; ++r) {
    SCOPED_TRACE(r);
    const std::vector<std::uint8_t> row = {serve.columns[0][r], serve.columns[1][r], serve.columns[2][r]};
    std::vector<std::uint32_t> cells;
    // Model bin codes are mapped to table cells through the merged grids before lookup.
    for (std::uint32_t raw = 0; raw < 3; ++raw) cells.push_back(merged.axis(raw).model_bin_to_cell(row[raw]));
    double exported = e.f0;
    for (const RatingTable& t : e.tables) exported += exported_at(t, cells);
    // Factored triples are taken from the bank because rebasing leaves them as they are.
    for (const FactoredTriple& f : bank.factored) exported += f.eval(cells);  // never rebased
    EXPECT_NEAR(exported, m.ensemble_f64(row), tolerance);
    // The rebased export must agree with both the model's own score and the bank's score.
    EXPECT_NEAR(exported, explain::score(bank, cells), tolerance);
  }
  // The direct writer opens with format_version.
  EXPECT_EQ(serialize::write_rating_export_json(e).rfind("{\n  \"format_version\": 1,\n", 0), 0u);
}

// ---- The multiclass form -------------------------------------------------------------------------------

TableBank small_class_bank(double intercept) {
  TableBank bank;
  bank.tables.push_back(table({axis(0, {0.1f})}, dense({3}, {0.0, 0.5, -0.5}), 0.25));
  bank.reference_measure = explain::ProductMarginals{0.1f};
  bank.intercept = intercept;
  return bank;
}

// Keys of every object in byte order, f32 fields (laplace, borders) as the text of their f64 widening.
constexpr const char* MULTICLASS_TEXT = R"({
  "a": {
    "f0": 2.0,
    "factored": [],
    "format_version": 1,
    "link": "Identity",
    "mode": "Exact",
    "objective": {
      "link": "Identity",
      "loss": "Softmax",
      "tweedie_rho": null
    },
    "reference_measure": {
      "ProductMarginals": {
        "laplace": 0.10000000149011612
      }
    },
    "schema_version": 2,
    "tables": [
      {
        "axes": [
          {
            "borders": [
              0.10000000149011612
            ],
            "cells": 3,
            "name": "x",
            "raw": 0
          }
        ],
        "feature_names": [
          "x"
        ],
        "feature_set": [
          0
        ],
        "relativities": null,
        "shape": [
          3
        ],
        "sobol": 1.0,
        "support": [
          1.0,
          1.0,
          1.0
        ],
        "values": [
          0.0,
          0.5,
          -0.5
        ],
        "variance": 0.25
      }
    ]
  },
  "b": {
    "f0": 1.0,
    "factored": [],
    "format_version": 1,
    "link": "Identity",
    "mode": "Exact",
    "objective": {
      "link": "Identity",
      "loss": "Softmax",
      "tweedie_rho": null
    },
    "reference_measure": {
      "ProductMarginals": {
        "laplace": 0.10000000149011612
      }
    },
    "schema_version": 2,
    "tables": [
      {
        "axes": [
          {
            "borders": [
              0.10000000149011612
            ],
            "cells": 3,
            "name": "x",
            "raw": 0
          }
        ],
        "feature_names": [
          "x"
        ],
        "feature_set": [
          0
        ],
        "relativities": null,
        "shape": [
          3
        ],
        "sobol": 1.0,
        "support": [
          1.0,
          1.0,
          1.0
        ],
        "values": [
          0.0,
          0.5,
          -0.5
        ],
        "variance": 0.25
      }
    ]
  }
})";

// Labels are inserted as b then a, but the writer emits them in byte order. Under the Identity
// link relativities are null, and the single table's share is 1.0.
TEST(RatingExportsByLabel, GoldenTextWithLabelsAndKeysInByteOrder) {
  const engine::ModelSchema schema =
      schema_with({"x"}, {loss::Link::Identity, loss::LossId::Softmax, std::nullopt});
  serialize::RatingExportsByLabel by_label;
  // Class order b, a: the object starts with a.
  by_label.insert("b", to_rating_export(small_class_bank(1.0), loss::Link::Identity, engine::Exact{}, schema,
                                        std::nullopt));
  by_label.insert("a", to_rating_export(small_class_bank(2.0), loss::Link::Identity, engine::Exact{}, schema,
                                        std::nullopt));
  EXPECT_EQ(by_label.write(), MULTICLASS_TEXT);
}

// An empty collection writes "{}".
TEST(RatingExportsByLabel, LabelOrderRepeatsAndEmpty) {
  EXPECT_EQ(serialize::RatingExportsByLabel{}.write(), "{}");

  const engine::ModelSchema schema =
      schema_with({"x"}, {loss::Link::Identity, loss::LossId::Softmax, std::nullopt});
  const auto export_with = [&](double f0) {
    return to_rating_export(small_class_bank(f0), loss::Link::Identity, engine::Exact{}, schema, std::nullopt);
  };
  serialize::RatingExportsByLabel by_label;
  // Byte order: upper case before lower case, and a UTF-8 lead byte (0xC3) after every ASCII letter.
  const std::vector<std::string> labels = {"\xc3\xa9t\xc3\xa9", "z", "Z", "a", "z"};
  for (std::size_t i = 0; i < labels.size(); ++i) by_label.insert(labels[i], export_with(10.0 + static_cast<double>(i)));
  const std::string text = by_label.write();
  std::vector<std::string> keys;
  std::vector<std::string> f0s;
  // Each top-level key starts after a newline, two spaces and a quote, four bytes in all. Its f0
  // is the text after "\"f0\": " up to the next comma.
  for (std::size_t at = text.find("\n  \""); at != std::string::npos; at = text.find("\n  \"", at + 1)) {
    const std::size_t end = text.find('"', at + 4);
    keys.push_back(text.substr(at + 4, end - at - 4));
    const std::size_t f0 = text.find("\"f0\": ", end);
    f0s.push_back(text.substr(f0 + 6, text.find(',', f0) - f0 - 6));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "z", "\xc3\xa9t\xc3\xa9"}));
  // A label met again holds the later class's export (z: class 4, f0 14).
  EXPECT_EQ(f0s, (std::vector<std::string>{"12.0", "13.0", "14.0", "10.0"}));
}

TEST(RatingExportsByLabel, SortedFormOfTheGoldenExport) {
  const RatingExport e =
      to_rating_export(golden_bank(), loss::Link::Log, engine::Exact{}, GOLDEN_SCHEMA, std::nullopt);
  const std::string text = serialize::write_sorted_export_json(e);
  // Top-level keys in byte order, and the nested records' keys too.
  const std::vector<std::string> in_order = {
      "\n  \"f0\": -1.25,",        "\n  \"factored\": [",         "\n  \"format_version\": 1,",
      "\n  \"link\": \"Log\",",    "\n  \"mode\": \"Exact\",",    "\n  \"objective\": {",
      "\"tweedie_rho\": 1.5\n",    "\n  \"reference_measure\": {", "\"laplace\": 0.10000000149011612\n",
      "\n  \"schema_version\": 2,", "\n  \"tables\": ["};
  std::size_t from = 0;
  // Each piece is searched from the end of the previous match, so the pieces must appear in this
  // order. tweedie_rho and laplace are checked inside their nested objects, and laplace shows its
  // widened digits.
  for (const std::string& piece : in_order) {
    const std::size_t at = text.find(piece, from);
    ASSERT_NE(at, std::string::npos) << piece;
    from = at + piece.size();
  }
  // The factored box reads missing_left, octants, thresholds, the thresholds widened.
  const std::string box = R"("boxes": [
        {
          "missing_left": [
            false,
            true,
            true
          ],
          "octants": [
            0.5,
            -0.5,
            0.25,
            -0.25,
            1e+16,
            -0.0,
            1e-7,
            -2.0
          ],
          "thresholds": [
            0.10000000149011612,
            2.5,
            20.0
          ]
        }
      ],
      "feature_names": [)";
  // The box keys are sorted too, and the f32 thresholds are widened while the octants keep their
  // f64 digits.
  EXPECT_NE(text.find(box), std::string::npos) << text;
  // The tables keep their sorted order ([1] before [0]); the relativities stay f64 digits.
  EXPECT_LT(text.find("\"name\": \"zone\""), text.find("\"name\": \"age\""));
  EXPECT_NE(text.find("1.6487212707001282"), std::string::npos);
  // Non-finite numbers are null in both forms.
  RatingExport nan = e;
  nan.f0 = NaN;
  nan.tables[0].variance = std::numeric_limits<double>::infinity();
  // In the sorted form variance is a table's last key, so it ends with a newline.
  const std::string sorted_nan = serialize::write_sorted_export_json(nan);
  EXPECT_NE(sorted_nan.find("\"f0\": null,"), std::string::npos);
  EXPECT_NE(sorted_nan.find("\"variance\": null\n"), std::string::npos);
  const std::string direct_nan = serialize::write_rating_export_json(nan);
  EXPECT_NE(direct_nan.find("\"f0\": null,"), std::string::npos);
  // In the direct form sobol follows variance, so variance ends with a comma.
  EXPECT_NE(direct_nan.find("\"variance\": null,"), std::string::npos);
}

}  // namespace
