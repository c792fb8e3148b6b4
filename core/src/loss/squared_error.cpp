/*
 * Squared-error objective with identity link: per-row gradient (raw - y)·w and hessian w raised to
 * the floor, half the weighted sum of squared residuals as deviance, and the weighted mean of y
 * minus offset as initial score. Every operation loops on the calling thread in row order and
 * checks each row before using it, so the first bad row is the one reported.
 */
#include "loss/squared_error.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>  // util/checked.h names std::length_error

#include "error.h"
#include "loss/rows.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::loss {

namespace {

constexpr std::string_view NAME = "squared-error";

// One test over all three lengths, naming all three.
void check_all_lengths(std::string_view op, Slice y, Slice raw, Slice weight) {
  // Either mismatch reports all three lengths; these messages start with the operation, not with
  // NAME.
  if (raw.size() != y.size() || weight.size() != y.size()) {
    throw PbError::shape_mismatch(
        util::str(op, ": y=", y.size(), ", raw=", raw.size(), ", weight=", weight.size()));
  }
}

[[noreturn]] void fail_grad_row(std::uint64_t row, float g) {
  throw PbError::invalid_input(util::str(NAME, " grad row ", row, " produced non-finite g: g=", g));
}

}  // namespace

void SquaredError::grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const {
  check_all_lengths("grad_hess", y, raw, weight);
  const std::size_t n = y.size();
  resize_out(out, n);
  for (std::size_t i = 0; i < n; ++i) {
    check_row(NAME, i, y[i], raw[i], weight[i]);
    // Example: y = 3, raw = 5, w = 2 gives g = 4 and h = 2; a zero weight gives g = 0 and the
    // floor as hessian.
    const float g = (raw[i] - y[i]) * weight[i];
    const float h = floor_hessian(weight[i]);
    // Finite inputs can still overflow: raw = 3e38 and y = -3e38 make raw - y infinite.
    if (!std::isfinite(g)) fail_grad_hess_row(NAME, i, g, h);
    out.g[i] = g;
    out.h[i] = h;
  }
}

void SquaredError::fill_grad_reusing_hessian(Slice y, Slice raw, Slice weight, GradHess& out) const {
  check_all_lengths("grad(reuse-h)", y, raw, weight);
  const std::size_t n = y.size();
  // Without one hessian per row there is nothing to reuse, so the full pass writes both vectors;
  // otherwise h is kept as is, which is right only while it came from these same weights.
  if (out.h.size() != n) {
    grad_hess(y, raw, weight, out);
    return;
  }
  util::resize_vec(out.g, n, "grad_hess output");
  for (std::size_t i = 0; i < n; ++i) {
    check_row(NAME, i, y[i], raw[i], weight[i]);
    const float g = (raw[i] - y[i]) * weight[i];
    if (!std::isfinite(g)) fail_grad_row(i, g);
    out.g[i] = g;
  }
}

float SquaredError::deviance(Slice y, Slice raw, Slice weight) const {
  check_all_lengths("deviance", y, raw, weight);
  double sum_w = 0.0;
  double sum_d = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    check_row(NAME, i, y[i], raw[i], weight[i]);
    // Residual and products are taken in f64, so a residual beyond f32 range squares without
    // overflow; for y = 1, raw = 3, w = 2, sum_d gains 8 and the result after the 0.5 scale is 4.
    const double d = static_cast<double>(raw[i]) - static_cast<double>(y[i]);
    sum_w += static_cast<double>(weight[i]);
    sum_d += d * (d * static_cast<double>(weight[i]));
  }
  return finish_deviance(NAME, "squared-error deviance: all-zero (or non-positive) weights", sum_w, sum_d, 0.5);
}

double SquaredError::init_score(Slice y, Slice weight, std::optional<Slice> offset) const {
  if (weight.size() != y.size()) {
    throw PbError::shape_mismatch(util::str("init_score: y=", y.size(), ", weight=", weight.size()));
  }
  if (offset && offset->size() != y.size()) {
    throw PbError::shape_mismatch(util::str("init_score: y=", y.size(), ", offset=", offset->size()));
  }
  double sum_w = 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    check_finite(NAME, "y", i, y[i]);
    check_weight(NAME, i, weight[i]);
    double target = static_cast<double>(y[i]);
    if (offset) {
      const float o = (*offset)[i];
      check_finite(NAME, "offset", i, o);
      target -= static_cast<double>(o);
    }
    sum_w += static_cast<double>(weight[i]);
    sum += static_cast<double>(weight[i]) * target;
  }
  if (!(sum_w > 0.0)) {
    throw PbError::invalid_input("squared-error init_score: all-zero (or non-positive) weights");
  }
  // Example: y = {1, 3}, w = {1, 3}, no offset: (1 + 9) / 4 = 2.5.
  return sum / sum_w;
}

LeafSums SquaredError::grad_hess_aggregate(Slice y, Slice raw, Slice weight, std::span<const std::uint32_t> rows,
                                           std::span<const std::uint8_t> leaf, GradHess&) const {
  LeafSums sums;
  // Rows and leaf ids pair by position; entries past the shorter span are ignored.
  const std::size_t n = std::min(rows.size(), leaf.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t r = rows[k];
    if (r >= y.size()) fail_internal("se grad_hess_aggregate y row escaped");
    if (r >= raw.size()) fail_internal("se grad_hess_aggregate raw row escaped");
    if (r >= weight.size()) fail_internal("se grad_hess_aggregate weight row escaped");
    check_row(NAME, r, y[r], raw[r], weight[r]);
    const float g = (raw[r] - y[r]) * weight[r];
    // The hessian before the floor: the row's weight.
    const float h = weight[r];
    if (!std::isfinite(g)) fail_grad_hess_row(NAME, r, g, floor_hessian(h));
    const std::size_t l = leaf[k];
    if (l >= sums.g.size()) fail_internal("se grad_hess_aggregate g leaf escaped");
    sums.g[l] += static_cast<double>(g);
    // Hessians are summed before the floor, unlike grad_hess; only the failure report shows the
    // floored value.
    sums.h[l] += static_cast<double>(h);
  }
  return sums;
}

}  // namespace kelvarion::loss
