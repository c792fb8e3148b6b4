// The squared-error objective (identity link). Its per-row work is a multiply-add, so every operation walks
// the rows once on the calling thread; its hessian is the weight, so gradients can reuse an earlier hessian.
#pragma once

#include "loss/loss.h"

namespace kelvarion::loss {

class SquaredError final : public Loss {
 public:
  void grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Identity; }
  float pred_from_raw(float raw) const override { return raw; }
  // Half the weighted sum of squared residuals.
  float deviance(Slice y, Slice raw, Slice weight) const override;
  // Checks each row id against each slice; no scratch pass.
  LeafSums grad_hess_aggregate(Slice y, Slice raw, Slice weight, std::span<const std::uint32_t> rows,
                               std::span<const std::uint8_t> leaf, GradHess& scratch) const override;
  bool hessian_depends_on_raw() const override { return false; }
  // Rewrites only `g` when `h` already has one entry per row.
  void fill_grad_reusing_hessian(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  Metric default_metric() const override { return {Metric::Kind::SquaredError, std::nullopt}; }
  ObjectiveTag objective_tag() const override { return {Link::Identity, LossId::SquaredError, std::nullopt}; }
};

}  // namespace kelvarion::loss
