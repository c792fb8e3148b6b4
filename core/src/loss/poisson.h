// The Poisson objective (log link) for counts and frequencies, y >= 0. Row work runs through the chunked
// evaluation with a fused one-pass form; its default maximum delta step is 0.7.
#pragma once

#include "loss/chunked_loss.h"

namespace kelvarion::loss {

struct PoissonRows;  // the row kernel, in loss/poisson.cpp
extern template class ChunkedLoss<PoissonRows>;

class Poisson final : public ChunkedLoss<PoissonRows> {
 public:
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override;
  Metric default_metric() const override { return {Metric::Kind::Poisson, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Poisson, std::nullopt}; }
  std::optional<float> max_delta_step() const override { return 0.7f; }

 private:
  PoissonRows rows() const override;
};

}  // namespace kelvarion::loss
