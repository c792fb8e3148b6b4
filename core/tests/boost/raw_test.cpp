/*
 * Tests the boosting engine's raw-score helpers: adding each row's tree leaf into a raw score
 * vector, either from a precomputed leaf map or by walking the tree; splitting rows between those
 * two sources; gathering deviance and row subsets by index lists; resolving monotone names to
 * per-axis codes; and the ranged leaf add. A fixed depth-2 tree and six rows of codes serve the
 * small cases, and expected_leaf re-derives each row's leaf on its own so that map and walk
 * results can be checked against it. Large cases run inside util::Pool. Error cases check the
 * message and which rows were already written when the failure happened.
 */
#include "engine/boost/raw.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <functional>
#include <utility>

#include "error.h"
#include "fixtures.h"
#include "loss/squared_error.h"
#include "util/pool.h"
#include "test_support.h"

using namespace kelvarion;
using namespace kelvarion::engine::boost;

using kelvarion::test_support::error_of;

namespace {

// Depth-2 tree over axes 0 (bin <= 1 left) and 1 (bin <= 2 left, missing left); leaf j holds 10 * (j + 1).
engine::ObliviousTree two_level_tree() {
  engine::ObliviousTree t;
  // Each split is {axis, bin threshold, missing-goes-left flag}; the first split sets leaf bit 0
  // and the second bit 1, which matches how expected_leaf builds the index.
  t.splits = {{0, 1, false}, {1, 2, true}};
  t.depth = 2;
  // Depth 2 reaches only leaves 0 to 3, so the last four entries stay zero and are never read by a
  // valid row.
  t.leaves = {10, 20, 30, 40, 0, 0, 0, 0};
  return t;
}

// Codes for 6 rows: axis 0 in {1, 2}, axis 1 in {0, 1, 3}.
const std::vector<std::vector<std::uint8_t>> kColumns = {{1, 2, 1, 2, 1, 2}, {0, 1, 3, 3, 1, 0}};

// Leaf by the routing rule: bit 0 when axis 0 goes left, bit 1 when axis 1 goes left.
std::uint8_t expected_leaf(std::size_t r) {
  // Code 0 is the missing bin; split 0 sends missing right, so a 0 on axis 0 must not count as
  // left even though 0 <= 1.
  const bool l0 = kColumns[0][r] != 0 && kColumns[0][r] <= 1;
  // Split 1 sends missing left, so code 0 is left here. For the six rows this gives leaves 3, 2,
  // 1, 0, 3, 2.
  const bool l1 = kColumns[1][r] == 0 || kColumns[1][r] <= 2;
  return static_cast<std::uint8_t>((l0 ? 1 : 0) | (l1 ? 2 : 0));
}

}  // namespace

