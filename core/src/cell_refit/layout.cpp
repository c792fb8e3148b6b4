/*
 * Lays out the cell correction. Tables take their sizes from the merged grid of each axis's raw
 * feature and record each model bin's merged cell. Fitted rows are the positive-weight rows,
 * subsampled by key beyond a cap. Merged cells are grouped evenly into coarse cells. The design
 * then encodes each row's coarse cell per support and lays the coefficients out support after
 * support. Tables must exist before coarse axes, and coarse axes before Design::build.
 */
#include "cell_refit/layout.h"

#include <algorithm>
#include <limits>

#include "error.h"
#include "explain/merged_grids.h"
#include "util/checked.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::cell_refit {

using util::str;

std::vector<engine::CorrectionTable> correction_scaffold(const engine::Model& model,
                                                         std::span<const std::vector<std::uint32_t>> supports) {
  // Built once per call; table axes are model axes and reach the merged grids through their
  // provenance raw feature.
  const explain::MergedGrids merged = explain::MergedGrids::from_model(model);
  std::vector<engine::CorrectionTable> tables;
  util::reserve_vec(tables, supports.size(), "correction scaffold table");
  for (const std::vector<std::uint32_t>& support : supports) {
    engine::CorrectionTable table;
    table.axes = support;
    // Product of the merged cell counts of the support's axes, e.g. 5 and 7 cells give 35 values;
    // an empty support keeps 1.
    std::uint64_t cells = 1;
    for (const std::uint32_t a : support) {
      if (a >= model.provenance.size()) fail_internal(str("correction scaffold axis ", a, " absent from provenance"));
      const std::uint32_t raw = model.provenance[a].raw.value;
      if (raw >= merged.size()) fail_internal(str("merged grid missing raw feature ", raw));
      const explain::MergedAxis& axis = merged.axes[raw];
      const std::uint64_t n_cells = axis.n_cells();
      if (n_cells > std::numeric_limits<std::uint32_t>::max()) fail_internal("merged cell count exceeded u32");
      if (a >= model.grids.size()) fail_internal(str("correction scaffold axis ", a, " absent from grids"));
      const std::uint16_t n_bins = model.grids[a].n_bins;
      std::vector<std::uint32_t> bin_to_cell;
      util::reserve_vec(bin_to_cell, n_bins, "correction scaffold bin map");
      for (std::uint32_t b = 0; b < n_bins; ++b) {
        // n_bins is u16, but model_bin_to_cell takes a u8, so any bin above 255 fails here instead
        // of wrapping.
        if (b > std::numeric_limits<std::uint8_t>::max()) fail_internal("model bin exceeded u8 in correction scaffold");
        bin_to_cell.push_back(axis.model_bin_to_cell(static_cast<std::uint8_t>(b)));
      }
      table.shape.push_back(static_cast<std::uint32_t>(n_cells));
      table.bin_to_cell.push_back(std::move(bin_to_cell));
      cells = util::checked_mul<std::uint64_t>(cells, n_cells, "correction scaffold cell count overflow");
    }
    table.values = util::alloc_vec<double>(cells, "correction scaffold values", 0.0);
    tables.push_back(std::move(table));
  }
  return tables;
}

