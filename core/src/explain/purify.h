// Purification: turns the raw per-feature-set tables of an explanation into the centred effect tables of a
// TableBank. Every weighted mean removed from a table moves into the next lower order (order-1 means into the
// intercept), so the bank adds up to exactly what the raw tables did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "explain/accumulate.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "explain/tensor.h"

namespace kelvarion::explain {

// A single centring pass per axis suffices because the reference weights are a product of per-axis weights.
// Iterative is never accepted: it exists only so a non-product measure has a name to be refused under.
enum class PurifyMode : std::uint8_t { SinglePass = 0, Iterative = 1 };

// Consumes the intercept and raw tables of `raw` (its deferred sets are ignored) and returns the bank with an
// empty factored list. Invalid config "v1 purify is SinglePass only (product/uniform w)" for another mode.
TableBank purify(RawAccumulation raw, const WeightCache& weights, const MergedGrids& grids, PurifyMode mode);

// Row-major cell count of `shape`; internal `label` when the product overflows u64.
std::uint64_t shape_cells(std::span<const std::uint32_t> shape, const char* label);

// Makes room for one more entry: capacity twice the length, at least 4; internal "sparse tensor allocation
// failed" when that cannot be had.
void grow_sparse(SparseEntries& entries);

// Rewrites every cell 0..cells-1 of `t` in row-major order as cell = f(flat, old). A dense tensor is written in
// place (its length must be `cells`); a sparse one is rebuilt in one ordered pass, storing exactly the
// results that are not 0.0 (of either sign), as writing each cell in turn would.
template <class F>
void update_cells(Tensor& t, std::uint64_t cells, F&& f) {
  if (auto* dense = std::get_if<DenseValues>(&t.data)) {
    for (std::uint64_t i = 0; i < cells; ++i) (*dense)[i] = f(i, (*dense)[i]);
    return;
  }
  auto& old = std::get<SparseEntries>(t.data);
  SparseEntries next;
  std::size_t pos = 0;
  for (std::uint64_t flat = 0; flat < cells; ++flat) {
    double prev = 0.0;
    if (pos < old.size() && old[pos].first == flat) prev = old[pos++].second;
    const double value = f(flat, prev);
    if (value != 0.0) {
      if (next.size() == next.capacity()) grow_sparse(next);
      next.emplace_back(flat, value);
    }
  }
  // Entries past the shape are unreachable through coordinates; they stay as they were.
  for (; pos < old.size(); ++pos) {
    if (old[pos].first < cells) continue;
    if (next.size() == next.capacity()) grow_sparse(next);
    next.push_back(old[pos]);
  }
  old = std::move(next);
}

}  // namespace kelvarion::explain
