// The cell-level correction of an outer-bagged fit: additive tables over one or two axes fitted by ridge
// backfitting on the out-of-bag residual. This header fixes the settings record and the entry point.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/model.h"

namespace kelvarion::cell_refit {

// Settings of one correction fit, in declaration order. Outer bagging sets `lambda` and `adaptive` from its
// cell-refit base and gamma; the other fields keep the values below.
struct CellRefitConfig {
  double lambda = 0.0;                    // ridge penalty of the first pass
  double adaptive = 0.0;                  // strength of the adaptive second pass; 0 switches it off
  std::uint64_t sweeps_first = 30;        // sweep limit of the first pass
  std::uint64_t sweeps_second = 100;      // sweep limit of the second pass
  double tolerance = 1e-4;                // convergence tolerance
  std::uint64_t max_fit_rows = 1'000'000;  // cap on the number of fitted rows
  std::uint32_t coarse_width = 24;        // cells per axis of a two-axis support

  bool operator==(const CellRefitConfig&) const = default;
};

// Fits one correction table per support (in support order, over that support's axes) and returns them; the
// caller attaches them as the model's correction. `columns` holds one code column per model axis; only rows
// with sample weight > 0 are fitted (at most `max_fit_rows`). Every table is zero when no row has positive
// weight; no supports give an empty list. Reads the model only.
std::vector<engine::CorrectionTable> fit_cell_correction(const engine::Model& model,
                                                         std::span<const std::vector<std::uint8_t>> columns,
                                                         std::span<const double> residual,
                                                         std::span<const double> sample_weight,
                                                         std::span<const std::vector<std::uint32_t>> supports,
                                                         const CellRefitConfig& config);

}  // namespace kelvarion::cell_refit
