// Helpers shared by the core's test programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "error.h"
#include "util/draws.h"

namespace kelvarion::test_support {

// A well-spread 64-bit value for each x (the SplitMix64 step), for deterministic samples and digests.
constexpr std::uint64_t spread(std::uint64_t x) { return util::mix(x + util::GOLDEN_GAMMA); }

// The display text of the PbError that `f` throws, or "no error" when it returns normally.
template <class F>
std::string error_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const PbError& e) {
    return e.display();
  }
  return "no error";
}

// Expects `f` to throw a PbError of `kind` whose display text is `display`.
template <class F>
void expect_error(F&& f, ErrorKind kind, const std::string& display) {
  try {
    std::forward<F>(f)();
    ADD_FAILURE() << "expected: " << display;
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.display(), display);
  }
}

// An array of `n` zero values in anonymous memory reserved lazily: only the pages written (or read) take
// memory, so kernels can be run on row numbers up to 2^32 - 1. Empty when the system refuses the mapping.
template <class T>
class SparseArray {
 public:
  explicit SparseArray(std::size_t n) : n_(n) {
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<T*>(p);
  }
  SparseArray(const SparseArray&) = delete;
  SparseArray& operator=(const SparseArray&) = delete;
  ~SparseArray() {
    if (data_) munmap(data_, n_ * sizeof(T));
  }
  bool ok() const { return data_ != nullptr; }
  T& operator[](std::size_t i) { return data_[i]; }
  std::span<T> span() { return {data_, n_}; }

 private:
  std::size_t n_;
  T* data_ = nullptr;
};

}  // namespace kelvarion::test_support
