#include "engine/leaf_values.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/hist.h"
#include "engine/split.h"
#include "error.h"
#include "util/checked.h"
#include "util/cpu.h"
#include "util/pool.h"

namespace kelvarion::engine::split {

namespace {

constexpr double F32_MAX = static_cast<double>(std::numeric_limits<float>::max());

bool representable_f32(double v) { return std::isfinite(v) && std::fabs(v) <= F32_MAX; }

std::size_t leaf_count(std::size_t depth) { return std::size_t{1} << std::min<std::size_t>(depth, MAX_DEPTH); }

}  // namespace

double newton_step(double g, double h, double lambda, double l1_leaf, std::optional<double> max_delta_step) {
  const double hl = h + lambda;
  if (hl <= 0.0) return 0.0;
  const double gp = soft_threshold(g, l1_leaf);
  double w = -gp / hl;
  if (max_delta_step) {
    const double m = *max_delta_step;
    if (w < -m) {
      w = -m;
    } else if (w > m) {
      w = m;
    }
  }
  return w;
}

namespace {

// ---- segment sums ----

// Per-leaf sums of a segment in vector accumulators: leaves 0-3 in the low vector, 4-7 in the high one; a
// row adds its value to its leaf's lane and +0.0 to the others. Two accumulator sets take alternate rows,
// so consecutive rows of one leaf do not wait on each other.
using V4D = double __attribute__((vector_size(32)));
using V4I = std::int64_t __attribute__((vector_size(32)));

struct LaneMasks {
  V4I lo;
  V4I hi;
};

const LaneMasks* lane_masks() {
  static const std::array<LaneMasks, N_LEAVES> masks = [] {
    std::array<LaneMasks, N_LEAVES> m{};
    for (std::size_t v = 0; v < N_LEAVES; ++v) {
      for (std::size_t lane = 0; lane < 4; ++lane) {
        m[v].lo[lane] = v == lane ? -1 : 0;
        m[v].hi[lane] = v == lane + 4 ? -1 : 0;
      }
    }
    return m;
  }();
  return masks.data();
}

// The sums of one segment from its rows' leaves (`leaves[i - s0]` for position i), one vector lane per
// leaf: a row adds its value to its leaf's lane and +0.0 to the others. Two accumulator sets take alternate
// rows, so consecutive rows of one leaf do not wait on each other.
template <bool Run>
[[gnu::always_inline]] inline void segment_sums(const std::uint32_t* __restrict rows, std::size_t s0, std::size_t s1,
                                                const std::uint8_t* __restrict leaves, const float* __restrict g,
                                                const float* __restrict h, LeafSumSegment& seg) {
  const LaneMasks* const masks = lane_masks();
  V4D glo[2] = {};
  V4D ghi[2] = {};
  V4D hlo[2] = {};
  V4D hhi[2] = {};
  // Row counts in 16-bit lanes (a segment has at most 1024 rows): leaves 0-3 in nlo, 4-7 in nhi.
  std::uint64_t nlo = 0;
  std::uint64_t nhi = 0;
  util::ordered_sum::Bound gb;
  util::ordered_sum::Bound hb;
  for (std::size_t i = s0; i < s1; ++i) {
    const std::size_t r = Run ? i : rows[i];
    const unsigned v = leaves[i - s0] & (N_LEAVES - 1);
    const float gv = g[r];
    const float hv = h[r];
    gb.add(gv);
    hb.add(hv);
    const V4D gd = V4D{} + static_cast<double>(gv);
    const V4D hd = V4D{} + static_cast<double>(hv);
    const LaneMasks& m = masks[v];
    const std::size_t j = i & 1;
    glo[j] += reinterpret_cast<V4D>(reinterpret_cast<V4I>(gd) & m.lo);
    ghi[j] += reinterpret_cast<V4D>(reinterpret_cast<V4I>(gd) & m.hi);
    hlo[j] += reinterpret_cast<V4D>(reinterpret_cast<V4I>(hd) & m.lo);
    hhi[j] += reinterpret_cast<V4D>(reinterpret_cast<V4I>(hd) & m.hi);
    const std::uint64_t one = std::uint64_t{1} << ((v & 3u) * 16u);
    const std::uint64_t upper = v >> 2;
    nlo += one * (1u - upper);
    nhi += one * upper;
  }
  const V4D gl = glo[0] + glo[1];
  const V4D gh4 = ghi[0] + ghi[1];
  const V4D hl = hlo[0] + hlo[1];
  const V4D hh4 = hhi[0] + hhi[1];
  for (std::size_t lane = 0; lane < 4; ++lane) {
    seg.g[lane] = gl[lane];
    seg.g[lane + 4] = gh4[lane];
    seg.h[lane] = hl[lane];
    seg.h[lane + 4] = hh4[lane];
    seg.n[lane] = static_cast<std::uint32_t>((nlo >> (16 * lane)) & 0xFFFFu);
    seg.n[lane + 4] = static_cast<std::uint32_t>((nhi >> (16 * lane)) & 0xFFFFu);
  }
  seg.g_bound = gb;
  seg.h_bound = hb;
}

#if defined(__x86_64__)
// A 32-bit gather treats its indices as signed, so row numbers at or above 2^31 would reach 8 GiB before the
// array. Flipping the top bit of each row number (r - 2^31 as a signed index) against a base 2^31 elements
// past the array addresses every row r below 2^32 exactly; the base itself is never read.
template <class T>
const T* gather_base(const T* values) {
  return reinterpret_cast<const T*>(reinterpret_cast<std::uintptr_t>(values) + (std::uintptr_t{sizeof(T)} << 31));
}

// The same with AVX-512: per leaf, the rows of that leaf among eight are added into the leaf's own
// accumulator under a mask. Blocks of 64 rows count each leaf's rows with one byte compare and take the
// bounds sixteen values at a time; the last rows go eight at a time, then through the one-row form. (GCC 12
// warns of the undefined vectors inside its own AVX-512 conversion and reduction intrinsics.)
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and warns of the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
// Running bounds of sixteen lanes: g's and h's largest magnitude bits and smallest (bits - 1), as Bound keeps
// them; lanes outside `in` keep theirs.
struct LaneBounds {
  __m512i gmax, hmax, gmin, hmin;
};

#define KELVARION_SEG_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), always_inline)) inline

KELVARION_SEG_TARGET void bound_lanes(LaneBounds& b, __m512 gv, __m512 hv, __mmask16 in) {
  const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i gbits = _mm512_and_si512(_mm512_castps_si512(gv), abs_mask);
  const __m512i hbits = _mm512_and_si512(_mm512_castps_si512(hv), abs_mask);
  b.gmax = _mm512_mask_max_epu32(b.gmax, in, b.gmax, gbits);
  b.hmax = _mm512_mask_max_epu32(b.hmax, in, b.hmax, hbits);
  b.gmin = _mm512_mask_min_epu32(b.gmin, in, b.gmin, _mm512_sub_epi32(gbits, one));
  b.hmin = _mm512_mask_min_epu32(b.hmin, in, b.hmin, _mm512_sub_epi32(hbits, one));
}

// Eight rows' values, widened, into their leaves' accumulators.
KELVARION_SEG_TARGET void add_eight(__m512d* ag, __m512d* ah, __m256 gv, __m256 hv, const std::uint8_t* lp) {
  const __m512d gd = _mm512_cvtps_pd(gv);
  const __m512d hd = _mm512_cvtps_pd(hv);
  const __m128i lv = _mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lp)), _mm_set1_epi8(N_LEAVES - 1));
  for (std::size_t l = 0; l < N_LEAVES; ++l) {
    const auto k = static_cast<__mmask8>(_mm_cmpeq_epi8_mask(lv, _mm_set1_epi8(static_cast<char>(l))));
    ag[l] = _mm512_mask_add_pd(ag[l], k, ag[l], gd);
    ah[l] = _mm512_mask_add_pd(ah[l], k, ah[l], hd);
  }
}

