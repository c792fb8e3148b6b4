/*
 * Bounds f64 rounding error in an explanation by summing the magnitudes of the model's terms, each
 * weighted by its feature count and by the merged cells it covers. rounding_scale reduces the
 * model's intercept, trees and correction tables to these sums, reading each feature's merged cell
 * count from feature_cells. exactness_tolerances and grouped_moment_cells combine them with the
 * unit roundoff into limits for values, centred values, masses and variances, none of which falls
 * below the base tolerance for the tree count.
 */
#include "explain/tolerance.h"

#include <functional>
#include <map>
#include <vector>

#include "explain/merged_grids.h"
#include "util/checked.h"

namespace kelvarion::explain {

namespace {

// max(m, |v|) for a finite v.
double widen(double m, double v) {
  const double a = std::fabs(v);
  return std::isfinite(a) && a > m ? a : m;
}

// 3^k - 1: the components a term of k features splits into, each counted at its largest multiple.
double spread_factor(std::size_t k) {
  double f = 1.0;
  // k is capped at 3, so any term of 3 or more features counts 26, two features 8, and one feature
  // 2.
  for (std::size_t i = 0; i < std::min<std::size_t>(k, 3); ++i) f *= 3.0;
  return f - 1.0;
}

// The largest |alpha x leaf| over the leaves the tree reaches.
double tree_term(float alpha, const engine::ObliviousTree& tree) {
  // With fewer than three splits only the first 2^splits leaves are reachable; two splits read
  // leaves 0 to 3.
  const std::size_t reach = tree.splits.size() >= 3 ? engine::N_LEAVES : std::size_t{1} << tree.splits.size();
  double term = 0.0;
  for (std::size_t l = 0; l < reach; ++l) {
    term = widen(term, static_cast<double>(alpha) * static_cast<double>(tree.leaves[l]));
  }
  return term;
}

// The distinct raw features of the tree's splits, ascending; an axis outside the provenance counts as a
// feature of its own.
std::vector<std::uint32_t> tree_raws(const engine::Model& model, const engine::ObliviousTree& tree) {
  std::vector<std::uint32_t> raws;
  for (const engine::Split& split : tree.splits) {
    const bool known = split.axis < model.provenance.size();
    // An axis outside the provenance maps to UINT32_MAX minus the axis, so distinct unknown axes
    // stay distinct after the sort and unique below.
    raws.push_back(known ? model.provenance[split.axis].raw.value : UINT32_MAX - split.axis);
  }
  std::sort(raws.begin(), raws.end());
  raws.erase(std::unique(raws.begin(), raws.end()), raws.end());
  return raws;
}

}  // namespace

std::vector<std::uint64_t> feature_cells(const MergedGrids& grids) {
  std::vector<std::uint64_t> cells;
  util::reserve_vec(cells, grids.axes.size(), "tolerance cells");
  for (const MergedAxis& a : grids.axes) cells.push_back(a.n_cells());
  return cells;
}

RoundingScale rounding_scale(const engine::Model& model, std::span<const std::uint64_t> cells) {
  RoundingScale s;
  std::vector<double> extents(cells.begin(), cells.end());
  std::sort(extents.begin(), extents.end(), std::greater<>());
  if (!extents.empty()) s.cells = std::max(s.cells, extents[0]);
  // table_cells is multiplied by the three largest extents; extents {4,10,7,2} multiply it by 10 x
  // 7 x 4 = 280.
  for (std::size_t i = 0; i < std::min<std::size_t>(extents.size(), 3); ++i) s.table_cells *= extents[i];
  // A feature the merged grids do not know counts with the most cells of any.
  const auto cells_of = [&](std::uint32_t raw) {
    // s.cells is read after the largest extent has been folded into it above, so an unknown
    // feature counts at least as many cells as any known one.
    return raw < cells.size() ? static_cast<double>(cells[raw]) : s.cells;
  };

  s.intercept = widen(0.0, static_cast<double>(model.f0));
  s.largest = s.intercept;
  const auto add_term = [&](double term, std::size_t features, double cells) {
    s.terms += term;
    s.spread += spread_factor(features) * term;
    s.cell_terms += cells * term;
    s.largest = std::max(s.largest, term);
    s.count += 1.0;
  };
  for (const auto& [alpha, tree] : model.trees) {
    const std::vector<std::uint32_t> raws = tree_raws(model, tree);
    double cells = 1.0;
    for (const std::uint32_t r : raws) cells *= cells_of(r);
    // A tree's cell weight is the product of its features' cell counts, one factor per distinct
    // raw feature, not per split.
    add_term(tree_term(alpha, tree), raws.size(), cells);
  }
  if (model.correction) {
    for (const engine::CorrectionTable& table : model.correction->tables) {
      double term = 0.0;
      for (const double v : table.values) term = widen(term, v);
      // A correction table is weighted by its stored value count rather than by its features'
      // merged cells.
      add_term(term, table.axes.size(), static_cast<double>(table.values.size()));
    }
  }
  return s;
}

double factored_variance_terms(const engine::Model& model, std::span<const FeatureSet> factored) {
  if (factored.empty()) return 0.0;
  struct Part {
    double trees = 0.0;  // B_t
    double terms = 0.0;  // S_t
  };
  std::map<FeatureSet, Part> parts;
  // Duplicate sets in factored collapse into one map key, so f counts distinct sets.
  for (const FeatureSet& set : factored) parts.emplace(set, Part{});
  for (const auto& [alpha, tree] : model.trees) {
    const std::vector<std::uint32_t> raws = tree_raws(model, tree);
    // Only trees over exactly MAX_MEMBERS distinct raw features whose set is listed in factored
    // contribute to a part.
    if (raws.size() != FeatureSet::MAX_MEMBERS) continue;
    const auto it = parts.find(FeatureSet::from_ids(raws));
    if (it == parts.end()) continue;
    it->second.trees += 1.0;
    it->second.terms += tree_term(alpha, tree);
  }
  const double f = static_cast<double>(parts.size());
  double sum = 0.0;
  // One set with two trees of terms 0.5 and 0.25 gives B = 2, S = 0.75 and f = 1, adding 64 x (4 +
  // 64 + 1) x 0.5625 = 2484.
  for (const auto& [set, p] : parts) sum += 64.0 * (p.trees * p.trees + 64.0 + f) * p.terms * p.terms;
  return sum;
}

double grouped_moment_cells(const engine::Model& model, std::span<const std::uint64_t> cells) {
  const RoundingScale r = rounding_scale(model, cells);
  return r.cells * r.cells + 3.0 * r.cells + r.count;
}

Tolerances exactness_tolerances(const engine::Model& model, std::span<const std::uint64_t> cells, double variance_cells,
                                std::span<const FeatureSet> factored) {
  const RoundingScale r = rounding_scale(model, cells);
  const double u = F64_UNIT_ROUNDOFF;
  const double base = exactness_tolerance(model.trees.size());
  const double a = r.intercept + r.terms + r.spread;
  const double centring = 24.0 + 4.0 * r.cells;
  const double value = u * (9.0 * r.count * a + centring * r.spread);
  const double summed = 4.0 * variance_cells + 2.0 * r.count + r.table_cells;
  const double variance =
      u * (summed * r.terms * r.terms + factored_variance_terms(model, factored) + 48.0 * r.terms * r.spread);
  Tolerances t;
  // Each tolerance is floored at the base tolerance for the tree count, the variance one at
  // VARIANCE_TOLERANCE_FACTOR times it.
  t.value = std::max(base, value);
  t.centred = std::max(base, u * (9.0 * r.count + centring) * r.spread);
  // The mass limit adds to the value limit the rounding of every term over all its cells.
  t.mass = std::max(base, value + u * r.cell_terms);
  t.variance = std::max(VARIANCE_TOLERANCE_FACTOR * base, variance);
  return t;
}

}  // namespace kelvarion::explain
