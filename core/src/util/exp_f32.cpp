/*
 * Computes e^x over blocks of floats in double precision. Each input times INV_LN2_N is rounded to
 * an integer with a remainder r, and the scale is TABLE's entry at the integer mod 32 with the
 * integer's upper bits added into the exponent field. A short polynomial in r multiplies that
 * scale. The form is chosen once per process from the capped processor level. The AVX2 and AVX-512
 * forms take four or eight lanes at a time, and a group with any lane beyond LIMIT, or any NaN,
 * goes to exp_f32 one value at a time.
 */
#include "util/exp_f32.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/cpu.h"

namespace kelvarion::util {

namespace exp_f32_detail {

// Handles any input, including those past LIMIT. When the high bits show |x| >= 88, negative
// infinity gives 0, NaN and infinities return x + x, large positives overflow to infinity, and
// large negatives give 0 or the smallest subnormal. Everything else takes the same table steps as
// the vector forms, here with fused multiply-adds.
float outside(float x) {
  const std::uint32_t ix = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t abstop = (ix >> 20) & 0x7ff;
  if (abstop > 0x42a) {  // |x| >= 88: NaN, infinities, overflow and underflow
    if (ix == 0xff800000u) return 0.0f;
    if (abstop > 0x7f7) return x + x;
    if (x > 0x1.62e42ep6f) return std::numeric_limits<float>::infinity();
    if (x < -0x1.9fe368p6f) return 0.0f;
    if (x < -0x1.9d1d9ep6f) return 0x1p-149f;
  }
  const double xd = static_cast<double>(x);
  // Adding SHIFT rounds the scaled input to an integer held in the low bits of kd, which ki reads
  // before SHIFT is taken off again; r is what the rounding left.
  double kd = std::fma(INV_LN2_N, xd, SHIFT);
  const std::uint64_t ki = std::bit_cast<std::uint64_t>(kd);
  kd -= SHIFT;
  const double r = std::fma(INV_LN2_N, xd, -kd);
  // The low five bits of ki pick the table entry, and ki shifted left by 52 - TABLE_BITS adds its
  // upper bits into the exponent field, scaling that entry by a power of two.
  const double s = std::bit_cast<double>(TABLE[ki % 32] + (ki << (52 - TABLE_BITS)));
  const double p = std::fma(C0, r, C1);
  const double r2 = r * r;
  double y = std::fma(C2, r, 1.0);
  y = std::fma(p, r2, y);
  return static_cast<float>(y * s);
}

}  // namespace exp_f32_detail

namespace {

using namespace exp_f32_detail;

#if defined(__x86_64__)
__attribute__((target("avx2"))) void avx2_form(const float* in, float* out, std::size_t n) {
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
    // |x| <= 30 in every lane (false for NaN), else the four one by one.
    if (_mm_movemask_ps(_mm_cmple_ps(_mm_andnot_ps(sign, xf), limit)) != 0xF) {
      // The whole group of four is redone through exp_f32, even when only one lane is out of
      // range.
      for (std::size_t j = i; j < i + 4; ++j) out[j] = exp_f32(in[j]);
      continue;
    }
    const __m256d z = _mm256_mul_pd(inv, _mm256_cvtps_pd(xf));
    __m256d kd = _mm256_add_pd(z, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_sub_pd(z, kd);
    // The mask keeps only bits 0 to 4 of ki, so the gather stays within the 32 entries.
    const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(TABLE),
                                             _mm256_and_si256(ki, mask), 8);
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 52 - TABLE_BITS)));
    const __m256d p = _mm256_add_pd(_mm256_mul_pd(c0, r), c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_add_pd(_mm256_mul_pd(c2, r), one);
    y = _mm256_add_pd(_mm256_mul_pd(p, r2), y);
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(_mm256_mul_pd(y, s)));
  }
  for (; i < n; ++i) out[i] = exp_f32(in[i]);
}

