/*
 * Checks how float values become one-byte bin codes against a sorted border grid, and how
 * bin_columns turns equal-length columns into a binned matrix. bin codes one value and bin_values
 * codes a vector in order. bin_columns checks the config, the column lengths and the weights
 * first. It then builds one grid per column with build_grid, codes the column with bin_values and
 * records a numeric provenance under the column's index. Further tests require results that do not
 * depend on pool size, the error of the lowest-indexed failing column, and bin_owned_columns
 * matching bin_columns while freeing each handed-over column.
 */
#include "data/bin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/grid.h"
#include "error.h"
#include "test_support.h"
#include "util/pool.h"

using namespace kelvarion;
using kelvarion::test_support::expect_error;
using data::BinConfig;
using data::BorderGrid;
using data::bin::bin;
using data::bin::bin_columns;
using data::bin::bin_values;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Sets n_bins to the border count plus two: code 0 is for NaN, and there is one code per interval
// the borders cut. So {1, 2} gives n_bins 4 and codes 0 to 3. The uint16 field can hold counts
// past 255, which the u8 boundary tests need.
BorderGrid grid_of(std::vector<float> borders) {
  BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

// Unit-spaced borders make a value's code easy to read off. For example, 253.0 in
// counting_grid(254) has 253 borders (0 to 252) strictly below it, which gives code 254.
BorderGrid counting_grid(int n_borders) {  // borders 0, 1, ..., n_borders - 1
  std::vector<float> b;
  for (int i = 0; i < n_borders; ++i) b.push_back(static_cast<float>(i));
  return grid_of(b);
}

}  // namespace

// Code = 1 + number of borders strictly below the value; NaN takes 0; bins are closed on the right.
TEST(Bin, CodesOfValues) {
  struct Case {
    BorderGrid grid;
    float value;
    std::uint8_t code;
  };
  // For g12, 1.5 has border 1 strictly below it but not border 2, so its code is 1 + 1 = 2. The
  // value 2.0 equals a border and still counts only one. With no borders, every non-NaN value
  // falls in code 1, infinities included.
  const BorderGrid g12 = grid_of({1.0f, 2.0f});
  const BorderGrid zero = grid_of({0.0f});
  const BorderGrid none = grid_of({});
  const std::vector<Case> cases = {
      {g12, NaN, 0},  {g12, -INF, 1}, {g12, 0.5f, 1}, {g12, 1.0f, 1}, {g12, 1.5f, 2}, {g12, 2.0f, 2},
      {g12, 2.5f, 3}, {g12, INF, 3},
      // A value equal to a border stays below it, for either sign of zero.
      {zero, -0.0f, 1}, {zero, 0.0f, 1}, {zero, 1e-45f, 2}, {zero, -1e-45f, 1},
      {none, NaN, 0}, {none, -INF, 1}, {none, 0.0f, 1}, {none, INF, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bin(c.grid, c.value), c.code) << "value " << c.value << " borders " << c.grid.borders.size();
  }
}

// Code 255 is the largest a u8 holds: in counting_grid(254), 1000 has all 254 borders below it,
// and 1 + 254 = 255 is accepted.
TEST(Bin, CodeLimitAtTheU8Boundary) {
  const BorderGrid g254 = counting_grid(254);  // n_bins 256 would not fit, but code 255 itself does
  EXPECT_EQ(bin(g254, 1000.0f), 255);
  EXPECT_EQ(bin(g254, 253.0f), 254);
  const BorderGrid g255 = counting_grid(255);
  EXPECT_EQ(bin(g255, 254.0f), 255);  // 254 borders strictly below: still a valid code
  EXPECT_EQ(bin(g255, -1.0f), 1);
  EXPECT_EQ(bin(g255, NaN), 0);
  // 254.5 has 255 borders (0 to 254) strictly below it, so its code would be 256, which is past
  // u8, and bin reports an Internal error.
  expect_error([&] { bin(g255, 254.5f); }, ErrorKind::Internal,
               "internal bug: bin index exceeded u8 (borders.len() > 253?)");
  const std::vector<float> values = {1.0f, 300.0f};
  // bin_values stops with the same error when any element overflows, even though the first value,
  // 1.0, codes fine.
  expect_error([&] { bin_values(values, g255); }, ErrorKind::Internal,
               "internal bug: bin index exceeded u8 (borders.len() > 253?)");
}

