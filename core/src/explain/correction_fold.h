// Cell-by-cell steps over merged grids: folding a model's correction tables into the raw tables, counting
// serving rows per cell of every effect table, and reading one effect table at a merged-cell vector.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "data/mod.h"
#include "engine/model.h"
#include "explain/accumulate.h"
#include "explain/budget.h"
#include "explain/merged_grids.h"
#include "explain/table_bank.h"

namespace kelvarion::explain {

// Refuses with the table budget, before any table is laid out or made, a correction that the explanation cannot
// hold: under every policy, a table over a set of more merged cells than one table may hold (what = "table
// {set}", budget `per_table_cells`), since its cells are arbitrary and neither a sparse table nor boxes hold
// them; and, onto the cells of the dense tables `raw` holds, each table to be laid on the merged cells and each
// raw table the fold will create, past `bank_cells` (what = "bank"). A raw table over a set within a dense
// table's is no new table (purification makes it anyway, see dense_table_margins) and counts nothing. A table
// that adds nothing anywhere is not counted (it is not folded), nor one whose layout does not hold together
// (the fold names it). Returns the bank's cells so counted, the dense tables' included.
std::uint64_t check_correction_budget(const engine::Model& model, const MergedGrids& grids, const RawAccumulation& raw,
                                      const TableBudget& budget);

// The model with every correction table laid on the merged cells of `grids` (shape the merged extents in axis
// order, bin_to_cell model_bin_to_cell), or nothing when each already is, as the cell refit lays them. A stored
// document may carry cells of its own; the merged grids join the borders where its values change, so every
// merged cell reads one value of it and the copy predicts as the model does (values compare with ==, so a sum
// of zero may come out as the other zero). Such a table that adds nothing anywhere is left out of the copy. A
// table whose layout does not hold together is copied as it is, for the fold to name what is wrong.
std::optional<engine::Model> laid_on_merged_cells(const engine::Model& model, const MergedGrids& grids);

// Adds each correction table into the raw table of its raw features, creating a dense one when absent; a table
// that adds nothing anywhere is passed over and makes no table. A correction over a set that accumulation
// deferred to factoring is refused with the table budget (what = "table {set}", its cells, `per_table_cells`):
// its cells are arbitrary, so boxes cannot hold them, and the set's table is over the budget by the very test
// that deferred it.
void fold_correction_into_raw(const engine::Model& model, const MergedGrids& grids, RawTables& raw_tables,
                              const std::set<FeatureSet>& deferred = {}, std::uint64_t per_table_cells = 0);

// Adds 1.0 per serving row to the support cell of every table, tables in order, rows in order.
void fill_support(std::span<EffectTable> tables, const MergedGrids& grids, const data::BinnedMatrix& serve);

// The table's value at one merged cell per raw feature id.
double eval_effect_table(const EffectTable& table, std::span<const std::uint32_t> x_cells);

}  // namespace kelvarion::explain