#undef KELVARION_SEG_TARGET

template <bool Run>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void segment_sums_avx512(
    const std::uint32_t* __restrict rows, std::size_t s0, std::size_t s1, const std::uint8_t* __restrict leaves,
    const float* __restrict g, const float* __restrict h, LeafSumSegment& seg) {
  __m512d ag[N_LEAVES];
  __m512d ah[N_LEAVES];
  for (std::size_t l = 0; l < N_LEAVES; ++l) ag[l] = ah[l] = _mm512_setzero_pd();
  std::array<std::uint32_t, N_LEAVES> cnt{};
  LaneBounds bd{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_set1_epi32(-1), _mm512_set1_epi32(-1)};
  const __m512i seven64 = _mm512_set1_epi8(N_LEAVES - 1);
  const float* const gb = gather_base(g);
  const float* const hb = gather_base(h);
  const __m512i flip = _mm512_set1_epi32(INT32_MIN);
  std::size_t i = s0;
  for (; i + 64 <= s1; i += 64) {
    const std::uint8_t* const lp = leaves + (i - s0);
    const __m512i lv = _mm512_and_si512(_mm512_loadu_si512(lp), seven64);
    for (std::size_t l = 0; l < N_LEAVES; ++l) {
      cnt[l] += static_cast<std::uint32_t>(
          __builtin_popcountll(_mm512_cmpeq_epi8_mask(lv, _mm512_set1_epi8(static_cast<char>(l)))));
    }
    for (std::size_t q = 0; q < 64; q += 16) {
      __m512 gv;
      __m512 hv;
      if constexpr (Run) {
        gv = _mm512_loadu_ps(g + i + q);
        hv = _mm512_loadu_ps(h + i + q);
      } else {
        const __m512i idx = _mm512_xor_si512(_mm512_loadu_si512(rows + i + q), flip);
        gv = _mm512_i32gather_ps(idx, gb, 4);
        hv = _mm512_i32gather_ps(idx, hb, 4);
      }
      bound_lanes(bd, gv, hv, 0xFFFF);
      add_eight(ag, ah, _mm512_castps512_ps256(gv), _mm512_castps512_ps256(hv), lp + q);
      add_eight(ag, ah, _mm512_extractf32x8_ps(gv, 1), _mm512_extractf32x8_ps(hv, 1), lp + q + 8);
    }
  }
  for (; i + 8 <= s1; i += 8) {
    __m256 gv;
    __m256 hv;
    if constexpr (Run) {
      gv = _mm256_loadu_ps(g + i);
      hv = _mm256_loadu_ps(h + i);
    } else {
      const __m256i idx = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i)),
                                           _mm512_castsi512_si256(flip));
      gv = _mm256_i32gather_ps(gb, idx, 4);
      hv = _mm256_i32gather_ps(hb, idx, 4);
    }
    bound_lanes(bd, _mm512_castps256_ps512(gv), _mm512_castps256_ps512(hv), 0x00FF);
    const std::uint8_t* const lp = leaves + (i - s0);
    add_eight(ag, ah, gv, hv, lp);
    for (std::size_t r = 0; r < 8; ++r) ++cnt[lp[r] & (N_LEAVES - 1)];
  }
  LeafSumSegment tail;
  segment_sums<Run>(rows, i, s1, leaves + (i - s0), g, h, tail);
  // Lanes of the bounds: g's largest, g's smallest, h's largest, h's smallest.
  std::array<std::array<std::uint32_t, 16>, 4> lanes{};
  _mm512_storeu_si512(lanes[0].data(), bd.gmax);
  _mm512_storeu_si512(lanes[1].data(), bd.gmin);
  _mm512_storeu_si512(lanes[2].data(), bd.hmax);
  _mm512_storeu_si512(lanes[3].data(), bd.hmin);
  seg.g_bound = tail.g_bound;
  seg.h_bound = tail.h_bound;
  for (std::size_t lane = 0; lane < 16; ++lane) {
    seg.g_bound.max_bits = std::max(seg.g_bound.max_bits, lanes[0][lane]);
    seg.g_bound.min_bits = std::min(seg.g_bound.min_bits, lanes[1][lane]);
    seg.h_bound.max_bits = std::max(seg.h_bound.max_bits, lanes[2][lane]);
    seg.h_bound.min_bits = std::min(seg.h_bound.min_bits, lanes[3][lane]);
  }
  for (std::size_t l = 0; l < N_LEAVES; ++l) {
    seg.g[l] = _mm512_reduce_add_pd(ag[l]) + tail.g[l];
    seg.h[l] = _mm512_reduce_add_pd(ah[l]) + tail.h[l];
    seg.n[l] = cnt[l] + tail.n[l];
  }
}
#pragma GCC diagnostic pop

