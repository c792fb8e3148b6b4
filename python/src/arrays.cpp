#include "arrays.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <structmember.h>

#include "convert.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::py {
namespace {

const char* const X_LAYOUT = "x must be a C-contiguous numpy.ndarray with dtype float32";
const char* const ARRAY1_LAYOUT_TAIL = " must be a C-contiguous numpy.ndarray with dtype float32";
const char* const OUT_NOT_WRITABLE = "out must be a writable contiguous float32 array";
const char* const OUT_NOT_CONTIGUOUS = "out must be a contiguous writable float32 array";

PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

std::size_t element_count(PyArrayObject* a) {
  std::size_t n = 1;
  for (int d = 0; d < PyArray_NDIM(a); ++d) n *= static_cast<std::size_t>(PyArray_DIM(a, d));
  return n;
}

constexpr const char* CAPSULE_NAME = "kelvarion.float_buffer";

void free_buffer(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
}

// A new array of `nd` dimensions over the vector's memory; the array owns the vector through a capsule.
PyObject* adopt(std::vector<float>&& v, int nd, npy_intp* dims) {
  auto owned = std::make_unique<std::vector<float>>(std::move(v));
  float* data = owned->data();
  Ref capsule(check(PyCapsule_New(owned.get(), CAPSULE_NAME, free_buffer)));
  owned.release();
  Ref arr(check(PyArray_SimpleNewFromData(nd, dims, NPY_FLOAT32, data)));
  if (PyArray_SetBaseObject(as_array(arr.get()), capsule.release()) != 0) throw PyErrorSet{};
  return arr.release();
}

// The text of the pending Python exception (which is cleared), for an internal error that names its cause.
std::string pending_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  const std::string text = value != nullptr ? text_or(Ref(PyObject_Str(value)), "unknown error") : "unknown error";
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

}  // namespace

namespace {

bool is_f32(PyArrayObject* a) {
  // NumPy's own float32 descriptor, held for the life of the process: most float32 arrays carry it.
  static PyArray_Descr* const f32 = PyArray_DescrFromType(NPY_FLOAT32);
  return PyArray_DESCR(a) == f32 || PyArray_EquivTypes(PyArray_DESCR(a), f32) != 0;
}

}  // namespace

ArrayLayout::ArrayLayout(PyObject* a, const char* name, int ndim, Use use)
    : a_(as_array(a)), name_(name), ndim_(ndim), use_(use) {
  if (PyArray_NDIM(a_) != ndim || !is_f32(a_)) changed();
  data_ = PyArray_DATA(a_);
  itemsize_ = PyArray_ITEMSIZE(a_);
  writable_ = PyArray_ISWRITEABLE(a_) != 0;
  for (int d = 0; d < ndim; ++d) {
    dims_[static_cast<std::size_t>(d)] = PyArray_DIM(a_, d);
    strides_[static_cast<std::size_t>(d)] = PyArray_STRIDE(a_, d);
  }
}

void ArrayLayout::check() const {
  const int ndim = PyArray_NDIM(a_);
  bool same = ndim == ndim_ && PyArray_DATA(a_) == data_ && is_f32(a_) && PyArray_ITEMSIZE(a_) == itemsize_;
  for (int d = 0; same && d < ndim; ++d) {
    same = PyArray_DIM(a_, d) == dims_[static_cast<std::size_t>(d)] &&
           PyArray_STRIDE(a_, d) == strides_[static_cast<std::size_t>(d)];
  }
  // An array to be filled that was writable must still be; one that never was is refused by the fill itself.
  if (use_ == Use::Filled && writable_ && !PyArray_ISWRITEABLE(a_)) same = false;
  if (!same) changed();
}

void ArrayLayout::changed() const {
  const char* what = use_ == Use::Copied
                         ? " was resized, reshaped or given another dtype while it was being copied"
                         : " was resized, reshaped, given another dtype or made read-only while it was being filled";
  throw set_error(PyExc_RuntimeError, std::string(name_) + what);
}

namespace {

// The bytes [lo, hi) an array's or a buffer's elements lie in; not `valid` where that overflows, `empty` where it
// has no element (then lo = hi is its data pointer).
struct Extent {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  bool valid = false;
  bool empty = false;

