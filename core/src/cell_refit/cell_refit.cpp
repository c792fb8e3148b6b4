/*
 * Fits one additive correction table per support to the weighted residual. It builds zero tables
 * over merged cells and picks the fitted rows (positive weight, capped). It then groups cells into
 * coarse cells and builds a design that maps each fitted row to one coarse cell per support. Ridge
 * backfitting runs once with a flat penalty, and optionally a second time with adaptive penalties
 * starting from the first solution, before the coefficients are written into the tables.
 */
#include "cell_refit/cell_refit.h"

#include "cell_refit/backfit.h"
#include "cell_refit/layout.h"
#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::cell_refit {

std::vector<engine::CorrectionTable> fit_cell_correction(const engine::Model& model,
                                                         std::span<const std::vector<std::uint8_t>> columns,
                                                         std::span<const double> residual,
                                                         std::span<const double> sample_weight,
                                                         std::span<const std::vector<std::uint32_t>> supports,
                                                         const CellRefitConfig& config) {
  // This check runs before the scaffold, so a length mismatch throws even when there are no
  // supports.
  if (sample_weight.size() != residual.size()) {
    throw PbError::shape_mismatch(
        util::str("cell-refit sample_weight len ", sample_weight.size(), " != residual len ", residual.size()));
  }
  std::vector<engine::CorrectionTable> tables = correction_scaffold(model, supports);
  // With no supports there is nothing to fit, so no rows are selected.
  if (tables.empty()) return tables;

  const std::vector<std::uint64_t> fit_rows = select_fit_rows(sample_weight, config.max_fit_rows);
  // When no row has positive weight, the tables are returned as built, all zero.
  if (fit_rows.empty()) return tables;
  std::vector<double> w = util::alloc_vec<double>(fit_rows.size(), "cell-refit fit weight", 0.0);
  std::vector<double> r = util::alloc_vec<double>(fit_rows.size(), "cell-refit fit residual", 0.0);
  // Weights and residuals are gathered into fit-row order, the same ascending order the design
  // uses for its rows.
  for (std::size_t j = 0; j < fit_rows.size(); ++j) {
    w[j] = sample_weight[fit_rows[j]];
    r[j] = residual[fit_rows[j]];
  }

  std::vector<std::vector<CoarseAxis>> coarse;
  util::reserve_vec(coarse, tables.size(), "cell-refit coarse groups");
  for (const engine::CorrectionTable& table : tables) coarse.push_back(coarse_axes(table, config.coarse_width));
  const Design design = Design::build(tables, coarse, columns, fit_rows);
  // Per coefficient, the weight summed over the fitted rows in its coarse cell; it is worked out
  // once and passed to both passes.
  const std::vector<double> h = design.rmatvec(w);

  // Pass 1: one penalty for every coefficient.
  const std::vector<double> flat = util::alloc_vec<double>(design.n_coefs(), "cell-refit penalties", config.lambda);
  std::vector<double> beta =
      solve_ridge_backfit(design, w, r, h, flat, std::nullopt, config.sweeps_first, config.tolerance);
  // Pass 2: weaker shrinkage for supports with large first-pass effects, stronger for small ones.
  if (config.adaptive != 0.0) {
    const std::vector<double> penalties = adaptive_penalties(design, beta, config.lambda, config.adaptive);
    beta = solve_ridge_backfit(design, w, r, h, penalties, std::span<const double>(beta), config.sweeps_second,
                               config.tolerance);
  }
  spread_coefficients(tables, coarse, design, beta);
  return tables;
}

}  // namespace kelvarion::cell_refit