// The same with AVX2, 32 rows at a time. Each row adds its (g, h) pair, widened, into its leaf's pair in one
// of eight banks of memory accumulators (bank: the row's place among eight), so that rows of one leaf wait
// on each other only eight rows apart; the leaves' row counts gather in byte lanes, the bounds in eight
// 32-bit lanes. The last rows (fewer than 32) go through the one-row form.
template <bool Run>
__attribute__((target("avx2"))) void segment_sums_avx2(const std::uint32_t* __restrict rows, std::size_t s0,
                                                       std::size_t s1, const std::uint8_t* __restrict leaves,
                                                       const float* __restrict g, const float* __restrict h,
                                                       LeafSumSegment& seg) {
  // bank[j][leaf]: the (g, h) sums of the rows at place j among eight.
  alignas(32) double bank[8][N_LEAVES][2] = {};
  // Byte lanes of row counts per leaf: a segment holds at most 1024 / 32 = 32 rows in a lane.
  static_assert(SUM_SEGMENT / 32 < 256, "byte counts");
  __m256i cnt[N_LEAVES];
  for (std::size_t l = 0; l < N_LEAVES; ++l) cnt[l] = _mm256_setzero_si256();
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i one = _mm256_set1_epi32(1);
  __m256i gmax = _mm256_setzero_si256();
  __m256i hmax = _mm256_setzero_si256();
  __m256i gmin = _mm256_set1_epi32(-1);
  __m256i hmin = _mm256_set1_epi32(-1);
  const __m256i seven = _mm256_set1_epi8(N_LEAVES - 1);
  const float* const gb = gather_base(g);
  const float* const hb = gather_base(h);
  const __m256i flip = _mm256_set1_epi32(INT32_MIN);
  char* const bank_bytes = reinterpret_cast<char*>(bank);
  std::size_t i = s0;
  for (; i + 32 <= s1; i += 32) {
    const std::uint8_t* const lp = leaves + (i - s0);
    const __m256i lv = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lp)), seven);
    for (std::size_t l = 0; l < N_LEAVES; ++l) {
      cnt[l] = _mm256_sub_epi8(cnt[l], _mm256_cmpeq_epi8(lv, _mm256_set1_epi8(static_cast<char>(l))));
    }
    // Each row's byte offset of its leaf's pair within a bank (leaf * 16).
    alignas(32) std::array<std::uint8_t, 32> off;
    _mm256_store_si256(reinterpret_cast<__m256i*>(off.data()), _mm256_slli_epi16(lv, 4));
    for (std::size_t q = 0; q < 32; q += 8) {
      __m256 gv;
      __m256 hv;
      if constexpr (Run) {
        gv = _mm256_loadu_ps(g + i + q);
        hv = _mm256_loadu_ps(h + i + q);
      } else {
        const __m256i idx = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i + q)), flip);
        gv = _mm256_i32gather_ps(gb, idx, 4);
        hv = _mm256_i32gather_ps(hb, idx, 4);
      }
      const __m256i gbits = _mm256_and_si256(_mm256_castps_si256(gv), abs_mask);
      const __m256i hbits = _mm256_and_si256(_mm256_castps_si256(hv), abs_mask);
      gmax = _mm256_max_epu32(gmax, gbits);
      hmax = _mm256_max_epu32(hmax, hbits);
      gmin = _mm256_min_epu32(gmin, _mm256_sub_epi32(gbits, one));
      hmin = _mm256_min_epu32(hmin, _mm256_sub_epi32(hbits, one));
      for (std::size_t half = 0; half < 2; ++half) {
        const __m128 g4 = half == 0 ? _mm256_castps256_ps128(gv) : _mm256_extractf128_ps(gv, 1);
        const __m128 h4 = half == 0 ? _mm256_castps256_ps128(hv) : _mm256_extractf128_ps(hv, 1);
        const __m256d gd = _mm256_cvtps_pd(g4);
        const __m256d hd = _mm256_cvtps_pd(h4);
        // Pairs of rows 0 and 2, then of rows 1 and 3.
        const __m256d even = _mm256_unpacklo_pd(gd, hd);
        const __m256d odd = _mm256_unpackhi_pd(gd, hd);
        const __m128d pair[4] = {_mm256_castpd256_pd128(even), _mm256_castpd256_pd128(odd),
                                 _mm256_extractf128_pd(even, 1), _mm256_extractf128_pd(odd, 1)};
        for (std::size_t r = 0; r < 4; ++r) {
          const std::size_t j = 4 * half + r;
          double* const at = reinterpret_cast<double*>(bank_bytes + j * sizeof(bank[0]) + off[q + j]);
          _mm_store_pd(at, _mm_add_pd(_mm_load_pd(at), pair[r]));
        }
      }
    }
  }
  LeafSumSegment tail;
  segment_sums<Run>(rows, i, s1, leaves + (i - s0), g, h, tail);
  std::array<std::array<std::uint32_t, 8>, 4> lanes{};
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[0].data()), gmax);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[1].data()), gmin);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[2].data()), hmax);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[3].data()), hmin);
  seg.g_bound = tail.g_bound;
  seg.h_bound = tail.h_bound;
  for (std::size_t lane = 0; lane < 8; ++lane) {
    seg.g_bound.max_bits = std::max(seg.g_bound.max_bits, lanes[0][lane]);
    seg.g_bound.min_bits = std::min(seg.g_bound.min_bits, lanes[1][lane]);
    seg.h_bound.max_bits = std::max(seg.h_bound.max_bits, lanes[2][lane]);
    seg.h_bound.min_bits = std::min(seg.h_bound.min_bits, lanes[3][lane]);
  }
  for (std::size_t l = 0; l < N_LEAVES; ++l) {
    const __m256i c = _mm256_sad_epu8(cnt[l], _mm256_setzero_si256());
    alignas(32) std::array<std::uint64_t, 4> c4;
    _mm256_store_si256(reinterpret_cast<__m256i*>(c4.data()), c);
    double sg = 0.0;
    double sh = 0.0;
    for (std::size_t j = 0; j < 8; ++j) {
      sg += bank[j][l][0];
      sh += bank[j][l][1];
    }
    seg.g[l] = sg + tail.g[l];
    seg.h[l] = sh + tail.h[l];
    seg.n[l] = static_cast<std::uint32_t>(c4[0] + c4[1] + c4[2] + c4[3]) + tail.n[l];
  }
}
#endif

