/*
 * Defines the Gamma objective's row kernel on a log link and instantiates the chunked evaluation
 * for it here. The kernel offers exp_arg and grad_hess_from_exp, so gradient passes take their
 * exponentials a block at a time; it has no eval, so gradients with deviance run as two passes.
 */
#include "loss/gamma.h"

#include <cmath>
#include <utility>

#include "error.h"
#include "loss/chunked.h"
#include "util/exp_f32.h"
#include "util/numfmt.h"

namespace kelvarion::loss {

struct GammaRows {
  static constexpr std::string_view NAME = "gamma";
  static constexpr std::string_view ALL_ZERO = "gamma deviance: all-zero weights";

  std::pair<float, float> grad_hess(float y, float r, float w) const {
    return grad_hess_from_exp(y, util::exp_f32(exp_arg(r)), w);
  }
  float exp_arg(float r) const { return clamp_exp(-r); }
  std::pair<float, float> grad_hess_from_exp(float y, float e, float w) const {
    // With e = exp(-r): y = 2 and r = ln 2 give e = 0.5, g = w x (1 - 1) = 0 and h = w; y = 0
    // gives g = w and h = 0, which the floor lifts.
    return {w * (1.0f - y * e), w * (y * e)};
  }
  double deviance_term(float y, float r, float w) const {
    const float mu = util::exp_f32(clamp_exp(r));
    const double x = static_cast<double>(y) / static_cast<double>(mu);
    const double w2 = static_cast<double>(w) + static_cast<double>(w);
    // Zero when y equals mu, since x = 1 and log 1 = 0.
    return w2 * (x - 1.0 - std::log(x));
  }
  void check_range(std::uint64_t row, float y) const {
    // The negated test also refuses NaN.
    if (!(y > 0.0f)) throw PbError::invalid_input(util::str("gamma: y[", row, "] must be > 0, got ", y));
  }
};

template class ChunkedLoss<GammaRows>;

GammaRows Gamma::rows() const { return {}; }

float Gamma::pred_from_raw(float raw) const { return util::exp_f32(clamp_exp(raw)); }

double Gamma::init_score(Slice y, Slice weight, std::optional<Slice> offset) const {
  return log_link_init_score(rows(), y, weight, offset);
}

}  // namespace kelvarion::loss