  bool contains(const Extent& inner) const noexcept {
    if (!valid || !inner.valid || empty) return false;
    return lo <= inner.lo && (inner.empty ? inner.lo <= hi : inner.hi <= hi);
  }
};

Extent extent_of(const void* data, int ndim, const Py_ssize_t* shape, const Py_ssize_t* strides, Py_ssize_t itemsize) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  Py_ssize_t below = 0;         // bytes before `data` where an element starts (negative strides)
  Py_ssize_t above = itemsize;  // bytes past `data` where an element ends
  bool empty = false;
  for (int d = 0; d < ndim; ++d) {
    if (shape[d] == 0) empty = true;
    if (shape[d] <= 1) continue;
    Py_ssize_t span = 0;
    if (__builtin_mul_overflow(shape[d] - 1, strides[d], &span)) return {};
    if (span < 0 ? __builtin_sub_overflow(below, span, &below) : __builtin_add_overflow(above, span, &above)) {
      return {};
    }
  }
  if (empty) return {start, start, true, true};
  Extent e;
  if (__builtin_sub_overflow(start, static_cast<std::uintptr_t>(below), &e.lo) ||
      __builtin_add_overflow(start, static_cast<std::uintptr_t>(above), &e.hi)) {
    return {};
  }
  e.valid = true;
  return e;
}

Extent array_extent(PyArrayObject* a) {
  return extent_of(PyArray_DATA(a), PyArray_NDIM(a), PyArray_DIMS(a), PyArray_STRIDES(a), PyArray_ITEMSIZE(a));
}

// The extent of the buffer `o` exports now (none when it refuses one or lays it out through pointers).
Extent buffer_extent(PyObject* o) {
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return {};
  }
  Extent e;
  if (view.suboffsets == nullptr) {
    if (view.strides == nullptr) {
      const Py_ssize_t length = view.len;
      e = extent_of(view.buf, 1, &length, &view.itemsize, 1);
    } else {
      e = extent_of(view.buf, view.ndim, view.shape, view.strides, view.itemsize);
    }
  }
  PyBuffer_Release(&view);
  return e;
}

// No collection while a walk reads an object's attributes: the collector's finalizers are Python code, which
// could free what the walk is about to hold.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Objects that a search for an array's owner looks into, and references it reads from them, at most: NumPy's own
// wrappers need a few of each; the bounds end the search of a chain, a web or a container of objects that someone
// built without end.
constexpr std::size_t MAX_KEPT_OBJECTS = 64;
constexpr std::size_t MAX_KEPT_REFERENCES = 4096;

// From Python 3.12 a class can export buffers through methods of its own (__buffer__, __release_buffer__): the
// functions in the type slots that run them, as a class defining both gets them (null where the interpreter has no
// such methods). Learnt once, from a probe class that lives on until the collector takes it.
struct PythonBufferSlots {
  void* get = nullptr;
  void* release = nullptr;
};

PythonBufferSlots probe_python_buffer_slots() {
  Ref probe(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){sOsO}", "buffer_probe", "__buffer__",
                                  Py_None, "__release_buffer__", Py_None));
  if (!probe) throw PyErrorSet{};
  auto* type = reinterpret_cast<PyTypeObject*>(probe.get());
  return {PyType_GetSlot(type, Py_bf_getbuffer), PyType_GetSlot(type, Py_bf_releasebuffer)};
}

const PythonBufferSlots& python_buffer_slots() {
  static const PythonBufferSlots slots = probe_python_buffer_slots();
  return slots;
}

// Whether `o` exports buffers through C code alone, so that taking and releasing one runs no Python code.
bool exports_through_c(PyObject* o, const PythonBufferSlots& python) {
  if (!PyObject_CheckBuffer(o)) return false;
  PyTypeObject* t = Py_TYPE(o);
  return (python.get == nullptr || PyType_GetSlot(t, Py_bf_getbuffer) != python.get) &&
         (python.release == nullptr || PyType_GetSlot(t, Py_bf_releasebuffer) != python.release);
}

// The function that shows the collector what `o` keeps, where the collector would call it; null for objects that
// keep nothing it tracks (a str, a number) and for types built into the interpreter, which live as long as it does.
traverseproc keeps_through(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if ((PyType_GetFlags(t) & Py_TPFLAGS_HAVE_GC) == 0) return nullptr;
  const auto is_gc = reinterpret_cast<inquiry>(PyType_GetSlot(t, Py_tp_is_gc));
  if (is_gc != nullptr && is_gc(o) == 0) return nullptr;
  return reinterpret_cast<traverseproc>(PyType_GetSlot(t, Py_tp_traverse));
}

