// Read-only queries on an explained bank: the score of one merged-cell vector, its Shapley values per raw
// feature, and the Sobol variance shares of the tables. They never change the bank, so concurrent queries on
// one bank are safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "explain/feature_set.h"
#include "explain/table_bank.h"

namespace kelvarion::explain {

// intercept + every effect table (bank order) + every factored triple (bank order) at `x_cells` (one merged
// cell per raw feature id). The first evaluation error is thrown unchanged.
double score(const TableBank& bank, std::span<const std::uint32_t> x_cells);

// One value per merged grid of the bank: each table's value at `x_cells` shared equally among its members.
// intercept + the sum of the values equals `score` up to rounding.
std::vector<double> shap(const TableBank& bank, std::span<const std::uint32_t> x_cells);

// score and shap from one evaluation of every table, for checks that need both at many points. Returns the
// score (errors of table and triple evaluation are thrown, as score throws them) and fills `phi` (resized to
// the bank's grids) with the Shapley values, unless a member has no slot in it: then `phi_escaped` is set
// where shap would have failed with internal "shap raw index escaped phi", and `phi` is not to be read.
// Without the intercept (`with_intercept` false) the sum of the tables alone starts from 0.0.
double score_with_shap(const TableBank& bank, std::span<const std::uint32_t> x_cells, std::vector<double>& phi,
                       bool& phi_escaped, bool with_intercept = true);

struct SobolEntry {
  FeatureSet feature_set;
  double share = 0.0;

  bool operator==(const SobolEntry&) const = default;
};

// One entry per effect table and per factored triple: its variance over the total (0.0 unless the total is
// > 0), largest share first under the IEEE total order, ties by ascending feature set.
std::vector<SobolEntry> sobol(const TableBank& bank);

}  // namespace kelvarion::explain