// Fills the segments of positions [b, e): each segment's leaves (routed first when asked, in a loop of its
// own, which vectorises for consecutive rows), then its sums.
template <bool Route, bool Run, KernelForm Form, class LeafByte>
[[gnu::always_inline]] inline unsigned fill_segments_impl(const std::uint32_t* __restrict rows, std::size_t b,
                                                          std::size_t e, LeafByte* __restrict lm,
                                                          const LevelRoute* route, const float* __restrict g,
                                                          const float* __restrict h,
                                                          LeafSumSegment* __restrict segments) {
  unsigned seen = 0;
  std::array<std::uint8_t, SUM_SEGMENT> leaves;
  for (std::size_t s0 = b; s0 < e; s0 += SUM_SEGMENT) {
    const std::size_t s1 = std::min(e, s0 + SUM_SEGMENT);
    std::uint8_t* __restrict const out = leaves.data();
    if constexpr (Route) {
      const LevelRoute rt = *route;
      const std::uint8_t* __restrict const col = rt.col;
      for (std::size_t i = s0; i < s1; ++i) {
        const std::size_t r = Run ? i : rows[i];
        const auto v = static_cast<std::uint8_t>(lm[r] | rt.bit_of(col[r]));
        lm[r] = v;
        out[i - s0] = v;
      }
    } else {
      for (std::size_t i = s0; i < s1; ++i) {
        const std::uint8_t v = lm[Run ? i : rows[i]];
        seen |= v;
        out[i - s0] = v;
      }
    }
    LeafSumSegment& seg = segments[(s0 - b) / SUM_SEGMENT];
#if defined(__x86_64__)
    if constexpr (Form == KernelForm::Avx512) {
      segment_sums_avx512<Run>(rows, s0, s1, out, g, h, seg);
    } else if constexpr (Form == KernelForm::Avx2) {
      segment_sums_avx2<Run>(rows, s0, s1, out, g, h, seg);
    } else {
      segment_sums<Run>(rows, s0, s1, out, g, h, seg);
    }
#else
    static_assert(Form == KernelForm::Portable, "vector forms are x86 only");
    segment_sums<Run>(rows, s0, s1, out, g, h, seg);
#endif
  }
  return seen;
}