// The descriptors of a type's methods, slots and C attributes, which keep that type and a name alone.
bool is_type_descriptor(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyMethodDescr_Type || t == &PyGetSetDescr_Type || t == &PyMemberDescr_Type ||
         t == &PyWrapperDescr_Type || t == &PyClassMethodDescr_Type;
}

// The namespaces of modules that a function keeps (__globals__, __builtins__): they are the program's, not what
// the function keeps of its own, and a search through them would read a program's every global. Read where the
// members of the function's C type lie.
std::array<PyObject*, 2> namespaces_of(PyObject* o) {
  std::array<PyObject*, 2> found{};
  PyTypeObject* t = Py_TYPE(o);
  if ((PyType_GetFlags(t) & Py_TPFLAGS_HEAPTYPE) != 0) return found;  // a class's slots may take those names
  for (auto* m = static_cast<const PyMemberDef*>(PyType_GetSlot(t, Py_tp_members)); m != nullptr && m->name != nullptr;
       ++m) {
    const bool globals = std::strcmp(m->name, "__globals__") == 0;
    if ((globals || std::strcmp(m->name, "__builtins__") == 0) && (m->type == T_OBJECT || m->type == T_OBJECT_EX)) {
      found[globals ? 0 : 1] = *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(o) + m->offset);
    }
  }
  return found;
}

// The end of the chain of bases of `o`: the first object on it that is not an array with a base.
PyObject* chain_end(PyObject* o) {
  while (PyArray_Check(o) && PyArray_BASE(as_array(o)) != nullptr) o = PyArray_BASE(as_array(o));
  return o;
}

// Whether an object of type `t` has the read-only C int member `name`, in its type or one it derives from, and
// where it lies (a class's __slots__ are objects, never C ints).
std::optional<Py_ssize_t> int_member_offset(PyTypeObject* t, const char* name) {
  for (; t != nullptr; t = static_cast<PyTypeObject*>(PyType_GetSlot(t, Py_tp_base))) {
    for (auto* m = static_cast<const PyMemberDef*>(PyType_GetSlot(t, Py_tp_members));
         m != nullptr && m->name != nullptr; ++m) {
      if (m->type == T_INT && (m->flags & READONLY) != 0 && std::strcmp(m->name, name) == 0) return m->offset;
    }
  }
  return std::nullopt;
}

// Chains of memoryviews that a check follows at most (a view of a view of an exporter takes its exporter's
// buffer: one step).
constexpr int MAX_EXPORT_STEPS = 8;

// Whether exporter `o` exports memory that it neither owns nor keeps an owner of, so that a buffer of it held
// keeps nothing: a memoryview over raw memory (its `obj` is None) or over such an exporter, and a ctypes object
// made over an address or over another one's memory (ctypes tells in its C member `_b_needsfree_`; one over
// another's memory keeps that other, where the search then finds it). Reads C members alone.
bool exports_borrowed_memory(PyObject* o) {
  for (int step = 0; step < MAX_EXPORT_STEPS && PyMemoryView_Check(o); ++step) {
    Ref obj(PyObject_GetAttrString(o, "obj"));
    if (!obj) {  // released: taking a buffer of it raises its own error
      PyErr_Clear();
      return false;
    }
    if (obj.get() == Py_None) return true;
    o = obj.get();  // kept by the view
  }
  const std::optional<Py_ssize_t> needs_free = int_member_offset(Py_TYPE(o), "_b_needsfree_");
  return needs_free && *reinterpret_cast<const int*>(reinterpret_cast<const char*>(o) + *needs_free) == 0;
}

// Whether holding `o` (the end of a chain of bases) keeps the memory of the arrays over it: an array that owns
// its memory, or an exporter of memory it owns or keeps the owner of. An array that owns none (made over a raw
// address) and an object that is neither may keep nothing of it.
bool owns_memory(PyObject* o) {
  if (PyArray_Check(o)) return PyArray_CHKFLAGS(as_array(o), NPY_ARRAY_OWNDATA);
  return PyObject_CheckBuffer(o) && !exports_borrowed_memory(o);
}

