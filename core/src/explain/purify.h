// Purification: turns the raw per-feature-set tables of an explanation into the centred effect tables of a
// TableBank. Every weighted mean removed from a table moves into the next lower order (order-1 means into the
// intercept), so the bank adds up to exactly what the raw tables did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "explain/accumulate.h"
#include "explain/budget.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "explain/tensor.h"

namespace kelvarion::explain {

// A single centring pass per axis suffices because the reference weights are a product of per-axis weights.
// Iterative is never accepted: it exists only so a non-product measure has a name to be refused under.
enum class PurifyMode : std::uint8_t { SinglePass = 0, Iterative = 1 };

// Refuses, before anything is centred, a table that purification would make past the budget: centring fills a
// sparse table (the weights are positive, so every cell whose slice has a mean other than zero takes a value),
// and its effect table, its support and its export hold every cell, so a sparse raw table, past
// `per_table_cells` by the policy that made it, is refused with its cells (what = "table {set}"), the first in
// ascending order. Every table purification makes besides is a margin of a dense table, within one table's
// budget with it and counted with it in the bank's (see dense_table_margins).
void check_centred_budget(const RawTables& tables, const TableBudget& budget);

// Consumes the intercept and raw tables of `raw` (its deferred sets are ignored) and returns the bank with an
// empty factored list. Invalid config "v1 purify is SinglePass only (product/uniform w)" for another mode.
TableBank purify(RawAccumulation raw, const WeightCache& weights, const MergedGrids& grids, PurifyMode mode);

}  // namespace kelvarion::explain