// Codes come back in input order, one per value, and an empty input gives an empty vector.
TEST(Bin, BinValuesKeepsOrder) {
  const BorderGrid g = grid_of({1.0f, 2.0f});
  EXPECT_TRUE(bin_values(std::vector<float>{}, g).empty());
  EXPECT_EQ(bin_values(std::vector<float>{2.5f, NaN, 1.0f, 1.5f, -INF}, g), (std::vector<std::uint8_t>{3, 0, 1, 2, 1}));
}

TEST(BinColumns, EmptyAndShapeErrors) {
  const BinConfig cfg;
  // No columns and no weights give an empty matrix rather than an error: zero rows, zero axes, no
  // grids and no provenance.
  const auto empty = bin_columns({}, std::nullopt, cfg, 0);
  EXPECT_EQ(empty.n_rows, 0u);
  EXPECT_EQ(empty.n_axes(), 0u);
  EXPECT_TRUE(empty.grids.empty() && empty.provenance.empty());
  const std::vector<float> no_weights;
  EXPECT_EQ(bin_columns({}, no_weights, cfg, 0).n_rows, 0u);  // length 0 matches 0 rows

  const std::vector<std::vector<float>> unequal = {{1, 2, 3}, {1, 2}};
  const std::vector<std::vector<float>> three = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<float> w2 = {1, 1};
  const std::vector<float> w3 = {1, 1, 1};
  BinConfig bad;
  // A max_bin below 2 is refused, which makes this config invalid for the first case.
  bad.max_bin = 1;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> columns;
    std::optional<std::vector<float>> weights;
    BinConfig cfg;
    ErrorKind kind;
    std::string display;
  };
  // The cases fix the order of checks: the config before any shape, and equal column lengths
  // before the weight length. Weights are measured against n_rows, which is 0 when there are no
  // columns.
  const std::vector<Case> cases = {
      {"config first", unequal, w2, bad, ErrorKind::InvalidConfig, "invalid config: max_bin must be >= 2, got 1"},
      {"unequal columns before weights", unequal, w2, cfg, ErrorKind::ShapeMismatch,
       "shape mismatch: feature columns have unequal lengths"},
      {"weight length", three, w2, cfg, ErrorKind::ShapeMismatch, "shape mismatch: weight len 2 != n_rows 3"},
      {"weights without columns", {}, w3, cfg, ErrorKind::ShapeMismatch, "shape mismatch: weight len 3 != n_rows 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the optional owned weights into the optional span that bin_columns takes; the span
    // views c.weights, which outlives the call.
    const std::optional<std::span<const float>> w =
        c.weights ? std::optional<std::span<const float>>(*c.weights) : std::nullopt;
    expect_error([&] { bin_columns(c.columns, w, c.cfg, 0); }, c.kind, c.display);
  }
}

namespace {

// Columns large enough to be subsampled, so each column's grid depends on its index.
std::vector<std::vector<float>> sample_columns(std::size_t n_cols, std::size_t n_rows) {
  // Each cell comes from a hash of its row and column index. A cell whose hash is a multiple of 97
  // becomes NaN. The rest are scaled by 0.01 and shifted down by the column index, so the columns
  // differ in range and all have missing values.
  std::vector<std::vector<float>> cols(n_cols, std::vector<float>(n_rows));
  for (std::size_t j = 0; j < n_cols; ++j) {
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::size_t h = (i * 2654435761u + j * 40503u) % 100003u;
      cols[j][i] = h % 97 == 0 ? NaN : static_cast<float>(h) * 0.01f - static_cast<float>(j);
    }
  }
  return cols;
}

}  // namespace

TEST(BinColumns, EachColumnGetsItsOwnGridCodesAndProvenance) {
  const auto cols = sample_columns(4, 3000);
  std::vector<float> weights(3000);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 5);
  BinConfig cfg;
  cfg.max_bin = 32;
  cfg.subsample_for_binning = 500;
  // 3000 rows against a subsample of 500 forces the seeded draw, with seed 11 and weights cycling
  // through 0 to 4.
  const auto m = bin_columns(cols, weights, cfg, 11);
  ASSERT_EQ(m.n_axes(), 4u);
  EXPECT_EQ(m.n_rows, 3000u);
  for (std::uint32_t j = 0; j < 4; ++j) {
    // Each column's grid must equal build_grid called with the same weights, config and seed and
    // the column's own index as the feature. Its codes must equal bin_values over that grid.
    const auto grid = data::grid::build_grid(cols[j], weights, cfg, 11, j);
    EXPECT_EQ(m.grids[j], grid) << "column " << j;
    EXPECT_EQ(m.columns[j], bin_values(cols[j], grid)) << "column " << j;
    EXPECT_EQ(m.provenance[j], (data::AxisProvenance{data::FeatureId{j}, data::AxisKind::numeric()}));
  }
  // The feature index enters the draw: binning column 1 alone (as column 0) gives another grid.
  const auto alone = bin_columns(std::vector<std::vector<float>>{cols[1]}, weights, cfg, 11);
  EXPECT_NE(alone.grids[0], m.grids[1]);
}

