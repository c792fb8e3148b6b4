#include "util/exp_f32.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "util/cpu.h"

namespace kelvarion::util {

namespace {

// The C library's f32 exponential evaluates, in f64, exp(x) = 2^(k/32) * 2^(r/32) with k = round(x * 32 /
// ln 2) and a cubic in r, then rounds to f32. The same steps in vectors give the same bits; the table holds
// 2^(i/32) with i shifted out of its exponent, so that adding k << 47 restores 2^(k/32).
constexpr int TABLE_BITS = 5;
constexpr double N = 1 << TABLE_BITS;
constexpr double INV_LN2_N = 0x1.71547652b82fep+0 * N;
constexpr double SHIFT = 0x1.8p+52;
constexpr double C0 = 0x1.c6af84b912394p-5 / N / N / N;
constexpr double C1 = 0x1.ebfce50fac4f3p-3 / N / N;
constexpr double C2 = 0x1.62e42ff0c52d6p-1 / N;
constexpr float LIMIT = 30.0f;

alignas(64) const std::array<std::uint64_t, 32> TABLE = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// The steps on one value (the reference the vectors follow, and the check's own form).
float exp_steps(float x) {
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

#if defined(__x86_64__)
__attribute__((target("avx2"))) void exp_avx2(const float* in, float* out, std::size_t n) {
  const __m256d inv = _mm256_set1_pd(INV_LN2_N);
  const __m256d shift = _mm256_set1_pd(SHIFT);
  const __m256d c0 = _mm256_set1_pd(C0);
  const __m256d c1 = _mm256_set1_pd(C1);
  const __m256d c2 = _mm256_set1_pd(C2);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i mask = _mm256_set1_epi64x(31);
  const __m128 limit = _mm_set1_ps(LIMIT);
  const __m128 sign = _mm_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 xf = _mm_loadu_ps(in + i);
    // |x| <= 30 in every lane (false for NaN), else the library for the four.
    if (_mm_movemask_ps(_mm_cmple_ps(_mm_andnot_ps(sign, xf), limit)) != 0xF) {
      for (std::size_t j = i; j < i + 4; ++j) out[j] = std::exp(in[j]);
      continue;
    }
    const __m256d z = _mm256_mul_pd(inv, _mm256_cvtps_pd(xf));
    __m256d kd = _mm256_add_pd(z, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_sub_pd(z, kd);
    const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(TABLE.data()),
                                             _mm256_and_si256(ki, mask), 8);
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 52 - TABLE_BITS)));
    const __m256d p = _mm256_add_pd(_mm256_mul_pd(c0, r), c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_add_pd(_mm256_mul_pd(c2, r), one);
    y = _mm256_add_pd(_mm256_mul_pd(p, r2), y);
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(_mm256_mul_pd(y, s)));
  }
  for (; i < n; ++i) out[i] = std::exp(in[i]);
}

// GCC 12 warns of the undefined vectors inside its own AVX-512 conversion and shift intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512dq,avx512vl"))) void exp_avx512(const float* in, float* out, std::size_t n) {
  const __m512d inv = _mm512_set1_pd(INV_LN2_N);
  const __m512d shift = _mm512_set1_pd(SHIFT);
  const __m512d c0 = _mm512_set1_pd(C0);
  const __m512d c1 = _mm512_set1_pd(C1);
  const __m512d c2 = _mm512_set1_pd(C2);
  const __m512d one = _mm512_set1_pd(1.0);
  // The table in four vectors of eight; bit 3 of the index picks the pair, bit 4 the half.
  const __m512i t0 = _mm512_load_si512(TABLE.data());
  const __m512i t1 = _mm512_load_si512(TABLE.data() + 8);
  const __m512i t2 = _mm512_load_si512(TABLE.data() + 16);
  const __m512i t3 = _mm512_load_si512(TABLE.data() + 24);
  const __m512i bit4 = _mm512_set1_epi64(16);
  const __m256 limit = _mm256_set1_ps(LIMIT);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xf = _mm256_loadu_ps(in + i);
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, xf), limit, _CMP_LE_OQ)) != 0xFF) {
      for (std::size_t j = i; j < i + 8; ++j) out[j] = std::exp(in[j]);
      continue;
    }
    const __m512d z = _mm512_mul_pd(inv, _mm512_cvtps_pd(xf));
    __m512d kd = _mm512_add_pd(z, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_sub_pd(z, kd);
    const __m512i low = _mm512_permutex2var_epi64(t0, ki, t1);
    const __m512i high = _mm512_permutex2var_epi64(t2, ki, t3);
    const __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, bit4), low, high);
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(t, _mm512_slli_epi64(ki, 52 - TABLE_BITS)));
    const __m512d p = _mm512_add_pd(_mm512_mul_pd(c0, r), c1);
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_add_pd(_mm512_mul_pd(c2, r), one);
    y = _mm512_add_pd(_mm512_mul_pd(p, r2), y);
    _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(_mm512_mul_pd(y, s)));
  }
  for (; i < n; ++i) out[i] = std::exp(in[i]);
}
#pragma GCC diagnostic pop
#endif

enum class Form { Library, Avx2, Avx512 };

// The vector forms are used only where the steps give the library's bits on a sample spread over [-30, 30]
// (about 16000 values, the ends and the smallest magnitudes among them); a library with other steps
// differs on such a sample at once.
Form choose_form() {
#if !defined(__x86_64__)
  return Form::Library;
#endif
  if (!cpu_has_avx2()) return Form::Library;
  const std::uint32_t top = std::bit_cast<std::uint32_t>(LIMIT);
  for (std::uint32_t u = 0; u <= top; u += 0x20000 + 1) {
    for (const float x : {std::bit_cast<float>(u), -std::bit_cast<float>(u)}) {
      if (std::bit_cast<std::uint32_t>(exp_steps(x)) != std::bit_cast<std::uint32_t>(std::exp(x))) {
        return Form::Library;
      }
    }
  }
  for (const float x : {LIMIT, -LIMIT, 0x1.0p-149f, -0x1.0p-149f}) {
    if (std::bit_cast<std::uint32_t>(exp_steps(x)) != std::bit_cast<std::uint32_t>(std::exp(x))) return Form::Library;
  }
  return cpu_has_avx512() ? Form::Avx512 : Form::Avx2;
}

Form form() {
  static const Form f = choose_form();
  return f;
}

}  // namespace

void exp_f32_block(const float* in, float* out, std::size_t n) {
  switch (form()) {
#if defined(__x86_64__)
    case Form::Avx512: return exp_avx512(in, out, n);
    case Form::Avx2: return exp_avx2(in, out, n);
#else
    case Form::Avx512:
    case Form::Avx2:
#endif
    case Form::Library: break;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

bool exp_f32_block_is_vectorised() { return form() != Form::Library; }

}  // namespace kelvarion::util
