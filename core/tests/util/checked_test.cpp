#include "util/checked.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "util/cancel.h"
#include "util/pool.h"

using namespace kelvarion;

namespace {

// Sizes around the large-buffer threshold, and one with a tail that ends inside a huge page.
template <class T>
std::vector<std::size_t> sizes_around_threshold() {
  const std::size_t at = util::LARGE_BUFFER_BYTES / sizeof(T);
  return {0, 1, at - 1, at, at + 1, 5 * at + 3};
}

template <class T>
void expect_all(const std::vector<T>& v, std::size_t n, T value) {
  ASSERT_EQ(v.size(), n);
  std::size_t wrong = 0;
  for (const T& x : v) wrong += x != value ? 1 : 0;
  EXPECT_EQ(wrong, 0u) << "of " << n;
}

template <class T>
void check_alloc_and_resize(T fill) {
  for (const std::size_t n : sizes_around_threshold<T>()) {
    SCOPED_TRACE(n);
    expect_all(util::alloc_vec<T>(n, "test", fill), n, fill);
    expect_all(util::alloc_vec<T>(n, "test"), n, T{});
    // Growing keeps what was there and value-initialises the rest, as resize does; shrinking truncates.
    std::vector<T> v(3, fill);
    util::resize_vec(v, n + 3, "test");
    ASSERT_EQ(v.size(), n + 3);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v[i], fill);
    std::size_t wrong = 0;
    for (std::size_t i = 3; i < v.size(); ++i) wrong += v[i] != T{} ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
    util::resize_vec(v, 2, "test");
    EXPECT_EQ(v, std::vector<T>(2, fill));
  }
}

}  // namespace

// Large buffers are prepared before they are filled, on the pool's threads within a pool's call and on the
// calling thread outside one: the contents are those of a plain vector either way.
TEST(CheckedAlloc, LargeBuffersHoldTheirFillOnAndOffAPool) {
  const auto all_types = [] {
    check_alloc_and_resize<float>(1.5f);
    check_alloc_and_resize<std::uint8_t>(7);
    check_alloc_and_resize<std::uint32_t>(0xdeadbeefu);
    check_alloc_and_resize<double>(-0.25);
  };
  {
    SCOPED_TRACE("no pool");
    all_types();
  }
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    util::Pool(threads).run(all_types);
  }
}

// A large buffer's pages are faulted in and filled a piece at a time: a call being stopped takes the request
// within a piece of its fill (faulting fresh pages can take seconds), on and off a pool, while a small buffer
// is made whole and leaves the request to the caller's next check.
TEST(CheckedAlloc, AStoppedCallEndsWithinAPieceOfALargeFill) {
  const auto stopped = [] {
    util::CancelScope scope([] { return true; }, std::chrono::nanoseconds{0});
    EXPECT_TRUE(util::cancel_requested());
    const std::size_t n = 3 * util::LARGE_BUFFER_BYTES / sizeof(float) + 1;
    EXPECT_THROW((void)util::alloc_vec<float>(n, "test", 2.0f), util::Cancelled);
    EXPECT_THROW((void)util::alloc_vec_in_pieces<float>(n, "test", 2.0f), util::Cancelled);
    std::vector<float> grown(10, 1.0f);
    EXPECT_THROW(util::resize_vec(grown, n, "test"), util::Cancelled);
    std::vector<float> v;
    EXPECT_NO_THROW(v = util::alloc_vec<float>(1000, "test", 2.0f));
    expect_all(v, 1000, 2.0f);
    EXPECT_THROW(util::check_cancel(), util::Cancelled);
  };
  stopped();
  util::Pool(4).run(stopped);
  // Without a request the pieces make the whole buffer.
  const std::size_t n = 5 * util::LARGE_BUFFER_BYTES / sizeof(float) + 3;
  expect_all(util::alloc_vec_in_pieces<float>(n, "test", 2.0f), n, 2.0f);
}

// An allocation past what the system can give is the internal error naming the place, large path or not.
TEST(CheckedAlloc, FailedAllocationNamesThePlace) {
  const std::size_t huge = std::size_t{1} << 62;
  for (const auto& f : {+[](std::size_t n) { (void)util::alloc_vec<float>(n, "raw scores"); },
                        +[](std::size_t n) {
                          std::vector<float> v;
                          util::resize_vec(v, n, "raw scores");
                        }}) {
    try {
      f(huge);
      ADD_FAILURE() << "no error";
    } catch (const PbError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Internal);
      EXPECT_EQ(e.text(), "raw scores allocation failed");
    }
  }
}
