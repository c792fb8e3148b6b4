// NumPy arrays in and out: owned copies of the float32 inputs (taken while the lock is held, so that a fit
// or a prediction never reads Python memory) and the float32 result arrays.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/labels.h"
#include "pyapi.h"

namespace kelvarion::py {

// What a use of an array relies on while Python code may run between its checks and that use, or in its midst
// (signal handlers between pieces of a copy, a label column's __getitem__, a finalizer): such code may resize the
// array in place, which frees its buffer (ndarray.resize with refcheck=False), reshape it, give it another dtype
// or make it read-only. The layout is read when made; check() then tells whether the array is still as it was.
class ArrayLayout {
 public:
  enum class Use { Copied, Filled };

  // The checks the argument passed on conversion (its dimensions and float32 dtype) hold again, else the
  // RuntimeError of check(): Python code may have run since.
  ArrayLayout(PyObject* a, const char* name, int ndim, Use use);

  // Raises RuntimeError naming the array when Python code changed what its use relies on since the layout was
  // read: data pointer, shape, strides, dtype or item size, and for an array to be filled its writability.
  void check() const;

  PyArrayObject* array() const noexcept { return a_; }
  // Extent d of the array as the layout was read.
  std::size_t dim(int d) const noexcept { return static_cast<std::size_t>(dims_[static_cast<std::size_t>(d)]); }

 private:
  [[noreturn]] void changed() const;

  PyArrayObject* a_;
  const char* name_;
  int ndim_;
  Use use_;
  const void* data_ = nullptr;
  npy_intp itemsize_ = 0;
  bool writable_ = false;
  std::array<npy_intp, 2> dims_ = {0, 0};
  std::array<npy_intp, 2> strides_ = {0, 0};
};

// What owns an array's memory, held while a call may read or write that memory. Python code that runs in the
// call's midst could otherwise free it through the owner, leaving everything ArrayLayout reads as it was: a view's
// memory belongs to the array it was taken from, which NumPy's resize frees while only the view refers to it, and
// an np.memmap's to its map, which close() unmaps. Held, the owner refuses: NumPy's reference check counts the
// reference held here, and an exporter of buffers (a map, a bytearray, a memoryview) refuses to close or resize
// while a buffer it exported is held. An array that owns its memory is held by the call's own reference to it.
// Where the chain of bases reaches an object that is neither (NumPy's as_strided hangs its views on a wrapper
// whose `base` is the array), the owner is sought among what that object keeps. Made and ended with the
// interpreter lock held.
class ArrayOwner {
 public:
  ArrayOwner() = default;
  // Holds the array or exporter that ends the chain of bases of `a` (an ndarray). Past an object that is neither,
  // or an exporter of memory it does not own (a ctypes object made over an address, a memoryview of raw memory or
  // of such an object), the chain goes on to an array or exporter whose memory holds all of a's elements and which
  // owns it, among what the object keeps as the collector sees it (attributes, slots, closures, containers and
  // views of dicts), whatever its name; none of its code runs, and modules' namespaces and weak references are
  // passed over. An array or exporter over that memory that owns none of it is a decoy, not an owner: the search
  // goes on past it (an array whose chain of bases ends at an object that is neither an array nor an exporter, or
  // at an array that does not own its memory, and the exporters above). A search that finds no owner within a few
  // dozen objects holds the decoys it passed (they may keep their memory where the collector does not see it, as a
  // capsule does), or nothing (as for an object that keeps only a raw address). An exporter that refuses a buffer (a
  // closed map) raises its own error, since the array's memory is gone. Most arrays have no base: that test is
  // inline.
  explicit ArrayOwner(PyObject* a) {
    if (PyArray_BASE(reinterpret_cast<PyArrayObject*>(a)) != nullptr) hold(a);
  }
  ArrayOwner(ArrayOwner&& o) noexcept : held_(std::move(o.held_)), buffer_(std::move(o.buffer_)) {}
  ArrayOwner& operator=(ArrayOwner&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::move(o.held_);
      buffer_ = std::move(o.buffer_);
    }
    return *this;
  }
  ArrayOwner(const ArrayOwner&) = delete;
  ArrayOwner& operator=(const ArrayOwner&) = delete;
  ~ArrayOwner() { release(); }

