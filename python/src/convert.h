// Argument parsing and the module's own checked converters: every argument is taken as an object and
// converted here, so that out-of-range integers, wrong types and missing arguments raise the same
// TypeError/OverflowError texts everywhere, always naming the parameter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrays.h"
#include "data/labels.h"
#include "pyapi.h"

namespace kelvarion::py {

struct Param {
  const char* name;
  bool required;
};

// The arguments of one call, matched to parameters by position or keyword. Structural errors (too many
// positional arguments, an unknown or repeated keyword) raise TypeError at construction; a missing required
// argument is reported by `get` when that parameter's turn comes, so conversion errors surface in parameter
// order. Keyword arguments are held for as long as the Args live: Python code that a conversion runs (a label
// column's __getitem__, an option's __index__) can reach the call's dict of them (gc.get_referrers) and drop the
// only other reference to an argument still to be read or being read. The tuple of positional ones cannot change.
class Args {
 public:
  Args(const char* fn, std::span<const Param> params, PyObject* args, PyObject* kwargs);
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Object of parameter i, nullptr when not given (optional parameters only).
  PyObject* get(std::size_t i) const;
  // True when parameter i was left out or given as None.
  bool absent(std::size_t i) const;
  const char* name(std::size_t i) const { return params_[i].name; }

 private:
  // Parameters whose values lie in the Args themselves: every method takes no more but the booster's constructor.
  // A heap allocation for them cost a one-row prediction about as much as matching two keywords.
  static constexpr std::size_t INLINE_PARAMS = 8;

  const char* fn_;
  std::span<const Param> params_;
  std::array<PyObject*, INLINE_PARAMS> inline_values_{};
  std::vector<PyObject*> heap_values_;
  PyObject** values_;
  std::size_t keywords_from_;  // values_ from here on came from the keywords and are held
};

// Parameter i converted by `convert(object, name)`, or nothing when it was left out or given as None.
template <class T, class F>
std::optional<T> optional_arg(const Args& a, std::size_t i, F&& convert) {
  if (a.absent(i)) return std::nullopt;
  return convert(a.get(i), a.name(i));
}

bool is_none(PyObject* o);

// Integers: anything with __index__ (bool included); out of range raises OverflowError.
std::uint8_t to_u8(PyObject* o, const char* name);
std::uint16_t to_u16(PyObject* o, const char* name);
std::uint32_t to_u32(PyObject* o, const char* name);
std::uint64_t to_u64(PyObject* o, const char* name);
std::size_t to_usize(PyObject* o, const char* name);
std::int8_t to_i8(PyObject* o, const char* name);
// Floats: any Python number; f32 options are rounded to float.
double to_f64(PyObject* o, const char* name);
float to_f32(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
std::string to_str(PyObject* o, const char* name);
// A sequence of str (a single str is refused).
std::vector<std::string> to_str_list(PyObject* o, const char* name);
// A sequence of sequences of str: categorical columns, each held as codes into its table of distinct labels
// (every label is read and checked as before; equal labels are stored once).
std::vector<data::LabelColumn> to_label_columns(PyObject* o, const char* name);
// to_label_columns for a fit on `threads` threads: a long list or tuple is coded on them, to the same column.
std::vector<data::LabelColumn> to_fit_label_columns(PyObject* o, const char* name, std::size_t threads);
// A sequence of ints in -128..127.
std::vector<std::int8_t> to_i8_list(PyObject* o, const char* name);

// A NumPy array of exactly `ndim` dimensions whose dtype is equivalent to float32, held with the owner of its
// memory (HeldArray) for as long as the call keeps it.
HeldArray to_f32_array(PyObject* o, const char* name, int ndim);

// Optional parameter i as a one-dimensional float32 array.
std::optional<HeldArray> optional_f32_array1(const Args& a, std::size_t i);

// A new Python list of str (invalid UTF-8 replaced), for read-only attributes.
PyObject* str_list(const std::vector<std::string>& items);

// The text of a str object `s` (a new reference, null after a failed call), or `fallback` with any pending
// Python error cleared when there is none.
std::string text_or(Ref s, const char* fallback);

// Name of an object's type, for messages.
std::string type_name(PyObject* o);

}  // namespace kelvarion::py
