// _Model: the prediction methods and the read-only attributes of a fitted single-output model.
#include "model.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "arrays.h"
#include "convert.h"
#include "data/bin.h"
#include "data/bin_cat.h"
#include "engine/score.h"
#include "handle.h"
#include "options.h"
#include "persistence.h"
#include "tables.h"
#include "types.h"
#include "util/numfmt.h"

namespace kelvarion::py {

// ---- Serving binning -------------------------------------------------------------------------------------

namespace {

// Held as a 64-bit value so that feature and row counts can be compared with it as size_t without
// narrowing.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Position 4294967295 is still accepted as an id; 4294967296 and above raise InvalidInput.
data::FeatureId serve_feature_id(std::size_t index) {
  if (index > U32_MAX) throw PbError::invalid_input("more than u32::MAX features is out of scope for v1");
  return data::FeatureId{static_cast<std::uint32_t>(index)};
}

// Without labels a categorical axis would be coded from whatever numeric column sits at its position, and
// the predictions would be silently wrong: refuse, naming the columns the caller must pass.
void refuse_missing_categoricals(const engine::Model& model) {
  // Feature names are indexed by raw feature; a raw feature with several categorical axes is named once.
  std::vector<std::uint32_t> raws;
  // Collects the distinct raw features behind categorical axes, in provenance order; a linear
  // search keeps each raw feature listed once even when several axes share it.
  for (const auto& prov : model.provenance) {
    if (prov.kind.is_categorical() && std::find(raws.begin(), raws.end(), prov.raw.value) == raws.end()) {
      raws.push_back(prov.raw.value);
    }
  }
  // A model without categorical axes needs no labels, so x alone is enough.
  if (raws.empty()) return;
  std::string listed;
  const auto& names = model.schema.feature_names;
  for (const std::uint32_t raw : raws) {
    if (!listed.empty()) listed += ", ";
    // A raw index past the name list falls back to "feature N"; with names ["a", "b"] and a
    // categorical axis on raw 1 the entry is the quoted b followed by " (raw 1)".
    listed += raw < names.size() ? quoted(names[raw]) : util::str("feature ", raw);
    listed += util::str(" (raw ", raw, ")");
  }
  throw PbError::invalid_input("cat_x is required: the model has categorical features " + listed +
                               "; pass their labels in cat_x, after the numeric columns of x");
}

// The checks serving makes of x's column count alone, in serving's order: with cat_x the feature ids (column j
// has id j, categorical column k id width + k, so the last one is the largest), without it the categorical
// columns the model needs and the count of numeric columns.
void check_serving_width(const engine::Model& model, std::size_t width, std::optional<std::size_t> n_cat) {
  // With cat_x only the largest id is checked, since it bounds the rest: width 3 and 2 label
  // columns check id 4; with no columns at all nothing is checked.
  if (n_cat) {
    if (width + *n_cat > 0) (void)serve_feature_id(width + *n_cat - 1);
    return;
  }
  // The missing-labels refusal comes before the width check, so a categorical model called without
  // cat_x gets the cat_x message even when x's width is also wrong.
  refuse_missing_categoricals(model);
  if (width != model.grids.size()) {
    throw PbError::shape_mismatch(util::str("x has ", width, " columns, model has ", model.grids.size(), " features"));
  }
}

}  // namespace

// Reads x's width, runs the serving width checks, then copies its columns; without labels every
// column of x is copied, matching the one-grid-per-column binning path.
ServingColumns copy_serving_columns(PyObject* x, const engine::Model& model, std::optional<std::size_t> n_cat) {
  ServingColumns out;
  out.width = array_width(x);
  check_serving_width(model, out.width, n_cat);
  if (!n_cat) {
    out.numeric = raw_columns_from_array(x);
    return out;
  }
  // An axis reads x when it is numeric and its raw column lies within x's width.
  const auto reads = [&](const data::AxisProvenance& prov) {
    return prov.kind.tag == data::AxisKind::Tag::Numeric && prov.raw.value < out.width;
  };
  // Usually the model reads every column (x holds its numeric features and nothing else): then x is copied whole,
  // as many columns as the model has axes at most.
  if (static_cast<std::size_t>(std::count_if(model.provenance.begin(), model.provenance.end(), reads)) >= out.width) {
    out.numeric = raw_columns_from_array(x);
    return out;
  }
  // Otherwise only column 0 (when x has any columns) and the columns some axis reads are copied,
  // sorted and deduplicated: width 5 with axes on raw 3 and 1 copies {0, 1, 3}.
  std::vector<std::size_t> read;
  if (out.width > 0) read.push_back(0);
  for (const auto& prov : model.provenance) {
    if (reads(prov)) read.push_back(prov.raw.value);
  }
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  out.numeric = raw_columns_from_array(x, 1, std::span<const std::size_t>(read));
  // positions maps each copied column back to its column in x, which serve_binned_for_model uses
  // as the feature id.
  out.positions = std::move(read);
  return out;
}

// Re-runs the width checks on the copied width, then bins either through the categorical serving
// path or column by column against the model's grids.
data::BinnedMatrix serve_binned_for_model(const engine::Model& model, ServingColumns columns,
                                          std::optional<std::vector<data::LabelColumn>> cat_x) {
  check_serving_width(model, columns.width, label_count(cat_x));
  std::vector<std::vector<float>>& numeric = columns.numeric;
  if (cat_x) {
    std::vector<data::bin::NumericColumn> num;
    num.reserve(numeric.size());
    for (std::size_t k = 0; k < numeric.size(); ++k) {
      // A copied column's feature id is its position in x when only a subset was copied, else its
      // index in the copy.
      num.push_back({numeric[k], serve_feature_id(columns.positions ? (*columns.positions)[k] : k)});
    }
    std::vector<data::bin::CatServeColumn> cat;
    cat.reserve(cat_x->size());
    for (std::size_t k = 0; k < cat_x->size(); ++k) {
      // Categorical column k gets feature id width + k, after every numeric column, each with
      // encoding id 0.
      cat.push_back({(*cat_x)[k], serve_feature_id(columns.width + k), cat::TsEncodingId{0}});
    }
    return data::bin::bin_serve_columns(num, cat, model.grids, model.provenance, model.schema.cat_encoders);
  }

  // Without labels the width check already forced one column per grid and the whole of x was
  // copied, so any other count means the copy disagrees with x.
  if (numeric.size() != model.grids.size()) fail_internal("serving columns copied other than x's");
  // The row count is taken from the first column, and is zero when there are no columns.
  const std::size_t n_rows = numeric.empty() ? 0 : numeric[0].size();
  data::BinnedMatrix m;
  m.columns.reserve(numeric.size());
  for (std::size_t i = 0; i < numeric.size(); ++i) {
    if (numeric[i].size() != n_rows) {
      throw PbError::shape_mismatch(util::str("x column ", i, " len ", numeric[i].size(), " != n_rows ", n_rows));
    }
    // Polled once per column, so a cancel request stops binning between columns.
    util::check_cancel();
    // Each value coded as `bin` codes it, in row order; the first error is bin's own.
    m.columns.push_back(data::bin::bin_values(numeric[i], model.grids[i]));
    // Swapping with an empty vector releases the column's memory, so raw and coded data do not
    // both stay whole for the full matrix.
    std::vector<float>().swap(numeric[i]);  // the raw column is not needed once coded
  }
  // The row limit is checked after binning, just before the count is narrowed to 32 bits.
  if (n_rows > U32_MAX) throw PbError::invalid_input("more than u32::MAX rows is out of scope");
  // The matrix carries copies of the model's grids and provenance, as the categorical path's
  // bin_serve_columns receives.
  m.grids = model.grids;
  m.provenance = model.provenance;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  return m;
}

// ---- The Python class ------------------------------------------------------------------------------------

namespace {

using Handle = std::shared_ptr<const engine::Model>;
using ModelObject = HandleObject<engine::Model>;

// Returns a shared copy of the model, so scoring can keep using it while the lock is released.
Handle handle_of(PyObject* self) { return handle_value<engine::Model>(self); }

// The order of these entries fixes the indices read with a.get and a.absent below.
constexpr Param PREDICT_PARAMS[] = {{"x", true}, {"out", false}, {"cat_x", false}};
constexpr Param PROBA_PARAMS[] = {{"x", true}, {"cat_x", false}};

enum class Scale { Response, Raw };

// predict and predict_raw: copy the inputs, bin and score without the lock (stopping on Ctrl-C between pieces),
// then fill the result array.
PyObject* predict_common(PyObject* self, PyObject* args, PyObject* kwargs, const char* fn, Scale scale) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Args a(fn, PREDICT_PARAMS, args, kwargs);
    HeldArray x = to_f32_array(a.get(0), "x", 2);
    HeldArray out;
    std::optional<ArrayLayout> out_layout;
    // out is converted and its layout checked right after x, before cat_x, so errors surface in
    // parameter order.
    if (!a.absent(1)) {
      out = to_f32_array(a.get(1), "out", 1);
      out_layout.emplace(out.get(), "out", 1, ArrayLayout::Use::Filled);
    }
    auto cat_x = optional_arg<std::vector<data::LabelColumn>>(a, 2, to_label_columns);
    check_x_layout(x.get());
    Handle model = handle_of(self);
    ServingColumns numeric = copy_serving_columns(x.get(), *model, label_count(cat_x));
    // x is let go once its columns are copied, before binning and scoring start.
    x = HeldArray();
    // The copied value count and the scoring work are both handed to interruptible_if_long.
    const std::size_t copied = copied_values(numeric.numeric, cat_x);
    const HeapRelease release(copied);
    const std::uint64_t work = engine::scoring_work(*model, serving_rows(numeric, cat_x));
    std::vector<float> values = interruptible_if_long(copied, work, [&] {
      const data::BinnedMatrix m = serve_binned_for_model(*model, std::move(numeric), std::move(cat_x));
      if (scale == Scale::Response) return model->predict_binned(m, std::nullopt);
      // Raw scale fills a zero-initialised vector of one score per row with the tree scores,
      // before the inverse link.
      std::vector<float> raw(m.n_rows, 0.0f);
      model->score_trees(m, std::nullopt, raw);
      return raw;
    });
    // Writes into out when given, else returns a new one-dimensional array.
    return write_or_return_array1(std::move(values), out_layout);
  });
}

