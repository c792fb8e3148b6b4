// The f32 exponential of the objectives, the link inverses and the softmax, the same bits on every machine:
// the project's own steps (those of the x86-64 C library's expf, whose fused and unfused builds agree on
// [-30, 30]), one value at a time or many at once in vectors.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kelvarion::util {

namespace exp_f32_detail {

// e^x = 2^(k/32) * 2^(r/32) with k = round(x * 32 / ln 2), evaluated in f64 with a cubic in r and rounded to
// f32 once. The table holds 2^(i/32) with i shifted out of its exponent, so that adding k << 47 restores
// 2^(k/32).
inline constexpr int TABLE_BITS = 5;
inline constexpr double N = 1 << TABLE_BITS;
inline constexpr double INV_LN2_N = 0x1.71547652b82fep+0 * N;
inline constexpr double SHIFT = 0x1.8p+52;
inline constexpr double C0 = 0x1.c6af84b912394p-5 / N / N / N;
inline constexpr double C1 = 0x1.ebfce50fac4f3p-3 / N / N;
inline constexpr double C2 = 0x1.62e42ff0c52d6p-1 / N;
// Where the plain steps are checked (every f32) to round as the fused ones: the objectives' clamp.
inline constexpr float LIMIT = 30.0f;

alignas(64) inline constexpr std::uint64_t TABLE[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// The steps without fused operations: the result for |x| <= 30 (any other x gives some finite or NaN value,
// replaced by `outside`). The vector forms follow these operations one for one.
inline float steps(float x) {
  const double z = INV_LN2_N * static_cast<double>(x);
  double kd = z + SHIFT;
  const std::uint64_t ki = std::bit_cast<std::uint64_t>(kd);
  kd -= SHIFT;
  const double r = z - kd;
  const double s = std::bit_cast<double>(TABLE[ki % 32] + (ki << (52 - TABLE_BITS)));
  const double p = C0 * r + C1;
  const double r2 = r * r;
  double y = C2 * r + 1.0;
  y = p * r2 + y;
  return static_cast<float>(y * s);
}

// e^x for every x outside [-30, 30] and NaN: the fused steps (which round differently from the plain ones
// for a few values beyond the clamp), +inf past overflow, 0 or the least subnormal past underflow, x + x for
// NaN and +inf, 0 for -inf.
float outside(float x);

}  // namespace exp_f32_detail

// e^x in f32, for every x the same bits as the x86-64 C library's expf on a processor with FMA (and, on
// [-30, 30], on one without).
inline float exp_f32(float x) {
  return std::fabs(x) <= exp_f32_detail::LIMIT ? exp_f32_detail::steps(x) : exp_f32_detail::outside(x);
}

// out[i] = exp_f32(in[i]) for i < n, in the fastest form this processor runs (at the level util/cpu.h allows):
// vectors of the steps, with values outside [-30, 30] (where the objectives clamp every exponential argument)
// taken one by one. `in` and `out` may be the same array.
void exp_f32_block(const float* in, float* out, std::size_t n);

// True when exp_f32_block uses an AVX2 or AVX-512 form on this machine.
bool exp_f32_block_is_vectorised();

// The forms one by one, for tests: the portable form (plain C++ in fixed-width blocks that the compiler turns
// into SSE2 or NEON vectors) and, on x86-64 processors that have them, the AVX2 and AVX-512 forms.
void exp_f32_block_portable(const float* in, float* out, std::size_t n);
#if defined(__x86_64__)
void exp_f32_block_avx2(const float* in, float* out, std::size_t n);
void exp_f32_block_avx512(const float* in, float* out, std::size_t n);
#endif

}  // namespace kelvarion::util
