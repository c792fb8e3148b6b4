// _Model: a fitted single-output model behind a shared handle, with serving binning of feature rows against
// the model's own grids, provenance and categorical encoders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "data/labels.h"
#include "data/mod.h"
#include "engine/model.h"
#include "pyapi.h"

namespace kelvarion::py {

// A new _Model owning `model`.
PyObject* wrap_model(engine::Model&& model);

// The numeric columns of x that a serving call copied: x has `width` columns, and numeric[k] is column
// positions[k] of x, or column k when `positions` is absent (every column copied). Column j has feature id j,
// categorical column k of cat_x feature id width + k.
struct ServingColumns {
  std::vector<std::vector<float>> numeric;
  std::optional<std::vector<std::size_t>> positions;
  std::size_t width = 0;
};

// Copies, with the lock held, the columns of x that serving them against `model` reads, after the checks that
// serving makes of x's column count alone (the first errors serving can raise): a count the model does not have
// is refused before any column is copied. `n_cat` is the number of categorical columns, absent without cat_x.
// Without cat_x every column is copied. With cat_x, whose columns are matched to the model's axes by feature id,
// only the columns of the model's numeric axes and the first one (whose length is the row count): serving passes
// over the others, however many x declares. Throws PbError and the copy's errors.
ServingColumns copy_serving_columns(PyObject* x, const engine::Model& model, std::optional<std::size_t> n_cat);

// The number of categorical columns given, absent when cat_x is.
inline std::optional<std::size_t> label_count(const std::optional<std::vector<data::LabelColumn>>& cat_x) {
  return cat_x ? std::optional<std::size_t>(cat_x->size()) : std::nullopt;
}

// The rows of a serving call's input, as many in every column once serving has checked them: the first
// numeric column's length, or the first label column's without one.
inline std::size_t serving_rows(const ServingColumns& columns,
                                const std::optional<std::vector<data::LabelColumn>>& cat_x) {
  if (!columns.numeric.empty()) return columns.numeric[0].size();
  return cat_x && !cat_x->empty() ? (*cat_x)[0].codes.size() : 0;
}

// Codes serving rows against the model: numeric columns by position when `cat_x` is absent, otherwise numeric
// and categorical columns matched to the model's axes by feature id. Throws PbError.
data::BinnedMatrix serve_binned_for_model(const engine::Model& model, ServingColumns numeric,
                                          std::optional<std::vector<data::LabelColumn>> cat_x);

}  // namespace kelvarion::py
