#include "explain/correction_fold.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "explain/correction_cells.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

namespace {

template <class T>
std::string list_form(std::span<const T> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(xs[i]);
  }
  out += "]";
  return out;
}

void fold_table(const engine::Model& model, const engine::CorrectionTable& corr, const MergedGrids& grids,
                RawTables& raw_tables, const std::set<FeatureSet>& deferred, std::uint64_t per_table_cells) {
  std::array<std::uint32_t, FeatureSet::MAX_MEMBERS> raws{};
  const std::size_t n_axes = corr.axes.size();
  if (n_axes > raws.size()) fail_internal("feature set holds more than three raw features");
  for (std::size_t k = 0; k < n_axes; ++k) {
    const std::uint32_t axis = corr.axes[k];
    if (axis >= model.provenance.size()) fail_internal(str("correction axis ", axis, " absent from provenance"));
    raws[k] = model.provenance[axis].raw.value;
  }
  const FeatureSet set = FeatureSet::from_ids(std::span<const std::uint32_t>(raws.data(), n_axes));
  const std::vector<std::uint64_t> set_extents = grids.extents(set);

  // The correction's values run over its own axes; position_of[k] is where axis k's raw feature sits in the
  // set. Cell-refit tables list axes in raw order, so this is the identity for them, but a document may
  // carry axes whose raw ids run in another order and must not be folded transposed.
  std::array<std::size_t, FeatureSet::MAX_MEMBERS> position_of{};
  std::vector<std::uint64_t> extents_in_axis_order;
  bool shape_ok = set.size() == n_axes && corr.shape.size() == n_axes;
  for (std::size_t k = 0; k < n_axes && set.size() == n_axes; ++k) {
    position_of[k] = *set.position(raws[k]);
    extents_in_axis_order.push_back(set_extents[position_of[k]]);
    shape_ok = shape_ok && k < corr.shape.size() && corr.shape[k] == extents_in_axis_order[k];
  }
  if (!shape_ok) {
    const std::span<const std::uint64_t> named =
        set.size() == n_axes ? std::span<const std::uint64_t>(extents_in_axis_order) : set_extents;
    fail_internal(str("correction shape ", list_form(std::span<const std::uint32_t>(corr.shape)),
                      " != merged extents ", list_form(named), " for ", set));
  }

  if (deferred.contains(set)) {
    throw PbError::table_budget_exceeded(str("table ", set), merged_cell_count(set_extents), per_table_cells);
  }
  if (!raw_tables.contains(set)) {
    // Counted against the bank budget by check_correction_budget before any table was made.
    RawTable table{Tensor::try_zeros(set_extents), grids.axis_ids(set), set};
    util::with_alloc("raw tables", [&] { raw_tables.emplace(set, std::move(table)); });
  }
  const auto it = raw_tables.find(set);
  if (it == raw_tables.end()) fail_internal("correction raw table vanished after insert");
  Tensor& values = it->second.values;

  // The cells are rewritten in one ordered pass, each as value + old as Tensor::add gives it: a sparse table is
  // rebuilt once rather than searched and inserted into cell by cell.
  const std::uint64_t cells = shape_cells(values.shape, "merged tensor cell count overflowed u64");
  if (const auto* dense = std::get_if<DenseValues>(&values.data); dense && dense->size() != cells) {
    throw PbError::shape_mismatch("tensor add coord out of range");
  }
  std::array<std::uint64_t, FeatureSet::MAX_MEMBERS> coord_buf{};
  const std::span<std::uint64_t> coord(coord_buf.data(), values.shape.size());
  update_cells(values, cells, [&](std::uint64_t, double old) {
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < n_axes; ++k) {
      const std::size_t p = position_of[k];
      if (p >= coord.size()) throw PbError::shape_mismatch("tensor add coord out of range");
      flat = flat * corr.shape[k] + coord[p];
    }
    if (flat >= corr.values.size()) fail_internal("correction flat index escaped values during fold");
    next_coord(coord, values.shape);
    return corr.values[static_cast<std::size_t>(flat)] + old;
  });
}

// The raw features of a readable table's axes.
FeatureSet set_of(const engine::Model& model, const engine::CorrectionTable& t) {
  std::array<std::uint32_t, FeatureSet::MAX_MEMBERS> raws{};
  for (std::size_t k = 0; k < t.axes.size(); ++k) raws[k] = model.provenance[t.axes[k]].raw.value;
  return FeatureSet::from_ids(std::span<const std::uint32_t>(raws.data(), t.axes.size()));
}

