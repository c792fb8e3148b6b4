#include "util/exp_f32.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "util/cpu.h"
#include "test_support.h"

using kelvarion::util::exp_f32;
using kelvarion::util::exp_f32_block;

namespace {

using kelvarion::test_support::spread;

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Beyond the clamp the fused and the unfused steps part here; the fused result is the one kept.
constexpr float SPLIT_ARG = 0x1.04845ep+5f;
constexpr std::uint32_t SPLIT_FUSED = 0x56fc9f1cu;

using BlockForm = void (*)(const float*, float*, std::size_t);

// Every block form this processor runs, by name.
std::vector<std::pair<const char*, BlockForm>> block_forms() {
  std::vector<std::pair<const char*, BlockForm>> forms = {{"portable", kelvarion::util::exp_f32_block_portable}};
#if defined(__x86_64__)
  const kelvarion::util::CpuLevel hw = kelvarion::util::cpu_hardware_level();
  if (hw >= kelvarion::util::CpuLevel::Avx2) forms.emplace_back("avx2", kelvarion::util::exp_f32_block_avx2);
  if (hw >= kelvarion::util::CpuLevel::Avx512) forms.emplace_back("avx512", kelvarion::util::exp_f32_block_avx512);
#endif
  return forms;
}

}  // namespace

TEST(ExpF32Block, LibraryBitsAcrossTheClampRange) {
  // Every 61st f32 of [-30, 30] (about 36 million values, each sign), in blocks of odd lengths so that vector
  // bodies and scalar tails both run.
  const std::uint32_t top = bits(30.0f);
  std::vector<float> in;
  for (std::uint32_t u = 0; u <= top; u += 61) {
    in.push_back(std::bit_cast<float>(u));
    in.push_back(-std::bit_cast<float>(u));
  }
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at < in.size(); at += 100003) {
    const std::size_t len = std::min<std::size_t>(100003, in.size() - at);
    exp_f32_block(in.data() + at, out.data() + at, len);
  }
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < in.size(); ++i) mismatches += bits(out[i]) != bits(std::exp(in[i])) ? 1 : 0;
  EXPECT_EQ(mismatches, 0u);
  if (kelvarion::util::cpu_has_avx2()) {
    EXPECT_TRUE(kelvarion::util::exp_f32_block_is_vectorised());
  }
}

TEST(ExpF32Block, ValuesBeyondTheRangeAndInPlace) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> in = {30.0f, 30.000002f, -30.000002f, 88.8f, -104.0f, inf, -inf,
                           std::numeric_limits<float>::quiet_NaN(), -0.0f, 0x1.0p-149f, 1.0f, -1.0f, 2.5f};
  std::vector<float> want;
  for (const float v : in) want.push_back(std::exp(v));
  exp_f32_block(in.data(), in.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(in[i]));
    } else {
      EXPECT_EQ(bits(in[i]), bits(want[i])) << "value " << i;
    }
  }
}

TEST(ExpF32, EdgeCases) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    std::uint32_t want;
  } cases[] = {
      {0.0f, 0x3f800000u},         {-0.0f, 0x3f800000u},         {1.0f, 0x402df854u},
      {-1.0f, 0x3ebc5ab2u},        {30.0f, 0x551b8238u},         {-30.0f, 0x29d2b706u},
      {SPLIT_ARG, SPLIT_FUSED},    {-0x1.f8cbb2p+5f, 0x11fa2993u},
      {0x1.62e42ep+6f, 0x7f7fff84u},  // largest finite result
      {0x1.62e43p+6f, 0x7f800000u},   // overflow
      {-0x1.9ep+6f, 0x00000001u},     // least subnormal
      {-0x1.9fe368p+6f, 0x00000001u},
      {-0x1.ap+6f, 0x00000000u},      // underflow to +0
      {0x1p-149f, 0x3f800000u},    {inf, 0x7f800000u},           {-inf, 0x00000000u},
      {std::bit_cast<float>(0x7fc00123u), 0x7fc00123u},  // NaN keeps its payload
      {std::bit_cast<float>(0xff800001u), 0xffc00001u},  // and is quieted
  };
  for (const auto& c : cases) EXPECT_EQ(bits(exp_f32(c.x)), c.want) << std::hexfloat << c.x;
}

TEST(ExpF32, PinnedDigestOfEveryStridedBitPattern) {
  std::uint64_t h = 0;
  for (std::uint64_t u = 0; u < (1ull << 32); u += 4099) {
    h = spread(h ^ bits(exp_f32(std::bit_cast<float>(static_cast<std::uint32_t>(u)))));
  }
  EXPECT_EQ(h, 0xec44de19b3ec5404ull);
}

TEST(ExpF32Block, EveryFormGivesTheScalarBits) {
  // Odd lengths so that vector bodies and tails both run; blocks of in-range values with one value outside
  // the clamp (or NaN) at every lane position, which sends the block through the one-by-one path.
  std::vector<float> in;
  for (std::uint64_t i = 0; i < 50000; ++i) {
    const std::uint64_t r = spread(i);
    in.push_back(i % 5 == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(r))
                            : -30.0f + 60.0f * static_cast<float>(r >> 40) * 0x1p-24f);
  }
  const float odd[] = {SPLIT_ARG, -40.0f, 95.0f, -110.0f, std::numeric_limits<float>::infinity(),
                       std::bit_cast<float>(0x7fc00123u)};
  for (std::size_t lane = 0; lane < 16; ++lane) {
    for (std::size_t k = 0; k < 16; ++k) in.push_back(k == lane ? odd[lane % 6] : static_cast<float>(k) - 7.5f);
  }
  std::vector<float> want(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) want[i] = exp_f32(in[i]);
  for (const auto& [name, form] : block_forms()) {
    for (const std::size_t len : {in.size(), std::size_t{1}, std::size_t{7}, std::size_t{17}, std::size_t{0}}) {
      std::vector<float> out(in.begin(), in.end());
      form(out.data(), out.data(), len);  // in place
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < len; ++i) mismatches += bits(out[i]) != bits(want[i]) ? 1 : 0;
      for (std::size_t i = len; i < in.size(); ++i) mismatches += bits(out[i]) != bits(in[i]) ? 1 : 0;
      EXPECT_EQ(mismatches, 0u) << name << " length " << len;
    }
  }
}

TEST(ExpF32, TheLibraryEverywhereWhereThisMachineHasTheFusedForm) {
  volatile float split = SPLIT_ARG;  // read at run time, so that the library rather than the compiler rounds it
  if (bits(std::exp(split)) != SPLIT_FUSED) GTEST_SKIP() << "the C library's expf is not the fused form here";
  std::size_t mismatches = 0;
  for (std::uint64_t u = 0; u < (1ull << 32); u += 1021) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(u));
    mismatches += bits(exp_f32(x)) != bits(std::exp(x)) ? 1 : 0;
  }
  EXPECT_EQ(mismatches, 0u);
}
