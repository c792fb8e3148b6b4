// The Poisson objective (log link) for counts and frequencies, y >= 0. Row work runs through the chunked
// evaluation with a fused one-pass form; its default maximum delta step is 0.7.
#pragma once

#include "loss/loss.h"

namespace kelvarion::loss {

class Poisson final : public Loss {
 public:
  void grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override;
  float deviance(Slice y, Slice raw, Slice weight) const override;
  float grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  Metric default_metric() const override { return {Metric::Kind::Poisson, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Poisson, std::nullopt}; }
  std::optional<float> max_delta_step() const override { return 0.7f; }
};

}  // namespace kelvarion::loss