// The search for what owns an array's memory where its chain of bases reaches an object that is neither an array
// nor an exporter of memory it owns: NumPy's as_strided hangs its views on a wrapper whose `base` is the array, a
// view of an object exposing __array_struct__ on a tuple of that object and a capsule, and an object exposing
// another's memory through __array_interface__ may keep that other anywhere: as an attribute, in a slot, in a
// closure of a function it or its class keeps, in a dict or a view of one. The search reads what each object keeps
// as the collector does (the type's traverse function, C code that runs no Python code), nearest first, and takes
// an array or exporter whose memory holds all of the array's elements and which owns it (owns_memory, at the end of
// its chain of bases); it passes over the rest, whatever their names, and reads an array that does not hold them,
// or holds them without owning them, on to its base, an exporter of borrowed memory on to what it keeps. It leaves
// modules and their namespaces, and queues no object twice.
class KeptOwnerSearch {
 public:
  // Nothing that the traversal calls back may throw, as the interpreter's C code would be unwound: the slots are
  // learnt and the queue's room is made here.
  explicit KeptOwnerSearch(PyObject* a) : python_(python_buffer_slots()), range_(array_extent(as_array(a))) {
    seen_.reserve(MAX_KEPT_OBJECTS);
    passed_over_.reserve(MAX_KEPT_OBJECTS);
  }

  // An owner among what `wrapper` keeps, directly or through the objects it keeps; null when none is found within
  // the bounds.
  PyObject* find(PyObject* wrapper) {
    see(wrapper);
    while (found_ == nullptr && next_ < seen_.size() && references_ < MAX_KEPT_REFERENCES) {
      look_into(seen_[next_++].get());
    }
    return found_;
  }

  // The arrays and exporters over all of the array's elements that the search passed over as owning none of
  // them, nearest first (a few dozen at most). One may still keep their owner where the collector does not see it
  // (an array over memory that a capsule frees, an object of a C type that keeps it): where no owner is found,
  // holding them all keeps whatever they keep.
  std::vector<Ref> passed_over() { return std::move(passed_over_); }

 private:
  bool seen(PyObject* o) const {
    return std::any_of(seen_.begin(), seen_.end(), [o](const Ref& s) { return s.get() == o; });
  }

  // Queues `o` to be looked into, unless it was seen before or the bound is reached.
  void see(PyObject* o) {
    if (seen_.size() < MAX_KEPT_OBJECTS && !seen(o)) seen_.push_back(Ref::borrowed(o));
  }

  void pass_over(PyObject* o) {
    const bool known =
        std::any_of(passed_over_.begin(), passed_over_.end(), [o](const Ref& p) { return p.get() == o; });
    if (!known && passed_over_.size() < MAX_KEPT_OBJECTS) passed_over_.push_back(Ref::borrowed(o));
  }

  void look_into(PyObject* o) {
    if (PyArray_Check(o)) {  // NumPy shows the collector nothing of an array
      if (PyObject* base = PyArray_BASE(as_array(o))) visit(base, this);
      return;
    }
    const traverseproc traverse = keeps_through(o);
    if (traverse == nullptr) return;
    namespaces_ = namespaces_of(o);
    traverse(o, visit, this);
    namespaces_ = {};
  }

  // One object that the one looked into keeps; nonzero ends that object's traversal.
  static int visit(PyObject* v, void* arg) {
    auto* search = static_cast<KeptOwnerSearch*>(arg);
    if (++search->references_ > MAX_KEPT_REFERENCES) return 1;
    if (!search->is_owner(v)) return 0;
    search->found_ = v;
    return 1;
  }

  // Whether `v` is an owner; queues it to be looked into where it may lead to one.
  bool is_owner(PyObject* v) {
    if (v == namespaces_[0] || v == namespaces_[1] || seen(v)) return false;
    if (PyArray_Check(v)) {
      if (array_extent(as_array(v)).contains(range_)) {
        // The array being held, a view of it, an array over a raw address: its memory is the argument's, but
        // whatever owns it lies further on, if anywhere.
        if (owns_memory(chain_end(v))) return true;
        pass_over(v);
      }
      if (PyArray_BASE(as_array(v)) != nullptr) see(v);
      return false;
    }
    if (exports_through_c(v, python_) && buffer_extent(v).contains(range_)) {
      if (!exports_borrowed_memory(v)) return true;
      pass_over(v);
    }
    if (!PyModule_Check(v) && !is_type_descriptor(v) && keeps_through(v) != nullptr) see(v);
    return false;
  }

