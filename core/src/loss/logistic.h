// The logistic objective (logit link) for targets in [0, 1]. Row work runs through the chunked evaluation;
// gradients and deviance have a fused one-pass form.
#pragma once

#include "loss/chunked_loss.h"

namespace kelvarion::loss {

struct LogisticRows;  // the row kernel, in loss/logistic.cpp
extern template class ChunkedLoss<LogisticRows>;

class Logistic final : public ChunkedLoss<LogisticRows> {
 public:
  // Offsets are only checked for finiteness: the class balance does not depend on them.
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Logit; }
  float pred_from_raw(float raw) const override;
  Metric default_metric() const override { return {Metric::Kind::Logistic, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Logit, LossId::Logistic, std::nullopt}; }

 private:
  LogisticRows rows() const override;
};

}  // namespace kelvarion::loss
