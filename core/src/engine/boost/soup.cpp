/*
 * Merges weighted exact models into one model by checking each member against member 0, summing
 * alpha times each member's intercept, and appending each member's trees with their tree weight
 * multiplied by the member's alpha. The anonymous helpers judge agreement field by field over
 * border grids, axis provenance, link, objective and schema version. Sums run in f64 and are
 * range-checked before being narrowed to f32. The merged model takes member 0's grids, provenance,
 * link and schema, is marked Exact without a correction, and is validated before it is returned.
 */
#include "engine/boost/soup.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::engine::boost {

namespace {

// Held as a double so the range check runs before narrowing; a value above it would otherwise turn
// into infinity when cast to float.
constexpr double F32_MAX = static_cast<double>(std::numeric_limits<float>::max());

bool representable_as_f32(double v) { return std::isfinite(v) && std::fabs(v) <= F32_MAX; }

// Borders compare as f32 values: 0.0 equals -0.0 and a NaN border never matches.
bool same_grid(const data::BorderGrid& a, const data::BorderGrid& b) {
  // Sizes are compared first so the element loop can index both border vectors in range.
  if (a.n_bins != b.n_bins || a.missing_bin != b.missing_bin || a.borders.size() != b.borders.size()) return false;
  for (std::size_t i = 0; i < a.borders.size(); ++i) {
    if (!(a.borders[i] == b.borders[i])) return false;
  }
  return true;
}

bool same_provenance(const data::AxisProvenance& a, const data::AxisProvenance& b) {
  if (a.raw != b.raw || a.kind.tag != b.kind.tag) return false;
  // For a non-categorical axis the encoding is not compared, so two numeric axes with different
  // encoding values still agree.
  return !a.kind.is_categorical() || a.kind.encoding == b.kind.encoding;
}

// Only members over the same axes and objective can be averaged exactly.
bool agrees(const Model& m, const Model& ref) {
  if (m.grids.size() != ref.grids.size()) return false;
  for (std::size_t g = 0; g < m.grids.size(); ++g) {
    if (!same_grid(m.grids[g], ref.grids[g])) return false;
  }
  if (m.provenance.size() != ref.provenance.size()) return false;
  for (std::size_t a = 0; a < m.provenance.size(); ++a) {
    if (!same_provenance(m.provenance[a], ref.provenance[a])) return false;
  }
  if (m.link != ref.link) return false;
  const loss::ObjectiveTag& o = m.schema.objective;
  const loss::ObjectiveTag& r = ref.schema.objective;
  if (o.link != r.link || o.loss != r.loss) return false;
  // Two absent rho values agree; a NaN rho never equals anything, so a member carrying one fails
  // agreement.
  if (o.tweedie_rho.has_value() != r.tweedie_rho.has_value()) return false;
  if (o.tweedie_rho && !(*o.tweedie_rho == *r.tweedie_rho)) return false;
  return m.schema_version == ref.schema_version;
}

}  // namespace

Model soup_models(std::span<const WeightedModel> members) {
  if (members.empty()) throw PbError::invalid_config("model soup requires at least one member");
  const Model& ref = members.front().model;

  double alpha_sum = 0.0;
  double intercept = 0.0;
  std::vector<std::pair<float, ObliviousTree>> trees;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Model& m = members[i].model;
    const double alpha = members[i].weight;
    // The negated form also refuses NaN; zero passes, and a zero-alpha member is still checked and
    // validated although all its trees are then skipped.
    if (!(std::isfinite(alpha) && alpha >= 0.0)) {
      throw PbError::invalid_config(util::str("model soup member ", i, " alpha must be finite and >= 0"));
    }
    if (!is_exact(m.mode)) throw PbError::exactness("model soup accepts only Exact members");
    // Member 0 is the reference itself: its own faults are for its validation to report.
    if (i > 0 && !agrees(m, ref)) {
      throw PbError::shape_mismatch(
          "model soup members must share grids, provenance, link, objective, and schema version");
    }
    // Runs after the agreement check, so a member that differs from member 0 reports a shape
    // mismatch before any fault of its own.
    m.validate();
    alpha_sum += alpha;

    // The running tree count is checked for size_t overflow before the vector grows to hold this
    // member's trees.
    const std::size_t want = util::checked_add(trees.size(), m.trees.size(), "model soup tree count overflow");
    util::reserve_vec(trees, want, "model soup tree");
    for (const auto& [w, tree] : m.trees) {
      // Example: member alpha 0.5 and tree weight 2.0 give a stored weight of 1.0; a zero alpha or
      // a zero tree weight gives 0 and drops the tree.
      const double a = alpha * static_cast<double>(w);
      if (a == 0.0) continue;  // a tree that contributes nothing is left out
      if (!representable_as_f32(a)) {
        throw PbError::invalid_input("model soup tree alpha is not representable as f32");
      }
      // An init-capture: lambdas of clang 14 (the fuzz build) cannot capture a structured binding.
      util::with_alloc("model soup tree", [&trees, a, &t = tree] { trees.emplace_back(static_cast<float>(a), t); });
    }
    // Example: alphas 0.25 and 0.75 with intercepts 2 and 4 give 0.5 + 3.0 = 3.5.
    intercept += alpha * static_cast<double>(m.f0);
  }

  // Checked only after every member passed its own checks; example: three alphas of 0.3 sum to 0.9
  // and are refused.
  if (std::fabs(alpha_sum - 1.0) > 1e-6) {
    throw PbError::invalid_config(util::str("model soup alphas must sum to 1.0, got ", alpha_sum));
  }
  if (!representable_as_f32(intercept)) {
    throw PbError::invalid_input("model soup intercept is not representable as f32");
  }

  Model out;
  out.f0 = static_cast<float>(intercept);
  out.trees = std::move(trees);
  out.grids = ref.grids;
  out.provenance = ref.provenance;
  out.link = ref.link;
  out.mode = Exact{};
  out.schema = ref.schema;
  out.schema_version = ref.schema_version;
  // Member corrections are not merged; the result carries none.
  out.correction = std::nullopt;
  out.validate();
  return out;
}

}  // namespace kelvarion::engine::boost
