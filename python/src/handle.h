// Python objects that hold a shared handle to an immutable native value (a fitted model): the instance
// layout, the handle read by every method, and the wrapping of a new value into an instance.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "pyapi.h"
#include "types.h"

namespace kelvarion::py {

template <class T>
struct HandleObject {
  PyObject_HEAD
  std::shared_ptr<const T>* handle;
  void destroy() {
    delete handle;
    handle = nullptr;
  }
};

// The handle behind an instance; the copy keeps the value alive while the lock is released. TypeError for an
// instance without one.
template <class T>
std::shared_ptr<const T> handle_value(PyObject* self) {
  const std::shared_ptr<const T>* handle = reinterpret_cast<HandleObject<T>*>(self)->handle;
  if (handle == nullptr) throw no_native_value(self);
  return *handle;
}

// A new instance of `type_object` (a borrowed type, nullptr with the Python error set) owning `value`.
template <class T>
PyObject* wrap_handle(PyObject* type_object, T&& value) {
  using Value = std::remove_cvref_t<T>;
  auto handle =
      std::make_unique<std::shared_ptr<const Value>>(std::make_shared<const Value>(std::forward<T>(value)));
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  if (type == nullptr) throw PyErrorSet{};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = check(alloc(type, 0));
  reinterpret_cast<HandleObject<Value>*>(self)->handle = handle.release();
  return self;
}

}  // namespace kelvarion::py