// 24 columns of 20000 rows with a subsample of 5000 give the pool real parallel work. The whole
// matrix, meaning grids, codes and provenance, must compare equal.
TEST(BinColumns, SameResultOnOneAndEightThreads) {
  const auto cols = sample_columns(24, 20000);
  BinConfig cfg;
  cfg.subsample_for_binning = 5000;
  data::BinnedMatrix one, eight;
  util::Pool p1(1), p8(8);
  p1.run([&] { one = bin_columns(cols, std::nullopt, cfg, 5); });
  p8.run([&] { eight = bin_columns(cols, std::nullopt, cfg, 5); });
  EXPECT_EQ(one, eight);
  EXPECT_EQ(eight.n_axes(), 24u);
}

// Column kinds that fail differently under one weight vector (row 0 weighs -1, every other row 0):
// "finite" has a finite value at row 0 (bad weight); "zero mass" has NaN there and more distinct values than
// max_bin (no positive weight); "ok" has NaN there and few distinct values (midpoints, no weight needed).
TEST(BinColumns, LowestFailingColumnIsReported) {
  const std::size_t n = 400;
  std::vector<float> weights(n, 0.0f);
  weights[0] = -1.0f;
  std::vector<float> ok(n), finite(n), zero_mass(n);
  for (std::size_t i = 0; i < n; ++i) {
    ok[i] = static_cast<float>(i % 3);
    finite[i] = static_cast<float>(i);
    zero_mass[i] = static_cast<float>(i);
  }
  ok[0] = NaN;
  zero_mass[0] = NaN;
  const std::string bad_weight = "invalid input: sample weights must be finite and >= 0";
  const std::string no_mass = "invalid input: non-positive total weight in binning subsample";

  // With 1 and 8 threads and with either arrangement of columns 9 and 20, the reported error is
  // always column 9's, the lowest failing index. Column 27 also fails but must never be the one
  // reported.
  for (std::size_t threads : {1u, 8u}) {
    util::Pool pool(threads);
    for (bool finite_first : {true, false}) {
      // All 32 columns start as the ok column, which passes, so only the three replaced columns
      // can fail.
      std::vector<std::vector<float>> cols(32, ok);
      cols[finite_first ? 9 : 20] = finite;
      cols[finite_first ? 20 : 9] = zero_mass;
      cols[27] = finite;
      SCOPED_TRACE(std::to_string(threads) + " threads");
      expect_error([&] { pool.run([&] { bin_columns(cols, weights, BinConfig{}, 0); }); }, ErrorKind::InvalidInput,
                   finite_first ? bad_weight : no_mass);
    }
  }
}

// Columns handed over give the matrix borrowed columns give, and each is released once coded.
TEST(BinColumns, OwnedColumnsAreReleasedOnceCoded) {
  const auto cols = sample_columns(5, 4000);
  std::vector<float> weights(4000);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(1 + i % 3);
  BinConfig cfg;
  cfg.subsample_for_binning = 1000;
  // Checked without weights and with weights from 1 to 3, all positive.
  for (const bool weighted : {false, true}) {
    const std::optional<std::span<const float>> w =
        weighted ? std::optional<std::span<const float>>(weights) : std::nullopt;
    // A copy is moved in so that cols stays intact for the comparison with borrowed columns.
    std::vector<std::vector<float>> handed = cols;
    const auto owned = data::bin::bin_owned_columns(std::move(handed), w, cfg, 3);
    EXPECT_EQ(owned, bin_columns(cols, w, cfg, 3));
    ASSERT_EQ(handed.size(), cols.size());  // the columns stay in place, emptied
    // Zero capacity means each column's storage was freed, not just cleared.
    for (const auto& c : handed) EXPECT_EQ(c.capacity(), 0u);
  }
}
