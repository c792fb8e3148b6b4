#include "util/exp_f32.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "util/cpu.h"

using kelvarion::util::exp_f32_block;

namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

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
