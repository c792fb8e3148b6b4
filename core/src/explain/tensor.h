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

#include "util/cancel.h"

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

// Row-major cell count of `shape`; internal `label` when the product overflows u64.
std::uint64_t shape_cells(std::span<const std::uint32_t> shape, const char* label);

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

// Reads a tensor's cells at flat indices that never decrease, as at_flat reads them: a sparse tensor's entries
// are passed over once instead of searched for every cell.
class AscendingCells {
 public:
  explicit AscendingCells(const Tensor& t)
      : dense_(std::get_if<DenseValues>(&t.data)), entries_(std::get_if<SparseEntries>(&t.data)) {}

  std::optional<double> at(std::uint64_t flat) {
    if (dense_ != nullptr) {
      if (flat >= dense_->size()) return std::nullopt;
      return (*dense_)[static_cast<std::size_t>(flat)];
    }
    while (pos_ < entries_->size() && (*entries_)[pos_].first < flat) ++pos_;
    if (pos_ < entries_->size() && (*entries_)[pos_].first == flat) return (*entries_)[pos_].second;
    return 0.0;
  }

 private:
  const DenseValues* dense_;
  const SparseEntries* entries_;
  std::size_t pos_ = 0;
};

// The entries of a sparse tensor written cell by cell in ascending flat order. A value of 0.0 (either sign) is
// not stored, as Tensor::set leaves it; every other value is counted, and stored while fewer than `keep` are,
// so that a table refused for its count never holds more. The storage doubles as it fills, never past `keep`;
// a failed growth is internal "sparse tensor allocation failed".
class SparseBuilder {
 public:
  explicit SparseBuilder(std::uint64_t keep = UINT64_MAX) : keep_(keep) {}

  void put(std::uint64_t flat, double value) {
    if (value == 0.0) return;
    ++non_zero_;
    if (entries_.size() >= keep_) return;
    if (entries_.size() == entries_.capacity()) grow();
    entries_.emplace_back(flat, value);
  }
  // Puts the entries of `old` at or past `cells`, the end of its shape: no coordinate reaches them, so a
  // rewrite of every cell leaves them as they were.
  void put_past(const SparseEntries& old, std::uint64_t cells) {
    for (const auto& [flat, value] : old) {
      if (flat >= cells) put(flat, value);
    }
  }
  // Cells put with a value other than 0.0, stored or not.
  std::uint64_t non_zero() const { return non_zero_; }
  SparseEntries take() { return std::move(entries_); }

 private:
  void grow();

  std::uint64_t keep_;
  std::uint64_t non_zero_ = 0;
  SparseEntries entries_;
};

// Rewrites every cell 0..cells-1 of `t` in row-major order as cell = f(flat, old), checking for cancellation
// between pieces. A dense tensor is written in place (its length must be `cells`); a sparse one is rebuilt in
// one ordered pass, storing exactly the results that are not 0.0 (of either sign), as writing each cell in turn
// through Tensor::set would, and is left as it was when f throws.
template <class F>
void update_cells(Tensor& t, std::uint64_t cells, F&& f) {
  const auto n = static_cast<std::size_t>(cells);
  if (auto* dense = std::get_if<DenseValues>(&t.data)) {
    util::for_each_piece(n, util::ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) (*dense)[i] = f(i, (*dense)[i]);
    });
    return;
  }
  AscendingCells old(t);
  SparseBuilder next;
  util::for_each_piece(n, util::ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t flat = begin; flat < end; ++flat) next.put(flat, f(flat, *old.at(flat)));
  });
  auto& entries = std::get<SparseEntries>(t.data);
  next.put_past(entries, cells);
  entries = next.take();
}

// Advances a row-major coordinate (last position fastest) within `extents`; false after the last cell.
bool next_coord(std::span<std::uint64_t> coord, std::span<const std::uint32_t> extents);

}  // namespace kelvarion::explain
