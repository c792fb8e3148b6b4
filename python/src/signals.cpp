// The module's polls: Python's own SIGINT handler only records the signal, and the handlers run when the main
// thread, holding the lock, calls PyErr_CheckSignals, which every poll reaches through run_signal_handlers.
#include "pyapi.h"

namespace kelvarion::py {

namespace {

// Whether the calling thread is the interpreter's main thread, where signal handlers run. The main thread is
// asked of the threading module each time: it changes after a fork from another thread.
bool on_main_thread() {
  Ref threading(check(PyImport_ImportModule("threading")));
  Ref main(check(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
  Ref ident(check(PyObject_GetAttrString(main.get(), "ident")));
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) throw PyErrorSet{};
  return id == PyThread_get_thread_ident();
}

// Runs of Python's signal handlers in progress on this thread, through run_signal_handlers: one at most.
thread_local int t_handler_runs = 0;

bool run_signal_handlers_without_lock() {
  const PyGILState_STATE state = PyGILState_Ensure();
  // A handler that raised leaves its exception pending for the caller to report.
  const bool raised = run_signal_handlers();
  PyGILState_Release(state);
  return raised;
}

}  // namespace

bool run_signal_handlers() {
  if (t_handler_runs > 0) return false;
  ++t_handler_runs;
  const bool raised = PyErr_CheckSignals() != 0;
  --t_handler_runs;
  return raised;
}

std::unique_ptr<util::CancelScope> signal_scope() {
  if (!on_main_thread()) return nullptr;
  return std::make_unique<util::CancelScope>(run_signal_handlers_without_lock);
}

}  // namespace kelvarion::py
