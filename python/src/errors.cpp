#include "errors.h"

#include <array>
#include <string>

namespace kelvarion::py {
namespace {

struct ExcSpec {
  const char* attr;
  const char* qualified;  // the module part of the name makes __module__ "_kelvarion"
  const char* doc;
};

constexpr std::array<ExcSpec, 5> EXCEPTIONS = {{
    {"KelvarionError", "_kelvarion.KelvarionError", "Base kelvarion exception."},
    {"InvariantError", "_kelvarion.InvariantError", "A lossless decomposability invariant failed."},
    {"ExactnessError", "_kelvarion.ExactnessError", "An exact-only operation was attempted on an approximate model."},
    {"SerializationError", "_kelvarion.SerializationError", "Model serialization or deserialization failed."},
    {"InternalError", "_kelvarion.InternalError", "An internal kelvarion implementation invariant failed."},
}};

// Process-wide cells, never cleared: importing the module again hands out the very same classes. They are
// only read and written with the interpreter lock held.
std::array<PyObject*, 5> g_cells = {};

}  // namespace

const char* exception_name(ExcClass c) { return EXCEPTIONS[static_cast<std::size_t>(c)].attr; }

PyObject* exception_class(ExcClass c) {
  const auto i = static_cast<std::size_t>(c);
  if (g_cells[i] != nullptr) return g_cells[i];
  PyObject* base = PyExc_Exception;
  if (c != ExcClass::Kelvarion) {
    base = exception_class(ExcClass::Kelvarion);
    if (base == nullptr) return nullptr;
  }
  PyObject* cls = PyErr_NewExceptionWithDoc(EXCEPTIONS[i].qualified, EXCEPTIONS[i].doc, base, nullptr);
  if (cls == nullptr) return nullptr;
  // Creating a class can run Python code and so let another thread in: the first creator wins.
  if (g_cells[i] != nullptr) {
    Py_DECREF(cls);
    return g_cells[i];
  }
  g_cells[i] = cls;
  return cls;
}

namespace {

void raise(ExcClass c, const std::string& text) {
  PyObject* cls = exception_class(c);
  if (cls == nullptr) return;  // the creation failure is the pending error
  // Decoded with replacement so that no text, whatever bytes it holds, turns into a different error.
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg == nullptr) return;
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

}  // namespace

void py_err(const PbError& e) {
  switch (e.kind()) {
    case ErrorKind::InvariantViolated:
      raise(ExcClass::Invariant, std::string(invariant_text(e.invariant())));
      return;
    case ErrorKind::Exactness:
      raise(ExcClass::Exactness, e.text());
      return;
    case ErrorKind::Serialization:
      raise(ExcClass::Serialization, e.text());
      return;
    case ErrorKind::Internal:
      raise(ExcClass::Internal, e.text());
      return;
    case ErrorKind::InvalidInput:
    case ErrorKind::DtypeMismatch:
    case ErrorKind::ShapeMismatch:
    case ErrorKind::InvalidConfig:
    case ErrorKind::TableBudgetExceeded:
      break;
  }
  raise(ExcClass::Kelvarion, e.display());
}

void raise_internal(const std::string& text) { raise(ExcClass::Internal, text); }

}  // namespace kelvarion::py
