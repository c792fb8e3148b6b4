#include "util/log_f64.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "test_support.h"

using kelvarion::util::log_f64;
using kelvarion::util::log_f64_portable;

namespace {

using kelvarion::test_support::spread;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A deterministic spread of arguments: every bit pattern, (0, 2], the neighbourhood of 1 where the other
// polynomial runs, subnormals, and positive values over 2^±100.
constexpr std::uint64_t SAMPLE = 1u << 20;
double sample(std::uint64_t i) {
  const std::uint64_t r = spread(i);
  const double u = static_cast<double>(r >> 11) * 0x1p-53;
  switch (i % 5) {
    case 0: return std::bit_cast<double>(r);
    case 1: return 2.0 * u;
    case 2: return 0.93 + 0.14 * u;
    case 3: return std::bit_cast<double>(r >> 12);
    default: return std::ldexp(0.5 + u, static_cast<int>(r % 200) - 100);
  }
}

// An argument whose logarithm the fused and the unfused library forms round to neighbouring values.
constexpr double SPLIT_ARG = 0x1.616c61522a6f4p-1;
constexpr std::uint64_t SPLIT_FUSED = 0xbfd7b8dc3123e2abull;

const struct {
  const char* name;
  double (*f)(double);
} FORMS[] = {{"dispatched", log_f64}, {"portable", log_f64_portable}};

}  // namespace

TEST(LogF64, EdgeCases) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    std::uint64_t want;
  } cases[] = {
      {1.0, 0x0000000000000000ull},
      {2.0, 0x3fe62e42fefa39efull},
      {0.5, 0xbfe62e42fefa39efull},
      {10.0, 0x40026bb1bbb55516ull},
      {1e-12, 0xc03ba18a998fffa0ull},                  // the initial score's floor
      {SPLIT_ARG, SPLIT_FUSED},                        // the last bit the fused steps give
      {0x1.fffffffffffffp-1, 0xbca0000000000000ull},   // the near-1 polynomial
      {0x1.0000000000001p+0, 0x3cafffffffffffffull},
      {0x1.ep-1, 0xbfb08598b59e3a07ull},               // its lower end
      {0x1.dffffffffffffp-1, 0xbfb08598b59e3a0full},   // just below it: the table
      {0x1.108ffffffffffp+0, 0x3fb00c7c14184eb6ull},   // its upper end
      {0x1.109p+0, 0x3fb00c7c14184ec5ull},             // just above it: the table
      {0x0.0000000000001p-1022, 0xc0874385446d71c3ull}, // least subnormal
      {0x0.fffffffffffffp-1022, 0xc086232bdd7abcd2ull},
      {0x1p-1022, 0xc086232bdd7abcd2ull},
      {0x1.fffffffffffffp+1023, 0x40862e42fefa39efull},
      {0.0, 0xfff0000000000000ull},
      {-0.0, 0xfff0000000000000ull},
      {-1.0, 0xfff8000000000000ull},
      {inf, 0x7ff0000000000000ull},
      {-inf, 0xfff8000000000000ull},
      {std::bit_cast<double>(0x7ff8000000000123ull), 0x7ff8000000000123ull},  // NaN keeps its payload
      {std::bit_cast<double>(0xfff0000000000123ull), 0xfff8000000000123ull},  // and is quieted
  };
  for (const auto& form : FORMS) {
    for (const auto& c : cases) EXPECT_EQ(bits(form.f(c.x)), c.want) << form.name << " " << std::hexfloat << c.x;
  }
}

TEST(LogF64, PinnedDigestOfASample) {
  for (const auto& form : FORMS) {
    std::uint64_t h = 0;
    for (std::uint64_t i = 0; i < SAMPLE; ++i) h = spread(h ^ bits(form.f(sample(i))));
    EXPECT_EQ(h, 0xe7c3c8bf886cf7beull) << form.name;
  }
}

TEST(LogF64, TheFusedLibraryFormWhereThisMachineHasIt) {
  volatile double split = SPLIT_ARG;  // read at run time, so that the library rather than the compiler rounds it
  if (bits(std::log(split)) != SPLIT_FUSED) GTEST_SKIP() << "the C library's log is not the fused form here";
  // For a negative argument the library returns the processor's own invalid-operation NaN (sign set on x86-64,
  // clear on ARM), where log_f64 always returns the x86-64 one.
  volatile double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t invalid = bits(inf - inf);
  std::uint64_t mismatches = 0;
  for (std::uint64_t i = 0; i < SAMPLE; ++i) {
    const double x = sample(i);
    const std::uint64_t got = bits(log_f64(x));
    const std::uint64_t lib = bits(std::log(x));
    mismatches += got != lib && !(lib == invalid && got == 0xfff8000000000000ull) ? 1 : 0;
  }
  EXPECT_EQ(mismatches, 0u);
}
