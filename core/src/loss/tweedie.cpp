/*
 * Per-row Tweedie deviance, gradient and hessian for the chunked loss driver under a log link,
 * with the exponents bound once per call from rho; create is the only way to build a Tweedie. With
 * mu = exp(r), e1 = exp(clamp(a·r)) and e2 = exp(clamp(b·r)) are mu^(1-rho) and mu^(2-rho) before
 * clamping.
 */
#include "loss/tweedie.h"

#include <cmath>
#include <utility>

#include "error.h"
#include "loss/chunked.h"
#include "util/exp_f32.h"
#include "util/numfmt.h"

namespace kelvarion::loss {

// Bound to one call: the exponents a = 1 - rho and b = 2 - rho, in f32 for the exponentials, gradients and
// hessians, and in f64 (from rho widened) for the deviance.
struct TweedieRows {
  static constexpr std::string_view NAME = "tweedie";
  static constexpr std::string_view ALL_ZERO = "tweedie deviance: all-zero weights";

  explicit TweedieRows(float rho)
      : a(1.0f - rho), b(2.0f - rho), a64(1.0 - static_cast<double>(rho)), b64(2.0 - static_cast<double>(rho)) {}

  float a;
  float b;
  double a64;
  double b64;

  double term_at(float y, float w, float e1, float e2) const {
    const double yd = static_cast<double>(y);
    // y^b is taken through exp(b·ln y); since b > 0 its limit at y = 0 is 0, which is used
    // directly.
    const double big_y = yd > 0.0 ? std::exp(b64 * std::log(yd)) : 0.0;
    const double w2 = static_cast<double>(w) + static_cast<double>(w);
    return w2 * (big_y / (b64 * a64) - yd * static_cast<double>(e1) / a64 + static_cast<double>(e2) / b64);
  }

  std::pair<float, float> grad_hess(float y, float r, float w) const {
    const float e1 = util::exp_f32(clamp_exp(a * r));
    const float e2 = util::exp_f32(clamp_exp(b * r));
    // Since 1 < rho < 2 gives a < 0 < b, both hessian terms are non-negative for y >= 0 and w >=
    // 0. For rho = 1.5 and y = 0: g = w·e2 and h = 0.5·w·e2.
    return {w * (e2 - y * e1), w * (b * e2 - (a * y) * e1)};
  }
  double deviance_term(float y, float r, float w) const {
    return term_at(y, w, util::exp_f32(clamp_exp(a * r)), util::exp_f32(clamp_exp(b * r)));
  }
  RowEval eval(float y, float r, float w) const {
    const float e1 = util::exp_f32(clamp_exp(a * r));
    const float e2 = util::exp_f32(clamp_exp(b * r));
    return {w * (e2 - y * e1), w * (b * e2 - (a * y) * e1), term_at(y, w, e1, e2)};
  }
  void check_range(std::uint64_t row, float y) const {
    if (!(y >= 0.0f)) throw PbError::invalid_input(util::str("tweedie: y[", row, "] must be >= 0, got ", y));
  }
};

template class ChunkedLoss<TweedieRows>;

Tweedie Tweedie::create(float rho) {
  // isfinite rejects NaN and infinities first; 1 and 2 themselves are refused.
  if (!(std::isfinite(rho) && rho > 1.0f && rho < 2.0f)) {
    throw PbError::invalid_config(util::str("Tweedie rho must be in (1, 2) exclusive, got ", rho));
  }
  return Tweedie(rho);
}

float Tweedie::pred_from_raw(float raw) const { return util::exp_f32(clamp_exp(raw)); }

// A fresh kernel per call, built from the stored rho.
TweedieRows Tweedie::rows() const { return TweedieRows(rho_); }

double Tweedie::init_score(Slice y, Slice weight, std::optional<Slice> offset) const {
  return log_link_init_score(rows(), y, weight, offset);
}

}  // namespace kelvarion::loss