 private:
  void hold(PyObject* a);
  void release() noexcept {
    if (!held_.empty() || buffer_) release_held();
  }
  void release_held() noexcept;

  std::vector<Ref> held_;              // an owning array, or the decoys passed over where none was found
  std::unique_ptr<Py_buffer> buffer_;  // a buffer exported by another owner, where it lies while exported
};

// An array argument of a call, and the owner of its memory (ArrayOwner) for as long as the call holds it.
class HeldArray {
 public:
  HeldArray() = default;
  // `a` borrowed: a new reference is taken.
  explicit HeldArray(PyObject* a) : array_(Ref::borrowed(a)), owner_(a) {}

  PyObject* get() const noexcept { return array_.get(); }

 private:
  Ref array_;
  ArrayOwner owner_;
};

// The column count of x, a two-dimensional float32 array (RuntimeError as ArrayLayout when Python code changed
// that since its conversion).
std::size_t array_width(PyObject* x);

// x's layout as its copy requires it: TypeError "x must be a C-contiguous numpy.ndarray with dtype float32" when
// x has columns and holds an element but is not aligned and C-contiguous (RuntimeError as array_width). The copy
// checks it too; a call that makes other checks before its copy makes this one first.
void check_x_layout(PyObject* x);

// One owned column per column of a two-dimensional float32 array, or per column of `chosen` (ascending column
// positions below x's column count), in that order; TypeError as check_x_layout. A matrix without columns gives
// no columns whatever its layout. With `threads` above one (a fit's), a large copy is spread over that many
// threads; a pending Ctrl-C is taken between pieces on the calling thread, which keeps the lock throughout.
// RuntimeError when Python code (a signal handler, or code run since x passed its checks) resized, reshaped or
// retyped x: the copy never reads a buffer the array has let go.
std::vector<std::vector<float>> raw_columns_from_array(PyObject* x, std::size_t threads = 1,
                                                       std::optional<std::span<const std::size_t>> chosen = {});

// Owned copy of a one-dimensional float32 array; TypeError naming `name` when a non-empty array is not
// aligned and contiguous. `threads` and a change of the array during the copy as for raw_columns_from_array.
std::vector<float> array1_to_vec(PyObject* a, const char* name, std::size_t threads = 1);

// A new one-dimensional float32 array that takes over `v` without copying.
PyObject* new_array1(std::vector<float>&& v);

// The predictions as a new array (out absent), or copied into the caller's `out`, which is returned. `out`'s
// layout is read as soon as it is converted (Use::Filled) and checked before anything is written: RuntimeError
// when Python code changed it since, so that nothing is written outside the buffer it had then nor read back as
// another dtype.
PyObject* write_or_return_array1(std::vector<float>&& v, const std::optional<ArrayLayout>& out);

// Class probabilities [1 - p, p] of every row, as a (rows, 2) array.
PyObject* binary_proba_array2(const std::vector<float>& p);

// A rows-by-classes array from row-major values.
PyObject* multiclass_array2(std::vector<float>&& v, std::size_t n_classes);

// Rows times columns of copied feature values: the numeric columns and the categorical ones.
std::size_t copied_values(std::span<const std::vector<float>> numeric,
                          const std::optional<std::vector<data::LabelColumn>>& cat_x);

// Hands the heap pages freed so far back to the system when the work on `copied` values was large (a million
// or more; below that the freed pages are few, and taking them back costs more than it returns). The
// allocator would otherwise keep them: a process that fits or serves a large table once would stay at that
// call's peak, and pages freed on pool threads would sit beside what later steps allocate elsewhere.
// Call without the interpreter lock.
void return_free_heap(std::size_t copied);

// return_free_heap when a call ends, whether it succeeds or fails; constructed and ended holding the lock,
// which it lets go while the pages go back.
class HeapRelease {
 public:
  explicit HeapRelease(std::size_t copied) : copied_(copied) {}
  ~HeapRelease();
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;

 private:
  std::size_t copied_;
};

}  // namespace kelvarion::py
