// Explanation and rating tables from Python: explain and tables of _Model, tables of _MultiClassModel, and
// _TableBank (the explained model, with its intercept, table count, Sobol shares and cell scores). Option
// parsing and argument conversion hold the interpreter lock; binning, explanation, export and JSON writing
// run without it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "engine/model.h"
#include "explain/budget.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "pyapi.h"
#include "serialize/rating_basis.h"

namespace kelvarion::py {

// ---- Option strings ----------------------------------------------------------------------------------------

// ref_measure: absent means product of marginals; '-' read as '_', ASCII lower-cased, never trimmed.
// Throws invalid config "unknown reference measure `{}`" with the normalised text.
explain::RefMeasure parse_ref_measure(std::optional<std::string_view> text, float laplace);

// overflow: absent means Factored; ASCII lower-cased only. The cell limits are always the defaults.
// Throws invalid config "overflow must be 'factored', 'error', or 'sparse', got `{}`".
explain::TableBudget parse_overflow(std::optional<std::string_view> text);

// basis_json: absent gives no basis; a reader failure is the serialization error
// "could not parse RatingBasis JSON: {}".
std::optional<serialize::RatingBasis> parse_basis(std::optional<std::string_view> text);

// ---- The methods of the model classes ----------------------------------------------------------------------

inline constexpr char EXPLAIN_DOC[] =
    "explain($self, x, ref_measure=None, laplace=1.0, cat_x=None, overflow=None)\n--\n\n"
    "Explain the model over the rows of `x` into an exact table bank (intercept plus purified main,\n"
    "two-way and three-way effect tables), returned as a `_TableBank`.";
inline constexpr char MODEL_TABLES_DOC[] =
    "tables($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)\n--\n\n"
    "The model's rating export over the rows of `x` as pretty-printed JSON text, rebased on the\n"
    "rating basis `basis_json` when one is given.";
inline constexpr char MULTICLASS_TABLES_DOC[] =
    "tables($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)\n--\n\n"
    "Per-class rating tables as a JSON object keyed by class label (each value the per-class\n"
    "[`Model`]'s rating export). Every per-class logit decomposes exactly (\xC2\xA7 exactness per class).";

// The bodies, on a handle the caller cloned from its object.
PyObject* explain_model(std::shared_ptr<const engine::Model> model, PyObject* args, PyObject* kwargs);
PyObject* tables_model(std::shared_ptr<const engine::Model> model, PyObject* args, PyObject* kwargs);
PyObject* tables_multiclass(std::shared_ptr<const engine::MultiClassModel> model, PyObject* args,
                            PyObject* kwargs);

// Method-table entries for a class whose handle accessor is `Get` (self -> shared handle to the model; it throws
// for an instance without one).
template <auto Get>
PyObject* explain_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return explain_model(Get(self), args, kwargs); });
}

template <auto Get>
PyObject* model_tables_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return tables_model(Get(self), args, kwargs); });
}

template <auto Get>
PyObject* multiclass_tables_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return tables_multiclass(Get(self), args, kwargs); });
}

template <auto Get>
PyMethodDef explain_def() {
  return {"explain", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(explain_method<Get>)),
          METH_VARARGS | METH_KEYWORDS, EXPLAIN_DOC};
}

template <auto Get>
PyMethodDef model_tables_def() {
  return {"tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(model_tables_method<Get>)),
          METH_VARARGS | METH_KEYWORDS, MODEL_TABLES_DOC};
}

template <auto Get>
PyMethodDef multiclass_tables_def() {
  return {"tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(multiclass_tables_method<Get>)),
          METH_VARARGS | METH_KEYWORDS, MULTICLASS_TABLES_DOC};
}

// ---- _TableBank ----------------------------------------------------------------------------------------------

// The instance layout: one owned bank, never changed after it is built.
struct TableBankObject {
  PyObject_HEAD
  explain::TableBank* bank;
  void destroy() {
    delete bank;
    bank = nullptr;
  }
};

// The members the type object carries (registered by classes.cpp).
extern PyMethodDef TABLE_BANK_METHODS[];
extern PyGetSetDef TABLE_BANK_GETSET[];

// A new _TableBank owning `bank`.
PyObject* wrap_table_bank(explain::TableBank&& bank);

}  // namespace kelvarion::py