// The key depends only on the row number, so which rows a capped fit keeps is the same for every
// weight vector and thread count.
std::uint64_t fit_row_key(std::uint64_t i) {
  std::uint64_t z = i + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<std::uint64_t> select_fit_rows(std::span<const double> sample_weight, std::uint64_t max_fit_rows) {
  std::vector<std::uint64_t> rows;
  std::size_t n_positive = 0;
  // Counting first lets the row list be reserved at its exact size.
  for (const double w : sample_weight) n_positive += w > 0.0 ? 1 : 0;
  util::reserve_vec(rows, n_positive, "cell-refit fit row");
  for (std::size_t i = 0; i < sample_weight.size(); ++i) {
    if (sample_weight[i] > 0.0) rows.push_back(i);
  }
  // A cap of 0 with positive rows falls through and keeps no rows, which leaves the caller's
  // tables at zero.
  if (rows.size() <= max_fit_rows) return rows;

  // Keys are distinct (the finaliser is a bijection), so the kept set does not depend on the selection order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed;
  util::reserve_vec(keyed, rows.size(), "cell-refit fit row key");
  for (const std::uint64_t r : rows) keyed.emplace_back(fit_row_key(r), r);
  const auto kept = keyed.begin() + static_cast<std::ptrdiff_t>(max_fit_rows);
  // Pairs compare by key first, so the first max_fit_rows entries end up with the smallest keys;
  // the sort below restores the ascending row order Design::build expects.
  std::nth_element(keyed.begin(), kept, keyed.end());
  rows.clear();
  for (auto it = keyed.begin(); it != kept; ++it) rows.push_back(it->second);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<CoarseAxis> coarse_axes(const engine::CorrectionTable& table, std::uint32_t coarse_width) {
  std::vector<CoarseAxis> out;
  util::reserve_vec(out, table.shape.size(), "cell-refit coarse axis");
  for (const std::uint32_t n : table.shape) {
    // One-axis tables keep full resolution; other tables take coarse_width groups. An axis with 0
    // cells clamps to width 1 with an empty map.
    std::uint32_t g = table.shape.size() == 1 ? n : coarse_width;
    g = std::max<std::uint32_t>(g, 1);
    g = std::min(g, n);
    g = std::max<std::uint32_t>(g, 1);
    CoarseAxis axis;
    axis.width = g;
    axis.map = util::alloc_vec<std::uint32_t>(n, "cell-refit coarse map");
    for (std::uint64_t i = 0; i < n; ++i) {
      // With n = 50 and g = 24, cells 0..2 map to 0 and cell 49 to 23 (49*24/50 = 23.52). The
      // index is 64-bit so i*g cannot overflow.
      axis.map[i] = static_cast<std::uint32_t>(i * g / n);  // below g, as i < n
    }
    out.push_back(std::move(axis));
  }
  return out;
}

Design Design::build(std::span<const engine::CorrectionTable> tables, std::span<const std::vector<CoarseAxis>> coarse,
                     std::span<const std::vector<std::uint8_t>> columns, std::span<const std::uint64_t> fit_rows) {
  if (coarse.size() != tables.size()) fail_internal("cell-refit coarse axes do not match the tables");
  Design d;
  d.n_rows_ = fit_rows.size();
  util::reserve_vec(d.offsets_, tables.size(), "cell-refit support offset");
  util::reserve_vec(d.counts_, tables.size(), "cell-refit support count");

  // Coefficient layout: the supports' coarse cells one after another.
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < tables.size(); ++s) {
    std::uint64_t count = 1;
    for (const CoarseAxis& axis : coarse[s]) {
      count = util::checked_mul<std::uint64_t>(count, axis.width, "cell-refit coarse term column count overflow");
    }
    // Row cells are stored as u16, so a support's coarse cell count must fit it; two axes of width
    // 24 give 576.
    if (count > std::numeric_limits<std::uint16_t>::max()) {
      fail_internal(str("cell-refit support coarse width ", count, " exceeds u16"));
    }
    // Offsets are stored as u32; the running total itself is overflow-checked below.
    if (total > std::numeric_limits<std::uint32_t>::max()) fail_internal("cell-refit column offset exceeded u32");
    d.offsets_.push_back(static_cast<std::uint32_t>(total));
    d.counts_.push_back(static_cast<std::uint32_t>(count));
    total = util::checked_add<std::uint64_t>(total, count, "cell-refit column count overflow");
  }
  d.support_of_ = util::alloc_vec<std::uint32_t>(total, "cell-refit coefficient support");
  for (std::size_t s = 0; s < tables.size(); ++s) {
    // support_of_ maps each coefficient back to the support whose slice holds it.
    std::fill_n(d.support_of_.begin() + d.offsets_[s], d.counts_[s], static_cast<std::uint32_t>(s));
  }

  util::reserve_vec(d.cells_, tables.size(), "cell-refit design column");
  for (std::size_t s = 0; s < tables.size(); ++s) {
    const engine::CorrectionTable& table = tables[s];
    if (coarse[s].size() != table.axes.size() || table.bin_to_cell.size() != table.axes.size()) {
      fail_internal("cell-refit table axes do not match their maps");
    }
    // Each row's index is built axis by axis as col*width + coarse cell, with the first axis most
    // significant; widths 24 and 24 with coarse cells 3 and 5 give 3*24+5 = 77.
    std::vector<std::uint16_t> col = util::alloc_vec<std::uint16_t>(fit_rows.size(), "cell-refit design column", 0);
    for (std::size_t k = 0; k < table.axes.size(); ++k) {
      const std::uint32_t a = table.axes[k];
      if (a >= columns.size()) throw PbError::shape_mismatch(str("cell-refit: data has no axis ", a));
      const std::vector<std::uint8_t>& codes = columns[a];
      const std::vector<std::uint32_t>& to_cell = table.bin_to_cell[k];
      const CoarseAxis& axis = coarse[s][k];
      for (std::size_t j = 0; j < fit_rows.size(); ++j) {
        const std::uint64_t r = fit_rows[j];
        if (r >= codes.size()) throw PbError::shape_mismatch(str("cell-refit: axis ", a, " column shorter than rows"));
        const std::uint8_t b = codes[r];
        // A data code beyond the model's bins is bad input, not an internal fault.
        if (b >= to_cell.size()) throw PbError::invalid_input(str("cell-refit: bin ", b, " outside bin_to_cell axis ", a));
        const std::uint32_t cell = to_cell[b];
        if (cell >= axis.map.size()) fail_internal("cell-refit: merged cell escaped coarse groups");
        // Below the support's count (at most 65,535) because every coarse index is below its width.
        col[j] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(col[j]) * axis.width + axis.map[cell]);
      }
    }
    d.cells_.push_back(std::move(col));
  }
  return d;
}

std::uint32_t Design::max_count() const {
  std::uint32_t m = 0;
  for (const std::uint32_t c : counts_) m = std::max(m, c);
  return m;
}

std::vector<double> Design::rmatvec(std::span<const double> v) const {
  // v must be in fit-row order, one value per fitted row.
  if (v.size() != n_rows_) fail_internal("cell-refit rmatvec length differs from the fit rows");
  std::vector<double> out = util::alloc_vec<double>(n_coefs(), "cell-refit rmatvec", 0.0);
  // Each support writes only its own slice, summing its rows in row order.
  util::parallel_tasks(n_supports(), [&](std::size_t s) {
    double* slice = out.data() + offsets_[s];
    const std::vector<std::uint16_t>& col = cells_[s];
    for (std::size_t j = 0; j < n_rows_; ++j) slice[col[j]] += v[j];
  });
  return out;
}

}  // namespace kelvarion::cell_refit