TEST(UpdateRaw, MapAndWalkAddTheRowsLeaf) {
  const auto tree = two_level_tree();
  std::vector<std::uint8_t> map;
  // The map holds exactly the leaves a walk would find, so both forms must give the same raw
  // scores.
  for (std::size_t r = 0; r < 6; ++r) map.push_back(expected_leaf(r));
  std::vector<float> by_map(6, 0.5f), by_walk(6, 0.5f);
  update_raw(by_map, kColumns, tree, std::span<const std::uint8_t>(map));
  update_raw(by_walk, kColumns, tree, std::nullopt);
  // With leaves 3, 2, 1, 0, 3, 2 the rows become 40.5, 30.5, 20.5, 10.5, 40.5, 30.5.
  for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(by_map[r], 0.5f + tree.leaves[expected_leaf(r)]) << r;
  EXPECT_EQ(by_map, by_walk);
  // A tree whose leaves are all 0 changes nothing.
  auto zero = tree;
  zero.leaves = {};
  std::vector<float> raw = {1, 2, 3, 4, 5, 6};
  update_raw(raw, kColumns, zero, std::nullopt);
  EXPECT_EQ(raw, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(UpdateRaw, BrokenIndicesAreInternal) {
  const auto tree = two_level_tree();
  std::vector<float> raw(6, 0.0f);
  // Only three entries for six rows: rows 0 to 2 are written (10, 20, 30) before row 3 is found to
  // have no map entry.
  const std::vector<std::uint8_t> short_map = {0, 1, 2};
  // Leaf 8 is one past the eight leaf slots.
  const std::vector<std::uint8_t> bad_leaf = {0, 1, 8, 0, 0, 0};
  EXPECT_EQ(error_of([&] { update_raw(raw, kColumns, tree, std::span<const std::uint8_t>(short_map)); }),
            "internal bug: update_raw precomputed membership row escaped");
  // Rows before the failure keep their update.
  EXPECT_EQ(raw[2], tree.leaves[2]);
  EXPECT_EQ(error_of([&] { update_raw(raw, kColumns, tree, std::span<const std::uint8_t>(bad_leaf)); }),
            "internal bug: update_raw precomputed leaf escaped");
  auto far = tree;
  // kColumns has only axes 0 and 1, so a walk through this split has no column to read.
  far.splits[1].axis = 5;
  EXPECT_EQ(error_of([&] { update_raw(raw, kColumns, far, std::nullopt); }),
            "internal bug: tree scorer: split axis out of range");
}

TEST(UpdateRawSplit, CoveredRowsReadTheMapWalkedRowsTheTree) {
  const auto tree = two_level_tree();
  // The map deliberately disagrees with the tree (leaf 3 everywhere) to show which source each row uses.
  const std::vector<std::uint8_t> map(6, 3);
  const std::vector<std::uint32_t> covered = {0, 2, 4};
  const std::vector<std::uint32_t> walked = {1, 5};
  std::vector<float> raw(6, 1.0f);
  update_raw_split(raw, kColumns, tree, map, covered, walked);
  const std::vector<float> expected = {41, 1 + tree.leaves[expected_leaf(1)], 41, 1, 41, 1 + tree.leaves[expected_leaf(5)]};
  EXPECT_EQ(raw, expected);
  std::vector<float> only_covered(6, 1.0f);
  // With no walked rows, only the covered rows change.
  update_raw_split(only_covered, kColumns, tree, map, covered, {});
  EXPECT_EQ(only_covered, (std::vector<float>{41, 1, 41, 1, 41, 1}));
}

TEST(UpdateRawSplit, BrokenIndicesAreInternal) {
  const auto tree = two_level_tree();
  const std::vector<std::uint8_t> map(6, 0);
  const std::vector<std::uint8_t> short_map(2, 0);
  const std::vector<std::uint8_t> bad_map = {0, 9, 0, 0, 0, 0};
  std::vector<float> raw(6, 0.0f);
  std::vector<float> short_raw(3, 0.0f);
  const std::vector<std::uint32_t> covered = {0, 1};
  const std::vector<std::uint32_t> covered_far = {4};
  const std::vector<std::uint32_t> walked_far = {4};
  // The map has two entries, so covered row 4 is past it; raw is full length, so only the map
  // check can fail.
  EXPECT_EQ(error_of([&] { update_raw_split(raw, kColumns, tree, short_map, covered_far, {}); }),
            "internal bug: update_raw_split covered row escaped membership map");
  // The map is full length, but raw has three entries, so covered row 4 fails the raw check
  // instead.
  EXPECT_EQ(error_of([&] { update_raw_split(short_raw, kColumns, tree, map, covered_far, {}); }),
            "internal bug: update_raw_split covered row escaped raw");
  // Row 1 reads leaf 9, past the eight slots.
  EXPECT_EQ(error_of([&] { update_raw_split(raw, kColumns, tree, bad_map, covered, {}); }),
            "internal bug: update_raw_split leaf escaped");
  // Walked rows are checked against raw separately from covered rows.
  EXPECT_EQ(error_of([&] { update_raw_split(short_raw, kColumns, tree, map, {}, walked_far); }),
            "internal bug: update_raw_split walk row escaped raw");
}

TEST(DevianceForRows, GathersListedRowsInOrder) {
  const loss::SquaredError se;
  const std::vector<float> y = {1, 2, 3};
  const std::vector<float> raw = {1.5f, 2, 5};
  const std::vector<float> w = {1, 1, 2};
  // Rows 2, 0, 2: 0.5 * (2 * 4 + 1 * 0.25 + 2 * 4) = 8.125.
  const std::vector<std::uint32_t> rows = {2, 0, 2};
  EXPECT_EQ(deviance_for_rows(se, y, raw, w, rows), 8.125);
  const std::vector<float> y_short = {1, 2};
  const std::vector<float> raw_short = {1, 2};
  const std::vector<float> w_short = {1, 2};
  // All three vectors are short here and the y message is reported, so y is checked first. The
  // next two cases show raw is checked before weight.
  EXPECT_EQ(error_of([&] { deviance_for_rows(se, y_short, raw_short, w_short, rows); }),
            "internal bug: GreedySelect y eval row escaped");
  EXPECT_EQ(error_of([&] { deviance_for_rows(se, y, raw_short, w_short, rows); }),
            "internal bug: GreedySelect raw eval row escaped");
  EXPECT_EQ(error_of([&] { deviance_for_rows(se, y, raw, w_short, rows); }),
            "internal bug: GreedySelect weight eval row escaped");
  // The objective's own failure passes through unchanged.
  const std::vector<std::uint32_t> none;
  // An empty row list gathers no weights, which the squared-error deviance refuses as zero total
  // weight.
  EXPECT_EQ(error_of([&] { deviance_for_rows(se, y, raw, w, none); }),
            "invalid input: squared-error deviance: all-zero (or non-positive) weights");
}

TEST(RowSubset, RepeatsAndEmptySelections) {
  const auto x = test::matrix_from_codes({{1, 2, 3}, {0, 1, 1}}, {4, 3});
  const std::vector<float> y = {10, 20, 30};
  const std::vector<float> w = {1, 2, 3};
  const std::vector<float> e = {0.1f, 0.2f, 0.3f};
  const std::vector<std::uint32_t> rows = {2, 0, 2};
  // Row 2 is listed twice, and the subset copies it twice, in list order, in every column and
  // every per-row vector.
  const auto sub = row_subset(x, y, std::span<const float>(w), std::span<const float>(e), rows);
  EXPECT_EQ(sub.matrix.columns, (std::vector<std::vector<std::uint8_t>>{{3, 1, 3}, {1, 0, 1}}));
  EXPECT_EQ(sub.matrix.grids, x.grids);
  EXPECT_EQ(sub.matrix.provenance, x.provenance);
  EXPECT_EQ(sub.matrix.n_rows, 3u);
  EXPECT_EQ(sub.y, (std::vector<float>{30, 10, 30}));
  EXPECT_EQ(sub.weight, (std::vector<float>{3, 1, 3}));
  EXPECT_EQ(sub.exposure, (std::vector<float>{0.3f, 0.1f, 0.3f}));
  // Absent weight and exposure stay absent in the subset rather than becoming empty vectors.
  const auto empty = row_subset(x, y, std::nullopt, std::nullopt, {});
  EXPECT_EQ(empty.matrix.columns, (std::vector<std::vector<std::uint8_t>>{{}, {}}));
  EXPECT_EQ(empty.matrix.grids, x.grids);
  EXPECT_EQ(empty.matrix.n_rows, 0u);
  EXPECT_TRUE(empty.y.empty());
  EXPECT_FALSE(empty.weight.has_value());
  EXPECT_FALSE(empty.exposure.has_value());
  const std::vector<std::uint32_t> far = {3};
  // The source has three rows, so row 3 is out of range for every column.
  EXPECT_EQ(error_of([&] { row_subset(x, y, std::nullopt, std::nullopt, far); }),
            "internal bug: row subset escaped binned column");
  const std::vector<float> w_short = {1};
  const std::vector<std::uint32_t> second = {1};
  // Row 1 exists in the matrix and in y, but the one-entry weight vector fails.
  EXPECT_EQ(error_of([&] { row_subset(x, y, std::span<const float>(w_short), std::nullopt, second); }),
            "internal bug: weight subset escaped source rows");
  // gather_rows reports its own message for the same out-of-range read.
  EXPECT_EQ(error_of([&] { gather_rows(w_short, second); }),
            "internal bug: leaf refinement subset gather row escaped");
}

TEST(ResolveMonotone, NamesInByteOrder) {
  struct Case {
    std::map<std::string, std::uint8_t> map;
    std::size_t axes;
    std::vector<std::uint8_t> codes;  // empty when an error is expected
    const char* error;
  };
  const Case cases[] = {
      {{}, 3, {3, 3, 3}, nullptr},
      {{{"f0", 0}, {"f2", 1}, {"f1", 2}}, 3, {0, 3, 1}, nullptr},
      // '+' sorts before '2', so f2 is visited last and wins.
      {{{"f2", 1}, {"f+2", 0}}, 3, {3, 3, 1}, nullptr},
      {{{"f002", 0}}, 3, {3, 3, 0}, nullptr},
      {{{"f3", 0}}, 3, {}, "invalid config: monotone feature `f3` is outside 3 model axes"},
      {{{"a1", 0}, {"f99", 0}}, 3, {}, "invalid config: unknown monotone feature `a1`; expected default name f{axis}"},
      {{{"f", 0}}, 3, {}, "invalid config: unknown monotone feature `f`; expected default name f{axis}"},
      {{{"f+", 0}}, 3, {}, "invalid config: unknown monotone feature `f+`; expected default name f{axis}"},
      {{{"f-1", 0}}, 3, {}, "invalid config: unknown monotone feature `f-1`; expected default name f{axis}"},
      {{{"f1x", 0}}, 3, {}, "invalid config: unknown monotone feature `f1x`; expected default name f{axis}"},
      {{{"", 0}}, 3, {}, "invalid config: unknown monotone feature ``; expected default name f{axis}"},
      {{{"f18446744073709551616", 0}}, 3, {},
       "invalid config: unknown monotone feature `f18446744073709551616`; expected default name f{axis}"},
      {{{"f18446744073709551615", 0}}, 3, {},
       "invalid config: monotone feature `f18446744073709551615` is outside 3 model axes"},
  };
  // An empty map gives code 3 on every axis, so unlisted axes default to 3.
  for (const auto& c : cases) {
    engine::FitSpec spec;
    spec.monotone = c.map;
    if (c.error) {
      EXPECT_EQ(error_of([&] { resolve_monotone(spec, c.axes); }), c.error);
    } else {
      // The later cases show the parse after 'f': a leading '+' and leading zeros are accepted, a
      // bare 'f', 'f+', a '-' or trailing text are not. One past the largest 64-bit unsigned value
      // overflows the parse and is reported as unknown, while the largest value parses and is
      // refused as outside the axes.
      EXPECT_EQ(resolve_monotone(spec, c.axes), c.codes);
    }
  }
}

TEST(UpdateRaw, LargeLeafMapOnTheWorkerPool) {
  // Large enough to be spread over the pool: every row gets exactly its own leaf, and a broken entry still
  // leaves the rows before it updated and the rows after it untouched.
  const std::size_t n = 300000;
  engine::ObliviousTree tree = two_level_tree();
  std::vector<std::uint8_t> map(n);
  // (i * 7) % 4 cycles 0, 3, 2, 1, so only the four leaves a depth-2 tree can reach are used.
  for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<std::uint8_t>((i * 7) % 4);
  std::vector<float> raw(n, 0.25f);
  util::Pool(8).run([&] { update_raw(raw, kColumns, tree, std::span<const std::uint8_t>(map)); });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(raw[i], 0.25f + tree.leaves[map[i]]) << i;
  // Row 250000 now names leaf 8, past the slots.
  map[250000] = 8;
  std::vector<float> partial(n, 0.0f);
  std::string message;
  // error_of runs inside run so the failure is caught where the update is executed, and its
  // message is carried out in message.
  util::Pool(8).run([&] { message = error_of([&] { update_raw(partial, kColumns, tree, std::span<const std::uint8_t>(map)); }); });
  EXPECT_EQ(message, "internal bug: update_raw precomputed leaf escaped");
  // map[249999] = (249999 * 7) % 4 = 1, so this row holds 20 from a start of 0.
  EXPECT_EQ(partial[249999], tree.leaves[map[249999]]);
  EXPECT_EQ(partial[250000], 0.0f);
  EXPECT_EQ(partial[n - 1], 0.0f);
}

TEST(UpdateRawSplit, LargeSplitOnTheWorkerPool) {
  // Enough rows to be spread over the pool: covered rows take their map's leaf and walked rows the tree's,
  // exactly as row by row; a broken map entry is still reported by the row-by-row form, rows before it updated.
  const std::size_t n = 200000;
  engine::ObliviousTree tree = two_level_tree();
  std::vector<std::vector<std::uint8_t>> columns(2, std::vector<std::uint8_t>(n));
  std::vector<std::uint8_t> map(n);
  std::vector<std::uint32_t> covered;
  std::vector<std::uint32_t> walked;
  for (std::size_t i = 0; i < n; ++i) {
    columns[0][i] = static_cast<std::uint8_t>(i % 4);
    columns[1][i] = static_cast<std::uint8_t>((i / 3) % 4);
    map[i] = static_cast<std::uint8_t>((i * 7) % 4);
    (i % 5 == 0 ? walked : covered).push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<float> want(n, 0.5f);
  for (const std::uint32_t r : covered) want[r] += tree.leaves[map[r]];
  const engine::SplitColumns cols = engine::tree_split_columns(tree, columns);
  // Walked rows get their expected leaf from the engine's own row-by-row tree lookup, not from
  // map, so a walked row reading the map would be caught.
  for (const std::uint32_t r : walked) want[r] += tree.leaves[engine::tree_leaf_index_for_row_with_columns(tree, cols, r)];
  std::vector<float> raw(n, 0.5f);
  util::Pool(8).run([&] { update_raw_split(raw, columns, tree, map, covered, walked); });
  EXPECT_EQ(raw, want);
  // covered[4m + j] is row 5m + j + 1, so covered[100000] is row 125001, covered[99999] row 124999
  // and covered[100001] row 125002.
  map[covered[100000]] = 9;
  std::vector<float> partial(n, 0.0f);
  std::string message;
  util::Pool(8).run([&] { message = error_of([&] { update_raw_split(partial, columns, tree, map, covered, walked); }); });
  EXPECT_EQ(message, "internal bug: update_raw_split leaf escaped");
  EXPECT_EQ(partial[covered[99999]], tree.leaves[map[covered[99999]]]);
  EXPECT_EQ(partial[covered[100001]], 0.0f);
}

// Ranges of any start and length (the vector form takes eight rows at a time) add each row's own leaf,
// bit for bit as a float addition.
TEST(AddLeavesFromMap, AnyRangeAddsTheRowsLeaf) {
  const std::array<float, engine::N_LEAVES> leaves = {0.1f, -0.25f, 3e-8f, 7.5f, -0.0f, 1e30f, -2.0f, 0.3f};
  // 203 = 25 * 8 + 3, so a full-range add ends with a partial group of three rows after the
  // eight-row blocks.
  constexpr std::size_t n = 203;
  std::vector<std::uint8_t> map(n);
  std::vector<float> start(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The i / 7 term shifts the pattern, so the leaf sequence does not simply repeat every eight
    // rows.
    map[i] = static_cast<std::uint8_t>((i * 5 + i / 7) % engine::N_LEAVES);
    start[i] = 0.37f * static_cast<float>(i) - 20.0f;
  }
  // {3, 3} is an empty range and must change nothing. The other ranges start and end at offsets
  // that are not multiples of eight.
  for (const auto& [b, e] : {std::pair<std::size_t, std::size_t>{0, n}, {3, 3}, {5, 12}, {1, 200}, {17, 25}}) {
    std::vector<float> raw = start;
    add_leaves_from_map(raw, leaves, map, b, e);
    for (std::size_t i = 0; i < n; ++i) {
      const float want = i >= b && i < e ? start[i] + leaves[map[i]] : start[i];
      // Comparing bit patterns rather than float values catches a sign-of-zero difference from the
      // -0.0f leaf, which a float equality test would pass.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(raw[i]), std::bit_cast<std::uint32_t>(want)) << b << " " << e << " " << i;
    }
  }
}