  CollectorPause pause_;
  const PythonBufferSlots& python_;
  Extent range_;
  std::vector<Ref> seen_;  // held, so that no other object takes a seen one's address while the search runs
  std::size_t next_ = 0;   // the first of seen_ not yet looked into
  std::size_t references_ = 0;
  std::array<PyObject*, 2> namespaces_{};  // of the function being looked into
  std::vector<Ref> passed_over_;
  PyObject* found_ = nullptr;  // borrowed: kept by an object in seen_, and no Python code runs
};

}  // namespace

void ArrayOwner::hold(PyObject* a) {
  // NumPy points a view at the array that owns its memory or at the first object that is not an array; only
  // subclasses (slices of an np.memmap) make longer chains. Arrays' bases never change, and `a` keeps its chain.
  PyObject* owner = chain_end(a);
  std::optional<KeptOwnerSearch> search;  // which keeps what it has seen, and so what it finds
  if (!PyArray_Check(owner) && !owns_memory(owner)) {
    // Anything else lives as long as the array does; the memory's owner is what it keeps, if anything (an object
    // that gives a raw address and keeps no owner gives nothing to hold). What the search finds owns the memory
    // at the end of its chain.
    search.emplace(a);
    PyObject* found = search->find(owner);
    if (found == nullptr) {
      held_ = search->passed_over();
      return;
    }
    owner = chain_end(found);
  }
  if (PyArray_Check(owner)) {
    held_.push_back(Ref::borrowed(owner));
    return;
  }
  // An exporter of buffers can let its memory go while it lives; holding one of its buffers stops it.
  auto buffer = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(owner, buffer.get(), PyBUF_FULL_RO) != 0) throw PyErrorSet{};
  buffer_ = std::move(buffer);
}

void ArrayOwner::release_held() noexcept {
  if (buffer_) {
    PyBuffer_Release(buffer_.get());
    buffer_.reset();
  }
  held_.clear();
}

namespace {

// Below this many values a copy takes a few milliseconds on one thread, less than starting others costs.
constexpr std::size_t PARALLEL_COPY_VALUES = std::size_t{1} << 22;

// Rows a task of a spread copy takes.
constexpr std::size_t COPY_CHUNK_ROWS = std::size_t{1} << 16;

// Sizes each vector to n values, readying a large one's pages first (on the pool's threads when given). An
// allocation failure is std::bad_alloc, as for a plain resize. Fresh pages can take seconds to fault in where
// the system backs memory lazily, so for large buffers Python's signal handlers run between pieces of that
// work, and one that raised (Ctrl-C) ends the call with its exception; one that changed the array being copied
// ends it with the layout's error.
void size_for_copy(std::span<std::vector<float>* const> vs, std::size_t n, util::Pool* pool,
                   const ArrayLayout& layout) {
  const auto size = [&] {
    for (std::vector<float>* v : vs) util::resize_prepared(*v, n);
  };
  const std::unique_ptr<util::CancelScope> scope =
      n >= util::LARGE_BUFFER_BYTES / sizeof(float) ? signal_scope() : nullptr;
  try {
    if (pool != nullptr) {
      pool->run(size);
    } else {
      size();
    }
  } catch (const util::Cancelled&) {
    throw PyErrorSet{};
  }
  layout.check();
}

// Runs copy(begin, end) over [0, n_rows) in pieces of about ITEMS_PER_SIGNAL_CHECK values each (`values_per_row`
// per row), taking a pending Ctrl-C between pieces on the calling thread and checking after it that the handlers
// left the array's layout as it was; with a pool, a piece is sixteen times larger and its rows are spread over
// the pool's threads in chunks.
template <class Copy>
void copy_in_pieces(std::size_t n_rows, std::size_t values_per_row, util::Pool* pool, const ArrayLayout& layout,
                    Copy copy) {
  const std::size_t piece_values = pool != nullptr ? 16 * ITEMS_PER_SIGNAL_CHECK : ITEMS_PER_SIGNAL_CHECK;
  const std::size_t piece_rows = std::max<std::size_t>(1, piece_values / values_per_row);
  for (std::size_t begin = 0; begin < n_rows; begin += piece_rows) {
    check_signals();
    layout.check();
    const std::size_t end = std::min(n_rows, begin + piece_rows);
    if (pool == nullptr) {
      copy(begin, end);
      continue;
    }
    pool->run([&] {
      util::for_each_chunk(end - begin, COPY_CHUNK_ROWS, true, [&](std::size_t, std::size_t b, std::size_t e) {
        copy(begin + b, begin + e);
      });
    });
  }
}

// A pool of `threads` threads for a copy of `values` values, or none where one thread does.
std::unique_ptr<util::Pool> copy_pool(std::size_t values, std::size_t threads) {
  if (threads <= 1 || values < PARALLEL_COPY_VALUES) return nullptr;
  return std::make_unique<util::Pool>(threads);
}

}  // namespace

