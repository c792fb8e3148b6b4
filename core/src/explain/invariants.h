// The invariant checks that prove an explained bank exact before it is handed out: the bank reconstructs the
// model, conserves its weighted mass, has centred tables, splits the model's variance, and agrees with its
// Shapley values. A failure throws the invariant kind carrying the failed Invariant.
#pragma once

#include "engine/model.h"

namespace kelvarion::explain {

struct TableBank;
struct WeightCache;

// At every check point: model value == intercept + tables + triples.
void check_reconstruction(const engine::Model& model, const TableBank& bank);
// Weighted mass of the trees and corrections == bank intercept (exact, no check points).
void check_mass_conservation(const engine::Model& model, const TableBank& bank, const WeightCache& weights);
// Decomposability: every slice of every table, and every factored box, has weighted mean zero.
void check_purity(const engine::Model& model, const TableBank& bank, const WeightCache& weights);
// Weighted variance of the model == sum of the table and triple variances, within the variance tolerance. The
// model's variance is summed over every joint cell, or, past the walk limit, found from its feature-set groups.
void check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights);
// At every check point: model == bank == intercept + Shapley sum.
void check_three_way_equal(const engine::Model& model, const TableBank& bank);

// The five checks in the order the explanation runs them; the first failure is thrown. Reconstruction and
// three-way equality share one walk over the check points; a three-way failure is raised after the other
// three checks, as if the walks ran one after another.
void check_invariants(const engine::Model& model, const TableBank& bank, const WeightCache& weights);

}  // namespace kelvarion::explain
