/*
 * Refits the cell correction as a ridge model over supports, each support a categorical grouping
 * in which every row has one cell. matvec gives each row's fitted value as the sum, over supports,
 * of the coefficient of the row's cell. solve_ridge_backfit sweeps the supports Gauss-Seidel style
 * and keeps a working residual in step with the coefficients as it goes. adaptive_penalties turns
 * one solve's coefficients into per-coefficient penalties that make weak supports dearer.
 * spread_coefficients then writes each coarse cell's coefficient into every table cell mapped to
 * it.
 */
#include "cell_refit/backfit.h"

#include <cmath>

#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/pool.h"

namespace kelvarion::cell_refit {

namespace {

// Running maximum of magnitudes that passes over values that are not numbers.
void raise_to(double& max, double v) {
  const double a = std::abs(v);
  if (a > max) max = a;
}

}  // namespace

std::vector<double> Design::matvec(std::span<const double> beta) const {
  if (beta.size() != n_coefs()) fail_internal("cell-refit matvec length differs from the coefficients");
  std::vector<double> out = util::alloc_vec<double>(n_rows_, "cell-refit matvec", 0.0);
  // Each chunk writes only its own rows; a row's sum runs over the supports in order, so the result does not
  // depend on the number of threads.
  util::for_each_chunk(n_rows_, MATVEC_CHUNK, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    // offsets_[s] is where support s's coefficients begin, and cells_[s][j] is row j's cell within
    // that support; being u16, a support holds at most 65536 cells.
    for (std::size_t s = 0; s < n_supports(); ++s) {
      const double* b = beta.data() + offsets_[s];
      const std::uint16_t* col = cells_[s].data();
      for (std::size_t j = begin; j < end; ++j) out[j] += b[col[j]];
    }
  });
  return out;
}

std::vector<double> solve_ridge_backfit(const Design& design, std::span<const double> w,
                                        std::span<const double> residual, std::span<const double> h,
                                        std::span<const double> penalties,
                                        std::optional<std::span<const double>> warm_start, std::uint64_t max_sweeps,
                                        double tolerance) {
  const std::size_t n = design.n_rows();
  const std::size_t p = design.n_coefs();
  if (w.size() != n || residual.size() != n || h.size() != p || penalties.size() != p ||
      (warm_start && warm_start->size() != p)) {
    fail_internal("cell-refit solver inputs do not match the design");
  }
  std::vector<double> beta = util::alloc_vec<double>(p, "cell-refit coefficients", 0.0);
  if (warm_start) std::copy(warm_start->begin(), warm_start->end(), beta.begin());
  std::vector<double> r = util::with_alloc("cell-refit working residual",
                                           [&] { return std::vector<double>(residual.begin(), residual.end()); });
  // Subtracting the warm start's fitted values sets up the invariant r = residual − X·beta that
  // every later update relies on.
  if (warm_start) {
    const std::vector<double> fitted = design.matvec(beta);
    for (std::size_t j = 0; j < n; ++j) r[j] -= fitted[j];
  }

  // Sized for the largest support and reused by each one; only the first count(s) entries are
  // read.
  std::vector<double> rhs = util::alloc_vec<double>(design.max_count(), "cell-refit support sums", 0.0);
  std::vector<double> change = util::alloc_vec<double>(design.max_count(), "cell-refit support changes", 0.0);
  for (std::uint64_t sweep = 0; sweep < max_sweeps; ++sweep) {
    util::check_cancel();
    double max_change = 0.0;
    // The floor lets a sweep over all-zero coefficients with no change still stop, since 0 <=
    // tolerance·1e-30.
    double max_coef = 1e-30;
    // Each row lies in exactly one cell of a support, so this is the exact ridge solution for the support
    // with the others held fixed; the next support sees the updated residual.
    for (std::size_t s = 0; s < design.n_supports(); ++s) {
      const std::size_t o = design.offset(s);
      const std::size_t count = design.count(s);
      const std::span<const std::uint16_t> cells = design.cells(s);
      std::fill_n(rhs.begin(), count, 0.0);
      // rhs[k] is the weighted residual of cell k's rows with this support's current values
      // already taken out.
      for (std::size_t j = 0; j < n; ++j) rhs[cells[j]] += w[j] * r[j];
      for (std::size_t k = 0; k < count; ++k) {
        const double b = beta[o + k];
        const double den = h[o + k] + penalties[o + k];
        // h[o+k] is the cell's weight sum, so b·h + rhs restores the support's own contribution.
        // For example, h=4, penalty=1, b=0.5 and rhs=2 give next=(2+2)/5=0.8 and a change of 0.3.
        const double next = den > 0.0 ? (b * h[o + k] + rhs[k]) / den : 0.0;
        change[k] = next - b;
        beta[o + k] = next;
        raise_to(max_change, change[k]);
        raise_to(max_coef, next);
      }
      // Taking out only the change keeps r = residual − X·beta, so the next support sees the
      // updated fit without a full matvec.
      for (std::size_t j = 0; j < n; ++j) r[j] -= change[cells[j]];
    }
    // The test is relative to the largest coefficient, so it does not depend on the scale of the
    // target.
    if (max_change <= tolerance * max_coef) break;
  }
  return beta;
}

