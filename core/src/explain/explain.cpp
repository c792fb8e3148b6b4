#include "explain/explain.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "explain/accumulate.h"
#include "explain/correction_fold.h"
#include "explain/factored.h"
#include "explain/invariants.h"
#include "explain/merged_grids.h"
#include "explain/purify.h"
#include "explain/raw_check.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

namespace {

// f32 border comparison: -0 equals +0 and a NaN border never matches.
bool same_grid(const data::BorderGrid& a, const data::BorderGrid& b) {
  if (a.n_bins != b.n_bins || a.missing_bin != b.missing_bin || a.borders.size() != b.borders.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.borders.size(); ++i) {
    if (!(a.borders[i] == b.borders[i])) return false;
  }
  return true;
}

// Serving rows must be binned against this model: counts, grids, provenance, column lengths, codes.
void check_serve_matrix(const engine::Model& model, const data::BinnedMatrix& serve) {
  const std::size_t n = model.provenance.size();
  if (serve.columns.size() != n) {
    throw PbError::shape_mismatch(
        util::str("serve matrix has ", serve.columns.size(), " columns, model has ", n, " features"));
  }
  if (serve.grids.size() != n) {
    throw PbError::shape_mismatch(
        util::str("serve matrix has ", serve.grids.size(), " grids, model has ", n, " features"));
  }
  if (serve.provenance.size() != n) {
    throw PbError::shape_mismatch(util::str("serve matrix has ", serve.provenance.size(),
                                            " provenance entries, model has ", n, " features"));
  }
  bool grids_match = model.grids.size() == n;
  for (std::size_t a = 0; grids_match && a < n; ++a) grids_match = same_grid(serve.grids[a], model.grids[a]);
  if (!grids_match) throw PbError::shape_mismatch("serve matrix grids do not match model grids");
  for (std::size_t a = 0; a < n; ++a) {
    if (!(serve.provenance[a] == model.provenance[a])) {
      throw PbError::shape_mismatch("serve matrix provenance does not match model provenance");
    }
  }
  for (std::size_t c = 0; c < n; ++c) {
    util::check_cancel();
    const auto& column = serve.columns[c];
    if (column.size() != serve.n_rows) {
      throw PbError::shape_mismatch(
          util::str("serve column ", c, " len ", column.size(), " != n_rows ", serve.n_rows));
    }
    if (c >= model.grids.size()) fail_internal("model grid disappeared during serve validation");
    const std::uint16_t n_bins = model.grids[c].n_bins;
    for (std::size_t row = 0; row < column.size(); ++row) {
      if (column[row] >= n_bins) {
        throw PbError::invalid_input(util::str("serve column ", c, " row ", row, " bin ",
                                               static_cast<unsigned>(column[row]),
                                               " outside model grid n_bins ", n_bins));
      }
    }
  }
}

}  // namespace

namespace {

// explain_with_budget, letting go of `owned` (the serving matrix itself, when the call owns it) once the tables'
// support is counted: the checks after that read only the weights taken from it.
TableBank explain_serve(const engine::Model& model, const data::BinnedMatrix& serve, data::BinnedMatrix* owned,
                        const RefMeasure& measure, const TableBudget& budget) {
  if (const auto* approx = std::get_if<engine::Approximate>(&model.mode)) {
    throw PbError::exactness(approx->reason);
  }
  check_serve_matrix(model, serve);

  const MergedGrids grids = MergedGrids::from_model(model);
  // Every table the call builds is held to the budget before it is made, each once: a few bytes of document
  // can ask for millions of cells. Purification would fill a sparse table, so the first one refuses the call
  // as soon as its density is known; the tables purification makes besides are margins of the dense ones.
  RawAccumulation raw = accumulate(model, grids, budget, SparseTables::Refused);
  // A stored correction with cells of its own is explained through a copy of the model that lays it on the
  // merged cells, the cells every step below reads it by; the copy predicts as the model does. Its tables
  // and those the fold makes count, and then the pair tables that factoring sheds into.
  const std::uint64_t counted = check_correction_budget(model, grids, raw, budget);
  const std::optional<engine::Model> relaid = laid_on_merged_cells(model, grids);
  const engine::Model& m = relaid ? *relaid : model;
  fold_correction_into_raw(m, grids, raw.tables, raw.deferred, budget.per_table_cells);
  check_shed_budget(raw.deferred, raw.tables, grids, budget, counted);
  const WeightCache weights = build_weights(serve, grids, measure);

  std::vector<FactoredTriple> triples;
  util::reserve_vec(triples, raw.deferred.size(), "factored triple list");
  // One meter across the sets: each set's own work may be small, and there may be thousands of sets.
  const std::map<FeatureSet, std::vector<std::size_t>> trees_of = trees_by_deferred_set(m, raw.deferred);
  util::CancelMeter meter;
  for (const FeatureSet& set : raw.deferred) {
    triples.push_back(factored_shed_into_raw(m, set, trees_of_set(trees_of, set), grids, weights, raw.tables, meter));
  }
  verify_raw_accumulation(m, raw, triples, grids);

  TableBank bank = purify(std::move(raw), weights, grids, PurifyMode::SinglePass);
  bank.factored = std::move(triples);
  fill_support(bank.tables, grids, serve);
  if (owned != nullptr) *owned = data::BinnedMatrix{};

  check_invariants(m, bank, weights);
  return bank;
}

}  // namespace

TableBank explain_with_budget(const engine::Model& model, const data::BinnedMatrix& serve,
                              const RefMeasure& measure, const TableBudget& budget) {
  return explain_serve(model, serve, nullptr, measure, budget);
}

TableBank explain_with_budget(const engine::Model& model, data::BinnedMatrix&& serve, const RefMeasure& measure,
                              const TableBudget& budget) {
  return explain_serve(model, serve, &serve, measure, budget);
}

}  // namespace kelvarion::explain
