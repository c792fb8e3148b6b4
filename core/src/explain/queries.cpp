/*
 * Evaluates an explained bank at one merged-cell vector and ranks its tables by variance share.
 * score, shap and score_with_shap all visit the effect tables first and then the factored triples,
 * each in bank order, so their floating-point sums agree addition by addition. shap and
 * score_with_shap split each table's value equally among the raw features of its set. sobol reads
 * only the stored variances and needs no point.
 */
#include "explain/queries.h"

#include <algorithm>

#include "error.h"
#include "explain/correction_fold.h"
#include "explain/factored.h"
#include "util/checked.h"
#include "util/float_order.h"

namespace kelvarion::explain {

double score(const TableBank& bank, std::span<const std::uint32_t> x_cells) {
  double v = bank.intercept;
  for (const EffectTable& t : bank.tables) v += eval_effect_table(t, x_cells);
  for (const FactoredTriple& t : bank.factored) v += t.eval(x_cells);
  return v;
}

namespace {

void share_among(std::vector<double>& phi, const FeatureSet& members, double value) {
  // The max with 1 stops an empty set from dividing by zero; its loop then adds nothing. For
  // example, a table worth 0.6 over features {2, 5} adds 0.3 to phi[2] and 0.3 to phi[5].
  const double share = value / static_cast<double>(std::max<std::size_t>(members.size(), 1));
  for (const std::uint32_t r : members) {
    if (r >= phi.size()) fail_internal("shap raw index escaped phi");
    phi[r] += share;
  }
}

}  // namespace

std::vector<double> shap(const TableBank& bank, std::span<const std::uint32_t> x_cells) {
  // One slot per merged grid, indexed by raw feature id; a feature that is in no table keeps 0.0.
  std::vector<double> phi = util::alloc_vec<double>(bank.grids.size(), "shap values", 0.0);
  for (const EffectTable& t : bank.tables) share_among(phi, t.feature_set, eval_effect_table(t, x_cells));
  for (const FactoredTriple& t : bank.factored) share_among(phi, t.feature_set, t.eval(x_cells));
  return phi;
}

double score_with_shap(const TableBank& bank, std::span<const std::uint32_t> x_cells, std::vector<double>& phi,
                       bool& phi_escaped, bool with_intercept) {
  util::with_alloc("shap values", [&] { phi.assign(bank.grids.size(), 0.0); });
  phi_escaped = false;
  double v = with_intercept ? bank.intercept : 0.0;
  // The same additions as score (v) and shap (phi), in the same order, from one evaluation per table.
  const auto take = [&](const FeatureSet& members, double value) {
    v += value;
    // Once a member has missed its slot, later tables still add to the score but no longer touch
    // phi.
    if (phi_escaped) return;
    const double share = value / static_cast<double>(std::max<std::size_t>(members.size(), 1));
    for (const std::uint32_t r : members) {
      if (r >= phi.size()) {
        phi_escaped = true;
        return;
      }
      phi[r] += share;
    }
  };
  for (const EffectTable& t : bank.tables) take(t.feature_set, eval_effect_table(t, x_cells));
  for (const FactoredTriple& t : bank.factored) take(t.feature_set, t.eval(x_cells));
  return v;
}

std::vector<SobolEntry> sobol(const TableBank& bank) {
  // Each sum starts at -0.0 so that an empty side adds nothing, not even a sign.
  double tables_total = -0.0;
  for (const EffectTable& t : bank.tables) tables_total += t.variance;
  double triples_total = -0.0;
  for (const FactoredTriple& t : bank.factored) triples_total += t.variance;
  // For example, table variances 3 and 1 give a total of 4 and shares 0.75 and 0.25.
  const double total = tables_total + triples_total;

  std::vector<SobolEntry> entries;
  entries.reserve(bank.n_tables());
  // A total that is not > 0 (zero, negative or NaN) gives every entry a share of 0.
  const auto share_of = [total](double variance) { return total > 0.0 ? variance / total : 0.0; };
  for (const EffectTable& t : bank.tables) entries.push_back({t.feature_set, share_of(t.variance)});
  for (const FactoredTriple& t : bank.factored) entries.push_back({t.feature_set, share_of(t.variance)});

  // The comparison uses total-order keys rather than the doubles, so NaN and -0.0 get fixed places
  // and the comparator stays a strict weak order; stable_sort keeps bank order for entries whose
  // keys and sets are equal.
  std::stable_sort(entries.begin(), entries.end(), [](const SobolEntry& a, const SobolEntry& b) {
    const auto ka = util::total_order_key(a.share);
    const auto kb = util::total_order_key(b.share);
    if (ka != kb) return ka > kb;
    return a.feature_set < b.feature_set;
  });
  return entries;
}

}  // namespace kelvarion::explain