// Each kernel in three forms: with AVX-512 the sums take eight rows at a time in masked adds, with AVX2 one
// row at a time into banks of memory accumulators, and the portable one-row form otherwise. `rows` null:
// positions are the rows.
template <bool Route, KernelForm Form, class LeafByte>
[[gnu::always_inline]] inline unsigned fill_any(const std::uint32_t* rows, std::size_t b, std::size_t e, LeafByte* lm,
                                                const LevelRoute* route, const float* g, const float* h,
                                                LeafSumSegment* segments) {
  return rows == nullptr ? fill_segments_impl<Route, true, Form>(rows, b, e, lm, route, g, h, segments)
                         : fill_segments_impl<Route, false, Form>(rows, b, e, lm, route, g, h, segments);
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) unsigned fill_segments_avx512(
    const std::uint32_t* rows, std::size_t b, std::size_t e, const std::uint8_t* lm, const float* g, const float* h,
    LeafSumSegment* segments) {
  return fill_any<false, KernelForm::Avx512>(rows, b, e, lm, nullptr, g, h, segments);
}

__attribute__((target("avx2"))) unsigned fill_segments_avx2(const std::uint32_t* rows, std::size_t b, std::size_t e,
                                                            const std::uint8_t* lm, const float* g, const float* h,
                                                            LeafSumSegment* segments) {
  return fill_any<false, KernelForm::Avx2>(rows, b, e, lm, nullptr, g, h, segments);
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void route_segments_avx512(
    const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* lm, const LevelRoute& route,
    const float* g, const float* h, LeafSumSegment* segments) {
  fill_any<true, KernelForm::Avx512>(rows, b, e, lm, &route, g, h, segments);
}

__attribute__((target("avx2"))) void route_segments_avx2(const std::uint32_t* rows, std::size_t b, std::size_t e,
                                                         std::uint8_t* lm, const LevelRoute& route, const float* g,
                                                         const float* h, LeafSumSegment* segments) {
  fill_any<true, KernelForm::Avx2>(rows, b, e, lm, &route, g, h, segments);
}
#endif

unsigned fill_segments_portable(const std::uint32_t* rows, std::size_t b, std::size_t e, const std::uint8_t* lm,
                                const float* g, const float* h, LeafSumSegment* segments) {
  return fill_any<false, KernelForm::Portable>(rows, b, e, lm, nullptr, g, h, segments);
}

void route_segments_portable(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* lm,
                             const LevelRoute& route, const float* g, const float* h, LeafSumSegment* segments) {
  fill_any<true, KernelForm::Portable>(rows, b, e, lm, &route, g, h, segments);
}

// The best form of the leaf sums this processor runs.
KernelForm sum_form() {
  return util::cpu_has_avx512() ? KernelForm::Avx512 : util::cpu_has_avx2() ? KernelForm::Avx2 : KernelForm::Portable;
}

// A form the processor runs, or an internal error.
KernelForm checked_form(KernelForm form) {
  const bool ok = form == KernelForm::Portable || (form == KernelForm::Avx2 && util::cpu_has_avx2()) ||
                  (form == KernelForm::Avx512 && util::cpu_has_avx512());
  if (!ok) fail_internal("leaf sum form not available");
  return form;
}

// Per-leaf sums of g and h and row counts over `rows`, each leaf's sums added in row order. The summing
// loops carry no checks: rows are bounded by their largest one first, and leaf ids (n_leaves is a power of
// two) by the bitwise or of all of them; a fault sends the rows through the checked loop, which reports the
// first bad row with its label. From 32768 rows on the sums are formed by segments in parallel
// (combine_leaf_segments), which gives the same bits as the single pass.
LeafAggregates sum_by_leaf(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                           std::span<const std::uint8_t> leaf_map, std::size_t n_leaves, const char* leaf_label) {
  auto checked = [&] {
    for (const std::uint32_t r : rows) {
      if (r >= leaf_map.size()) fail_internal("leaf map");
      const std::size_t leaf = leaf_map[r];
      if (leaf >= n_leaves) fail_internal(leaf_label);
      if (r >= gh.g.size()) fail_internal("gh.g");
      if (r >= gh.h.size()) fail_internal("gh.h");
    }
  };
  LeafAggregates agg;
  if (rows.empty()) return agg;
  const std::size_t limit = std::min({leaf_map.size(), gh.g.size(), gh.h.size()});
  const std::uint8_t* const lm = leaf_map.data();
  const float* const g = gh.g.data();
  const float* const h = gh.h.data();
  const std::size_t n = rows.size();
  if (n < hist::CHUNKED_MIN_ROWS) {
    std::uint32_t max_row = 0;
    for (const std::uint32_t r : rows) max_row = std::max(max_row, r);
    if (max_row >= limit) {
      checked();
      fail_internal("leaf map");  // not reached: the checked loop finds the fault
    }
    unsigned seen = 0;
    for (const std::uint32_t r : rows) {
      const unsigned leaf = lm[r];
      seen |= leaf;
      const unsigned l = leaf & (N_LEAVES - 1);
      agg.g[l] += static_cast<double>(g[r]);
      agg.h[l] += static_cast<double>(h[r]);
      agg.n[l] += 1;
    }
    if (seen >= n_leaves) {
      checked();
      fail_internal(leaf_label);  // not reached
    }
    return agg;
  }
  std::vector<LeafSumSegment> segments =
      util::alloc_vec<LeafSumSegment>(util::n_chunks(n, SUM_SEGMENT), "leaf sum segments");
  std::vector<std::uint8_t> faulty = util::alloc_vec<std::uint8_t>(util::n_chunks(n, hist::CHUNK_ROWS), "leaf sum segments");
  static_assert(hist::CHUNK_ROWS % SUM_SEGMENT == 0, "a chunk holds whole segments");
  util::for_each_chunk(n, hist::CHUNK_ROWS, true, [&](std::size_t c, std::size_t b, std::size_t e) {
    std::uint32_t mx = 0;
    for (std::size_t i = b; i < e; ++i) mx = std::max(mx, rows[i]);
    if (mx >= limit) {
      faulty[c] = 1;
      return;
    }
    const unsigned seen = fill_leaf_segments(rows, b, e, leaf_map, gh, segments.data() + b / SUM_SEGMENT);
    faulty[c] = seen >= n_leaves ? 1 : 0;
  });
  if (std::any_of(faulty.begin(), faulty.end(), [](std::uint8_t f) { return f != 0; })) {
    checked();
    fail_internal(leaf_label);  // not reached
  }
  return combine_leaf_segments(segments, gh, rows, leaf_map, n_leaves);
}

float leaf_value(double lambda, double l1_leaf, double learning_rate, std::optional<double> max_delta_step,
                 double g, double h) {
  const double v = learning_rate * newton_step(g, h, lambda, l1_leaf, max_delta_step);
  if (!representable_f32(v)) {
    throw PbError::invalid_input("Newton leaf value is not finite/representable as f32");
  }
  return static_cast<float>(v);
}

}  // namespace

