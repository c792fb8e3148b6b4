// The Gamma objective (log link) for positive amounts such as claim severities, y > 0 in the deviance and
// the initial score. Row work runs through the chunked evaluation; no fused form.
#pragma once

#include "loss/loss.h"

namespace kelvarion::loss {

class Gamma final : public Loss {
 public:
  // Accepts y = 0 (gradient w, hessian at the floor); only the deviance and initial score check the range.
  void grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override;
  float deviance(Slice y, Slice raw, Slice weight) const override;
  Metric default_metric() const override { return {Metric::Kind::Gamma, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Gamma, std::nullopt}; }
};

}  // namespace kelvarion::loss
