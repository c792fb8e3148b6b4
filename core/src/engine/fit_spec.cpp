/*
 * Validates fit inputs before training: the interaction policy and credibility settings of a
 * FitSpec, the shape, grids and codes of a BinnedMatrix, and the lengths of y, weights and
 * exposure against the row count. validate_ensemble_fit_inputs runs these in a fixed order,
 * configuration first, so the first broken rule decides the error. Code ranges are scanned in
 * parallel chunks whose results only pick which columns are then read row by row in order, so the
 * reported error is the one a sequential pass would give.
 */
#include "engine/fit_spec.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "error.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::engine::boost {

namespace {

[[noreturn]] void refuse(std::string text) { throw PbError::invalid_config(std::move(text)); }

void validate_grid(std::size_t c, const data::BorderGrid& grid) {
  // The missing bin must be bin 0.
  if (grid.missing_bin != 0) {
    throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " missing_bin must be 0, got ", grid.missing_bin));
  }
  // Codes are bytes and must lie below n_bins, so 255 bins allow codes 0..254.
  if (grid.n_bins < 1 || grid.n_bins > 255) {
    throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " n_bins must be in 1..=255, got ", grid.n_bins));
  }
  const std::size_t n_borders = grid.borders.size();
  // A single-bin grid has no borders.
  if (grid.n_bins == 1) {
    if (n_borders != 0) {
      throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " has n_bins=1 but ", n_borders, " borders"));
    }
  } else {
    // Example: 2 borders require n_bins 4; n_bins 2 requires 0 borders.
    if (static_cast<std::size_t>(grid.n_bins) != n_borders + 2) {
      throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " n_bins ", grid.n_bins,
                                             " != borders.len()+2 (", n_borders + 2, ")"));
    }
    for (std::size_t b = 0; b < n_borders; ++b) {
      if (!std::isfinite(grid.borders[b])) {
        throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " border ", b, " must be finite"));
      }
    }
  }
  // Runs in both branches; with no borders or one border the loop body never runs.
  for (std::size_t b = 1; b < n_borders; ++b) {
    if (!(grid.borders[b] > grid.borders[b - 1])) {
      throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " borders must be strictly ascending"));
    }
  }
}

}  // namespace

void validate_fit_spec(const FitSpec& spec) {
  const InteractionPolicy& ip = spec.interaction;
  if (ip.max_order < 1 || ip.max_order > 3) {
    refuse(util::str("interaction.max_order must be in 1..=3, got ", ip.max_order));
  }
  if (ip.groups) {
    if (ip.groups->empty()) refuse("interaction groups must be non-empty when set");
    for (const FeatureGroup& group : *ip.groups) {
      // Example: with max_order 2, a group of 3 features or an empty group is refused.
      if (group.empty() || group.size() > ip.max_order) {
        refuse(util::str("interaction group order must be in 1..=", ip.max_order, ", got ", group.size()));
      }
    }
  }
  // -0.0 passes: it compares equal to 0.
  if (!(std::isfinite(ip.table_budget_beta) && ip.table_budget_beta >= 0.0f)) {
    refuse(util::str("interaction.table_budget_beta must be finite and >= 0, got ", ip.table_budget_beta));
  }
  if (ip.table_budget_cells == 0) refuse("interaction.table_budget_cells must be > 0");
  // The credibility settings are checked last.
  spec.credibility.validate();
}