const MergedAxis& merged_axis_of(const engine::Model& model, const MergedGrids& grids, std::uint32_t axis) {
  return grids.axis(model.provenance[axis].raw.value);
}

bool on_merged_cells(const engine::Model& model, const MergedGrids& grids, const engine::CorrectionTable& t) {
  for (std::size_t k = 0; k < t.axes.size(); ++k) {
    const MergedAxis& axis = merged_axis_of(model, grids, t.axes[k]);
    if (t.shape[k] != axis.n_cells()) return false;
    for (std::size_t b = 0; b < t.bin_to_cell[k].size(); ++b) {
      if (t.bin_to_cell[k][b] != axis.model_bin_to_cell(static_cast<std::uint8_t>(b))) return false;
    }
  }
  return true;
}

// The table over the merged cells: each merged cell takes the value of the cell its representative bin
// reads, a value every bin of the merged cell reads alike (from that cell or another of equal value).
engine::CorrectionTable relaid(const engine::Model& model, const MergedGrids& grids, const engine::CorrectionTable& t) {
  const std::size_t n = t.axes.size();
  std::array<const MergedAxis*, FeatureSet::MAX_MEMBERS> axes{};
  engine::CorrectionTable out;
  out.axes = t.axes;
  std::uint64_t cells = 1;
  for (std::size_t k = 0; k < n; ++k) {
    axes[k] = &merged_axis_of(model, grids, t.axes[k]);
    out.shape.push_back(util::checked_cast<std::uint32_t>(axes[k]->n_cells(), "merged cell count exceeded u32"));
    std::vector<std::uint32_t> map;
    util::reserve_vec(map, t.bin_to_cell[k].size(), "correction cells");
    for (std::size_t b = 0; b < t.bin_to_cell[k].size(); ++b) {
      map.push_back(axes[k]->model_bin_to_cell(static_cast<std::uint8_t>(b)));
    }
    out.bin_to_cell.push_back(std::move(map));
    cells = util::checked_mul<std::uint64_t>(cells, out.shape[k], "merged tensor cell count overflowed u64");
  }
  out.values = util::alloc_vec<double>(util::checked_cast<std::size_t>(cells, "correction cells"), "correction cells");
  std::array<std::uint64_t, FeatureSet::MAX_MEMBERS> coord_buf{};
  const std::span<std::uint64_t> coord(coord_buf.data(), n);
  std::size_t flat = 0;
  do {
    std::uint64_t from = 0;
    for (std::size_t k = 0; k < n; ++k) {
      from = from * t.shape[k] + t.bin_to_cell[k][axes[k]->rep_model_bin(coord[k])];
    }
    out.values[flat++] = t.values[static_cast<std::size_t>(from)];
  } while (next_coord(coord, out.shape));
  return out;
}

}  // namespace

std::uint64_t check_correction_budget(const engine::Model& model, const MergedGrids& grids, const RawAccumulation& raw,
                                      const TableBudget& budget) {
  std::uint64_t total = raw.counted_cells;
  if (!model.correction) return total;
  // A table over a set within a dense table's is made by purification anyway and counted with that table.
  const std::set<FeatureSet> made_anyway = dense_table_margins(raw.tables);
  std::set<FeatureSet> made;
  const auto count = [&](std::uint64_t cells) {
    total = util::checked_add<std::uint64_t>(total, cells, "bank cell count overflowed u64");
    if (total > budget.bank_cells) throw PbError::table_budget_exceeded("bank", total, budget.bank_cells);
  };
  for (const engine::CorrectionTable& t : model.correction->tables) {
    util::check_cancel();
    if (!correction_readable(model, t) || correction_is_zero(t)) continue;
    const FeatureSet set = set_of(model, t);
    const std::uint64_t cells = merged_cell_count(grids.extents(set));
    if (cells > budget.per_table_cells) {
      throw PbError::table_budget_exceeded(str("table ", set), cells, budget.per_table_cells);
    }
    if (!on_merged_cells(model, grids, t)) count(cells);  // the copy laid on the merged cells
    if (!raw.tables.contains(set) && !made_anyway.contains(set) &&
        util::with_alloc("correction sets", [&] { return made.insert(set).second; })) {
      count(cells);
    }
  }
  return total;
}

