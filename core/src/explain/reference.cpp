/*
 * Builds one normalised weight vector per merged axis, in the order of grids.axes, which weights()
 * then reads by raw feature id. Uniform gives each of a feature's k cells 1/k. ProductMarginals
 * counts the serving rows that fall in each merged cell, adds laplace times count/n_rows to the
 * uniform term, and normalises. Joint and a bad laplace are refused before any row is read.
 */
#include "explain/reference.h"

#include <cmath>

#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

const std::vector<double>& WeightCache::weights(std::uint32_t raw) const {
  if (raw >= axis_weights.size()) fail_internal(str("weight cache missing raw feature ", raw));
  return axis_weights[raw];
}

namespace {

// Divides by the sum (taken in cell order) so the vector sums to 1.
void normalise(std::vector<double>& w) {
  double s = 0.0;
  for (const double v : w) s += v;
  // The negated test also catches a NaN sum. An axis with zero cells leaves an empty vector whose
  // sum is 0 and fails here.
  if (!(s > 0.0)) fail_internal("reference-measure axis weights summed to zero");
  for (double& v : w) v /= s;
}

// Rows between two cancellation checks: a pass over tens of millions of rows takes seconds.
constexpr std::size_t ROWS_PER_CANCEL_CHECK = std::size_t{1} << 20;

// Serving rows per merged cell of one feature (rows are counted, not weighted).
std::vector<double> cell_counts(const data::BinnedMatrix& serve, const MergedAxis& axis) {
  const std::uint64_t k = axis.n_cells();
  std::vector<double> counts = util::alloc_vec<double>(static_cast<std::size_t>(k), "reference weights", 0.0);
  if (axis.model_axis >= serve.columns.size()) {
    throw PbError::shape_mismatch(str("serve matrix missing column ", axis.model_axis, " for weights"));
  }
  const std::vector<std::uint8_t>& col = serve.columns[axis.model_axis];
  for (std::size_t row = 0; row < serve.n_rows; ++row) {
    // Row 0 checks too, so a cancel already pending stops the pass before any counting.
    if (row % ROWS_PER_CANCEL_CHECK == 0) util::check_cancel();
    // A column shorter than n_rows is reported as a shape mismatch before the out-of-range read.
    if (row >= col.size()) {
      throw PbError::shape_mismatch(
          str("serve column ", axis.model_axis, " len ", col.size(), " != n_rows ", serve.n_rows));
    }
    const std::uint32_t cell = axis.model_bin_to_cell(col[row]);
    if (cell >= k) fail_internal("weight cell escaped counts");
    counts[cell] += 1.0;
  }
  return counts;
}

}  // namespace

WeightCache build_weights(const data::BinnedMatrix& serve, const MergedGrids& grids, const RefMeasure& measure) {
  if (std::holds_alternative<Joint>(measure)) {
    throw PbError::invalid_config("Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform");
  }
  const ProductMarginals* pm = std::get_if<ProductMarginals>(&measure);
  // A positive, finite laplace keeps every weight positive, because the uniform term is positive
  // and the counts are never negative.
  if (pm != nullptr && !(std::isfinite(pm->laplace) && pm->laplace > 0.0f)) {
    throw PbError::invalid_config("ProductMarginals laplace must be finite and > 0");
  }

  WeightCache cache;
  cache.measure = measure;
  util::reserve_vec(cache.axis_weights, grids.size(), "reference weights");
  for (const MergedAxis& axis : grids.axes) {
    const std::uint64_t k = axis.n_cells();
    const double uniform = 1.0 / static_cast<double>(k);
    std::vector<double> w;
    if (pm != nullptr) {
      w = cell_counts(serve, axis);
      const double laplace = static_cast<double>(pm->laplace);
      // With no serving rows, inv_n is 0 and every cell keeps only the uniform term. For example,
      // k = 4, laplace 1, n_rows 10 and counts {6, 4, 0, 0} give {0.85, 0.65, 0.25, 0.25}, with
      // sum 2, which normalises to {0.425, 0.325, 0.125, 0.125}.
      const double inv_n = serve.n_rows == 0 ? 0.0 : 1.0 / static_cast<double>(serve.n_rows);
      for (double& c : w) c = uniform + laplace * (inv_n * c);
    } else {
      w = util::alloc_vec<double>(static_cast<std::size_t>(k), "reference weights", uniform);
    }
    normalise(w);
    cache.axis_weights.push_back(std::move(w));
  }
  return cache;
}

}  // namespace kelvarion::explain
