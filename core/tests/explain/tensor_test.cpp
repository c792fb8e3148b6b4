/*
 * Checks the Tensor helpers of explain/tensor.h by comparing each one against a plainer path to
 * the same result. checked_shape and merged_cell_count are checked for their exact error text and
 * for the order of their refusals. Dense and sparse tensors share row-major flat indices; at,
 * at_flat, set and add must agree on both storages, including on out-of-range coordinates and on
 * backings that disagree with the shape. AscendingCells, SparseBuilder and update_cells are each
 * held to what reading or setting cell by cell through at_flat or set gives, compared by value
 * bits so that NaN and the sign of zero count.
 */
#include "explain/tensor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace kelvarion::explain {
namespace {

using test_support::error_of;
using Coord = std::vector<std::uint64_t>;

// Axes are checked from axis 0 on, each for zero extent and then for the u32 limit, before the
// product is formed: in {2, 2^32, 0} axis 1 is reported ahead of axis 2's zero. Three extents of
// 2^32 - 1 multiply to about 2^96 and fail only at the product.
TEST(Tensor, CheckedShapeRefusesInOrder) {
  const std::vector<std::pair<std::vector<std::uint64_t>, std::string>> cases{
      {{0}, "invalid input: tensor axis 0 has zero extent"},
      {{3, 0}, "invalid input: tensor axis 1 has zero extent"},
      {{4'294'967'296ULL}, "invalid input: tensor axis 0 extent 4294967296 exceeds u32"},
      {{2, 4'294'967'296ULL, 0}, "invalid input: tensor axis 1 extent 4294967296 exceeds u32"},
      {{4'294'967'295ULL, 4'294'967'295ULL, 4'294'967'295ULL},
       "internal bug: tensor shape overflows usize"},
  };
  for (const auto& [extents, text] : cases) {
    EXPECT_EQ(error_of([&] { checked_shape(extents); }), text);
  }
  // 2 * 3 * (2^32 - 1) = 25,769,803,770 fits in 64 bits, so the shape is kept and cells holds that
  // product.
  const CheckedShape ok = checked_shape(std::vector<std::uint64_t>{2, 3, 4'294'967'295ULL});
  EXPECT_EQ(ok.shape, (std::vector<std::uint32_t>{2, 3, 4'294'967'295U}));
  EXPECT_EQ(ok.cells, 6ULL * 4'294'967'295ULL);
  // The product over no axes is 1, so a rank-zero shape has one cell.
  const CheckedShape empty = checked_shape({});
  EXPECT_TRUE(empty.shape.empty());
  EXPECT_EQ(empty.cells, 1u);
}

TEST(Tensor, MergedCellCountOverflowIsInternal) {
  // 3 * 4 * 5 = 60, while 2^32 * 2^32 = 2^64 is one past the largest u64.
  EXPECT_EQ(merged_cell_count(std::vector<std::uint64_t>{3, 4, 5}), 60u);
  EXPECT_EQ(error_of([] { merged_cell_count(std::vector<std::uint64_t>{1ULL << 32, 1ULL << 32}); }),
            "internal bug: merged tensor cell count overflowed u64");
}

TEST(Tensor, RowMajorFlatIndexLastAxisFastest) {
  Tensor t = Tensor::try_zeros(std::vector<std::uint64_t>{2, 3, 4});
  // Row-major with extents {2, 3, 4}: ((1 * 3) + 2) * 4 + 3 = 23, and ((0 * 3) + 1) * 4 + 0 = 4.
  EXPECT_EQ(t.flat_index(Coord{1, 2, 3}), 23u);
  EXPECT_EQ(t.flat_index(Coord{0, 1, 0}), 4u);
  t.set(Coord{1, 2, 3}, 7.5);
  const std::vector<double> values = t.dense_values();
  ASSERT_EQ(values.size(), 24u);
  EXPECT_EQ(values[23], 7.5);
  // Walking with next_coord visits flat indices 0, 1, 2, ... in order.
  Coord c{0, 0, 0};
  std::uint64_t expected = 0;
  do {
    EXPECT_EQ(t.flat_index(c), expected++);
  } while (next_coord(c, t.shape));
  EXPECT_EQ(expected, 24u);
  EXPECT_EQ(c, (Coord{0, 0, 0}));
}

TEST(Tensor, BadCoordinatesReadNothingAndRefuseWrites) {
  for (const bool sparse : {false, true}) {
    const std::vector<std::uint64_t> extents{2, 3};
    Tensor t = sparse ? Tensor::try_sparse_zeros(extents) : Tensor::try_zeros(extents);
    // Wrong rank (one or three axes) and an index equal to its extent on either axis; at yields
    // nothing while set and add throw, and the in-range cell still reads 0.
    const std::vector<Coord> bad{{1}, {1, 2, 0}, {2, 0}, {0, 3}};
    for (const Coord& c : bad) {
      EXPECT_FALSE(t.at(c).has_value());
      EXPECT_EQ(error_of([&] { t.set(c, 1.0); }), "shape mismatch: tensor set coord out of range");
      EXPECT_EQ(error_of([&] { t.add(c, 1.0); }), "shape mismatch: tensor add coord out of range");
    }
    EXPECT_EQ(t.at(Coord{1, 2}), 0.0);
  }
}

TEST(Tensor, DenseBufferShorterThanShape) {
  // A dense buffer of two values for a shape of three: reads inside the buffer work, reads past it
  // yield nothing, and a write or a full dense read throws.
  Tensor t{DenseValues{1.0, 2.0}, {3}};
  EXPECT_EQ(t.at(Coord{1}), 2.0);
  EXPECT_FALSE(t.at(Coord{2}).has_value());
  EXPECT_EQ(error_of([&] { t.set(Coord{2}, 1.0); }), "internal bug: tensor offset escaped buffer");
  EXPECT_EQ(error_of([&] { t.dense_values(); }), "shape mismatch: tensor dense backing length does not match shape");
}

TEST(Tensor, SparseStoresOnlyNonZeroCellsInOrder) {
  Tensor t = Tensor::try_sparse_zeros(std::vector<std::uint64_t>{10});
  // Sparse storage keeps no zero entries, so writing zero to an empty cell stores nothing and
  // writing zero over a value removes its entry.
  t.set(Coord{4}, 0.0);
  EXPECT_TRUE(std::get<SparseEntries>(t.data).empty());
  EXPECT_EQ(t.at(Coord{4}), 0.0);

  t.set(Coord{4}, 5.0);
  t.set(Coord{4}, 0.0);
  EXPECT_TRUE(std::get<SparseEntries>(t.data).empty());

  t.set(Coord{7}, 1.0);
  t.set(Coord{2}, 2.0);
  t.set(Coord{9}, std::numeric_limits<double>::quiet_NaN());
  t.set(Coord{5}, 3.0);
  t.set(Coord{2}, 4.0);   // overwrite
  t.set(Coord{7}, -0.0);  // negative zero removes too
  // Entries stay sorted by flat index whatever the write order; NaN is kept as a non-zero value
  // while -0.0 counts as zero and removes cell 7.
  const SparseEntries& e = std::get<SparseEntries>(t.data);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], (std::pair<std::uint64_t, double>{2, 4.0}));
  EXPECT_EQ(e[1], (std::pair<std::uint64_t, double>{5, 3.0}));
  EXPECT_EQ(e[2].first, 9u);
  EXPECT_TRUE(std::isnan(e[2].second));
  t.add(Coord{5}, 1.5);
  EXPECT_EQ(t.at(Coord{5}), 4.5);
  // 4.5 - 4.5 = 0, so the add drops cell 5 and leaves cells 2 and 9.
  t.add(Coord{5}, -4.5);
  EXPECT_EQ(std::get<SparseEntries>(t.data).size(), 2u);
}

TEST(Tensor, AddScalarMakesSparseDense) {
  Tensor t = Tensor::try_sparse_zeros(std::vector<std::uint64_t>{3});
  t.set(Coord{1}, 2.0);
  // A scalar reaches every cell, zero or not, so the sparse tensor turns dense: {0, 2, 0} + 1 =
  // {1, 3, 1}.
  t.add_scalar(1.0);
  ASSERT_TRUE(t.is_dense());
  EXPECT_EQ(std::get<DenseValues>(t.data), (DenseValues{1.0, 3.0, 1.0}));
  t.add_scalar(-1.0);
  EXPECT_EQ(std::get<DenseValues>(t.data), (DenseValues{0.0, 2.0, 0.0}));
}

TEST(Tensor, AddScalarLeavesAnInconsistentSparseTensorAlone) {
  // An entry at flat 5 lies outside a shape of three cells; add_scalar then changes nothing at
  // all, and only dense_values reports the entry.
  Tensor t{SparseEntries{{5, 1.0}}, {3}};
  const Tensor before = t;
  t.add_scalar(1.0);
  EXPECT_EQ(t, before);
  EXPECT_EQ(error_of([&] { t.dense_values(); }), "shape mismatch: sparse tensor index outside shape");
}

TEST(Tensor, RankZeroHasOneCell) {
  for (const bool sparse : {false, true}) {
    // Coord{} addresses the single cell of a rank-zero tensor in either storage.
    Tensor t = sparse ? Tensor::try_sparse_zeros({}) : Tensor::try_zeros({});
    EXPECT_EQ(t.dense_values(), (std::vector<double>{0.0}));
    t.add(Coord{}, 2.5);
    EXPECT_EQ(t.at(Coord{}), 2.5);
    EXPECT_EQ(t.dense_values(), (std::vector<double>{2.5}));
  }
}

TEST(Tensor, DenseValuesChecksTheShape) {
  // dense_values checks the stored shape again: a zero extent, and three extents of 2^32 - 1 whose
  // product exceeds u64.
  EXPECT_EQ(error_of([] { Tensor{SparseEntries{}, {2, 0}}.dense_values(); }),
            "invalid input: tensor has a zero extent");
  EXPECT_EQ(error_of([] {
              Tensor{SparseEntries{}, {4'294'967'295U, 4'294'967'295U, 4'294'967'295U}}.dense_values();
            }),
            "internal bug: tensor shape overflows u64");
}

TEST(Tensor, UnallocatableDenseTableIsAnError) {
  // 2^62 cells pass the shape checks but can never be allocated.
  EXPECT_EQ(error_of([] { Tensor::try_zeros(std::vector<std::uint64_t>{1ULL << 31, 1ULL << 31}); }),
            "internal bug: tensor allocation failed");
  const Tensor sparse = Tensor::try_sparse_zeros(std::vector<std::uint64_t>{1ULL << 31, 1ULL << 31});
  EXPECT_EQ(sparse.at(Coord{(1ULL << 31) - 1, 5}), 0.0);
  // dense_values allocates its output before it looks at the storage: the allocation failure comes first,
  // also for a dense backing whose length disagrees with the shape.
  for (const Tensor& t : {sparse, Tensor{DenseValues{1.0}, {1U << 31, 1U << 31}}}) {
    EXPECT_EQ(error_of([&] { t.dense_values(); }), "internal bug: tensor allocation failed");
  }
}

// Entries as (flat index, value bits), so that NaN and the sign of zero compare exactly.
std::vector<std::pair<std::uint64_t, std::uint64_t>> entry_bits(const Tensor& t) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [flat, v] : std::get<SparseEntries>(t.data)) out.emplace_back(flat, std::bit_cast<std::uint64_t>(v));
  return out;
}

// Wraps a read in its bits so that a missing read, a NaN and each zero compare exactly.
std::optional<std::uint64_t> value_bits(std::optional<double> v) {
  if (!v) return std::nullopt;
  return std::bit_cast<std::uint64_t>(*v);
}

// Each AscendingCells reader is fed non-decreasing flats with repeats and gaps, and must match
// at_flat at each one, including entries past the shape and flats past a short dense buffer.
TEST(Tensor, AscendingCellsReadWhatAtFlatReads) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Tensor> tensors{
      Tensor{SparseEntries{{0, 1.5}, {3, -2.0}, {4, nan}, {9, 7.0}}, {10}},
      Tensor{SparseEntries{}, {2, 3}},
      Tensor{SparseEntries{{5, 1.0}}, {3}},  // an entry past the shape, read as at_flat reads it
      Tensor{DenseValues{1.0, -0.0, nan, 4.0}, {2, 2}},
      Tensor{DenseValues{1.0, 2.0}, {3}},  // a dense buffer shorter than its shape
  };
  // Repeated and skipped indices, and indices past every entry and past the data.
  const std::vector<std::uint64_t> flats{0, 0, 1, 3, 4, 4, 5, 8, 9, 9, 10, 12};
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    AscendingCells cells(tensors[i]);
    for (const std::uint64_t f : flats) {
      EXPECT_EQ(value_bits(cells.at(f)), value_bits(tensors[i].at_flat(f))) << "tensor " << i << " flat " << f;
    }
  }
}

// Of the nine values, 1.5, NaN, -2.0, 3.0 and 1e-300 are non-zero, so the builder counts five
// whatever it keeps and stores only the first min(keep, 5); keep 3 stores flats 1, 3 and 5.
TEST(Tensor, SparseBuilderStoresWhatSetLeavesUpToKeep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values{0.0, 1.5, -0.0, nan, 0.0, -2.0, 3.0, 0.0, 1e-300};
  // What writing each cell through set leaves: every value but the zeros, in order.
  Tensor written = Tensor::try_sparse_zeros(std::vector<std::uint64_t>{values.size()});
  for (std::size_t i = 0; i < values.size(); ++i) written.set(Coord{i}, values[i]);
  const auto all = entry_bits(written);
  ASSERT_EQ(all.size(), 5u);
  for (const std::uint64_t keep :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{5}, std::uint64_t{6}, UINT64_MAX}) {
    SparseBuilder b(keep);
    for (std::size_t i = 0; i < values.size(); ++i) b.put(i, values[i]);
    EXPECT_EQ(b.non_zero(), 5u) << keep;
    Tensor t{b.take(), {static_cast<std::uint32_t>(values.size())}};
    const std::size_t stored = static_cast<std::size_t>(std::min<std::uint64_t>(keep, all.size()));
    EXPECT_EQ(entry_bits(t), (decltype(all){all.begin(), all.begin() + static_cast<std::ptrdiff_t>(stored)})) << keep;
    // Storage never grows past what may be kept.
    EXPECT_LE(std::get<SparseEntries>(t.data).capacity(), std::max<std::size_t>(keep == UINT64_MAX ? 8 : keep, stored));
  }
}

// f makes, by flat mod 5, a cell stay, vanish, grow by its flat, flip sign (flat 8 becomes NaN) or
// halve; flats 1, 6 and 11 remove 2.0, -4.0 and 5.0.
TEST(Tensor, UpdateCellsWritesWhatSettingEachCellWrites) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Cells that stay, vanish (to either zero), appear, become NaN, and an entry past the shape.
  const auto f = [&](std::uint64_t flat, double old) {
    switch (flat % 5) {
      case 0:
        return old;
      case 1:
        return flat % 2 == 0 ? 0.0 : -0.0;
      case 2:
        return old + static_cast<double>(flat);
      case 3:
        return flat == 8 ? nan : -old;
      default:
        return old * 0.5;
    }
  };
  for (const bool sparse : {true, false}) {
    Tensor t = sparse ? Tensor{SparseEntries{{0, 1.0}, {1, 2.0}, {3, 3.0}, {6, -4.0}, {11, 5.0}, {40, 9.0}}, {2, 6}}
                      : Tensor{DenseValues{1.0, 2.0, 0.0, 3.0, 0.0, 0.0, -4.0, 0.0, 0.0, 0.0, 0.0, 5.0}, {2, 6}};
    Tensor expected = t;
    Coord c{0, 0};
    std::uint64_t flat = 0;
    // The expected tensor is built by setting every cell in row-major order, the order next_coord
    // visits; the entry at flat 40 lies past the twelve cells and so is left in place.
    do {
      expected.set(c, f(flat++, *expected.at(c)));
    } while (next_coord(c, expected.shape));
    update_cells(t, 12, f);
    if (sparse) {
      EXPECT_EQ(entry_bits(t), entry_bits(expected));
    } else {
      for (std::uint64_t i = 0; i < 12; ++i) EXPECT_EQ(value_bits(t.at_flat(i)), value_bits(expected.at_flat(i))) << i;
    }
  }
  // A sparse tensor is left as it was when the rewrite fails part way.
  Tensor t{SparseEntries{{1, 2.0}, {4, 3.0}}, {6}};
  const Tensor before = t;
  EXPECT_THROW(update_cells(t, 6,
                            [](std::uint64_t flat, double old) {
                              if (flat == 3) throw std::runtime_error("part way");
                              return old + 1.0;
                            }),
               std::runtime_error);
  EXPECT_EQ(t, before);
}

}  // namespace
}  // namespace kelvarion::explain
