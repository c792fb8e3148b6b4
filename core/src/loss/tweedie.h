// The Tweedie objective (log link) with power rho strictly between 1 and 2, for pure premiums: y >= 0 with a
// point mass at zero. Only `Tweedie::create` makes one, so rho is always valid.
#pragma once

#include "loss/loss.h"

namespace kelvarion::loss {

class Tweedie final : public Loss {
 public:
  // Accepts a finite rho with 1 < rho < 2; otherwise InvalidConfig
  // "Tweedie rho must be in (1, 2) exclusive, got {}".
  static Tweedie create(float rho);

  float rho() const { return rho_; }

  void grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override;
  float deviance(Slice y, Slice raw, Slice weight) const override;
  float grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  Metric default_metric() const override { return {Metric::Kind::Tweedie, rho_}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Tweedie, rho_}; }

 private:
  explicit Tweedie(float rho) : rho_(rho) {}
  float rho_;
};

}  // namespace kelvarion::loss
