// _TableBank: its type object, which start-up registers. It cannot be instantiated from Python; instances
// come from explain (tables.cpp, which also holds its members). (_MultiClassModel lives in multiclass.cpp.)
#include "tables.h"
#include "types.h"

namespace kelvarion::py {
namespace {

PyType_Slot g_table_bank_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_holder<TableBankObject>)},
    {Py_tp_methods, TABLE_BANK_METHODS},
    {Py_tp_getset, TABLE_BANK_GETSET},
    {Py_tp_doc, const_cast<char*>("Low-level Python table-bank wrapper.")},
    {0, nullptr},
};

PyType_Spec g_table_bank_spec = {
    "_kelvarion._TableBank",
    sizeof(TableBankObject),
    0,
    CLASS_FLAGS | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_table_bank_slots,
};

PyObject* g_table_bank_type = nullptr;

}  // namespace

PyObject* table_bank_type() { return cached_type(g_table_bank_type, g_table_bank_spec); }

}  // namespace kelvarion::py
