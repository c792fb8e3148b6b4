// The Gamma objective (log link) for positive amounts such as claim severities, y > 0 in the deviance and
// the initial score. Row work runs through the chunked evaluation; no fused form.
#pragma once

#include "loss/chunked_loss.h"

namespace kelvarion::loss {

struct GammaRows;  // the row kernel, in loss/gamma.cpp
extern template class ChunkedLoss<GammaRows>;

// Accepts y = 0 in grad_hess (gradient w, hessian at the floor); only the deviance and initial score check
// the range.
class Gamma final : public ChunkedLoss<GammaRows> {
 public:
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override;
  Metric default_metric() const override { return {Metric::Kind::Gamma, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Gamma, std::nullopt}; }

 private:
  GammaRows rows() const override;
};

}  // namespace kelvarion::loss
