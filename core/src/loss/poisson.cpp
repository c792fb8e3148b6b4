/*
 * Supplies the per-row Poisson deviance, gradient and hessian to the chunked loss driver under a
 * log link, plus the initial score and prediction. Each raw score is clamped to [-30, 30] before
 * its exponential, so mu stays between e^-30 and e^30.
 */
#include "loss/poisson.h"

#include <cmath>
#include <utility>

#include "error.h"
#include "loss/chunked.h"
#include "util/exp_f32.h"
#include "util/numfmt.h"

namespace kelvarion::loss {

struct PoissonRows {
  static constexpr std::string_view NAME = "poisson";
  static constexpr std::string_view ALL_ZERO = "poisson deviance: all-zero weights";

  // Unit deviance 2w(y ln(y/mu) - (y - mu)), with y ln(y/mu) taken as 0 at y = 0; for y = 2, mu =
  // 1 it gives 2w(1.386 - 1) = 0.773w, and for y = 0 it gives 2w·mu.
  static double term_at(float y, float w, float mu) {
    const double yd = static_cast<double>(y);
    const double m = static_cast<double>(mu);
    const double t = yd > 0.0 ? yd * std::log(yd / m) : 0.0;
    const double w2 = static_cast<double>(w) + static_cast<double>(w);
    return w2 * (t - (yd - m));
  }

  std::pair<float, float> grad_hess(float y, float r, float w) const {
    return grad_hess_from_exp(y, util::exp_f32(exp_arg(r)), w);
  }
  float exp_arg(float r) const { return clamp_exp(r); }
  // Gradient w(mu - y) and hessian w·mu, from an exponential already taken of exp_arg(r).
  std::pair<float, float> grad_hess_from_exp(float y, float mu, float w) const { return {w * (mu - y), w * mu}; }
  double deviance_term(float y, float r, float w) const { return term_at(y, w, util::exp_f32(clamp_exp(r))); }
  RowEval eval(float y, float r, float w) const {
    const float mu = util::exp_f32(clamp_exp(r));
    return {w * (mu - y), w * mu, term_at(y, w, mu)};
  }
  void check_range(std::uint64_t row, float y) const {
    // The negated test also rejects NaN.
    if (!(y >= 0.0f)) throw PbError::invalid_input(util::str("poisson: y[", row, "] must be >= 0, got ", y));
  }
};

template class ChunkedLoss<PoissonRows>;

PoissonRows Poisson::rows() const { return {}; }

float Poisson::pred_from_raw(float raw) const { return util::exp_f32(clamp_exp(raw)); }

double Poisson::init_score(Slice y, Slice weight, std::optional<Slice> offset) const {
  return log_link_init_score(rows(), y, weight, offset);
}

}  // namespace kelvarion::loss
