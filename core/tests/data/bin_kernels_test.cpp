// The coding kernels behind bin_values against `bin`, the binary search of one value, on grids of every size
// the fast kernels take and on values at and around every border.
#include "data/bin_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/bin.h"
#include "error.h"
#include "test_support.h"
#include "util/pool.h"

using kelvarion::test_support::error_of;

namespace {

using kelvarion::data::BorderGrid;
using namespace kelvarion::data::bin;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float DENORM_MIN = std::numeric_limits<float>::denorm_min();
constexpr float NORM_MIN = std::numeric_limits<float>::min();
constexpr float MAX = std::numeric_limits<float>::max();

std::vector<BinKernel> fast_kernels() {
  std::vector<BinKernel> out;
  for (const BinKernel k : {BinKernel::Portable, BinKernel::Avx2}) {
    if (bin_kernel_available(k)) out.push_back(k);
  }
  return out;
}

std::string kernel_name(BinKernel k) {
  return k == BinKernel::Reference ? "reference" : k == BinKernel::Portable ? "portable" : "avx2";
}

BorderGrid grid_of(std::vector<float> borders, std::uint8_t missing_bin = 0) {
  BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  g.missing_bin = missing_bin;
  return g;
}

// n ascending borders spread over a wide range of magnitudes and both signs.
std::vector<float> spread_borders(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> m(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-30, 30);
  std::vector<float> b;
  while (b.size() < n) {
    b.clear();
    for (std::size_t i = 0; i < n; ++i) b.push_back(std::ldexp(m(rng), e(rng)));
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
  }
  return b;
}

// Every border, its neighbours one ulp away, signed zeros, infinities, NaNs of both signs, subnormals at both
// ends of their range, the largest finite values and some values between the borders.
std::vector<float> probe_values(const std::vector<float>& borders, std::mt19937& rng) {
  std::vector<float> v = {NaN, -NaN, 0.0f, -0.0f, INF, -INF, DENORM_MIN, -DENORM_MIN, NORM_MIN - DENORM_MIN,
                          -(NORM_MIN - DENORM_MIN), NORM_MIN, -NORM_MIN, MAX, -MAX, 1.0f, -1.0f};
  for (const float b : borders) {
    v.push_back(b);
    v.push_back(std::nextafter(b, INF));
    v.push_back(std::nextafter(b, -INF));
  }
  std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
  std::uniform_real_distribution<float> t(0.0f, 1.0f);
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float a = v[pick(rng)];
    const float b = v[pick(rng)];
    v.push_back(a + (b - a) * t(rng));
  }
  return v;
}

std::vector<std::uint8_t> reference_codes(const std::vector<float>& values, const BorderGrid& g) {
  std::vector<std::uint8_t> out;
  for (const float x : values) out.push_back(bin(g, x));
  return out;
}

void expect_codes_match(const std::vector<float>& values, const BorderGrid& g, const std::string& what) {
  const std::vector<std::uint8_t> want = reference_codes(values, g);
  for (const BinKernel k : fast_kernels()) {
    const std::vector<std::uint8_t> got = bin_values_with(k, values, g);
    ASSERT_EQ(got.size(), want.size()) << what << " " << kernel_name(k);
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << what << " " << kernel_name(k) << " value " << values[i] << " (index " << i
                                 << ")";
    }
  }
  EXPECT_EQ(bin_values(values, g), want) << what << " default kernel";
}

// Border counts around the eight-border groups of the lane-count kernel and its summary vectors, up to the
// largest grid that needs no code check.
TEST(BinKernels, MatchBinarySearchOnEveryGridSize) {
  std::mt19937 rng(1104);
  for (const std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 252u,
                              253u, 254u}) {
    const std::vector<float> borders = spread_borders(n, rng);
    expect_codes_match(probe_values(borders, rng), grid_of(borders), "borders " + std::to_string(n));
  }
}