unsigned fill_leaf_segments(KernelForm form, std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                            std::span<const std::uint8_t> leaf_map, std::span<const float> gs,
                            std::span<const float> hs, LeafSumSegment* segments) {
  const std::uint32_t* const rw = rows.data();
  const float* const g = gs.data();
  const float* const h = hs.data();
  switch (checked_form(form)) {
#if defined(__x86_64__)
    case KernelForm::Avx512:
      return fill_segments_avx512(rw, b, e, leaf_map.data(), g, h, segments);
    case KernelForm::Avx2:
      return fill_segments_avx2(rw, b, e, leaf_map.data(), g, h, segments);
#endif
    default:
      return fill_segments_portable(rw, b, e, leaf_map.data(), g, h, segments);
  }
}

unsigned fill_leaf_segments(std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                            std::span<const std::uint8_t> leaf_map, const loss::GradHess& gh,
                            LeafSumSegment* segments) {
  return fill_leaf_segments(sum_form(), rows, b, e, leaf_map, gh.g, gh.h, segments);
}

void route_into_leaf_segments(KernelForm form, std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                              std::span<std::uint8_t> leaf_map, const LevelRoute& route, std::span<const float> gs,
                              std::span<const float> hs, LeafSumSegment* segments, bool consecutive) {
  const std::uint32_t* const rw = consecutive ? nullptr : rows.data();
  const float* const g = gs.data();
  const float* const h = hs.data();
  switch (checked_form(form)) {
#if defined(__x86_64__)
    case KernelForm::Avx512:
      route_segments_avx512(rw, b, e, leaf_map.data(), route, g, h, segments);
      return;
    case KernelForm::Avx2:
      route_segments_avx2(rw, b, e, leaf_map.data(), route, g, h, segments);
      return;
#endif
    default:
      route_segments_portable(rw, b, e, leaf_map.data(), route, g, h, segments);
  }
}