PyObject* model_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_common(self, args, kwargs, "predict", Scale::Response);
}

PyObject* model_predict_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_common(self, args, kwargs, "predict_raw", Scale::Raw);
}

PyObject* model_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Args a("predict_proba", PROBA_PARAMS, args, kwargs);
    HeldArray x = to_f32_array(a.get(0), "x", 2);
    auto cat_x = optional_arg<std::vector<data::LabelColumn>>(a, 1, to_label_columns);
    Handle model = handle_of(self);
    // The link is checked only after x and cat_x are converted, so argument errors are raised
    // before this TypeError.
    if (model->link != loss::Link::Logit) {
      throw set_error(PyExc_TypeError, "predict_proba is only available for logit-link models");
    }
    check_x_layout(x.get());
    ServingColumns numeric = copy_serving_columns(x.get(), *model, label_count(cat_x));
    x = HeldArray();
    const std::size_t copied = copied_values(numeric.numeric, cat_x);
    const HeapRelease release(copied);
    const std::uint64_t work = engine::scoring_work(*model, serving_rows(numeric, cat_x));
    std::vector<float> p = interruptible_if_long(copied, work, [&] {
      const data::BinnedMatrix m = serve_binned_for_model(*model, std::move(numeric), std::move(cat_x));
      return model->predict_binned(m, std::nullopt);
    });
    // Turns the per-row probabilities into the (rows, 2) array of [1 - p, p].
    return binary_proba_array2(p);
  });
}

