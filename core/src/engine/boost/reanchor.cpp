/*
 * Shifts the intercept so that the weighted predicted total matches the weighted observed total on
 * a link's scale. reanchor_delta sums weights and weighted targets in f64 and refuses a total
 * weight that is empty, non-finite or not positive. It then finds the identity and log shifts in
 * closed form and the logit shift by bisection. reanchored_intercept adds the shift to an f32
 * intercept and refuses any result outside the f32 range.
 */
#include "engine/boost/reanchor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <stdexcept>

#include "error.h"
#include "util/exp_f64.h"
#include "util/log_f64.h"

namespace kelvarion::engine::boost {

namespace {

constexpr double F32_MAX = 3.4028234663852886e38;

// Clamp that lets NaN through (a NaN raw score must not turn into a finite bound).
double clamp30(double v) { return v < -30.0 ? -30.0 : (v > 30.0 ? 30.0 : v); }

// Stable sigmoid with its argument held in [-30, 30]; fmin/fmax ignore NaN, as the bounds intend.
double sigmoid(double z) {
  if (z < 0.0) {
    const double e = util::exp_f64(std::fmax(z, -30.0));
    return e / (e + 1.0);
  }
  const double e = util::exp_f64(-std::fmin(z, 30.0));
  return 1.0 / (e + 1.0);
}

}  // namespace

double reanchor_delta(loss::Link link, std::span<const float> y, std::span<const float> weights,
                      std::span<const float> raw) {
  double total_w = 0.0;
  for (float w : weights) total_w += static_cast<double>(w);
  if (weights.empty() || !std::isfinite(total_w) || total_w <= 0.0) {
    throw PbError::invalid_input("reanchor requires positive finite total weight");
  }
  // Entries past the shorter of y and weights are ignored; raw is limited the same way below.
  const std::size_t n_obs = std::min(y.size(), weights.size());
  double observed = 0.0;
  for (std::size_t i = 0; i < n_obs; ++i) observed += static_cast<double>(y[i]) * static_cast<double>(weights[i]);
  if (!std::isfinite(observed)) throw PbError::invalid_input("reanchor observed total is not finite");

  const std::size_t n_pred = std::min(raw.size(), weights.size());
  switch (link) {
    case loss::Link::Identity: {
      double predicted = 0.0;
      for (std::size_t i = 0; i < n_pred; ++i) {
        predicted += static_cast<double>(raw[i]) * static_cast<double>(weights[i]);
      }
      // Weighted mean residual: observed 10, predicted 8 and total weight 4 give a shift of 0.5.
      return (observed - predicted) / total_w;
    }
    case loss::Link::Log: {
      if (observed <= 0.0) throw PbError::invalid_input("log-link reanchor requires positive observed total");
      double predicted = 0.0;
      for (std::size_t i = 0; i < n_pred; ++i) {
        predicted += static_cast<double>(weights[i]) * util::exp_f64(clamp30(static_cast<double>(raw[i])));
      }
      if (!(std::isfinite(predicted) && predicted > 0.0)) {
        throw PbError::invalid_input("log-link reanchor predicted total must be positive and finite");
      }
      // Observed 12 against predicted 6 gives log 2, about 0.693, so every exp(raw + delta)
      // doubles.
      return util::log_f64(observed / predicted);
    }
    case loss::Link::Logit: {
      // The weighted sigmoid sum lies strictly between 0 and the total weight, so a root exists
      // only for an observed total inside that interval.
      if (!(observed > 0.0 && observed < total_w)) {
        throw PbError::invalid_input(
            "logit-link reanchor requires observed positives strictly inside (0, total_weight)");
      }
      // With no raw scores the sum stays 0, below any valid observed total, so bisection would
      // climb to the upper bound; 60 is returned directly.
      if (raw.empty()) return 60.0;
      double lo = -60.0;
      double hi = 60.0;
      for (int pass = 0; pass < 96; ++pass) {
        const double mid = (hi + lo) * 0.5;
        double s = 0.0;
        for (std::size_t i = 0; i < n_pred; ++i) {
          s += static_cast<double>(weights[i]) * sigmoid(mid + static_cast<double>(raw[i]));
        }
        // The sum grows with the shift, so lo stays below the root and hi at or above it; 96
        // halvings of the width 120 go below double resolution.
        if (s < observed) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      return (lo + hi) * 0.5;
    }
  }
  fail_internal("reanchor link out of range");
}

float reanchored_intercept(float f0, double delta) {
  const double shifted = delta + static_cast<double>(f0);
  if (!std::isfinite(shifted) || std::fabs(shifted) > F32_MAX) {
    throw PbError::invalid_input("reanchored intercept is not representable as f32");
  }
  return static_cast<float>(shifted);
}

}  // namespace kelvarion::engine::boost
