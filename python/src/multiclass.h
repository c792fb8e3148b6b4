// Native-softmax multiclass models from Python: the fit_multiclass method of _Booster with its road on owned
// inputs, and _MultiClassModel (K raw-logit class models sharing one set of grids) with its predictions and
// attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "booster.h"
#include "engine/model.h"
#include "pyapi.h"

namespace kelvarion::py {

inline constexpr char FIT_MULTICLASS_DOC[] =
    "fit_multiclass($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, "
    "cat_x=None)\n--\n\n"
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here.";

// Everything one multiclass fit owns once the arguments have been copied out of Python objects.
struct MulticlassFitInputs {
  PyBooster booster;
  std::vector<std::vector<float>> numeric;
  std::size_t n_numeric = 0;  // x's column count (numeric may hold only the first: copy_fit_arrays)
  std::vector<float> y;
  std::size_t n_classes = 0;
  std::vector<std::string> class_labels;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<data::LabelColumn>> cat_x;
};

// The whole multiclass fit on owned inputs; call without the interpreter lock. Throws PbError.
engine::MultiClassModel fit_multiclass_owned(MulticlassFitInputs in);

// _Booster.fit_multiclass (METH_VARARGS | METH_KEYWORDS).
PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs);

// A new _MultiClassModel owning `model`.
PyObject* wrap_multiclass_model(engine::MultiClassModel&& model);

}  // namespace kelvarion::py
