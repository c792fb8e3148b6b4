// Module definition and start-up of kelvarion._kelvarion: two-phase initialisation whose one execution step
// registers the five exception classes and the four classes, in that order.
#define KELVARION_IMPORT_NUMPY
#include "pyapi.h"

#include "convert.h"
#include "errors.h"
#include "util/cpu.h"
#include "types.h"

namespace kelvarion::py {

PyObject* cached_type(PyObject*& cell, PyType_Spec& spec) {
  if (cell != nullptr) return cell;
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) return nullptr;
  if (cell != nullptr) {  // another thread got in while the type was being made: the first one wins
    Py_DECREF(t);
    return cell;
  }
  cell = t;
  return t;
}

PyErrorSet no_native_value(PyObject* self) {
  return set_error(PyExc_TypeError, type_name(self) + " object holds no native value: it was not made by the module");
}

namespace {

int add(PyObject* module, const char* name, PyObject* obj) {
  if (obj == nullptr) return -1;
  // PyModule_AddObjectRef leaves the cached reference alone and adds the module's own one.
  return PyModule_AddObjectRef(module, name, obj);
}

int exec_module(PyObject* module) noexcept {
  return guarded(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "expected a module object (types.ModuleType)");
      return -1;
    }
    // The NumPy C API table every array function goes through.
    if (_import_array() < 0) return -1;
    for (ExcClass c : {ExcClass::Kelvarion, ExcClass::Invariant, ExcClass::Exactness, ExcClass::Serialization,
                       ExcClass::Internal}) {
      if (add(module, exception_name(c), exception_class(c)) < 0) return -1;
    }
    if (add(module, "_Booster", booster_type()) < 0) return -1;
    if (add(module, "_Model", model_type()) < 0) return -1;
    if (add(module, "_MultiClassModel", multiclass_model_type()) < 0) return -1;
    if (add(module, "_TableBank", table_bank_type()) < 0) return -1;
    // A KELVARION_CPU that names no processor level fails the import rather than the first fit.
    util::cpu_level();
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_kelvarion",
    "The compiled extension module `kelvarion._kelvarion` (\xC2\xA7" "02.7).",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kelvarion::py

PyMODINIT_FUNC PyInit__kelvarion(void) { return PyModuleDef_Init(&kelvarion::py::g_module); }