std::vector<double> adaptive_penalties(const Design& design, std::span<const double> beta, double lambda,
                                       double gamma) {
  if (beta.size() != design.n_coefs()) fail_internal("cell-refit coefficients do not match the design");
  const std::size_t n_supports = design.n_supports();
  std::vector<double> strength = util::alloc_vec<double>(n_supports, "cell-refit support strength", 0.0);
  double total = 0.0;
  for (std::size_t s = 0; s < n_supports; ++s) {
    const std::size_t count = design.count(s);
    double sum_sq = 0.0;
    for (std::size_t k = 0; k < count; ++k) sum_sq += beta[design.offset(s) + k] * beta[design.offset(s) + k];
    // A support with no cells gets rms 0, and its strength is then pow(0, gamma), which is 1 when
    // gamma is 0.
    const double rms = count == 0 ? 0.0 : std::sqrt(sum_sq / static_cast<double>(count));
    strength[s] = std::pow(rms, gamma);  // 0^0 = 1
    total += strength[s];
  }
  const double mean = total / static_cast<double>(n_supports > 0 ? n_supports : 1);
  // Normalising to mean 1 makes lambda the penalty of an average support. For example, strengths 2
  // and 0 have mean 1, so the penalties become lambda/4 and lambda/1e-6.
  for (double& s : strength) s = mean > 0.0 ? s / mean : 1.0;

  std::vector<double> penalties = util::alloc_vec<double>(design.n_coefs(), "cell-refit penalties", 0.0);
  for (std::size_t c = 0; c < penalties.size(); ++c) {
    const double s = strength[design.support_of(c)];
    // The floor caps any penalty at lambda·1e6.
    const double floored = s > 0.001 ? s : 0.001;  // NaN counts as the floor
    penalties[c] = lambda / (floored * floored);
  }
  return penalties;
}

void spread_coefficients(std::span<engine::CorrectionTable> tables, std::span<const std::vector<CoarseAxis>> coarse,
                         const Design& design, std::span<const double> beta) {
  if (tables.size() != design.n_supports() || coarse.size() != tables.size()) {
    fail_internal("cell-refit tables do not match the design");
  }
  for (std::size_t s = 0; s < tables.size(); ++s) {
    engine::CorrectionTable& table = tables[s];
    const std::size_t n_axes = table.shape.size();
    if (coarse[s].size() != n_axes) fail_internal("cell-refit table axes do not match their coarse groups");
    std::vector<std::uint32_t> cell(n_axes, 0);
    // Decodes the flat index f with the last axis varying fastest. For example, shape {3,4} and
    // f=7 give cell {1,3}.
    for (std::size_t f = 0; f < table.values.size(); ++f) {
      std::size_t rest = f;
      for (std::size_t k = n_axes; k-- > 0;) {
        cell[k] = static_cast<std::uint32_t>(rest % table.shape[k]);
        rest /= table.shape[k];
      }
      std::uint64_t c = 0;
      // axis.map merges table cells into coarse groups, and the coarse index is built in the same
      // mixed radix using each axis's width.
      for (std::size_t k = 0; k < n_axes; ++k) {
        const CoarseAxis& axis = coarse[s][k];
        util::check_index(cell[k], axis.map.size(), "cell-refit: merged cell escaped coarse groups");
        c = c * axis.width + axis.map[cell[k]];
      }
      util::check_index(c, design.count(s), "cell-refit coarse cell escaped its support");
      table.values[f] = beta[design.offset(s) + c];
    }
  }
}

}  // namespace kelvarion::cell_refit
