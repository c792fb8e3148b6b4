#include "data/bin_cat.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <variant>
#include <exception>
#include <limits>

#include "cat/fit.h"
#include "cat/leakage.h"
#include "cat/row_terms.h"
#include "data/bin.h"
#include "data/grid.h"
#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::data::bin {

using util::str;

namespace {

constexpr std::size_t MAX_ROWS = std::numeric_limits<std::uint32_t>::max();

struct NumericResult {
  BorderGrid grid;
  std::vector<std::uint8_t> codes;
};

struct CatResult {
  cat::CatEncoder encoder;
  BorderGrid grid;
  std::vector<std::uint8_t> train_codes;
  std::vector<std::uint8_t> full_codes;
};

// Each row's full-data code: its label's encoding (its level's, or `base` when absent from the map) coded with
// the grid. A code depends on the label alone, so it is worked out once per table entry.
std::vector<std::uint8_t> full_data_codes(LabelView labels, const cat::CatEncoder& encoder, const BorderGrid& grid) {
  check_codes(labels, "categorical label code escaped its table");
  const cat::EncodingMap map = encoder.encoding_map();
  auto encodings = util::alloc_vec<float>(labels.labels.size(), "categorical full-data encodings", 0.0f);
  for (std::size_t c = 0; c < labels.labels.size(); ++c) {
    encodings[c] = cat::CatEncoder::encode(map, labels.labels[c], encoder.base);
  }
  const std::vector<std::uint8_t> code_of_label = bin_values(encodings, grid);
  auto out = util::alloc_vec<std::uint8_t>(labels.size(), "bin codes");
  for (std::size_t i = 0; i < labels.size(); ++i) out[i] = code_of_label[labels.codes[i]];
  return out;
}

// Each row's code from its cell's code.
std::vector<std::uint8_t> codes_by_cell(const cat::KFoldCells& cells, std::span<const std::uint8_t> code_of_cell) {
  constexpr std::size_t CHUNK = std::size_t{1} << 17;
  const std::size_t n = cells.n_rows();
  const cat::RowGroups rows = cells.rows("categorical training cell escaped");
  if (code_of_cell.size() != rows.n_groups) fail_internal("categorical training cell escaped");
  const bool table_in_range = rows.table_in_range();
  auto out = util::alloc_vec<std::uint8_t>(n, "bin codes");
  util::for_each_chunk(n, CHUNK, n >= 2 * CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
    rows.check_rows(table_in_range, begin, end);
    rows.visit([&](auto cell_of) {
      for (std::size_t i = begin; i < end; ++i) out[i] = code_of_cell[cell_of(i)];
    });
  });
  return out;
}

// Frees what a caller handed over once the binning has read it.
template <class T>
void release(T* owner) {
  if (owner != nullptr) *owner = T();
}

}  // namespace

