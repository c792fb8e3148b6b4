// _Booster.fit_multiclass and _MultiClassModel. The fit follows the single-output road (monotone map, leakage
// rule, pool choice, binning, core fit, names, validation) with a softmax core fit and no exposure; the model
// bins serving rows once, against class 0, whose grids and encoders every class shares.
#include "multiclass.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "arrays.h"
#include "convert.h"
#include "data/bin.h"
#include "engine/booster.h"
#include "engine/score.h"
#include "handle.h"
#include "loss/squared_error.h"
#include "model.h"
#include "persistence.h"
#include "tables.h"
#include "types.h"
#include "util/numfmt.h"

namespace kelvarion::py {

// ---- Fit -------------------------------------------------------------------------------------------------

namespace {

// Binning and the core fit; runs on whichever pool the caller entered. The numeric and categorical columns
// are released as soon as they are binned, and the heap pages binning freed go back before the boosting run.
engine::MultiClassModel fit_multiclass_body(MulticlassFitInputs& in,
                                            const std::map<std::string, std::uint8_t>& monotone) {
  const PyBooster& b = in.booster;
  engine::FitSpec spec = base_fit_spec(b, in.weight, monotone);
  // The softmax fit never reads the objective; the booster's objective and rho play no part.
  spec.loss = std::make_shared<loss::SquaredError>();
  spec.exposure = std::nullopt;

  const std::size_t copied = copied_values(in.numeric, in.cat_x);
  if (!in.cat_x) {
    const data::BinnedMatrix matrix = bin_numeric(b, std::move(in.numeric), in.n_numeric, spec.weight);
    return_free_heap(copied);
    util::check_cancel();
    const engine::Booster core(b.config);
    return core.fit_multiclass(matrix, in.y, in.n_classes, in.class_labels, spec);
  }
  // The encoders are fitted with the class ids read as numeric targets.
  data::bin::TrainBinning binned = bin_train(b, in.numeric, in.n_numeric, *in.cat_x, in.y, spec.weight, std::nullopt);
  return_free_heap(copied);
  util::check_cancel();
  const engine::Booster core(b.config);
  return core.fit_multiclass_train(binned.train, in.y, in.n_classes, in.class_labels, spec,
                                   cat::CatEncoderStore{std::move(binned.encoders)});
}

}  // namespace

engine::MultiClassModel fit_multiclass_owned(MulticlassFitInputs in) {
  engine::MultiClassModel model = fit_on_pool<engine::MultiClassModel>(in, fit_multiclass_body);

  if (in.feature_names) {
    // All classes share one feature count, so a wrong length fails at class 0 before any class is renamed.
    for (engine::Model& cm : model.classes) {
      const std::size_t have = cm.schema.feature_names.size();
      if (in.feature_names->size() != have) {
        throw PbError::shape_mismatch(
            util::str("feature_names len ", in.feature_names->size(), " != n_features ", have));
      }
      cm.schema.feature_names = *in.feature_names;
    }
  }
  model.validate();
  return model;
}

namespace {

constexpr Param FIT_MULTICLASS_PARAMS[] = {
    {"x", true},        {"y", true},       {"n_classes", true}, {"class_labels", true},
    {"weight", false},  {"feature_names", false}, {"monotone", false}, {"cat_x", false},
};

}  // namespace

PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Args a("fit_multiclass", FIT_MULTICLASS_PARAMS, args, kwargs);
    // Conversion in parameter order: types and dimensions only.
    HeldArray x = to_f32_array(a.get(0), "x", 2);
    HeldArray y = to_f32_array(a.get(1), "y", 1);
    const std::size_t threads = copy_threads(booster_value(self));
    MulticlassFitInputs in;
    in.n_classes = to_usize(a.get(2), a.name(2));
    in.class_labels = to_str_list(a.get(3), a.name(3));
    std::optional<HeldArray> weight = optional_f32_array1(a, 4);
    in.feature_names = optional_arg<std::vector<std::string>>(a, 5, to_str_list);
    in.monotone = optional_arg<std::vector<std::int8_t>>(a, 6, to_i8_list);
    in.cat_x = optional_arg<std::vector<data::LabelColumn>>(a, 7, [&](PyObject* o, const char* name) {
      return to_fit_label_columns(o, name, threads);
    });

    copy_fit_arrays(in, x.get(), y.get(), weight, threads);
    const HeapRelease release(copied_values(in.numeric, in.cat_x));
    in.booster = booster_value(self);

    engine::MultiClassModel model = interruptible([&] { return fit_multiclass_owned(std::move(in)); });
    return wrap_multiclass_model(std::move(model));
  });
}

