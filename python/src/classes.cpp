// _MultiClassModel and _TableBank: their type objects, which start-up registers. Neither can be
// instantiated from Python; instances come from the methods that produce them.
#include "types.h"

namespace kelvarion::py {
namespace {

struct Bare {
  PyObject_HEAD
};

PyType_Slot g_multiclass_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits).")},
    {0, nullptr},
};

PyType_Spec g_multiclass_spec = {
    "_kelvarion._MultiClassModel",
    sizeof(Bare),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_multiclass_slots,
};

PyType_Slot g_table_bank_slots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python table-bank wrapper.")},
    {0, nullptr},
};

PyType_Spec g_table_bank_spec = {
    "_kelvarion._TableBank",
    sizeof(Bare),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_table_bank_slots,
};

PyObject* g_multiclass_type = nullptr;
PyObject* g_table_bank_type = nullptr;

}  // namespace

PyObject* multiclass_model_type() { return cached_type(g_multiclass_type, g_multiclass_spec); }
PyObject* table_bank_type() { return cached_type(g_table_bank_type, g_table_bank_spec); }

}  // namespace kelvarion::py
