// The one include of the Python and NumPy C APIs for the extension, plus the small RAII and error helpers
// every binding file uses: owned references, the guard that keeps C++ exceptions from reaching the
// interpreter, and the run-without-the-lock helpers (one of them stops on Ctrl-C).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// One table of NumPy entry points for the whole module; module.cpp imports it at start-up.
#define PY_ARRAY_UNIQUE_SYMBOL KELVARION_ARRAY_API
#ifndef KELVARION_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "util/cancel.h"
#include "util/pool.h"

namespace kelvarion::py {

// An owned (strong) reference; releases it on destruction. Only touched with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) noexcept : p_(p) {}  // steals
  static Ref borrowed(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown inside binding code when a Python exception has already been set; the guard returns the failure
// value and leaves the pending exception for the interpreter.
struct PyErrorSet {};

// Sets the Python exception for a core error (the mapping of kinds to classes lives in errors.cpp).
void py_err(const PbError& e);

// Sets InternalError with `text`.
void raise_internal(const std::string& text);

// Runs `f` as a call of its own. Python code that a call runs (a signal handler in its poll, a finalizer) may
// start another call on the same thread: that call runs apart from the first one's cancellation scope and pools
// (util::run_apart), so that it runs Python code only at its own safe points and stops only on its own
// interruption; inside a handler that a poll runs, its polls run no handler (run_signal_handlers). A call started
// from anywhere else runs f directly.
template <class F>
auto own_call(F&& f) -> decltype(f()) {
  if (!util::within_call()) return f();
  std::optional<decltype(f())> out;
  util::run_apart([&] { out.emplace(f()); });
  return std::move(*out);
}

// Runs `f` (which holds the interpreter lock) as a call of its own and turns any escaping C++ exception into a
// Python exception, so that no native fault ever crosses into the interpreter. Returns `fail` when f failed.
template <class R, class F>
R guarded(R fail, F&& f) noexcept {
  try {
    return own_call(f);
  } catch (const PyErrorSet&) {
  } catch (const util::Cancelled&) {
    // A request to stop comes only from a poll whose signal handler raised, which left that exception pending:
    // the call ends with it.
    if (PyErr_Occurred() == nullptr) raise_internal("call stopped with no exception pending");
  } catch (const PbError& e) {
    py_err(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(std::string("unexpected native failure: ") + e.what());
  } catch (...) {
    raise_internal("unexpected native failure");
  }
  return fail;
}

// Runs `f` with the interpreter lock released and takes it back on every path; whatever `f` throws is
// rethrown once the lock is held again (PbError for core failures). `f` must not touch Python objects.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  std::exception_ptr err;
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    PyThreadState* st = PyEval_SaveThread();
    try {
      f();
    } catch (...) {
      err = std::current_exception();
    }
    PyEval_RestoreThread(st);
    if (err) std::rethrow_exception(err);
  } else {
    std::optional<R> out;
    PyThreadState* st = PyEval_SaveThread();
    try {
      out.emplace(f());
    } catch (...) {
      err = std::current_exception();
    }
    PyEval_RestoreThread(st);
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
}

// Items of a long copy made with the lock held between two runs of Python's signal handlers (a run costs
// well under a microsecond; a million items take milliseconds to copy).
inline constexpr std::size_t ITEMS_PER_SIGNAL_CHECK = std::size_t{1} << 20;

// Room to reserve for the items of a Python sequence `seq` of length `len` (PySequence_Size). An exact list's
// or tuple's length is its count of items, and a long column reserved whole is not moved as it grows. Any
// other sequence's length is only a hint: __len__ may return anything (2**62), and only the items show how
// many there are, so the reservation stops at a million items and a longer sequence grows as its items come.
inline std::size_t reserve_for_length(PyObject* seq, Py_ssize_t len) {
  if (len <= 0) return 0;
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) return static_cast<std::size_t>(len);
  return std::min(static_cast<std::size_t>(len), std::size_t{1} << 20);
}

// Runs Python's signal handlers on this thread, which holds the lock; whether one raised (its exception is left
// pending). Every poll of the module runs them through here. A poll made while a run is in progress on this thread
// (in a call that a handler started) runs none and finds none: its signals wait for the outer call's next poll.
// Otherwise a handler that calls the module (a timer's that saves the model) would run again at each poll of the
// call it makes, nesting down to the recursion limit with each level's partial work kept.
bool run_signal_handlers();

// Runs Python's signal handlers, with the lock held, between pieces of a long copy: a handler that raised
// (KeyboardInterrupt on Ctrl-C) ends the call with its exception before the work starts.
inline void check_signals() {
  if (run_signal_handlers()) throw PyErrorSet{};
}

// A cancellation scope whose poll takes the lock and runs Python's signal handlers, or null off the main
// thread, where Python runs none. Call with the lock held.
std::unique_ptr<util::CancelScope> signal_scope();

// For work that keeps the lock throughout (the model documents): a cancellation scope whose poll runs Python's
// signal handlers on this thread, which holds the lock, between pieces of the work, as the interpreter would
// between bytecodes. Off the main thread Python runs no handler and the poll finds none. Installing it costs a
// clock read, and the poll runs only once the call has lasted a poll interval.
inline util::CancelScope lock_held_signal_scope() { return util::CancelScope(run_signal_handlers); }

// without_gil for long calls (fits, explanations): the core checks between units of work whether a signal
// handler raised (KeyboardInterrupt on Ctrl-C) and unwinds; the call then ends with that exception, whatever
// else the work was doing, and its result, if any, is dropped.
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
  const std::unique_ptr<util::CancelScope> scope = signal_scope();
  const auto interrupted = [&] { return scope != nullptr && scope->requested(); };
  try {
    auto out = without_gil(std::forward<F>(f));
    if (interrupted()) throw PyErrorSet{};
    return out;
  } catch (const PyErrorSet&) {
    throw;
  } catch (...) {
    if (interrupted()) throw PyErrorSet{};
    throw;
  }
}

// Copied values (rows times columns) and row-steps of scoring (engine::scoring_work) from which a serving call
// installs a signal scope: below both, the call ends within milliseconds, and the scope's set-up would cost
// more than it saves. A few rows through a model of many trees are a long call on little input.
inline constexpr std::size_t INTERRUPTIBLE_MIN_VALUES = std::size_t{1} << 18;
inline constexpr std::uint64_t INTERRUPTIBLE_MIN_WORK = std::uint64_t{1} << 22;

// interruptible() for a call on `copied` values of input that makes `work` row-steps of scoring, without_gil()
// for a short one.
template <class F>
auto interruptible_if_long(std::size_t copied, std::uint64_t work, F&& f) -> decltype(f()) {
  if (copied < INTERRUPTIBLE_MIN_VALUES && work < INTERRUPTIBLE_MIN_WORK) return without_gil(std::forward<F>(f));
  return interruptible(std::forward<F>(f));
}

// Raises `type` with `text` and returns the PyErrorSet marker to throw.
inline PyErrorSet set_error(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  return PyErrorSet{};
}

// Throws PyErrorSet when a Python call left an exception pending (null result).
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PyErrorSet{};
  return p;
}

}  // namespace kelvarion::py