// ---- The Python class ------------------------------------------------------------------------------------

namespace {

using Handle = std::shared_ptr<const engine::MultiClassModel>;
using MultiClassObject = HandleObject<engine::MultiClassModel>;

Handle handle_of(PyObject* self) { return handle_value<engine::MultiClassModel>(self); }

constexpr Param PREDICT_PARAMS[] = {{"x", true}, {"cat_x", false}};

enum class Output { Raw, Proba };

// predict_raw and predict_proba: copy the inputs, bin once against class 0 and score every class without the
// lock (stopping on Ctrl-C between pieces), then return a (rows, K) array.
PyObject* predict_common(PyObject* self, PyObject* args, PyObject* kwargs, const char* fn, Output output) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Args a(fn, PREDICT_PARAMS, args, kwargs);
    HeldArray x = to_f32_array(a.get(0), "x", 2);
    auto cat_x = optional_arg<std::vector<data::LabelColumn>>(a, 1, to_label_columns);
    check_x_layout(x.get());
    Handle model = handle_of(self);
    if (model->classes.empty()) throw PbError::internal("multiclass model has no classes");
    ServingColumns numeric = copy_serving_columns(x.get(), model->classes[0], label_count(cat_x));
    x = HeldArray();
    const std::size_t copied = copied_values(numeric.numeric, cat_x);
    const HeapRelease release(copied);
    const std::uint64_t work = engine::scoring_work(*model, serving_rows(numeric, cat_x));
    std::vector<float> values = interruptible_if_long(copied, work, [&] {
      const data::BinnedMatrix m = serve_binned_for_model(model->classes[0], std::move(numeric), std::move(cat_x));
      return output == Output::Raw ? model->predict_raw(m) : model->predict_proba(m);
    });
    return multiclass_array2(std::move(values), model->classes.size());
  });
}

PyObject* multiclass_predict_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_common(self, args, kwargs, "predict_raw", Output::Raw);
}

PyObject* multiclass_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict_common(self, args, kwargs, "predict_proba", Output::Proba);
}

PyObject* get_n_classes(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return check(PyLong_FromSize_t(handle_of(self)->classes.size())); });
}

PyObject* get_n_features(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const Handle m = handle_of(self);
    return check(PyLong_FromSize_t(m->classes.empty() ? 0 : m->classes[0].grids.size()));
  });
}

PyObject* get_feature_names(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    const Handle m = handle_of(self);
    return str_list(m->classes.empty() ? std::vector<std::string>{} : m->classes[0].schema.feature_names);
  });
}

PyObject* get_class_labels(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return str_list(handle_of(self)->class_labels); });
}

PyMethodDef g_methods[] = {
    {"predict_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(multiclass_predict_raw)),
     METH_VARARGS | METH_KEYWORDS,
     "predict_raw($self, x, cat_x=None)\n--\n\n"
     "Raw logits of every class, as a (rows, n_classes) float32 array."},
    {"predict_proba", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(multiclass_predict_proba)),
     METH_VARARGS | METH_KEYWORDS,
     "predict_proba($self, x, cat_x=None)\n--\n\n"
     "Softmax class probabilities of every row, as a (rows, n_classes) float32 array."},
    multiclass_tables_def<handle_of>(),
    to_json_def<handle_of>(MULTICLASS_TO_JSON_DOC),
    to_bytes_def<handle_of>(MULTICLASS_TO_BYTES_DOC),
    static_def("from_json", multiclass_from_json, MULTICLASS_FROM_JSON_DOC),
    static_def("from_bytes", multiclass_from_bytes, MULTICLASS_FROM_BYTES_DOC),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"n_classes", get_n_classes, nullptr, "Number of classes.", nullptr},
    {"n_features", get_n_features, nullptr, "Number of model features (numeric plus categorical).", nullptr},
    {"feature_names", get_feature_names, nullptr, "Feature names, one per feature.", nullptr},
    {"class_labels", get_class_labels, nullptr, "Class labels, one per class.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_holder<MultiClassObject>)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc,
     const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits).")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "_kelvarion._MultiClassModel", sizeof(MultiClassObject), 0,
    CLASS_FLAGS | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots,
};

PyObject* g_type = nullptr;

}  // namespace

PyObject* multiclass_model_type() { return cached_type(g_type, g_spec); }

PyObject* wrap_multiclass_model(engine::MultiClassModel&& model) {
  return wrap_handle(multiclass_model_type(), std::move(model));
}

}  // namespace kelvarion::py