// The count is of the model's grids.
PyObject* get_n_features(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return check(PyLong_FromSize_t(handle_of(self)->grids.size())); });
}

PyObject* get_feature_names(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return str_list(handle_of(self)->schema.feature_names); });
}

PyObject* get_class_labels(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& labels = handle_of(self)->schema.class_labels;
    // Models without class labels report None.
    if (!labels) Py_RETURN_NONE;
    return str_list(*labels);
  });
}

// Each docstring opens with a "name($self, ...)\n--\n\n" line, the form CPython reads as the text
// signature; the table ends with an all-null sentinel.
PyMethodDef g_methods[] = {
    {"predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(model_predict)), METH_VARARGS | METH_KEYWORDS,
     "predict($self, x, out=None, cat_x=None)\n--\n\n"
     "Predictions on the response scale, one per row (float32), in a new array or in `out`."},
    {"predict_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(model_predict_raw)),
     METH_VARARGS | METH_KEYWORDS,
     "predict_raw($self, x, out=None, cat_x=None)\n--\n\n"
     "Raw scores (before the inverse link), one per row (float32), in a new array or in `out`."},
    {"predict_proba", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(model_predict_proba)),
     METH_VARARGS | METH_KEYWORDS,
     "predict_proba($self, x, cat_x=None)\n--\n\n"
     "Class probabilities [1 - p, p] per row of a logit-link model, as a (rows, 2) float32 array."},
    explain_def<handle_of>(),
    model_tables_def<handle_of>(),
    to_json_def<handle_of>(MODEL_TO_JSON_DOC),
    to_bytes_def<handle_of>(MODEL_TO_BYTES_DOC),
    static_def("from_json", model_from_json, MODEL_FROM_JSON_DOC),
    static_def("from_bytes", model_from_bytes, MODEL_FROM_BYTES_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so all three attributes are read-only.
PyGetSetDef g_getset[] = {
    {"n_features", get_n_features, nullptr, "Number of model features (numeric plus categorical).", nullptr},
    {"feature_names", get_feature_names, nullptr, "Feature names, one per feature.", nullptr},
    {"class_labels", get_class_labels, nullptr, "Class labels, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc slot releases the instance's handle along with the object.
PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_holder<ModelObject>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>("Low-level Python model wrapper.")},
    {0, nullptr},
};

// Python code cannot call the class; instances are made only by wrap_model, which allocates
// through the type's alloc slot.
PyType_Spec g_spec = {
    "_kelvarion._Model", sizeof(ModelObject), 0, CLASS_FLAGS | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots,
};

// Cached type object, filled on first use by cached_type.
PyObject* g_type = nullptr;

}  // namespace

PyObject* model_type() { return cached_type(g_type, g_spec); }

// Moves the fitted model into a new shared handle owned by a fresh _Model instance.
PyObject* wrap_model(engine::Model&& model) { return wrap_handle(model_type(), std::move(model)); }

}  // namespace kelvarion::py