// Grids whose borders sit on the special values themselves: signed zero, subnormals, infinities, the largest
// finite value; and a grid whose missing code is not 0 (bin gives NaN the grid's own missing code).
TEST(BinKernels, MatchBinarySearchOnSpecialBorders) {
  std::mt19937 rng(2);
  const std::vector<std::vector<float>> grids = {
      {0.0f},
      {-0.0f},
      {-DENORM_MIN, 0.0f, DENORM_MIN},
      {-NORM_MIN, -DENORM_MIN, DENORM_MIN, NORM_MIN - DENORM_MIN, NORM_MIN},
      {-INF},
      {INF},
      {-INF, -1.0f, 1.0f, INF},
      {-MAX, MAX},
      {-MAX, -1e30f, -1.0f, -0.0f, 1e-30f, 1.0f, 1e30f, MAX, INF},
  };
  for (const auto& borders : grids) {
    expect_codes_match(probe_values(borders, rng), grid_of(borders),
                       "special borders " + std::to_string(borders.size()));
  }
  const BorderGrid seven = grid_of({1.0f, 2.0f, 3.0f}, 7);
  const std::vector<float> values = {NaN, 0.5f, -NaN, 2.0f, 9.0f};
  for (const BinKernel k : fast_kernels()) {
    EXPECT_EQ(bin_values_with(k, values, seven), (std::vector<std::uint8_t>{7, 1, 7, 2, 4})) << kernel_name(k);
  }
}

// Grids the fast kernels must not take: borders out of order, repeated, NaN, or too many for a code without
// the check. They are coded by the reference search, so every kernel gives bin's codes and bin's error.
TEST(BinKernels, OtherGridsKeepTheReferenceSearch) {
  std::mt19937 rng(3);
  std::vector<float> many(255);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
  const std::vector<std::vector<float>> grids = {
      {3.0f, 1.0f, 2.0f}, {1.0f, 1.0f, 2.0f}, {0.0f, -0.0f}, {NaN}, {1.0f, NaN, 2.0f},
      {5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f, -1.0f, -2.0f, -3.0f, -4.0f},
  };
  for (const auto& borders : grids) {
    expect_codes_match(probe_values(borders, rng), grid_of(borders),
                       "unordered " + std::to_string(borders.size()));
  }
  const BorderGrid too_many = grid_of(many);
  const std::vector<float> below = {-1.0f, 0.0f, 253.5f, 254.0f, NaN};
  expect_codes_match(below, too_many, "255 borders, codes up to 255");
  const std::vector<float> above = {1.0f, 254.5f};
  for (const BinKernel k : {BinKernel::Reference, BinKernel::Portable, BinKernel::Avx2}) {
    if (!bin_kernel_available(k)) continue;
    EXPECT_EQ(error_of([&] { (void)bin_values_with(k, above, too_many); }),
              "internal bug: bin index exceeded u8 (borders.len() > 253?)")
        << kernel_name(k);
  }
}

TEST(BinKernels, EmptyColumns) {
  for (const BinKernel k : {BinKernel::Reference, BinKernel::Portable, BinKernel::Avx2}) {
    if (!bin_kernel_available(k)) continue;
    EXPECT_TRUE(bin_values_with(k, std::vector<float>{}, grid_of({1.0f})).empty()) << kernel_name(k);
    EXPECT_TRUE(bin_values_with(k, std::vector<float>{}, grid_of({})).empty()) << kernel_name(k);
  }
}

}  // namespace

// Within a pool's call a long column is coded in parallel chunks: lengths on either side of where that starts and
// ragged last chunks, on 1 and 8 threads, code every value as the binary search does, whichever kernel.
TEST(BinKernels, LongColumnsCodedInChunksMatchBinarySearch) {
  std::mt19937 rng(11);
  const BorderGrid g = grid_of(spread_borders(100, rng));
  const std::vector<float> probes = probe_values(g.borders, rng);
  for (const std::size_t n : {(std::size_t{1} << 18) - 1, std::size_t{1} << 18, (std::size_t{3} << 17) + 5}) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = probes[(i * 7919) % probes.size()];
    const std::vector<std::uint8_t> want = reference_codes(values, g);
    for (const std::size_t threads : {1u, 8u}) {
      kelvarion::util::Pool(threads).run([&] {
        for (const BinKernel k : fast_kernels()) {
          EXPECT_EQ(bin_values_with(k, values, g), want) << n << " values, " << kernel_name(k) << ", " << threads;
        }
        EXPECT_EQ(bin_values(values, g), want) << n << " values, default kernel, " << threads;
      });
    }
  }
}
