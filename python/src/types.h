// The module's four classes. Each type object is created from its PyType_Spec on first use and shared for the life
// of the process (borrowed reference; nullptr with the Python error set when creation failed).
#pragma once

#include "pyapi.h"

namespace kelvarion::py {

PyObject* booster_type();
PyObject* model_type();
PyObject* multiclass_model_type();
PyObject* table_bank_type();

// The flags every class's spec starts from. Immutable, so that Python code cannot replace __new__ (or any other
// attribute) and make an instance without its native value.
inline constexpr unsigned int CLASS_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// Creates the type on first call and caches it in `cell`.
PyObject* cached_type(PyObject*& cell, PyType_Spec& spec);

// Raises TypeError for an instance of one of the classes that holds no native value, and returns the marker to
// throw. The types are immutable and made only by the module, so this guards against instances that reach a
// method some other way, rather than following their null pointer.
PyErrorSet no_native_value(PyObject* self);

// tp_dealloc for a heap type whose instance holds one owned native pointer (deleted by `destroy`).
template <class Obj>
void dealloc_holder(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Obj*>(self)->destroy();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);  // instances of heap types own a reference to their type
}

}  // namespace kelvarion::py
