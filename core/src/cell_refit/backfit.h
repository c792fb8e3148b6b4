// Ridge backfitting of the cell correction: Gauss-Seidel sweeps over the supports of a design, the adaptive
// per-support penalties of the second pass, and the spreading of coarse coefficients over table cells.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cell_refit/layout.h"
#include "engine/model.h"

namespace kelvarion::cell_refit {

// Minimises sum_rows w (residual - fitted)^2 + sum_coefs penalty beta^2 by exact per-support updates, in
// design order, for at most `max_sweeps` sweeps; stops after a sweep whose largest change is at most
// `tolerance` times its largest coefficient (at least 1e-30). `h` is design.rmatvec(w). Cannot fail: a zero
// denominator gives a zero coefficient, and non-finite values propagate.
std::vector<double> solve_ridge_backfit(const Design& design, std::span<const double> w,
                                        std::span<const double> residual, std::span<const double> h,
                                        std::span<const double> penalties,
                                        std::optional<std::span<const double>> warm_start, std::uint64_t max_sweeps,
                                        double tolerance);

// Second-pass penalties: each support's strength is the rms of its first-pass coefficients to the power
// `gamma`, divided by the mean strength (all 1 when that mean is not > 0); a coefficient's penalty is
// lambda / max(strength, 0.001)^2.
std::vector<double> adaptive_penalties(const Design& design, std::span<const double> beta, double lambda,
                                       double gamma);

// Writes every table cell the coefficient of its coarse cell (tables in support order).
void spread_coefficients(std::span<engine::CorrectionTable> tables, std::span<const std::vector<CoarseAxis>> coarse,
                         const Design& design, std::span<const double> beta);

}  // namespace kelvarion::cell_refit
