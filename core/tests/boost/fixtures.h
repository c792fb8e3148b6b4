// Small deterministic data sets and a counting objective for the boosting driver's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "loss/loss.h"
#include "util/draws.h"

namespace kelvarion::test {

// A grid with data bins 1..(n_bins - 1): borders 1.5, 2.5, ...
inline data::BorderGrid grid_with_bins(std::uint16_t n_bins) {
  data::BorderGrid g;
  for (std::uint16_t b = 1; b + 1 < n_bins; ++b) g.borders.push_back(static_cast<float>(b) + 0.5f);
  g.n_bins = n_bins;
  return g;
}

// A numeric matrix from code columns; column i is raw feature i with n_bins[i] bins.
inline data::BinnedMatrix matrix_from_codes(std::vector<std::vector<std::uint8_t>> columns,
                                            const std::vector<std::uint16_t>& n_bins) {
  data::BinnedMatrix m;
  m.n_rows = columns.empty() ? 0 : static_cast<std::uint32_t>(columns[0].size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    m.grids.push_back(grid_with_bins(n_bins[i]));
    m.provenance.push_back({data::FeatureId{static_cast<std::uint32_t>(i)}, data::AxisKind::numeric()});
  }
  m.columns = std::move(columns);
  return m;
}

// A fit specification with only its objective set.
inline engine::FitSpec spec_with(std::shared_ptr<const loss::Loss> objective) {
  engine::FitSpec s;
  s.loss = std::move(objective);
  return s;
}

// `n_trees` trees at `learning_rate`, every other setting at its default.
inline engine::Config config_with(std::uint32_t n_trees, float learning_rate) {
  engine::Config c;
  c.n_trees = n_trees;
  c.learning_rate = learning_rate;
  return c;
}

// Uniform in [0, 1) from a key.
inline double unit(std::uint64_t seed, std::uint64_t i) {
  return static_cast<double>(util::mix(seed * 0x9E3779B97F4A7C15ULL + i) >> 11) * 0x1.0p-53;
}

// A portfolio-like data set: four axes (10, 6 with missing codes, 3 and 20 data bins), exposures in
// (0.1, 1], a claim count whose rate depends on three axes, and a continuous target.
struct Portfolio {
  data::BinnedMatrix matrix;
  std::vector<float> exposure;
  std::vector<float> counts;
  std::vector<float> amounts;
  std::vector<float> weights;
};

inline Portfolio make_portfolio(std::uint32_t n, std::uint64_t seed = 1) {
  std::vector<std::vector<std::uint8_t>> cols(4, std::vector<std::uint8_t>(n));
  Portfolio p;
  for (std::uint32_t i = 0; i < n; ++i) {
    cols[0][i] = static_cast<std::uint8_t>(1 + static_cast<int>(unit(seed, 4 * i) * 10));
    cols[1][i] = static_cast<std::uint8_t>(static_cast<int>(unit(seed + 1, 4 * i) * 7));  // 0 = missing
    cols[2][i] = static_cast<std::uint8_t>(1 + static_cast<int>(unit(seed + 2, 4 * i) * 3));
    cols[3][i] = static_cast<std::uint8_t>(1 + static_cast<int>(unit(seed + 3, 4 * i) * 20));
    const float e = static_cast<float>(0.1 + 0.9 * unit(seed + 4, i));
    const double rate = 0.1 * std::exp(0.15 * cols[0][i] - 0.4 * (cols[2][i] == 3) + 0.02 * cols[3][i]);
    // A deterministic count near rate * exposure.
    const double u = unit(seed + 5, i);
    double count = 0;
    double p_k = std::exp(-rate * e), cum = p_k;
    while (u > cum && count < 20) {
      count += 1;
      p_k *= rate * e / count;
      cum += p_k;
    }
    p.exposure.push_back(e);
    p.counts.push_back(static_cast<float>(count));
    p.amounts.push_back(static_cast<float>(0.3 * cols[0][i] - cols[2][i] + 0.5 * (cols[1][i] == 0) +
                                           unit(seed + 6, i)));
    p.weights.push_back(static_cast<float>(0.5 + unit(seed + 7, i)));
  }
  p.matrix = matrix_from_codes(std::move(cols), {11, 7, 4, 21});
  return p;
}

// The objective it wraps, counting the deviances it is asked for (alone or beside gradients) and the calls for
// per-leaf gradient sums.
class CountingLoss final : public loss::Loss {
 public:
  explicit CountingLoss(const loss::Loss& inner) : inner_(inner) {}
  void grad_hess(loss::Slice y, loss::Slice raw, loss::Slice w, loss::GradHess& out) const override {
    inner_.grad_hess(y, raw, w, out);
  }
  double init_score(loss::Slice y, loss::Slice w, std::optional<loss::Slice> offset) const override {
    return inner_.init_score(y, w, offset);
  }
  loss::Link link() const override { return inner_.link(); }
  float pred_from_raw(float raw) const override { return inner_.pred_from_raw(raw); }
  float deviance(loss::Slice y, loss::Slice raw, loss::Slice w) const override {
    ++deviances;
    return inner_.deviance(y, raw, w);
  }
  float grad_hess_and_deviance(loss::Slice y, loss::Slice raw, loss::Slice w, loss::GradHess& out) const override {
    ++deviances;
    return inner_.grad_hess_and_deviance(y, raw, w, out);
  }
  loss::LeafSums grad_hess_aggregate(loss::Slice y, loss::Slice raw, loss::Slice w, std::span<const std::uint32_t> rows,
                                     std::span<const std::uint8_t> leaf, loss::GradHess& scratch) const override {
    ++aggregates;
    return inner_.grad_hess_aggregate(y, raw, w, rows, leaf, scratch);
  }
  bool hessian_depends_on_raw() const override { return inner_.hessian_depends_on_raw(); }
  loss::Metric default_metric() const override { return inner_.default_metric(); }
  loss::ObjectiveTag objective_tag() const override { return inner_.objective_tag(); }
  float hessian_floor() const override { return inner_.hessian_floor(); }
  std::optional<float> max_delta_step() const override { return inner_.max_delta_step(); }

  mutable int deviances = 0;
  mutable int aggregates = 0;

 private:
  const loss::Loss& inner_;
};

}  // namespace kelvarion::test