void route_into_leaf_segments(std::span<const std::uint32_t> rows, std::size_t b, std::size_t e,
                              std::span<std::uint8_t> leaf_map, const LevelRoute& route, const loss::GradHess& gh,
                              LeafSumSegment* segments, bool consecutive) {
  route_into_leaf_segments(sum_form(), rows, b, e, leaf_map, route, gh.g, gh.h, segments, consecutive);
}

LeafAggregates combine_leaf_segments(std::span<const LeafSumSegment> segments, const loss::GradHess& gh,
                                     std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                     std::size_t n_leaves) {
  if (n_leaves > N_LEAVES || segments.size() != util::n_chunks(rows.size(), SUM_SEGMENT)) {
    fail_internal("leaf sum segments");
  }
  LeafAggregates agg;
  for (std::size_t l = 0; l < n_leaves; ++l) {
    for (const LeafSumSegment& seg : segments) {
      agg.n[l] = util::checked_add(agg.n[l], std::uint64_t{seg.n[l]}, "leaf count overflow");
    }
  }
  // One task per leaf and quantity: each walks the segments in row order, taking a segment's sum whole
  // where that is exact and otherwise adding the segment's rows of that leaf again one by one.
  util::parallel_tasks(2 * n_leaves, [&](std::size_t task) {
    const std::size_t l = task / 2;
    const bool is_g = task % 2 == 0;
    const float* const values = is_g ? gh.g.data() : gh.h.data();
    double s = 0.0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const LeafSumSegment& seg = segments[k];
      if (seg.n[l] == 0) continue;
      if (util::ordered_sum::adds_exactly(s, is_g ? seg.g_bound : seg.h_bound, seg.n[l])) {
        s += is_g ? seg.g[l] : seg.h[l];
        continue;
      }
      const std::size_t end = std::min(rows.size(), (k + 1) * SUM_SEGMENT);
      for (std::size_t i = k * SUM_SEGMENT; i < end; ++i) {
        const std::uint32_t r = rows[i];
        if (leaf_map[r] == l) s += static_cast<double>(values[r]);
      }
    }
    (is_g ? agg.g : agg.h)[l] = s;
  });
  return agg;
}

std::array<float, N_LEAVES> leaf_values_from_sums(double lambda, double l1_leaf, double learning_rate,
                                                  std::optional<double> max_delta_step, const LeafAggregates& sums,
                                                  std::size_t n_leaves) {
  std::array<float, N_LEAVES> out{};
  for (std::size_t leaf = 0; leaf < std::min(n_leaves, N_LEAVES); ++leaf) {
    out[leaf] = leaf_value(lambda, l1_leaf, learning_rate, max_delta_step, sums.g[leaf], sums.h[leaf]);
  }
  return out;
}

std::array<float, N_LEAVES> leaf_values(double lambda, double l1_leaf, double learning_rate,
                                        std::optional<double> max_delta_step, const loss::GradHess& gh,
                                        std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                        std::size_t depth) {
  const std::size_t n_leaves = leaf_count(depth);
  const LeafAggregates sums = sum_by_leaf(gh, rows, leaf_map, n_leaves, "leaf id out of range in leaf_values");
  return leaf_values_from_sums(lambda, l1_leaf, learning_rate, max_delta_step, sums, n_leaves);
}

