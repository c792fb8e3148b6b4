// Checked arithmetic, casts and fallible allocation. Overflow and failed allocation become the internal
// error kind with a label naming the place, never undefined behaviour or an escaping std::bad_alloc.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "util/cancel.h"

namespace kelvarion::util {

template <class T>
T checked_add(T a, T b, std::string_view label) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) fail_internal(std::string(label));
  return r;
}

template <class T>
T checked_sub(T a, T b, std::string_view label) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) fail_internal(std::string(label));
  return r;
}

template <class T>
T checked_mul(T a, T b, std::string_view label) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) fail_internal(std::string(label));
  return r;
}

// Integer conversion that refuses values the target type cannot hold.
template <class To, class From>
To checked_cast(From v, std::string_view label) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  if (!std::in_range<To>(v)) fail_internal(std::string(label));
  return static_cast<To>(v);
}

// Index check before a read: C++ has no bounds checks, so every guarded access goes through here.
inline void check_index(std::size_t i, std::size_t len, std::string_view label) {
  if (i >= len) fail_internal(std::string(label));
}

// Runs `f` and turns an allocation failure into the internal error "{label} allocation failed".
template <class F>
decltype(auto) with_alloc(std::string_view label, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    throw PbError::internal(std::string(label) + " allocation failed");
  } catch (const std::length_error&) {
    throw PbError::internal(std::string(label) + " allocation failed");
  }
}

// Buffers from this size up are per-row arrays of large books: their pages are prepared before they are
// filled (see prepare_large_buffer).
inline constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t{4} << 20;

// Readies the pages of a fresh buffer of `bytes` at `p` for writing: asks for huge pages and faults them in,
// on the pool's threads within a call run on a pool (util::on_pool), else on the calling thread. Faulting
// tens of megabytes page by page on the thread that then fills the buffer costs more than filling it. Only a
// hint: where the system refuses, the fill faults the pages as before.
void prepare_large_buffer(void* p, std::size_t bytes) noexcept;

namespace detail {
// std::vector<bool> packs its bits and has no data() to prepare.
template <class T>
constexpr bool large_buffer(std::size_t n) {
  if constexpr (std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>) {
    return n >= LARGE_BUFFER_BYTES / sizeof(T);
  } else {
    return false;
  }
}
}  // namespace detail

namespace detail {
// Items a long fill writes between two checks for cancellation.
inline constexpr std::size_t FILL_PIECE = std::size_t{1} << 20;

// v.resize(n, fill) for n past v.size() within v's capacity, a piece at a time with a check for cancellation
// before each: where fresh pages are slow to fault in, filling a large buffer can take seconds that a request
// to stop need not wait for.
template <class T>
void fill_in_pieces(std::vector<T>& v, std::size_t n, const T& fill) {
  const std::size_t from = v.size();
  for_each_piece(n - from, FILL_PIECE, [&](std::size_t, std::size_t end) { v.resize(from + end, fill); });
}
}  // namespace detail

// v.resize(n, fill), with a large new buffer prepared before it is filled and filled a piece at a time (both
// end early on a request to stop, which the fill raises). Allocation failures escape as std::bad_alloc;
// alloc_vec and resize_vec name the place instead.
template <class T>
void resize_prepared(std::vector<T>& v, std::size_t n, const T& fill = T{}) {
  if constexpr (detail::large_buffer<T>(LARGE_BUFFER_BYTES)) {
    if (detail::large_buffer<T>(n) && n > v.size()) {
      if (n > v.capacity()) {
        std::vector<T> grown;
        grown.reserve(n);
        prepare_large_buffer(grown.data(), n * sizeof(T));
        grown.assign(v.begin(), v.end());
        v.swap(grown);
      }
      detail::fill_in_pieces(v, n, fill);
      return;
    }
  }
  v.resize(n, fill);
}

// A vector of n copies of `fill`, allocated fallibly.
template <class T>
std::vector<T> alloc_vec(std::size_t n, std::string_view label, const T& fill = T{}) {
  return with_alloc(label, [&] {
    std::vector<T> v;
    resize_prepared(v, n, fill);
    return v;
  });
}

// v.resize(n), allocated fallibly, with a large new buffer prepared as alloc_vec's.
template <class T>
void resize_vec(std::vector<T>& v, std::size_t n, std::string_view label) {
  with_alloc(label, [&] { resize_prepared(v, n); });
}

// Reserves capacity fallibly.
template <class T>
void reserve_vec(std::vector<T>& v, std::size_t n, std::string_view label) {
  with_alloc(label, [&] { v.reserve(n); });
}

// alloc_vec written 2^20 items at a time with a cancellation check before each (util/cancel), its pages faulted in
// as they are written: a table a request to stop need not wait for, where faulting in all its pages can take
// seconds on a loaded machine.
template <class T>
std::vector<T> alloc_vec_in_pieces(std::size_t n, std::string_view label, const T& fill = T{}) {
  std::vector<T> v;
  reserve_vec(v, n, label);
  with_alloc(label, [&] { detail::fill_in_pieces(v, n, fill); });
  return v;
}

}  // namespace kelvarion::util
