// The explanation driver: checks the serving rows against the model, then turns the model into a checked
// TableBank (merged grids, accumulation under the budget, correction folding, reference weights, factored
// three-way effects, verification, purification, support counts, invariant checks), on the calling thread.
#pragma once

#include "data/mod.h"
#include "engine/model.h"
#include "explain/budget.h"
#include "explain/reference.h"
#include "explain/table_bank.h"

namespace kelvarion::explain {

// Reads the model and the serving matrix (binned against the model's own grids) and changes neither. An
// approximate model is refused first, with its reason as the whole exactness message.
TableBank explain_with_budget(const engine::Model& model, const data::BinnedMatrix& serve,
                              const RefMeasure& measure, const TableBudget& budget);
// The same for a matrix the caller hands over: it is let go once the checks no longer need it, so that the
// checks' memory comes in its place.
TableBank explain_with_budget(const engine::Model& model, data::BinnedMatrix&& serve, const RefMeasure& measure,
                              const TableBudget& budget);

}  // namespace kelvarion::explain
