/*
 * Out-of-line failure paths and helpers behind the inline row checks: each fail_ function throws
 * an error naming the loss, the row and the bad value, the length checks throw shape mismatches,
 * and finish_deviance turns summed weights and deviance into the f32 total handed out.
 */
#include "loss/rows.h"

#include <string>

#include "error.h"
#include <stdexcept>  // util/checked.h names std::length_error

#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::loss {

void fail_not_finite(std::string_view name, std::string_view what, std::uint64_t row, float v) {
  throw PbError::invalid_input(util::str(name, " ", what, "[", row, "] must be finite, got ", v));
}

void fail_weight(std::string_view name, std::uint64_t row, float w) {
  throw PbError::invalid_input(util::str(name, " weight[", row, "] must be finite and >= 0, got ", w));
}

void fail_grad_hess_row(std::string_view name, std::uint64_t row, float g, float h) {
  throw PbError::invalid_input(
      util::str(name, " grad_hess row ", row, " produced non-finite g/h: g=", g, ", h=", h));
}

void fail_log_init_weights(std::string_view name) {
  throw PbError::invalid_input(
      util::str(name, " init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)"));
}

// Continues from the incoming sums rather than zeroing them, so successive blocks add on in turn;
// a null exp_offset stands for a factor of 1, which makes sum_e the plain weight sum.
void add_init_terms(Slice y, Slice weight, const float* exp_offset, double& sum_y, double& sum_e) {
  // Both sums in one loop, so that their two chains of additions overlap.
  double sy = sum_y;
  double se = sum_e;
  const std::size_t n = y.size();
  if (exp_offset != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      sy += static_cast<double>(weight[i]) * static_cast<double>(y[i]);
      se += static_cast<double>(weight[i]) * static_cast<double>(exp_offset[i]);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      sy += static_cast<double>(weight[i]) * static_cast<double>(y[i]);
      se += static_cast<double>(weight[i]);
    }
  }
  sum_y = sy;
  sum_e = se;
}

namespace {
// Shared by both length checks: reports the operation, the y length and the mismatched length.
[[noreturn]] void fail_length(std::string_view name, std::string_view op, std::size_t ny, std::string_view what,
                              std::size_t n) {
  throw PbError::shape_mismatch(util::str(name, " ", op, ": y=", ny, ", ", what, "=", n));
}
}  // namespace

void check_lengths(std::string_view name, std::string_view op, Slice y, Slice raw, Slice weight) {
  // Raw is compared first, so when both lengths differ the message names raw.
  if (raw.size() != y.size()) fail_length(name, op, y.size(), "raw", raw.size());
  if (weight.size() != y.size()) fail_length(name, op, y.size(), "weight", weight.size());
}

void check_init_lengths(std::string_view name, Slice y, Slice weight, std::optional<Slice> offset) {
  if (weight.size() != y.size()) fail_length(name, "init_score", y.size(), "weight", weight.size());
  // An absent offset has no length to check.
  if (offset && offset->size() != y.size()) fail_length(name, "init_score", y.size(), "offset", offset->size());
}

void resize_out(GradHess& out, std::size_t n) {
  util::resize_vec(out.g, n, "grad_hess output");
  util::resize_vec(out.h, n, "grad_hess output");
}

float finish_deviance(std::string_view name, std::string_view all_zero_text, double weight_sum,
                      double deviance_sum, double scale) {
  // The negated test also fails on a NaN sum, and on a sum of 0 such as no rows give.
  if (!(weight_sum > 0.0)) throw PbError::invalid_input(std::string(all_zero_text));
  const double total = deviance_sum * scale;
  const float narrowed = static_cast<float>(total);
  // A total can be finite in f64 yet overflow f32: 1e39 narrows to infinity, so both forms are
  // tested.
  if (!std::isfinite(total) || !std::isfinite(narrowed)) {
    throw PbError::invalid_input(util::str(name, " deviance is not finite/representable as f32: ", total));
  }
  return narrowed;
}

}  // namespace kelvarion::loss