std::size_t array_width(PyObject* x) { return ArrayLayout(x, "x", 2, ArrayLayout::Use::Copied).dim(1); }

namespace {

void check_x_layout(const ArrayLayout& layout) {
  if (layout.dim(0) == 0 || layout.dim(1) == 0) return;
  PyArrayObject* a = layout.array();
  if (!PyArray_ISALIGNED(a) || !PyArray_IS_C_CONTIGUOUS(a) || PyArray_DATA(a) == nullptr) {
    throw set_error(PyExc_TypeError, X_LAYOUT);
  }
}

}  // namespace

void check_x_layout(PyObject* x) { check_x_layout(ArrayLayout(x, "x", 2, ArrayLayout::Use::Copied)); }

std::vector<std::vector<float>> raw_columns_from_array(PyObject* x, std::size_t threads,
                                                       std::optional<std::span<const std::size_t>> chosen) {
  PyArrayObject* a = as_array(x);
  const ArrayLayout layout(x, "x", 2, ArrayLayout::Use::Copied);
  const auto n_rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
  const auto n_cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
  if (n_cols == 0) return {};
  check_x_layout(layout);
  const std::size_t n_out = chosen ? chosen->size() : n_cols;
  if (chosen) {
    for (const std::size_t j : *chosen) util::check_index(j, n_cols, "chosen column outside x");
  }
  const std::unique_ptr<util::Pool> pool = copy_pool(n_rows * n_out, threads);
  std::vector<std::vector<float>> cols(n_out);
  std::vector<std::vector<float>*> owners(n_out);
  std::vector<float*> dst(n_out);
  for (std::size_t k = 0; k < n_out; ++k) owners[k] = &cols[k];
  size_for_copy(owners, n_rows, pool.get(), layout);
  for (std::size_t k = 0; k < n_out; ++k) dst[k] = cols[k].data();
  const auto* data = static_cast<const float*>(PyArray_DATA(a));
  // Rows in memory order through plain pointers (no capacity check per value).
  if (!chosen) {
    copy_in_pieces(n_rows, n_cols, pool.get(), layout, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const float* row = data + i * n_cols;
        for (std::size_t j = 0; j < n_cols; ++j) dst[j][i] = row[j];
      }
    });
    return cols;
  }
  const std::size_t* const at = chosen->data();
  copy_in_pieces(n_rows, std::max<std::size_t>(n_out, 1), pool.get(), layout, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* row = data + i * n_cols;
      for (std::size_t k = 0; k < n_out; ++k) dst[k][i] = row[at[k]];
    }
  });
  return cols;
}

std::vector<float> array1_to_vec(PyObject* o, const char* name, std::size_t threads) {
  PyArrayObject* a = as_array(o);
  const ArrayLayout layout(o, name, 1, ArrayLayout::Use::Copied);
  const std::size_t n = element_count(a);
  if (n == 0) return {};
  if (!PyArray_ISALIGNED(a) || !PyArray_IS_C_CONTIGUOUS(a) || PyArray_DATA(a) == nullptr) {
    throw set_error(PyExc_TypeError, std::string(name) + ARRAY1_LAYOUT_TAIL);
  }
  const auto* data = static_cast<const float*>(PyArray_DATA(a));
  const std::unique_ptr<util::Pool> pool = copy_pool(n, threads);
  std::vector<float> out;
  std::vector<float>* const owner = &out;
  size_for_copy(std::span<std::vector<float>* const>(&owner, 1), n, pool.get(), layout);
  copy_in_pieces(n, 1, pool.get(), layout, [&](std::size_t begin, std::size_t end) {
    std::memcpy(out.data() + begin, data + begin, (end - begin) * sizeof(float));
  });
  return out;
}

