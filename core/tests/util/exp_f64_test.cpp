#include "util/exp_f64.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "test_support.h"

using kelvarion::util::exp_f64;
using kelvarion::util::exp_f64_portable;

namespace {

using kelvarion::test_support::spread;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A deterministic spread of arguments: every bit pattern, the clamp range, the finite-result range, and the
// edges of overflow, underflow, subnormal results and arguments too small to move 1.
constexpr std::uint64_t SAMPLE = 1u << 20;
double sample(std::uint64_t i) {
  const std::uint64_t r = spread(i);
  const double u = static_cast<double>(r >> 11) * 0x1p-53;
  switch (i % 6) {
    case 0: return std::bit_cast<double>(r);
    case 1: return -30.0 + 60.0 * u;
    case 2: return -750.0 + 1460.0 * u;
    case 3: return 709.0 + u;
    case 4: return -746.0 + 40.0 * u;
    default: return std::ldexp(u - 0.5, static_cast<int>(r % 80) - 60);
  }
}

// An argument whose exponential the fused and the unfused library forms round to neighbouring values.
constexpr double SPLIT_ARG = 0x1.5e22ee41919acp+3;
constexpr std::uint64_t SPLIT_FUSED = 0x40eb94dcbe107df9ull;

// The dispatched form (FMA instructions where the processor has them) and the std::fma form.
const struct {
  const char* name;
  double (*f)(double);
} FORMS[] = {{"dispatched", exp_f64}, {"portable", exp_f64_portable}};

}  // namespace

TEST(ExpF64, EdgeCases) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    std::uint64_t want;
  } cases[] = {
      {0.0, 0x3ff0000000000000ull},                     // exact 1 from either zero
      {-0.0, 0x3ff0000000000000ull},
      {1.0, 0x4005bf0a8b145769ull},
      {-1.0, 0x3fd78b56362cef38ull},
      {30.0, 0x42a370470aec28edull},                    // the relativities' clamp
      {-30.0, 0x3d3a56e0c2ac7f75ull},
      {SPLIT_ARG, SPLIT_FUSED},                         // the last bit the fused steps give
      {0x1.7a82070b8cfcp+4, 0x421180939d9566c5ull},
      {0x1.62e42fefa39efp+9, 0x7fefffffffffff2aull},    // largest finite result
      {0x1.62e42fefa39fp+9, 0x7ff0000000000000ull},     // overflow
      {0x1.5e4p+9, 0x7f18625c7d4f56c2ull},              // scale past 2^1023 before the sum
      {1000.0, 0x7ff0000000000000ull},
      {-0x1.6232bdd7abcd2p+9, 0x001000000000007cull},   // near the least normal
      {-720.0, 0x0000000993b4dc95ull},                  // subnormal, rounded once
      {-0x1.722p+9, 0x0000000000000042ull},
      {-0x1.74910d52d3051p+9, 0x0000000000000001ull},   // least subnormal
      {-0x1.74910d52d3052p+9, 0x0000000000000000ull},   // underflow to +0
      {-746.0, 0x0000000000000000ull},
      {-1000.0, 0x0000000000000000ull},
      {0x1p-60, 0x3ff0000000000000ull},                 // too small to move 1
      {-0x1p-60, 0x3ff0000000000000ull},
      {inf, 0x7ff0000000000000ull},
      {-inf, 0x0000000000000000ull},
      {std::bit_cast<double>(0x7ff8000000000123ull), 0x7ff8000000000123ull},  // NaN keeps its payload
      {std::bit_cast<double>(0xfff0000000000123ull), 0xfff8000000000123ull},  // and is quieted
  };
  for (const auto& form : FORMS) {
    for (const auto& c : cases) EXPECT_EQ(bits(form.f(c.x)), c.want) << form.name << " " << std::hexfloat << c.x;
  }
}

TEST(ExpF64, PinnedDigestOfASample) {
  for (const auto& form : FORMS) {
    std::uint64_t h = 0;
    for (std::uint64_t i = 0; i < SAMPLE; ++i) h = spread(h ^ bits(form.f(sample(i))));
    EXPECT_EQ(h, 0x5d8f6116660ab080ull) << form.name;
  }
}

TEST(ExpF64, TheFusedLibraryFormWhereThisMachineHasIt) {
  volatile double split = SPLIT_ARG;  // read at run time, so that the library rather than the compiler rounds it
  if (bits(std::exp(split)) != SPLIT_FUSED) GTEST_SKIP() << "the C library's exp is not the fused form here";
  std::uint64_t mismatches = 0;
  for (std::uint64_t i = 0; i < SAMPLE; ++i) {
    const double x = sample(i);
    mismatches += bits(exp_f64(x)) != bits(std::exp(x)) ? 1 : 0;
  }
  EXPECT_EQ(mismatches, 0u);
}
