// The base of the objectives whose row operations run through the chunked evaluation (logistic, Poisson,
// Gamma, Tweedie): grad_hess, deviance and grad_hess_and_deviance written once over a row kernel, so each
// objective supplies only its kernel (mathematics, range check, names) and its constant answers.
#pragma once

#include "loss/loss.h"

namespace kelvarion::loss {

// `Rows` is the objective's row kernel (the contract is in loss/chunked.h). It may stay incomplete here: the
// members are defined in loss/chunked.h, and each objective's source instantiates the template for its kernel
// (`template class ChunkedLoss<XRows>;`), while its header declares that instantiation `extern`.
template <class Rows>
class ChunkedLoss : public Loss {
 public:
  // Length check ("{name} grad_hess: ..."), then the gradient kernel over chunks.
  void grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  // Length check, the deviance kernel over chunks, then the weight and f32 tests with the kernel's texts.
  float deviance(Slice y, Slice raw, Slice weight) const override;
  // One fused pass when the kernel has a fused form (`eval`); otherwise grad_hess, then deviance.
  float grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const override;
  // One pass: each chunk's `before`, its gradients, its `after`. Every hessian here depends on the raw
  // scores, so `reuse_hessian` changes nothing.
  void grad_hess_with_hooks(Slice y, Slice raw, Slice weight, GradHess& out, const ChunkHooks& hooks,
                            bool reuse_hessian) const override;

 protected:
  ChunkedLoss() = default;
  ChunkedLoss(const ChunkedLoss&) = default;
  ChunkedLoss& operator=(const ChunkedLoss&) = default;

  // The kernel bound to this objective's constants, made once per operation.
  virtual Rows rows() const = 0;
};

}  // namespace kelvarion::loss
