// Tensor: the n-dimensional f64 table behind raw tables, effect tables and support counts, stored dense or
// sparse. Index arithmetic is checked in u64 and large buffers are allocated fallibly, so an oversized or
// inconsistent table is an error value, never an abort.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarion::explain {

// (flat index, value) pairs strictly ascending by flat index; an absent cell holds 0.0.
using SparseEntries = std::vector<std::pair<std::uint64_t, double>>;
// Dense: one value per cell, row-major (first axis most significant).
using DenseValues = std::vector<double>;
using TensorData = std::variant<DenseValues, SparseEntries>;

struct CheckedShape {
  std::vector<std::uint32_t> shape;
  std::uint64_t cells = 1;
};

// Extents checked in order: 0 -> invalid input "tensor axis {i} has zero extent"; above u32 -> invalid input
// "tensor axis {i} extent {e} exceeds u32"; product overflow -> internal "tensor shape overflows usize".
CheckedShape checked_shape(std::span<const std::uint64_t> extents);

// Cell count of merged axes: u64 product, internal "merged tensor cell count overflowed u64" on overflow.
std::uint64_t merged_cell_count(std::span<const std::uint64_t> extents);

struct Tensor {
  TensorData data;                  // dense or sparse
  std::vector<std::uint32_t> shape;  // extents, each >= 1; rank 0 has one cell

  static Tensor try_zeros(std::span<const std::uint64_t> extents);
  static Tensor try_sparse_zeros(std::span<const std::uint64_t> extents);

  bool is_dense() const { return std::holds_alternative<DenseValues>(data); }
  bool is_sparse() const { return std::holds_alternative<SparseEntries>(data); }
  std::size_t rank() const { return shape.size(); }

  // Row-major flat index of `coord`; nothing when its length differs from the rank, a component is not
  // below its extent, or the index overflows u64.
  std::optional<std::uint64_t> flat_index(std::span<const std::uint64_t> coord) const;
  // Value at a flat index: dense reads the buffer (nothing beyond it), sparse its entry or 0.0.
  std::optional<double> at_flat(std::uint64_t flat) const;
  // Value at `coord`, or nothing for a bad coordinate (see flat_index) or a dense index beyond the data.
  std::optional<double> at(std::span<const std::uint64_t> coord) const;
  // Bad coordinate -> shape mismatch "tensor set coord out of range". Sparse: 0.0 (either sign) removes the
  // entry; any other value, NaN included, is stored.
  void set(std::span<const std::uint64_t> coord, double value);
  // Cell += value as (value + old); a bad coordinate is shape mismatch "tensor add coord out of range".
  void add(std::span<const std::uint64_t> coord, double value);
  // Adds `value` to every cell; a sparse tensor becomes dense (and is left unchanged when it cannot be).
  void add_scalar(double value);
  // Row-major values of every cell.
  std::vector<double> dense_values() const;

  bool operator==(const Tensor&) const = default;
};

// Advances a row-major coordinate (last position fastest) within `extents`; false after the last cell.
bool next_coord(std::span<std::uint64_t> coord, std::span<const std::uint32_t> extents);

}  // namespace kelvarion::explain
