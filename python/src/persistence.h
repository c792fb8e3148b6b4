// Model documents from Python: to_json, to_bytes and the static from_json and from_bytes of _Model and
// _MultiClassModel. The formats, their checks and their messages belong to the core's document entry points;
// this file only moves values between Python and the core and keeps the interpreter lock throughout.
#pragma once

#include "engine/model.h"
#include "pyapi.h"

namespace kelvarion::py {

// The document of a model as a new str or a new bytes object (validation failures keep their kinds).
PyObject* json_document(const engine::Model& model);
PyObject* json_document(const engine::MultiClassModel& model);
PyObject* bytes_document(const engine::Model& model);
PyObject* bytes_document(const engine::MultiClassModel& model);

// The static readers (METH_VARARGS | METH_KEYWORDS | METH_STATIC): `s` must be a str, `bytes` a bytes object.
PyObject* model_from_json(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* model_from_bytes(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* multiclass_from_json(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* multiclass_from_bytes(PyObject* unused, PyObject* args, PyObject* kwargs);

inline constexpr char MODEL_TO_JSON_DOC[] =
    "to_json($self)\n--\n\nThe model as a pretty-printed JSON model document (str).";
inline constexpr char MODEL_TO_BYTES_DOC[] = "to_bytes($self)\n--\n\nThe model as a binary model document (bytes).";
inline constexpr char MODEL_FROM_JSON_DOC[] =
    "from_json(s)\n--\n\nA new model read from a JSON model document; the document and the model are checked.";
inline constexpr char MODEL_FROM_BYTES_DOC[] =
    "from_bytes(bytes)\n--\n\nA new model read from a binary model document; the document and the model are "
    "checked.";
inline constexpr char MULTICLASS_TO_JSON_DOC[] =
    "to_json($self)\n--\n\nThe model as a pretty-printed JSON multiclass document (str).";
inline constexpr char MULTICLASS_TO_BYTES_DOC[] =
    "to_bytes($self)\n--\n\nThe model as a binary multiclass document (bytes, starting with the magic KVMC).";
inline constexpr char MULTICLASS_FROM_JSON_DOC[] =
    "from_json(s)\n--\n\nA new multiclass model read from a JSON multiclass document; the envelope and the "
    "model are checked.";
inline constexpr char MULTICLASS_FROM_BYTES_DOC[] =
    "from_bytes(bytes)\n--\n\nA new multiclass model read from a binary multiclass document; the envelope and "
    "the model are checked.";

// Instance writers for a class whose handle accessor is `Get` (self -> shared handle to the model).
template <auto Get>
PyObject* to_json_method(PyObject* self, PyObject* /*unused*/) {
  return guarded<PyObject*>(nullptr, [&] { return json_document(*Get(self)); });
}

template <auto Get>
PyObject* to_bytes_method(PyObject* self, PyObject* /*unused*/) {
  return guarded<PyObject*>(nullptr, [&] { return bytes_document(*Get(self)); });
}

// The method-table entries of the four members.
template <auto Get>
constexpr PyMethodDef to_json_def(const char* doc) {
  return {"to_json", to_json_method<Get>, METH_NOARGS, doc};
}

template <auto Get>
constexpr PyMethodDef to_bytes_def(const char* doc) {
  return {"to_bytes", to_bytes_method<Get>, METH_NOARGS, doc};
}

inline PyMethodDef static_def(const char* name, PyObject* (*f)(PyObject*, PyObject*, PyObject*), const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f)), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
          doc};
}

}  // namespace kelvarion::py
