/*
 * Defines the logistic row kernel, with probabilities from sigmoid, and instantiates the chunked
 * evaluation for it. Its eval shares one sigmoid between gradient, hessian and deviance, which
 * makes it a fused kernel. It has no exp_arg, so its gradients go row by row. init_score gives the
 * log-odds of the weighted mean target.
 */
#include "loss/logistic.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error.h"
#include "loss/chunked.h"
#include "util/log_f64.h"
#include "util/numfmt.h"

namespace kelvarion::loss {

namespace {

// 1 - 1e-12 in f64.
constexpr double Q_MAX = 1.0 - 1e-12;
// Clamping q to [Q_MIN, Q_MAX] keeps log(yd / q), log(ny / (1 - q)) and the initial logit finite
// when p saturates at 0 or 1.
constexpr double Q_MIN = 1e-12;

}  // namespace

struct LogisticRows {
  static constexpr std::string_view NAME = "logistic";
  static constexpr std::string_view ALL_ZERO = "logistic deviance: all-zero weights";

  // A term whose coefficient is zero is skipped, so 0 x log 0 counts as 0. For y = 1 and p = 0.5:
  // t1 = log 2 ≈ 0.693, t2 = 0, term = 2w x 0.693.
  static double term_at(float y, float w, float p) {
    const double yd = static_cast<double>(y);
    const double q = std::min(std::max(static_cast<double>(p), Q_MIN), Q_MAX);
    const double t1 = yd > 0.0 ? yd * std::log(yd / q) : 0.0;
    const double ny = 1.0 - yd;
    const double t2 = ny > 0.0 ? ny * std::log(ny / (1.0 - q)) : 0.0;
    const double w2 = static_cast<double>(w) + static_cast<double>(w);
    return w2 * (t1 + t2);
  }

  std::pair<float, float> grad_hess(float y, float r, float w) const {
    const float p = sigmoid(r);
    return {w * (p - y), (w * p) * (1.0f - p)};
  }
  double deviance_term(float y, float r, float w) const { return term_at(y, w, sigmoid(r)); }
  RowEval eval(float y, float r, float w) const {
    const float p = sigmoid(r);
    return {w * (p - y), (w * p) * (1.0f - p), term_at(y, w, p)};
  }
  // The negated test also refuses NaN.
  void check_range(std::uint64_t row, float y) const {
    if (!(y >= 0.0f && y <= 1.0f)) {
      throw PbError::invalid_input(util::str("logistic: y[", row, "] must be in [0, 1], got ", y));
    }
  }
};

template class ChunkedLoss<LogisticRows>;

LogisticRows Logistic::rows() const { return {}; }

float Logistic::pred_from_raw(float raw) const { return sigmoid(raw); }

double Logistic::init_score(Slice y, Slice weight, std::optional<Slice> offset) const {
  constexpr std::string_view name = LogisticRows::NAME;
  check_init_lengths(name, y, weight, offset);
  if (offset) {
    for (std::size_t i = 0; i < offset->size(); ++i) check_finite(name, "offset", i, (*offset)[i]);
  }
  const LogisticRows kernel = rows();
  double sum_w = 0.0;
  double sum_y = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    check_finite(name, "y", i, y[i]);
    check_weight(name, i, weight[i]);
    // Rows are named by their plain index i, as no chunk start applies here.
    kernel.check_range(i, y[i]);
    sum_w += static_cast<double>(weight[i]);
    sum_y += static_cast<double>(weight[i]) * static_cast<double>(y[i]);
  }
  if (!(sum_w > 0.0)) throw PbError::invalid_input("logistic init_score: all-zero weights");
  // Both classes must carry weight, or the log-odds below would be infinite.
  if (!(sum_y > 0.0) || !(sum_y < sum_w)) {
    throw PbError::invalid_input("logistic: no positive (or no negative) class under w");
  }
  const double q = std::min(std::max(sum_y / sum_w, Q_MIN), Q_MAX);
  // Unit weights and y = {1, 0, 0, 0} give q = 0.25 and log(1/3) ≈ -1.099.
  return util::log_f64(q / (1.0 - q));
}

}  // namespace kelvarion::loss