TrainBinning bin_train_columns(std::span<const NumericColumn> numeric, std::span<const CatTrainColumn> categorical,
                               std::span<const float> y, std::optional<std::span<const float>> weights,
                               std::optional<std::span<const float>> exposures, const BinConfig& config,
                               std::uint64_t seed, bool with_full) {
  config.validate();
  const std::size_t n = y.size();
  if (weights && weights->size() != n) {
    throw PbError::shape_mismatch(str("weight len ", weights->size(), " != n_rows ", n));
  }
  if (exposures && exposures->size() != n) {
    throw PbError::shape_mismatch(str("exposure len ", exposures->size(), " != n_rows ", n));
  }
  if (n > MAX_ROWS) throw PbError::invalid_input("more than u32::MAX rows is out of scope for v1");

  // The categorical columns' own checks come after every numeric column is binned: they are made first and
  // kept, so that the numeric and categorical columns can be binned as one set of parallel tasks (the lowest
  // failing numeric column still reports first, then these checks, then the lowest failing categorical one).
  std::exception_ptr categorical_refused;
  try {
    for (std::size_t j = 0; j < categorical.size(); ++j) {
      const CatTrainColumn& col = categorical[j];
      if (col.labels.size() != n) {
        throw PbError::shape_mismatch(str("categorical raw ", col.raw, " len ", col.labels.size(), " != n_rows ", n));
      }
      for (std::size_t e = 0; e < j; ++e) {
        if (categorical[e].raw == col.raw && categorical[e].id == col.id) {
          throw PbError::invalid_config(str("duplicate categorical encoder ", col.id, " for raw ", col.raw));
        }
      }
    }
  } catch (const PbError&) {
    categorical_refused = std::current_exception();
  }

  // What every categorical column reads of the rows is worked out once: the checked row terms of each target in
  // use, and the rows' folds of each number of folds in use (up to 256). A check that fails leaves its columns
  // to check the rows themselves, so that each reports just as it would alone.
  std::array<std::optional<cat::RowTerms>, 2> terms_of_target;
  std::map<std::uint32_t, std::vector<std::uint8_t>> folds_of_k;
  if (!categorical_refused) {
    for (const CatTrainColumn& col : categorical) {
      const cat::TsConfig& c = col.config.get();
      auto& terms = terms_of_target[c.target == cat::CatTarget::LogMean ? 1 : 0];
      if (!terms) {
        try {
          terms.emplace(cat::RowTerms::of_rows(y, weights, exposures, c.target));
        } catch (const PbError&) {
        }
      }
      const auto* kfold = std::get_if<cat::KFold>(&c.leakage);
      if (kfold != nullptr && kfold->k >= 2 && kfold->k <= 256 && !folds_of_k.contains(kfold->k)) {
        util::with_alloc("kfold folds", [&] { folds_of_k[kfold->k] = cat::kfold_folds(n, seed, kfold->k); });
      }
    }
  }

  std::vector<NumericResult> num(numeric.size());
  std::vector<CatResult> cats(categorical.size());
  const auto bin_column = [&](std::size_t task) {
    if (task < numeric.size()) {
      const std::size_t j = task;
      const NumericColumn& col = numeric[j];
      if (col.values.size() != n) {
        throw PbError::shape_mismatch(str("numeric raw ", col.raw, " len ", col.values.size(), " != n_rows ", n));
      }
      num[j].grid = grid::build_grid(col.values, weights, config, seed, col.raw.value);
      num[j].codes = bin_values(col.values, num[j].grid);
      release(col.owner);
      return;
    }
    if (categorical_refused) return;
    const std::size_t j = task - numeric.size();
    const CatTrainColumn& col = categorical[j];
    cat::CatFitShared shared;
    shared.by_cell = true;
    const cat::TsConfig& c = col.config.get();
    if (const auto& terms = terms_of_target[c.target == cat::CatTarget::LogMean ? 1 : 0]) shared.terms = &*terms;
    if (const auto* kfold = std::get_if<cat::KFold>(&c.leakage)) {
      if (const auto f = folds_of_k.find(kfold->k); f != folds_of_k.end()) {
        shared.folds = f->second;
        shared.fold_k = kfold->k;
      }
    }
    cat::CatFit fit =
        cat::fit_cat_encoder(col.labels, y, weights, exposures, col.config.get(), seed, col.raw, col.id, shared);
    CatResult& r = cats[j];
    r.grid = fit.encoder.border_grid();
    if (fit.training_cell_encoding.empty()) {
      r.train_codes = bin_values(fit.training_encodings, r.grid);
      std::vector<float>().swap(fit.training_encodings);
    } else {
      // A row's code is its cell's: the cells are coded once each.
      r.train_codes = codes_by_cell(fit.training_cells, bin_values(fit.training_cell_encoding, r.grid));
      fit.training_cells = {};
    }
    if (with_full) r.full_codes = full_data_codes(col.labels, fit.encoder, r.grid);
    r.encoder = std::move(fit.encoder);
    release(col.owner);
  };
  // Columns take long on many rows: as long tasks, whose calling thread takes a request to stop while it waits
  // for the others. Each runs isolated, so that a thread waiting for one of its parallel passes takes only
  // that column's work, never a whole other column, which would hold the pass until that column is done.
  // Label columns start first: an encoder fit outlasts most numeric columns, and with more columns than
  // threads the last to start had better be a short one. So that the order of starting never picks the error,
  // each column keeps its failure and the lowest column's (numeric ones first) is reported after all have run,
  // through the pool as a failed task.
  const std::size_t n_tasks = numeric.size() + categorical.size();
  std::vector<std::exception_ptr> failed(n_tasks);
  util::parallel_long_tasks(n_tasks, [&](std::size_t k) {
    const std::size_t task = k < categorical.size() ? numeric.size() + k : k - categorical.size();
    try {
      util::check_cancel();
      util::isolated([&] { bin_column(task); });
    } catch (...) {
      failed[task] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failed) {
    if (failure) util::parallel_tasks(1, [&](std::size_t) { std::rethrow_exception(failure); });
  }
  if (categorical_refused) std::rethrow_exception(categorical_refused);

  TrainBinning out;
  const std::size_t n_axes = numeric.size() + categorical.size();
  for (BinnedMatrix* m : {&out.train, &out.full}) {
    if (m == &out.full && !with_full) continue;
    util::reserve_vec(m->columns, n_axes, "binned columns");
    util::reserve_vec(m->grids, n_axes, "binned grids");
    util::reserve_vec(m->provenance, n_axes, "binned provenance");
    m->n_rows = static_cast<std::uint32_t>(n);
  }
  util::with_alloc("binned columns", [&] {
    // The full matrix shares the numeric codes and every grid: the training matrix takes copies of them
    // only when the full one is made.
    const auto add = [&](BinnedMatrix& m, std::vector<std::uint8_t> codes, BorderGrid grid, const AxisProvenance& prov) {
      m.columns.push_back(std::move(codes));
      m.grids.push_back(std::move(grid));
      m.provenance.push_back(prov);
    };
    for (std::size_t j = 0; j < numeric.size(); ++j) {
      const AxisProvenance prov{numeric[j].raw, AxisKind::numeric()};
      if (with_full) {
        add(out.train, num[j].codes, num[j].grid, prov);
        add(out.full, std::move(num[j].codes), std::move(num[j].grid), prov);
      } else {
        add(out.train, std::move(num[j].codes), std::move(num[j].grid), prov);
      }
    }
    out.encoders.reserve(categorical.size());
    for (std::size_t j = 0; j < categorical.size(); ++j) {
      const AxisProvenance prov{categorical[j].raw, AxisKind::categorical(categorical[j].id)};
      if (with_full) {
        add(out.train, std::move(cats[j].train_codes), cats[j].grid, prov);
        add(out.full, std::move(cats[j].full_codes), std::move(cats[j].grid), prov);
      } else {
        add(out.train, std::move(cats[j].train_codes), std::move(cats[j].grid), prov);
      }
      out.encoders.push_back(std::move(cats[j].encoder));
    }
  });
  return out;
}

BinnedMatrix bin_serve_columns(std::span<const NumericColumn> numeric, std::span<const CatServeColumn> categorical,
                               std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                               const cat::CatEncoderStore& store) {
  if (grids.size() != provenance.size()) {
    throw PbError::shape_mismatch(str("serve grids len ", grids.size(), " != provenance len ", provenance.size()));
  }
  std::size_t n = 0;
  if (!numeric.empty()) {
    n = numeric.front().values.size();
  } else if (!categorical.empty()) {
    n = categorical.front().labels.size();
  }
  for (const auto& col : numeric) {
    if (col.values.size() != n) throw PbError::shape_mismatch("serve numeric columns have unequal lengths");
  }
  for (const auto& col : categorical) {
    if (col.labels.size() != n) throw PbError::shape_mismatch("serve categorical columns have unequal lengths");
  }
  if (n > MAX_ROWS) throw PbError::invalid_input("more than u32::MAX rows is out of scope for v1");

  BinnedMatrix out;
  util::reserve_vec(out.columns, provenance.size(), "binned columns");
  for (std::size_t axis = 0; axis < provenance.size(); ++axis) {
    util::check_cancel();
    const AxisProvenance& prov = provenance[axis];
    const BorderGrid& grid = grids[axis];
    switch (prov.kind.tag) {
      case AxisKind::Tag::Numeric: {
        const NumericColumn* found = nullptr;
        for (const auto& col : numeric) {
          if (col.raw != prov.raw) continue;
          if (found != nullptr) throw PbError::shape_mismatch(str("duplicate numeric raw column ", prov.raw));
          found = &col;
        }
        if (found == nullptr) throw PbError::shape_mismatch(str("missing numeric raw column ", prov.raw));
        if (found->values.size() != n) {
          throw PbError::shape_mismatch(
              str("numeric raw ", prov.raw, " len ", found->values.size(), " != n_rows ", n));
        }
        auto codes = bin_values(found->values, grid);
        util::with_alloc("binned columns", [&] { out.columns.push_back(std::move(codes)); });
        break;
      }
      case AxisKind::Tag::CategoricalTS: {
        const cat::TsEncodingId id = prov.kind.encoding;
        const CatServeColumn* found = nullptr;
        for (const auto& col : categorical) {
          if (col.raw != prov.raw || col.id != id) continue;
          if (found != nullptr) {
            throw PbError::shape_mismatch(str("duplicate categorical raw/id column ", prov.raw, "/", id));
          }
          found = &col;
        }
        if (found == nullptr) {
          throw PbError::shape_mismatch(str("missing categorical raw/id column ", prov.raw, "/", id));
        }
        if (found->labels.size() != n) {
          throw PbError::shape_mismatch(
              str("categorical raw ", prov.raw, "/", id, " len ", found->labels.size(), " != n_rows ", n));
        }
        const cat::CatEncoder* encoder = nullptr;
        for (const auto& enc : store.encoders) {
          if (enc.raw == prov.raw && enc.id == id) {
            encoder = &enc;
            break;
          }
        }
        if (encoder == nullptr) {
          fail_internal(str("categorical encoder ", id, " for raw feature ", prov.raw, " not found"));
        }
        auto codes = full_data_codes(found->labels, *encoder, grid);
        util::with_alloc("binned columns", [&] { out.columns.push_back(std::move(codes)); });
        break;
      }
      case AxisKind::Tag::Missing:
        throw PbError::invalid_input(str("serve axis ", axis, " is a standalone Missing axis; unsupported in v1"));
    }
  }
  util::with_alloc("binned grids", [&] {
    out.grids.assign(grids.begin(), grids.end());
    out.provenance.assign(provenance.begin(), provenance.end());
  });
  out.n_rows = static_cast<std::uint32_t>(n);
  return out;
}

}  // namespace kelvarion::data::bin
