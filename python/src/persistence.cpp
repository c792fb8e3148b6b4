// Model documents from Python. Serialisation touches Python objects only at its ends, and every
// member runs with the interpreter lock held; the readers parse the caller's str or bytes in place.
#include "persistence.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.h"
#include "model.h"
#include "multiclass.h"
#include "serialize/documents.h"

namespace kelvarion::py {

namespace {

constexpr Param JSON_PARAMS[] = {{"s", true}};
constexpr Param BYTES_PARAMS[] = {{"bytes", true}};

PyObject* new_str(const std::string& text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* new_bytes(const std::vector<std::uint8_t>& bytes) {
  return check(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

// The UTF-8 form of the one str argument `s`, owned by the argument object (alive for the whole call).
std::string_view json_arg(const char* fn, PyObject* args, PyObject* kwargs) {
  const Args a(fn, JSON_PARAMS, args, kwargs);
  PyObject* o = a.get(0);
  if (!PyUnicode_Check(o)) {
    throw set_error(PyExc_TypeError, std::string("argument 's': expected str, got ") + type_name(o));
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) throw PyErrorSet{};
  return {s, static_cast<std::size_t>(len)};
}

// The content of the one bytes argument, read in place. bytearray and memoryview are refused: only an
// immutable bytes object guarantees the buffer cannot change under the reader.
std::span<const std::uint8_t> bytes_arg(const char* fn, PyObject* args, PyObject* kwargs) {
  const Args a(fn, BYTES_PARAMS, args, kwargs);
  PyObject* o = a.get(0);
  if (!PyBytes_Check(o)) {
    throw set_error(PyExc_TypeError, std::string("argument 'bytes': expected bytes, got ") + type_name(o));
  }
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(o, &data, &len) != 0) throw PyErrorSet{};
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)};
}

}  // namespace

// Documents of millions of trees take seconds to read or write: Ctrl-C reaches them through the scope, which
// stops the reader or writer within a fraction of a millisecond of work once a handler has raised.
PyObject* json_document(const engine::Model& model) {
  const util::CancelScope scope = lock_held_signal_scope();
  return new_str(serialize::to_json(model));
}

PyObject* json_document(const engine::MultiClassModel& model) {
  const util::CancelScope scope = lock_held_signal_scope();
  return new_str(serialize::encode_multiclass_json(model));
}

PyObject* bytes_document(const engine::Model& model) {
  const util::CancelScope scope = lock_held_signal_scope();
  return new_bytes(serialize::to_bincode(model));
}

PyObject* bytes_document(const engine::MultiClassModel& model) {
  const util::CancelScope scope = lock_held_signal_scope();
  return new_bytes(serialize::encode_multiclass(model));
}

PyObject* model_from_json(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] {
    const std::string_view text = json_arg("from_json", args, kwargs);
    const util::CancelScope scope = lock_held_signal_scope();
    return wrap_model(serialize::from_json(text));
  });
}

PyObject* model_from_bytes(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] {
    const std::span<const std::uint8_t> bytes = bytes_arg("from_bytes", args, kwargs);
    const util::CancelScope scope = lock_held_signal_scope();
    return wrap_model(serialize::from_bincode(bytes));
  });
}

PyObject* multiclass_from_json(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] {
    const std::string_view text = json_arg("from_json", args, kwargs);
    const util::CancelScope scope = lock_held_signal_scope();
    return wrap_multiclass_model(serialize::decode_multiclass_json(text));
  });
}

PyObject* multiclass_from_bytes(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] {
    const std::span<const std::uint8_t> bytes = bytes_arg("from_bytes", args, kwargs);
    const util::CancelScope scope = lock_held_signal_scope();
    return wrap_multiclass_model(serialize::decode_multiclass(bytes));
  });
}

}  // namespace kelvarion::py
