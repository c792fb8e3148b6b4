/*
 * Backs the Tensor type declared in tensor.h with checked shape arithmetic, row-major indexing and
 * reads and writes over either a dense buffer or a sorted sparse entry list. Every extent product
 * goes through util::checked_mul and every buffer through util::alloc_vec or reserve_vec, so an
 * oversized shape becomes a PbError instead of a wrapped count or a failed allocation. Sparse
 * access finds a cell by binary search over flat indices, and set keeps the entries ascending and
 * free of zeros, which the reads and dense_values rely on.
 */
#include "explain/tensor.h"

#include <algorithm>
#include <limits>

#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

// Each extent is tested for 0 and for u32 range before it enters the product, so the zero-extent
// and u32 errors win over an overflow at the same axis.
CheckedShape checked_shape(std::span<const std::uint64_t> extents) {
  CheckedShape out;
  out.shape = util::alloc_vec<std::uint32_t>(extents.size(), "tensor shape");
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const std::uint64_t e = extents[i];
    if (e == 0) throw PbError::invalid_input(str("tensor axis ", i, " has zero extent"));
    if (e > std::numeric_limits<std::uint32_t>::max()) {
      throw PbError::invalid_input(str("tensor axis ", i, " extent ", e, " exceeds u32"));
    }
    out.shape[i] = static_cast<std::uint32_t>(e);
    out.cells = util::checked_mul<std::uint64_t>(out.cells, e, "tensor shape overflows usize");
  }
  return out;
}

// Unlike checked_shape, a zero extent is allowed here and gives 0 cells; only overflow throws.
std::uint64_t merged_cell_count(std::span<const std::uint64_t> extents) {
  std::uint64_t cells = 1;
  for (const std::uint64_t e : extents) {
    cells = util::checked_mul<std::uint64_t>(cells, e, "merged tensor cell count overflowed u64");
  }
  return cells;
}

std::uint64_t shape_cells(std::span<const std::uint32_t> shape, const char* label) {
  std::uint64_t n = 1;
  for (const std::uint32_t e : shape) n = util::checked_mul<std::uint64_t>(n, e, label);
  return n;
}

Tensor Tensor::try_zeros(std::span<const std::uint64_t> extents) {
  CheckedShape s = checked_shape(extents);
  // Guards hosts where size_t is narrower than u64 before the count is cast for allocation.
  if (s.cells > std::numeric_limits<std::size_t>::max()) throw PbError::internal("tensor allocation failed");
  DenseValues values = util::alloc_vec<double>(static_cast<std::size_t>(s.cells), "tensor", 0.0);
  return Tensor{std::move(values), std::move(s.shape)};
}

Tensor Tensor::try_sparse_zeros(std::span<const std::uint64_t> extents) {
  CheckedShape s = checked_shape(extents);
  // No storage is made for the cells, so even a shape whose dense form could not be allocated gets
  // a sparse tensor.
  return Tensor{SparseEntries{}, std::move(s.shape)};
}

// Horner form, most significant axis first: for shape {3,4} and coord {2,1}, flat goes 0*3+2 = 2,
// then 2*4+1 = 9.
std::optional<std::uint64_t> Tensor::flat_index(std::span<const std::uint64_t> coord) const {
  if (coord.size() != shape.size()) return std::nullopt;
  std::uint64_t flat = 0;
  for (std::size_t k = 0; k < coord.size(); ++k) {
    if (coord[k] >= shape[k]) return std::nullopt;
    if (__builtin_mul_overflow(flat, static_cast<std::uint64_t>(shape[k]), &flat)) return std::nullopt;
    if (__builtin_add_overflow(flat, coord[k], &flat)) return std::nullopt;
  }
  return flat;
}

namespace {

// First entry whose flat index is not below `flat`.
SparseEntries::const_iterator sparse_lower_bound(const SparseEntries& entries, std::uint64_t flat) {
  // Binary search that is correct only while entries stay strictly ascending by flat index, the
  // order set and SparseBuilder keep.
  return std::lower_bound(entries.begin(), entries.end(), flat,
                          [](const std::pair<std::uint64_t, double>& e, std::uint64_t f) { return e.first < f; });
}

}  // namespace

std::optional<double> Tensor::at_flat(std::uint64_t flat) const {
  if (const auto* dense = std::get_if<DenseValues>(&data)) {
    if (flat >= dense->size()) return std::nullopt;
    return (*dense)[static_cast<std::size_t>(flat)];
  }
  const auto& entries = std::get<SparseEntries>(data);
  // A sparse read puts no bound on flat: any index without an entry reads 0.0.
  const auto it = sparse_lower_bound(entries, flat);
  if (it != entries.end() && it->first == flat) return it->second;
  return 0.0;
}

