#include "engine/fit_spec.h"

#include <cmath>

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::engine::boost {

namespace {

[[noreturn]] void refuse(std::string text) { throw PbError::invalid_config(std::move(text)); }

void validate_grid(std::size_t c, const data::BorderGrid& grid) {
  if (grid.missing_bin != 0) {
    throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " missing_bin must be 0, got ", grid.missing_bin));
  }
  if (grid.n_bins < 1 || grid.n_bins > 255) {
    throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " n_bins must be in 1..=255, got ", grid.n_bins));
  }
  const std::size_t n_borders = grid.borders.size();
  if (grid.n_bins == 1) {
    if (n_borders != 0) {
      throw PbError::invalid_input(util::str("BinnedMatrix grid ", c, " has n_bins=1 but ", n_borders, " borders"));
    }
  } else {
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
  spec.credibility.validate();
}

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
  for (std::size_t c = 0; c < n_cols; ++c) {
    const auto& column = matrix.columns[c];
    if (column.size() != matrix.n_rows) {
      throw PbError::shape_mismatch(
          util::str("BinnedMatrix column ", c, " len ", column.size(), " != n_rows ", matrix.n_rows));
    }
    if (c >= matrix.grids.size()) fail_internal("grid disappeared during BinnedMatrix validation");
    const data::BorderGrid& grid = matrix.grids[c];
    validate_grid(c, grid);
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
  config.validate();
  validate_fit_spec(spec);
  validate_binned_matrix(matrix);
  const std::size_t n_rows = matrix.n_rows;
  if (y_len != n_rows) throw PbError::shape_mismatch(util::str("y len ", y_len, " != n_rows ", n_rows));
  if (spec.weight && spec.weight->size() != y_len) {
    throw PbError::shape_mismatch(util::str("weight len ", spec.weight->size(), " != n_rows ", n_rows));
  }
  if (spec.exposure && spec.exposure->size() != y_len) {
    throw PbError::shape_mismatch(util::str("exposure len ", spec.exposure->size(), " != n_rows ", n_rows));
  }
}

}  // namespace kelvarion::engine::boost