void clamp_monotone(std::array<float, N_LEAVES>& leaves, std::span<const Split> splits, std::size_t /*depth*/,
                    std::optional<std::span<const std::uint8_t>> monotone) {
  if (!monotone || splits.empty()) return;
  const std::size_t d = std::min(splits.size(), MAX_DEPTH);
  struct Level {
    std::size_t bit;
    std::uint8_t code;
  };
  std::array<Level, MAX_DEPTH> levels{};
  std::size_t n_levels = 0;
  for (std::size_t i = 0; i < d; ++i) {
    const std::uint32_t axis = splits[i].axis;
    if (axis < monotone->size()) {
      const std::uint8_t code = (*monotone)[axis];
      if (code == MONO_NON_DECREASING || code == MONO_NON_INCREASING) levels[n_levels++] = {std::size_t{1} << i, code};
    }
  }
  if (n_levels == 0) return;
  const std::size_t n = std::size_t{1} << d;
  for (int pass = 0; pass < 64; ++pass) {
    bool changed = false;
    for (std::size_t li = 0; li < n_levels; ++li) {
      const auto [bit, code] = levels[li];
      for (std::size_t j = 0; j < n; ++j) {
        if (j & bit) continue;
        const std::size_t k = j + bit;  // the low side: rows that went left
        if (k >= N_LEAVES) fail_internal("clamp low");
        const bool violated = code == MONO_NON_DECREASING ? leaves[k] > leaves[j] : leaves[k] < leaves[j];
        if (violated) {
          float mean = (leaves[k] + leaves[j]) * 0.5f;
          // Two finite values above half the f32 range overflow their sum; halving first gives their mean
          // (the result differs from the line above only where that one overflowed).
          if (std::isinf(mean) && std::isfinite(leaves[k]) && std::isfinite(leaves[j])) {
            mean = leaves[k] * 0.5f + leaves[j] * 0.5f;
          }
          leaves[k] = mean;
          leaves[j] = mean;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
}

LeafAggregates leaf_aggregates(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const std::uint8_t> leaf_map, std::size_t depth) {
  return sum_by_leaf(gh, rows, leaf_map, leaf_count(depth), "leaf id out of range in leaf_aggregates");
}

void apply_path_smooth(std::array<float, N_LEAVES>& leaves, const LeafAggregates& agg, std::size_t depth,
                       double lambda, double l1_leaf, double learning_rate, std::optional<double> max_delta_step,
                       double path_smooth) {
  const double s = path_smooth;
  if (!(std::isfinite(s) && s > 0.0)) return;
  const std::size_t d = std::min<std::size_t>(depth, MAX_DEPTH);
  const std::size_t n_leaves = std::size_t{1} << d;
  // smoothed[L][m]: node m of level L gathers the leaves j with j mod 2^L == m.
  std::array<std::array<double, N_LEAVES>, MAX_DEPTH> smoothed{};
  for (std::size_t level = 0; level < d; ++level) {
    const std::size_t nodes = std::size_t{1} << level;
    for (std::size_t m = 0; m < nodes; ++m) {
      double g = 0.0;
      double h = 0.0;
      std::uint64_t n = 0;
      for (std::size_t j = m; j < n_leaves; j += nodes) {
        g += agg.g[j];
        h += agg.h[j];
        n = util::checked_add(n, agg.n[j], "path_smooth count overflow");
      }
      const double r = learning_rate * newton_step(g, h, lambda, l1_leaf, max_delta_step);
      const double parent = level == 0 ? 0.0 : smoothed[level - 1][m % (nodes / 2)];
      const double nm = static_cast<double>(n);
      smoothed[level][m] = (r * nm + s * parent) / (s + nm);
    }
  }
  // Computed in full before any leaf changes, so a refused value leaves the tree as it was.
  std::array<float, N_LEAVES> out = leaves;
  for (std::size_t j = 0; j < n_leaves; ++j) {
    const double parent = d == 0 ? 0.0 : smoothed[d - 1][j % (n_leaves / 2)];
    const double nj = static_cast<double>(agg.n[j]);
    const double v = (static_cast<double>(leaves[j]) * nj + s * parent) / (s + nj);
    if (!representable_f32(v)) {
      throw PbError::invalid_input("path_smooth leaf value is not finite/representable as f32");
    }
    out[j] = static_cast<float>(v);
  }
  leaves = out;
}

void refit_tree_leaves(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                       ObliviousTree& tree, const GrowParams& params) {
  std::vector<std::uint8_t> leaf_map = util::alloc_vec<std::uint8_t>(x.n_rows, "refit leaf map");
  const std::size_t depth = std::min(tree.splits.size(), MAX_DEPTH);
  // Row by row: the row's leaf id under every split, then its slot in the leaf map.
  for (const std::uint32_t r : rows) {
    std::uint8_t leaf = 0;
    for (std::size_t i = 0; i < depth; ++i) {
      const Split& s = tree.splits[i];
      if (s.axis >= x.columns.size()) fail_internal("refit split col");
      const auto& col = x.columns[s.axis];
      if (r >= col.size()) fail_internal("refit split bin");
      if (split_goes_left(s, col[r])) leaf |= static_cast<std::uint8_t>(1u << i);
    }
    if (r >= leaf_map.size()) fail_internal("refit leaf slot");
    leaf_map[r] = leaf;
  }
  auto leaves = leaf_values(params.lambda, params.l1_leaf, params.learning_rate, params.max_delta_step, gh, rows,
                            leaf_map, tree.depth);
  const auto mono = monotone_view(params.monotone);
  clamp_monotone(leaves, tree.splits, tree.depth, mono);
  if (params.path_smooth > 0.0f) {
    const auto agg = leaf_aggregates(gh, rows, leaf_map, tree.depth);
    apply_path_smooth(leaves, agg, tree.depth, params.lambda, params.l1_leaf, params.learning_rate,
                      params.max_delta_step, static_cast<double>(params.path_smooth));
    clamp_monotone(leaves, tree.splits, tree.depth, mono);
  }
  tree.leaves = leaves;
}

}  // namespace kelvarion::engine::split
