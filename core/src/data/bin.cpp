#include "data/bin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "data/grid.h"
#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::data::bin {

std::uint8_t bin(const BorderGrid& grid, float value) {
  if (std::isnan(value)) return grid.missing_bin;
  // First border not below the value: its position is the number of borders strictly below it.
  const auto k = static_cast<std::size_t>(std::lower_bound(grid.borders.begin(), grid.borders.end(), value) -
                                          grid.borders.begin());
  if (k > 254) fail_internal("bin index exceeded u8 (borders.len() > 253?)");
  return static_cast<std::uint8_t>(k + 1);
}

std::vector<std::uint8_t> bin_values(std::span<const float> values, const BorderGrid& grid) {
  std::vector<std::uint8_t> codes = util::alloc_vec<std::uint8_t>(values.size(), "bin codes");
  for (std::size_t i = 0; i < values.size(); ++i) codes[i] = bin(grid, values[i]);
  return codes;
}

BinnedMatrix bin_columns(std::span<const std::vector<float>> columns, std::optional<std::span<const float>> weights,
                         const BinConfig& config, std::uint64_t seed) {
  config.validate();
  const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
  for (const auto& c : columns) {
    if (c.size() != n_rows) throw PbError::shape_mismatch("feature columns have unequal lengths");
  }
  if (weights && weights->size() != n_rows) {
    throw PbError::shape_mismatch(util::str("weight len ", weights->size(), " != n_rows ", n_rows));
  }
  if (n_rows > std::numeric_limits<std::uint32_t>::max()) {
    throw PbError::invalid_input("more than u32::MAX rows is out of scope for v1");
  }

  BinnedMatrix out;
  out.columns = util::alloc_vec<std::vector<std::uint8_t>>(columns.size(), "binned columns");
  out.grids = util::alloc_vec<BorderGrid>(columns.size(), "binned grids");
  // Each task writes only its own slot; the pool reports the lowest failing column's error.
  util::parallel_tasks(columns.size(), [&](std::size_t j) {
    const auto feature = util::checked_cast<std::uint32_t>(j, "feature index exceeded u32");
    BorderGrid grid = grid::build_grid(columns[j], weights, config, seed, feature);
    out.columns[j] = bin_values(columns[j], grid);
    out.grids[j] = std::move(grid);
  });
  util::reserve_vec(out.provenance, columns.size(), "binned provenance");
  for (std::size_t j = 0; j < columns.size(); ++j) {
    out.provenance.push_back({FeatureId{static_cast<std::uint32_t>(j)}, AxisKind::numeric()});
  }
  out.n_rows = static_cast<std::uint32_t>(n_rows);
  return out;
}

}  // namespace kelvarion::data::bin