std::optional<engine::Model> laid_on_merged_cells(const engine::Model& model, const MergedGrids& grids) {
  if (!model.correction) return std::nullopt;
  const auto& tables = model.correction->tables;
  const auto kept = [&](const engine::CorrectionTable& t) {
    return !correction_readable(model, t) || on_merged_cells(model, grids, t);
  };
  if (std::all_of(tables.begin(), tables.end(), kept)) return std::nullopt;
  std::optional<engine::Model> out = util::with_alloc("correction cells", [&] { return model; });
  std::vector<engine::CorrectionTable>& laid = out->correction->tables;
  laid.clear();
  for (const engine::CorrectionTable& t : tables) {
    util::check_cancel();
    if (kept(t)) {
      util::with_alloc("correction cells", [&] { laid.push_back(t); });
    } else if (!correction_is_zero(t)) {
      engine::CorrectionTable on_merged = relaid(model, grids, t);
      util::with_alloc("correction cells", [&] { laid.push_back(std::move(on_merged)); });
    }
  }
  return out;
}

void fold_correction_into_raw(const engine::Model& model, const MergedGrids& grids, RawTables& raw_tables,
                              const std::set<FeatureSet>& deferred, std::uint64_t per_table_cells) {
  if (!model.correction) return;
  for (const engine::CorrectionTable& corr : model.correction->tables) {
    // Adding zeros changes no cell, and the table it would create would only be a layout of the document's.
    if (correction_readable(model, corr) && correction_is_zero(corr)) continue;
    fold_table(model, corr, grids, raw_tables, deferred, per_table_cells);
  }
}