PyObject* new_array1(std::vector<float>&& v) {
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  if (v.empty()) return check(PyArray_ZEROS(1, dims, NPY_FLOAT32, 0));
  return adopt(std::move(v), 1, dims);
}

PyObject* write_or_return_array1(std::vector<float>&& v, const std::optional<ArrayLayout>& out) {
  if (!out) return new_array1(std::move(v));
  // The one block copy below runs no Python code: the array is as checked here when it is written.
  out->check();
  PyArrayObject* a = out->array();
  if (!PyArray_ISWRITEABLE(a)) throw set_error(PyExc_TypeError, OUT_NOT_WRITABLE);
  const std::size_t n = element_count(a);
  if (n != 0 && (!PyArray_ISALIGNED(a) || !(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) ||
                 PyArray_DATA(a) == nullptr)) {
    throw set_error(PyExc_TypeError, OUT_NOT_CONTIGUOUS);
  }
  if (n != v.size()) throw PbError::shape_mismatch(util::str("out len ", n, " != prediction len ", v.size()));
  if (n != 0) std::memcpy(PyArray_DATA(a), v.data(), n * sizeof(float));
  PyObject* const returned = reinterpret_cast<PyObject*>(a);
  Py_INCREF(returned);
  return returned;
}

PyObject* binary_proba_array2(const std::vector<float>& p) {
  npy_intp dims[2] = {static_cast<npy_intp>(p.size()), 2};
  if (p.empty()) return check(PyArray_ZEROS(2, dims, NPY_FLOAT32, 0));
  PyObject* arr = PyArray_SimpleNew(2, dims, NPY_FLOAT32);
  if (arr == nullptr) {
    raise_internal("could not allocate probability array: " + pending_error_text());
    throw PyErrorSet{};
  }
  auto* data = static_cast<float*>(PyArray_DATA(as_array(arr)));
  for (std::size_t i = 0; i < p.size(); ++i) {
    data[2 * i] = 1.0f - p[i];
    data[2 * i + 1] = p[i];
  }
  return arr;
}

PyObject* multiclass_array2(std::vector<float>&& v, std::size_t n_classes) {
  if (n_classes == 0 || v.empty()) {
    npy_intp dims[2] = {0, static_cast<npy_intp>(n_classes)};
    return check(PyArray_ZEROS(2, dims, NPY_FLOAT32, 0));
  }
  Ref flat(new_array1(std::move(v)));
  const auto n = static_cast<npy_intp>(PyArray_DIM(as_array(flat.get()), 0));
  npy_intp dims[2] = {n / static_cast<npy_intp>(n_classes), static_cast<npy_intp>(n_classes)};
  PyArray_Dims shape = {dims, 2};
  PyObject* shaped = PyArray_Newshape(as_array(flat.get()), &shape, NPY_CORDER);
  if (shaped == nullptr) {
    raise_internal("could not reshape multiclass array: " + pending_error_text());
    throw PyErrorSet{};
  }
  return shaped;
}

std::size_t copied_values(std::span<const std::vector<float>> numeric,
                          const std::optional<std::vector<data::LabelColumn>>& cat_x) {
  std::size_t n = 0;
  for (const auto& c : numeric) n += c.size();
  if (cat_x) {
    for (const auto& c : *cat_x) n += c.codes.size();
  }
  return n;
}

namespace {
constexpr std::size_t LARGE_CALL_VALUES = std::size_t{1} << 20;
}  // namespace

void return_free_heap(std::size_t copied) {
#if defined(__GLIBC__)
  if (copied >= LARGE_CALL_VALUES) malloc_trim(0);
#else
  (void)copied;
#endif
}

HeapRelease::~HeapRelease() {
  if (copied_ < LARGE_CALL_VALUES) return;
  PyThreadState* state = PyEval_SaveThread();
  return_free_heap(copied_);
  PyEval_RestoreThread(state);
}

}  // namespace kelvarion::py