namespace {

// Per column, 1 when a code is not below its grid's bin count (0 for a column whose length or grid the
// sequential checks refuse first).
std::vector<std::uint8_t> columns_with_codes_out_of_range(const data::BinnedMatrix& matrix) {
  // 2^18 = 262144 rows per task.
  constexpr std::size_t CHUNK = std::size_t{1} << 18;
  // The smaller count keeps indexing in range when grids and columns differ; that mismatch is
  // thrown later by the sequential checks.
  const std::size_t n_cols = std::min(matrix.columns.size(), matrix.grids.size());
  // Prefix sums: column c owns tasks first_task[c] up to first_task[c + 1]. Example: n_rows 600000
  // gives 3 chunks per column, so two columns give {0, 3, 6}.
  std::vector<std::size_t> first_task(n_cols + 1, 0);
  for (std::size_t c = 0; c < n_cols; ++c) {
    // A column of the wrong length gets no tasks, so the scan never reads past its end.
    const bool scanned = matrix.columns[c].size() == matrix.n_rows;
    first_task[c + 1] = first_task[c] + (scanned ? util::n_chunks(matrix.n_rows, CHUNK) : 0);
  }
  std::vector<std::uint8_t> bad_chunk(first_task.back(), 0);
  util::parallel_tasks(first_task.back(), [&](std::size_t task) {
    // upper_bound passes equal entries, so columns with no tasks are skipped. Example: task 4 in
    // {0, 3, 6} lands at index 2, giving column 1.
    const std::size_t c =
        static_cast<std::size_t>(std::upper_bound(first_task.begin(), first_task.end(), task) - first_task.begin()) - 1;
    const std::uint8_t* const codes = matrix.columns[c].data();
    const std::size_t b = (task - first_task[c]) * CHUNK;
    const std::size_t e = std::min<std::size_t>(matrix.n_rows, b + CHUNK);
    std::uint8_t top = 0;
    for (std::size_t r = b; r < e; ++r) top = std::max(top, codes[r]);
    // Only the chunk's largest code needs comparing with the bin count.
    bad_chunk[task] = top >= matrix.grids[c].n_bins ? 1 : 0;
  });
  // Columns past n_cols stay 0.
  std::vector<std::uint8_t> bad(matrix.columns.size(), 0);
  for (std::size_t c = 0; c < n_cols; ++c) {
    // A column is marked when any of its chunks is.
    for (std::size_t t = first_task[c]; t < first_task[c + 1]; ++t) bad[c] |= bad_chunk[t];
  }
  return bad;
}

}  // namespace

void validate_binned_matrix(const data::BinnedMatrix& matrix) {
  const std::size_t n_cols = matrix.columns.size();
  if (matrix.grids.size() != n_cols) {
    throw PbError::shape_mismatch(
        util::str("BinnedMatrix grids len ", matrix.grids.size(), " != data len ", n_cols));
  }
  if (matrix.provenance.size() != n_cols) {
    throw PbError::shape_mismatch(
        util::str("BinnedMatrix provenance len ", matrix.provenance.size(), " != data len ", n_cols));
  }
  // The codes are scanned in parallel chunks for one out of range; only a column holding one is then read
  // row by row below, so that the checks keep their order.
  const std::vector<std::uint8_t> bad_codes = columns_with_codes_out_of_range(matrix);
  for (std::size_t c = 0; c < n_cols; ++c) {
    const auto& column = matrix.columns[c];
    // Each column's length is checked before its grid, so the first bad column reports its first
    // broken rule.
    if (column.size() != matrix.n_rows) {
      throw PbError::shape_mismatch(
          util::str("BinnedMatrix column ", c, " len ", column.size(), " != n_rows ", matrix.n_rows));
    }
    if (c >= matrix.grids.size()) fail_internal("grid disappeared during BinnedMatrix validation");
    const data::BorderGrid& grid = matrix.grids[c];
    validate_grid(c, grid);
    // Columns marked clean by the scan skip the row-by-row read.
    if (bad_codes[c] == 0) continue;
    // Reports the first out-of-range row of the column.
    for (std::size_t r = 0; r < column.size(); ++r) {
      if (column[r] >= grid.n_bins) {
        throw PbError::invalid_input(util::str("BinnedMatrix column ", c, " row ", r, " bin ", column[r],
                                               " outside grid n_bins ", grid.n_bins));
      }
    }
  }
}

void validate_ensemble_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t y_len,
                                  const FitSpec& spec) {
  // Configuration, specification and matrix are checked in this order before any length check.
  config.validate();
  validate_fit_spec(spec);
  validate_binned_matrix(matrix);
  const std::size_t n_rows = matrix.n_rows;
  if (y_len != n_rows) throw PbError::shape_mismatch(util::str("y len ", y_len, " != n_rows ", n_rows));
  // Weights and exposure are checked only when present; y_len equals n_rows here, so the message
  // shows either.
  if (spec.weight && spec.weight->size() != y_len) {
    throw PbError::shape_mismatch(util::str("weight len ", spec.weight->size(), " != n_rows ", n_rows));
  }
  if (spec.exposure && spec.exposure->size() != y_len) {
    throw PbError::shape_mismatch(util::str("exposure len ", spec.exposure->size(), " != n_rows ", n_rows));
  }
}

}  // namespace kelvarion::engine::boost