namespace {

// Rows [begin, n_rows) of one table, row by row as each row is defined: the cell of every member, then the
// support add. Every check and its order lives here; the counting path hands the rows it cannot take over.
void fill_support_rows(EffectTable& table, const MergedGrids& grids, const data::BinnedMatrix& serve,
                       std::uint32_t begin) {
  const FeatureSet& set = table.feature_set;
  std::array<const MergedAxis*, FeatureSet::MAX_MEMBERS> axes{};
  std::array<const std::vector<std::uint8_t>*, FeatureSet::MAX_MEMBERS> columns{};
  std::array<std::uint64_t, FeatureSet::MAX_MEMBERS> coord_buf{};
  const std::span<std::uint64_t> coord(coord_buf.data(), set.size());
  for (std::uint32_t row = begin; row < serve.n_rows; ++row) {
    if ((row - begin) % util::ITEMS_PER_CANCEL_CHECK == 0) util::check_cancel();
    for (std::size_t p = 0; p < set.size(); ++p) {
      if (row == begin) {
        axes[p] = &grids.axis(set[p]);
        const std::size_t model_axis = axes[p]->model_axis;
        if (model_axis >= serve.columns.size()) {
          throw PbError::shape_mismatch(str("serve matrix missing column ", model_axis, " for support"));
        }
        columns[p] = &serve.columns[model_axis];
      }
      if (row >= columns[p]->size()) fail_internal("support row escaped column");
      coord[p] = axes[p]->model_bin_to_cell((*columns[p])[row]);
    }
    table.support.add(coord, 1.0);
  }
}

// Sentinel of a bin whose cell the row walk must decide (outside the grid, or beyond the support's extent).
constexpr std::uint64_t NO_CELL = ~std::uint64_t{0};

// Counts the rows of each support cell through per-member bin -> flat-offset lookups, stopping at the first
// row the lookups cannot place, and adds each count into its cell. Returns the row where the walk stopped
// (n_rows when every row was counted), or nothing when the table is not one the counting path reads (a
// sparse or mis-shaped support, a missing axis or column): then nothing has been touched.
std::optional<std::uint32_t> count_support(EffectTable& table, const MergedGrids& grids,
                                           const data::BinnedMatrix& serve) {
  const FeatureSet& set = table.feature_set;
  Tensor& support = table.support;
  auto* dense = std::get_if<DenseValues>(&support.data);
  if (dense == nullptr || support.shape.size() != set.size()) return std::nullopt;
  std::uint64_t cells = 1;
  for (const std::uint32_t e : support.shape) {
    if (__builtin_mul_overflow(cells, static_cast<std::uint64_t>(e), &cells)) return std::nullopt;
  }
  if (cells != dense->size() || cells > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  // offsets[p][bin]: the bin's cell times the row-major stride of member p, or NO_CELL.
  std::array<std::array<std::uint64_t, 256>, FeatureSet::MAX_MEMBERS> offsets{};
  std::array<const std::uint8_t*, FeatureSet::MAX_MEMBERS> columns{};
  std::size_t n_rows = serve.n_rows;
  std::uint64_t stride = 1;
  for (std::size_t q = set.size(); q-- > 0;) {
    if (set[q] >= grids.axes.size()) return std::nullopt;
    const MergedAxis& axis = grids.axes[set[q]];
    if (axis.model_axis >= serve.columns.size()) return std::nullopt;
    const std::vector<std::uint8_t>& column = serve.columns[axis.model_axis];
    columns[q] = column.data();
    n_rows = std::min(n_rows, column.size());  // a short column stops the count at its end
    for (std::size_t bin = 0; bin < 256; ++bin) {
      std::uint64_t off = NO_CELL;
      if (bin < axis.model_n_bins) {
        try {
          const std::uint64_t cell = axis.model_bin_to_cell(static_cast<std::uint8_t>(bin));
          if (cell < support.shape[q]) off = cell * stride;
        } catch (const PbError&) {
          // left to the row walk, which raises it at the first row holding this bin
        }
      }
      offsets[q][bin] = off;
    }
    stride *= support.shape[q];
  }

  std::vector<std::uint32_t> counts;
  try {
    counts = util::alloc_vec<std::uint32_t>(static_cast<std::size_t>(cells), "support counts", 0u);
  } catch (const PbError&) {
    return std::nullopt;  // the row walk needs no buffer of its own
  }
  std::size_t row = 0;
  for (; row < n_rows; ++row) {
    if (row % util::ITEMS_PER_CANCEL_CHECK == 0) util::check_cancel();
    std::uint64_t flat = 0;
    bool placed = true;
    for (std::size_t p = 0; p < set.size(); ++p) {
      const std::uint64_t off = offsets[p][columns[p][row]];
      placed = placed && off != NO_CELL;
      flat += off;
    }
    if (!placed) break;
    ++counts[static_cast<std::size_t>(flat)];
  }
  // Adding 1.0 k times onto a cell: from zero (either sign) every step is exact and gives k.
  for (std::size_t c = 0; c < counts.size(); ++c) {
    if (c % util::ITEMS_PER_CANCEL_CHECK == 0) util::check_cancel();
    const std::uint32_t k = counts[c];
    if (k == 0) continue;
    double& v = (*dense)[c];
    if (v == 0.0) {
      v = static_cast<double>(k);
    } else {
      for (std::uint32_t i = 0; i < k; ++i) v = 1.0 + v;
    }
  }
  return static_cast<std::uint32_t>(row);
}

}  // namespace

void fill_support(std::span<EffectTable> tables, const MergedGrids& grids, const data::BinnedMatrix& serve) {
  for (EffectTable& table : tables) {
    if (serve.n_rows == 0) continue;
    util::check_cancel();  // a table's rows take a pass over the serving rows
    const std::optional<std::uint32_t> counted = count_support(table, grids, serve);
    const std::uint32_t from = counted.value_or(0);
    // Rows the count could not place (none when it took every row) go through the row walk, which raises
    // their error exactly as it would have, after the earlier rows' counts.
    if (from < serve.n_rows) fill_support_rows(table, grids, serve, from);
  }
}

double eval_effect_table(const EffectTable& table, std::span<const std::uint32_t> x_cells) {
  std::array<std::uint64_t, FeatureSet::MAX_MEMBERS> coord_buf{};
  const std::size_t n = table.axes.size();
  if (n > coord_buf.size()) fail_internal("effect-table coordinate out of range");
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t raw = table.axes[k].raw;
    if (raw >= x_cells.size()) throw PbError::shape_mismatch(str("x_cells missing raw feature ", raw, " for table eval"));
    coord_buf[k] = x_cells[raw];
  }
  const std::optional<double> v = table.values.at(std::span<const std::uint64_t>(coord_buf.data(), n));
  if (!v) fail_internal("effect-table coordinate out of range");
  return *v;
}

}  // namespace kelvarion::explain