std::optional<double> Tensor::at(std::span<const std::uint64_t> coord) const {
  const std::optional<std::uint64_t> flat = flat_index(coord);
  if (!flat) return std::nullopt;
  return at_flat(*flat);
}

void Tensor::set(std::span<const std::uint64_t> coord, double value) {
  const std::optional<std::uint64_t> flat = flat_index(coord);
  if (!flat) throw PbError::shape_mismatch("tensor set coord out of range");
  if (auto* dense = std::get_if<DenseValues>(&data)) {
    if (*flat >= dense->size()) fail_internal("tensor offset escaped buffer");
    (*dense)[static_cast<std::size_t>(*flat)] = value;
    return;
  }
  auto& entries = std::get<SparseEntries>(data);
  // pos is the sorted insertion point, so insert and erase below keep the entries ascending.
  const auto pos = sparse_lower_bound(entries, *flat) - entries.begin();
  const bool found = static_cast<std::size_t>(pos) < entries.size() && entries[pos].first == *flat;
  // Absent cells read 0.0, so a zero (of either sign) is never stored.
  if (value == 0.0) {
    if (found) entries.erase(entries.begin() + pos);
    return;
  }
  if (found) {
    entries[pos].second = value;
    return;
  }
  if (entries.size() == entries.capacity()) {
    // Capacity doubles, starting at 4, through reserve_vec so a failed growth surfaces as an error
    // rather than an abort inside insert.
    util::reserve_vec(entries, std::max<std::size_t>(entries.size() * 2, 4), "sparse tensor");
  }
  entries.insert(entries.begin() + pos, {*flat, value});
}

void Tensor::add(std::span<const std::uint64_t> coord, double value) {
  const std::optional<double> old = at(coord);
  if (!old) throw PbError::shape_mismatch("tensor add coord out of range");
  set(coord, value + *old);
}

void Tensor::add_scalar(double value) {
  if (auto* dense = std::get_if<DenseValues>(&data)) {
    for (double& v : *dense) v += value;
    return;
  }
  DenseValues values;
  try {
    values = dense_values();
  } catch (const PbError&) {
    return;  // no failure result: the sparse tensor stays as it was
  }
  for (double& v : values) v += value;
  data = std::move(values);
}

std::vector<double> Tensor::dense_values() const {
  std::uint64_t cells = 1;
  for (const std::uint32_t e : shape) {
    // The shape is checked again here because a Tensor's fields are public and its shape may not
    // have come through checked_shape.
    if (e == 0) throw PbError::invalid_input("tensor has a zero extent");
    cells = util::checked_mul<std::uint64_t>(cells, e, "tensor shape overflows u64");
  }
  if (cells > std::numeric_limits<std::size_t>::max()) throw PbError::internal("tensor allocation failed");
  // The output is allocated before the storage is looked at, so an unallocatable shape is reported as such
  // whatever the backing holds.
  DenseValues out = util::alloc_vec<double>(static_cast<std::size_t>(cells), "tensor", 0.0);
  if (const auto* dense = std::get_if<DenseValues>(&data)) {
    // A dense buffer whose length differs from the shape's cell count is rejected rather than
    // copied short or long.
    if (dense->size() != cells) throw PbError::shape_mismatch("tensor dense backing length does not match shape");
    std::copy(dense->begin(), dense->end(), out.begin());
    return out;
  }
  for (const auto& [flat, v] : std::get<SparseEntries>(data)) {
    if (flat >= cells) throw PbError::shape_mismatch("sparse tensor index outside shape");
    out[static_cast<std::size_t>(flat)] = v;
  }
  return out;
}

void SparseBuilder::grow() {
  // Doubles the storage, at least 4 entries, but never past keep_; put calls this only while fewer
  // than keep_ are stored, so want always exceeds the current size.
  const std::uint64_t want = std::min<std::uint64_t>(keep_, std::max<std::uint64_t>(4, 2 * entries_.size()));
  util::reserve_vec(entries_, static_cast<std::size_t>(want), "sparse tensor");
}

bool next_coord(std::span<std::uint64_t> coord, std::span<const std::uint32_t> extents) {
  // Positions at or past the rank of extents never advance and are reset to 0 on each carry; with
  // extents {2,3}, {0,2} becomes {1,0} and {1,2} wraps to {0,0} and returns false.
  for (std::size_t k = coord.size(); k-- > 0;) {
    if (k < extents.size() && coord[k] + 1 < extents[k]) {
      ++coord[k];
      return true;
    }
    coord[k] = 0;
  }
  return false;
}

}  // namespace kelvarion::explain
