/*
 * Default forms of Loss's optional operations, each built on the objective's own grad_hess and
 * deviance. Objectives on the chunked evaluation replace grad_hess_and_deviance and
 * grad_hess_with_hooks.
 */
#include "loss/loss.h"

#include <algorithm>

#include "error.h"
#include "loss/chunked.h"

namespace kelvarion::loss {

float Loss::grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const {
  grad_hess(y, raw, weight, out);
  return deviance(y, raw, weight);
}

LeafSums Loss::grad_hess_aggregate(Slice y, Slice raw, Slice weight, std::span<const std::uint32_t> rows,
                                   std::span<const std::uint8_t> leaf, GradHess& scratch) const {
  // Gradients for every row are computed, even those absent from rows.
  grad_hess(y, raw, weight, scratch);
  LeafSums sums;
  const std::size_t n = std::min(rows.size(), leaf.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t r = rows[k];
    const std::size_t l = leaf[k];
    // A row repeated in rows is summed each time it appears.
    if (r >= scratch.g.size()) fail_internal("grad_hess_aggregate gradient row escaped");
    // sums holds eight leaves, so a leaf id of 8 or more is an internal error.
    if (l >= sums.g.size()) fail_internal("grad_hess_aggregate leaf id escaped");
    sums.g[l] += static_cast<double>(scratch.g[r]);
    if (r >= scratch.h.size()) fail_internal("grad_hess_aggregate hessian row escaped");
    sums.h[l] += static_cast<double>(scratch.h[r]);
  }
  return sums;
}

void Loss::fill_grad_reusing_hessian(Slice y, Slice raw, Slice weight, GradHess& out) const {
  grad_hess(y, raw, weight, out);
}

void Loss::grad_hess_with_hooks(Slice y, Slice raw, Slice weight, GradHess& out, const ChunkHooks& hooks,
                                bool reuse_hessian) const {
  // Uses the same chunking as the chunked passes, but every before runs ahead of any gradient, so
  // raw scores a hook changes are all in place before grad_hess reads them.
  if (hooks.before) for_each_row_chunk(y.size(), [&](std::uint64_t, std::size_t b, std::size_t e) { hooks.before(b, e); });
  if (reuse_hessian) {
    fill_grad_reusing_hessian(y, raw, weight, out);
  } else {
    grad_hess(y, raw, weight, out);
  }
  if (hooks.after) for_each_row_chunk(y.size(), [&](std::uint64_t, std::size_t b, std::size_t e) { hooks.after(b, e); });
}

}  // namespace kelvarion::loss
