// Merged grids: per raw feature, the model-grid borders that some split actually uses (and any where a
// correction table's value changes), so that every model bin inside one merged cell sends every tree the same
// way. Maps model bins to merged cells and back and hands out the per-table axis descriptors and the bank's
// border grids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/mod.h"
#include "engine/model.h"
#include "explain/feature_set.h"

namespace kelvarion::explain {

// One axis of a table: the merged borders of raw feature `raw`, with n_cells = borders + 2.
struct AxisId {
  std::vector<float> borders;
  std::uint32_t raw = 0;
  std::uint32_t n_cells = 2;

  bool operator==(const AxisId&) const = default;
};

// Cells of an axis with m borders: 0 missing; 1 at or below the first border; c in 2..=m+1 above border
// c-2 and at or below border c-1 (unbounded above for the last).
struct MergedAxis {
  std::vector<float> borders;                   // ascending, the used model-grid borders
  std::vector<std::size_t> model_border_index;  // per border: its index in the model grid
  std::size_t model_axis = 0;                   // the model axis carrying this raw feature
  std::uint16_t model_n_bins = 0;               // that model grid's n_bins

  std::uint64_t n_cells() const { return static_cast<std::uint64_t>(borders.size()) + 2; }

  // The merged cell holding model bin `bin`; invalid input when the bin is outside the model grid.
  std::uint32_t model_bin_to_cell(std::uint8_t bin) const;
  // A model bin inside merged `cell` (the bin just above the cell's lower border); maps back to `cell`.
  std::uint8_t rep_model_bin(std::uint64_t cell) const;

  bool operator==(const MergedAxis&) const = default;
};

struct MergedGrids {
  std::vector<MergedAxis> axes;  // indexed by raw feature id

  // The borders some split uses, and those between bins whose correction values differ. Refuses
  // (invalid config) a standalone Missing axis or two axes of one raw feature.
  static MergedGrids from_model(const engine::Model& model);

  std::size_t size() const { return axes.size(); }
  // The merged axis of `raw`; internal "merged grid missing raw feature {raw}" when there is none.
  const MergedAxis& axis(std::uint32_t raw) const;
  // One grid per raw feature in raw order: borders copied, n_bins = borders + 2, missing_bin 0.
  std::vector<data::BorderGrid> border_grids() const;
  AxisId axis_id(std::uint32_t raw) const;
  // The axes of every member in ascending order; the first failing member's error.
  std::vector<AxisId> axis_ids(const FeatureSet& set) const;
  // Cell counts of every member (u64), in ascending order.
  std::vector<std::uint64_t> extents(const FeatureSet& set) const;

  bool operator==(const MergedGrids&) const = default;
};

}  // namespace kelvarion::explain
