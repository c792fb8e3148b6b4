// The module's four classes. Each type object is created from its PyType_Spec on first use and shared for the life
// of the process (borrowed reference; nullptr with the Python error set when creation failed).
#pragma once

#include "pyapi.h"

namespace kelvarion::py {

PyObject* booster_type();
PyObject* model_type();
PyObject* multiclass_model_type();
PyObject* table_bank_type();

// Creates the type on first call and caches it in `cell`.
PyObject* cached_type(PyObject*& cell, PyType_Spec& spec);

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
