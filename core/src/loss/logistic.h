// The logistic objective (logit link) for targets in [0, 1]. Row work runs through the chunked evaluation;
// gradients and deviance have a fused one-pass form.
#pragma once

#include "loss/loss.h"

namespace kelvarion::loss {

class Logistic final : public Loss {
 public:
  void grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  // Offsets are only checked for finiteness: the class balance does not depend on them.
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Logit; }
  float pred_from_raw(float raw) const override;
  float deviance(Slice y, Slice raw, Slice weight) const override;
  float grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  Metric default_metric() const override { return {Metric::Kind::Logistic, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Logit, LossId::Logistic, std::nullopt}; }
};

}  // namespace kelvarion::loss
