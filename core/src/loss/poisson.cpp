#include "loss/poisson.h"

#include <cmath>
#include <utility>

#include "error.h"
#include "loss/chunked.h"
#include "util/numfmt.h"

namespace kelvarion::loss {

namespace {

struct PoissonRows {
  static constexpr std::string_view NAME = "poisson";

  static double term_at(float y, float w, float mu) {
    const double yd = static_cast<double>(y);
    const double m = static_cast<double>(mu);
    const double t = yd > 0.0 ? yd * std::log(yd / m) : 0.0;
    const double w2 = static_cast<double>(w) + static_cast<double>(w);
    return w2 * (t - (yd - m));
  }

  std::pair<float, float> grad_hess(float y, float r, float w) const {
    const float mu = std::exp(clamp_exp(r));
    return {w * (mu - y), w * mu};
  }
  double deviance_term(float y, float r, float w) const { return term_at(y, w, std::exp(clamp_exp(r))); }
  RowEval eval(float y, float r, float w) const {
    const float mu = std::exp(clamp_exp(r));
    return {w * (mu - y), w * mu, term_at(y, w, mu)};
  }
  void check_range(std::uint64_t row, float y) const {
    if (!(y >= 0.0f)) throw PbError::invalid_input(util::str("poisson: y[", row, "] must be >= 0, got ", y));
  }
};

constexpr std::string_view ALL_ZERO = "poisson deviance: all-zero weights";

}  // namespace

float Poisson::pred_from_raw(float raw) const { return std::exp(clamp_exp(raw)); }

void Poisson::grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const {
  check_lengths(PoissonRows::NAME, "grad_hess", y, raw, weight);
  chunked_grad_hess(PoissonRows{}, y, raw, weight, out);
}

float Poisson::deviance(Slice y, Slice raw, Slice weight) const {
  check_lengths(PoissonRows::NAME, "deviance", y, raw, weight);
  const DevianceFold f = chunked_deviance(PoissonRows{}, y, raw, weight);
  return finish_deviance(PoissonRows::NAME, ALL_ZERO, f.weight, f.deviance);
}

float Poisson::grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const {
  check_lengths(PoissonRows::NAME, "grad_hess_and_deviance", y, raw, weight);
  const DevianceFold f = chunked_grad_hess_and_deviance(PoissonRows{}, y, raw, weight, out);
  return finish_deviance(PoissonRows::NAME, ALL_ZERO, f.weight, f.deviance);
}

double Poisson::init_score(Slice y, Slice weight, std::optional<Slice> offset) const {
  const PoissonRows rows;
  return log_link_init_score(PoissonRows::NAME, y, weight, offset,
                             [&](std::uint64_t row, float yi) { rows.check_range(row, yi); });
}

}  // namespace kelvarion::loss
