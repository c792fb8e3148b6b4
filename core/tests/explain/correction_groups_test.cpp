// The correction read per set of axes: tables over one set give Model::correction_delta's bits at every row of
// bins, as do tables that stay one a group; tables over several sets give its sum within the rounding of its
// additions; a
// bin beyond a table's map raises correction_delta's own error, and a layout that does not hold together is
// read by correction_delta itself.
#include "explain/correction_groups.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "explain/grid_models.h"
#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;

// Three axes of six bins each.
engine::Model three_axes() {
  return testing::model({testing::grid({1, 2, 3, 4}), testing::grid({1, 2, 3, 4}), testing::grid({1, 2, 3, 4})},
                        0.0f, {});
}

// A table over `axes` whose cell of each axis is map(bin), with values of long expansions.
engine::CorrectionTable table(std::vector<std::uint32_t> axes, std::vector<std::vector<std::uint32_t>> maps,
                              std::uint32_t seed) {
  engine::CorrectionTable t;
  t.axes = std::move(axes);
  std::size_t cells = 1;
  for (const auto& m : maps) {
    std::uint32_t extent = 0;
    for (const std::uint32_t c : m) extent = std::max(extent, c + 1);
    t.shape.push_back(extent);
    cells *= extent;
  }
  t.bin_to_cell = std::move(maps);
  for (std::size_t c = 0; c < cells; ++c) {
    t.values.push_back(1.0 / static_cast<double>(3 + 2 * ((seed * 7 + c * 5) % 17)) * ((c + seed) % 3 == 0 ? -1 : 1));
  }
  return t;
}

// A one-cell table: bin `b` of the axis in a cell of its own.
engine::CorrectionTable one_cell(std::uint32_t axis, std::uint32_t b, std::uint32_t seed) {
  std::vector<std::uint32_t> map(6, 0);
  map[b] = 1;
  return table({axis}, {map}, seed);
}

template <class F>
void for_each_row(F&& f) {
  std::vector<std::uint8_t> row(3);
  for (std::uint8_t a = 0; a < 6; ++a) {
    for (std::uint8_t b = 0; b < 6; ++b) {
      for (std::uint8_t c = 0; c < 6; ++c) {
        row = {a, b, c};
        f(row);
      }
    }
  }
}

TEST(CorrectionGroups, TablesOverOneSetOrOneTableAGroupGiveTheModelsBits) {
  std::vector<engine::CorrectionTable> one_set;
  for (std::uint32_t i = 0; i < 40; ++i) one_set.push_back(one_cell(1, 1 + i % 5, i));
  one_set.push_back(table({1}, {{0, 1, 2, 0, 1, 2}}, 99));
  // A pair of tables whose classes together would outgrow their values (6 x 6 cells against 6 + 6): read table
  // by table, in table order.
  std::vector<engine::CorrectionTable> outgrown = {table({0, 2}, {{0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0}}, 1),
                                                   table({0, 2}, {{0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}}, 2)};
  for (const auto& tables : {one_set, outgrown}) {
    engine::Model m = three_axes();
    m.correction = engine::CorrectionBank{tables};
    const CorrectionGroups groups(m, 3);
    ASSERT_TRUE(groups.usable());
    for_each_row([&](const std::vector<std::uint8_t>& row) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(groups(row)), std::bit_cast<std::uint64_t>(m.correction_delta(row)))
          << int(row[0]) << int(row[1]) << int(row[2]);
    });
  }
}

TEST(CorrectionGroups, SeveralSetsGiveTheSumWithinItsRounding) {
  engine::Model m = three_axes();
  std::vector<engine::CorrectionTable> tables;
  double largest = 0.0;
  for (std::uint32_t i = 0; i < 60; ++i) {
    tables.push_back(i % 3 == 2 ? table({0, 1, 2}, {{0, 1, 1, 0, 1, 0}, {0, 0, 1, 1, 2, 2}, {1, 0, 1, 0, 1, 0}}, i)
                                : one_cell(i % 3, 1 + i % 5, i));
    for (const double v : tables.back().values) largest = std::max(largest, std::fabs(v));
  }
  m.correction = engine::CorrectionBank{tables};
  const CorrectionGroups groups(m, 3);
  ASSERT_TRUE(groups.usable());
  // Each sum makes at most 60 additions with partial sums within 60 x largest: both are that close to the
  // exact sum.
  const double bound = 2.0 * 60.0 * 0x1p-53 * (60.0 * largest);
  bool some_differ = false;
  for_each_row([&](const std::vector<std::uint8_t>& row) {
    const double delta = m.correction_delta(row);
    EXPECT_LE(std::fabs(groups(row) - delta), bound);
    some_differ = some_differ || groups(row) != delta;
  });
  // The fixture does reorder the additions somewhere, so the bound is what holds.
  EXPECT_TRUE(some_differ);
}

TEST(CorrectionGroups, BinsBeyondAMapAndLayoutsThatDoNotHoldTogetherAreTheModelsToRead) {
  engine::Model m = three_axes();
  // A map of three bins for an axis of six: bins 3..5 raise the model's error, the others read the groups.
  engine::CorrectionTable short_map = table({0}, {{0, 1, 1}}, 4);
  m.correction = engine::CorrectionBank{{one_cell(0, 2, 1), short_map, one_cell(1, 3, 2)}};
  const CorrectionGroups groups(m, 3);
  ASSERT_TRUE(groups.usable());
  for_each_row([&](const std::vector<std::uint8_t>& row) {
    EXPECT_EQ(error_of([&] { groups(row); }), error_of([&] { m.correction_delta(row); }));
    if (row[0] < 3) {
      EXPECT_EQ(groups(row), m.correction_delta(row));
    }
  });
  EXPECT_EQ(error_of([&] { groups(std::vector<std::uint8_t>{4, 0, 0}); }),
            "invalid input: correction: model bin 4 outside bin_to_cell for axis 0");

  // A cell beyond its shape, values of another length, an axis beyond the row: no groups.
  engine::CorrectionTable beyond = table({1}, {{0, 1, 0, 1, 0, 1}}, 5);
  beyond.bin_to_cell[0][3] = 2;
  engine::CorrectionTable short_values = table({1}, {{0, 1, 0, 1, 0, 1}}, 6);
  short_values.values.pop_back();
  engine::CorrectionTable far_axis = one_cell(1, 1, 7);
  far_axis.axes = {3};
  for (const auto& broken : {beyond, short_values, far_axis}) {
    engine::Model b = three_axes();
    b.correction = engine::CorrectionBank{{one_cell(0, 1, 3), broken}};
    const CorrectionGroups none(b, 3);
    EXPECT_FALSE(none.usable());
    for_each_row([&](const std::vector<std::uint8_t>& row) {
      EXPECT_EQ(error_of([&] { none(row); }), error_of([&] { b.correction_delta(row); }));
    });
  }
  EXPECT_FALSE(CorrectionGroups(three_axes(), 3).usable());
}

}  // namespace
}  // namespace kelvarion::explain