// GCC 12 warns of the undefined vectors inside its own AVX-512 conversion and shift intrinsics.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and warns of the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512dq,avx512vl"))) void avx512_form(const float* in, float* out, std::size_t n) {
  const __m512d inv = _mm512_set1_pd(INV_LN2_N);
  const __m512d shift = _mm512_set1_pd(SHIFT);
  const __m512d c0 = _mm512_set1_pd(C0);
  const __m512d c1 = _mm512_set1_pd(C1);
  const __m512d c2 = _mm512_set1_pd(C2);
  const __m512d one = _mm512_set1_pd(1.0);
  // The table in four vectors of eight; bit 3 of the index picks the pair, bit 4 the half.
  const __m512i t0 = _mm512_load_si512(TABLE);
  const __m512i t1 = _mm512_load_si512(TABLE + 8);
  const __m512i t2 = _mm512_load_si512(TABLE + 16);
  const __m512i t3 = _mm512_load_si512(TABLE + 24);
  const __m512i bit4 = _mm512_set1_epi64(16);
  const __m256 limit = _mm256_set1_ps(LIMIT);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xf = _mm256_loadu_ps(in + i);
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, xf), limit, _CMP_LE_OQ)) != 0xFF) {
      for (std::size_t j = i; j < i + 8; ++j) out[j] = exp_f32(in[j]);
      continue;
    }
    const __m512d z = _mm512_mul_pd(inv, _mm512_cvtps_pd(xf));
    __m512d kd = _mm512_add_pd(z, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_sub_pd(z, kd);
    // The two-source permute reads only index bits 0 to 3, so ki needs no mask here, unlike the
    // AVX2 gather.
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
  for (; i < n; ++i) out[i] = exp_f32(in[i]);
}
#pragma GCC diagnostic pop
#endif

enum class Form { Portable, Avx2, Avx512 };

Form choose_form() {
  if (cpu_has_avx512()) return Form::Avx512;
  if (cpu_has_avx2()) return Form::Avx2;
  return Form::Portable;
}

Form form() {
  // Chosen once, so every later block uses the same form.
  static const Form f = choose_form();
  return f;
}

}  // namespace

void exp_f32_block_portable(const float* in, float* out, std::size_t n) {
  // Fixed blocks of the steps without a branch, then the rare values outside the clamp one by one.
  constexpr std::size_t W = 16;
  std::size_t i = 0;
  for (; i + W <= n; i += W) {
    float x[W];
    float y[W];
    for (std::size_t j = 0; j < W; ++j) x[j] = in[i + j];
    // wide becomes nonzero if any lane of the block lies beyond LIMIT or is NaN, since the <= test
    // is false for NaN. The block is still stored whole, and only those lanes are then rewritten
    // through outside.
    std::uint32_t wide = 0;
    for (std::size_t j = 0; j < W; ++j) {
      y[j] = steps(x[j]);
      wide |= std::fabs(x[j]) <= LIMIT ? 0u : 1u;
    }
    for (std::size_t j = 0; j < W; ++j) out[i + j] = y[j];
    if (wide != 0) {
      for (std::size_t j = 0; j < W; ++j) {
        if (!(std::fabs(x[j]) <= LIMIT)) out[i + j] = outside(x[j]);
      }
    }
  }
  // The last n mod 16 values take the scalar path.
  for (; i < n; ++i) out[i] = exp_f32(in[i]);
}

#if defined(__x86_64__)
void exp_f32_block_avx2(const float* in, float* out, std::size_t n) { avx2_form(in, out, n); }
void exp_f32_block_avx512(const float* in, float* out, std::size_t n) { avx512_form(in, out, n); }
#endif

void exp_f32_block(const float* in, float* out, std::size_t n) {
  switch (form()) {
#if defined(__x86_64__)
    case Form::Avx512: return avx512_form(in, out, n);
    case Form::Avx2: return avx2_form(in, out, n);
#else
    // Without x86 the vector forms are not built, so their cases fall through to the portable
    // loop.
    case Form::Avx512:
    case Form::Avx2:
#endif
    case Form::Portable: break;
  }
  exp_f32_block_portable(in, out, n);
}

// Tells whether exp_f32_block runs a vector form under the current cap.
bool exp_f32_block_is_vectorised() { return form() != Form::Portable; }

}  // namespace kelvarion::util
