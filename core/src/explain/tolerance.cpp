#include "explain/tolerance.h"

namespace kelvarion::explain {

namespace {

// m = max(m, |v|) for a finite v.
void widen(double& m, double v) {
  const double a = std::fabs(v);
  if (std::isfinite(a) && a > m) m = a;
}

}  // namespace

double raw_score_magnitude(const engine::Model& model) {
  double m = 0.0;
  widen(m, static_cast<double>(model.f0));
  for (const auto& [alpha, tree] : model.trees) {
    const std::size_t reach = tree.splits.size() >= 3 ? engine::N_LEAVES : std::size_t{1} << tree.splits.size();
    for (std::size_t l = 0; l < reach; ++l) widen(m, static_cast<double>(alpha) * static_cast<double>(tree.leaves[l]));
  }
  if (model.correction) {
    for (const engine::CorrectionTable& table : model.correction->tables) {
      for (const double v : table.values) widen(m, v);
    }
  }
  return m;
}

Tolerances exactness_tolerances(const engine::Model& model) {
  const double base = exactness_tolerance(model.trees.size());
  const double scale = std::max(1.0, raw_score_magnitude(model));
  return {base * scale, VARIANCE_TOLERANCE_FACTOR * base * (scale * scale)};
}

}  // namespace kelvarion::explain
