#include "engine/route.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "error.h"
#include "util/cpu.h"

namespace kelvarion::engine::split {

namespace {

// Routes positions [b, e) and gathers the rows of small children, a piece of at most PIECE positions at a
// time in two loops: routing alone vectorises for consecutive rows, and the gathering loop carries only its
// write position.
constexpr std::size_t PIECE = 8192;

template <bool Consecutive>
std::size_t route_and_gather_loops(const std::uint32_t* __restrict rows, std::size_t b, std::size_t e,
                                   std::uint8_t* __restrict lm, const LevelRoute& route,
                                   const std::array<std::uint8_t, N_LEAVES>& slot_in,
                                   std::uint32_t* __restrict out_rows, std::uint8_t* __restrict out_slots) {
  const LevelRoute rt = route;
  const std::uint8_t* __restrict const col = rt.col;
  const std::array<std::uint8_t, N_LEAVES> slot_of = slot_in;
  std::array<std::uint8_t, PIECE> leaves;
  std::uint8_t* __restrict const out = leaves.data();
  std::size_t k = 0;
  for (std::size_t p0 = b; p0 < e; p0 += PIECE) {
    const std::size_t p1 = std::min(e, p0 + PIECE);
    for (std::size_t i = p0; i < p1; ++i) {
      const std::size_t r = Consecutive ? i : rows[i];
      const auto v = static_cast<std::uint8_t>(lm[r] | rt.bit_of(col[r]));
      lm[r] = v;
      out[i - p0] = v;
    }
    for (std::size_t i = p0; i < p1; ++i) {
      const std::uint8_t slot = slot_of[out[i - p0] & (N_LEAVES - 1)];
      out_rows[k] = Consecutive ? static_cast<std::uint32_t>(i) : rows[i];
      out_slots[k] = slot;
      k += slot != NO_SLOT ? 1 : 0;
    }
  }
  return k;
}

#if defined(__x86_64__)
// route_and_gather on consecutive rows with AVX-512, 64 rows at a time: the split's side from byte compares,
// each new leaf's slot from a byte shuffle, and the rows and slots of small children stored compressed.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and warns of the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2"))) std::size_t route_and_gather_avx512(
    std::size_t b, std::size_t e, std::uint8_t* __restrict lm, const LevelRoute& route,
    const std::array<std::uint8_t, N_LEAVES>& slot_of, std::uint32_t* __restrict out_rows,
    std::uint8_t* __restrict out_slots) {
  const std::uint8_t* const col = route.col;
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i bin_le = _mm512_set1_epi8(static_cast<char>(route.bin_le));
  const __m512i bit = _mm512_set1_epi8(static_cast<char>(route.bit));
  const __m512i missing_bit = _mm512_set1_epi8(static_cast<char>(route.missing_bit));
  const __m512i seven = _mm512_set1_epi8(N_LEAVES - 1);
  alignas(16) std::array<std::uint8_t, 16> table{};
  for (std::size_t l = 0; l < N_LEAVES; ++l) table[l] = slot_of[l];
  const __m512i slots_table = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(table.data())));
  const __m512i no_slot = _mm512_set1_epi8(static_cast<char>(NO_SLOT));
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t k = 0;
  for (std::size_t i = b; i < e; i += 64) {
    const std::size_t len = std::min<std::size_t>(64, e - i);
    const __mmask64 in = len == 64 ? ~__mmask64{0} : ((__mmask64{1} << len) - 1);
    const __m512i codes = _mm512_maskz_loadu_epi8(in, col + i);
    const __m512i old = _mm512_maskz_loadu_epi8(in, lm + i);
    const __mmask64 data_left = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(codes, one), bin_le);
    const __mmask64 missing = _mm512_cmpeq_epi8_mask(codes, _mm512_setzero_si512());
    const __m512i v = _mm512_or_si512(old, _mm512_or_si512(_mm512_maskz_mov_epi8(data_left, bit),
                                                           _mm512_maskz_mov_epi8(missing, missing_bit)));
    _mm512_mask_storeu_epi8(lm + i, in, v);
    const __m512i slots = _mm512_shuffle_epi8(slots_table, _mm512_and_si512(v, seven));
    const __mmask64 small = _mm512_cmpneq_epi8_mask(slots, no_slot) & in;
    // Compressed in a register, then stored under a mask of the leading lanes: some processors run a
    // compressing store to memory far slower than the two steps.
    const auto n_small = static_cast<unsigned>(__builtin_popcountll(small));
    const __mmask64 lead = n_small == 64 ? ~__mmask64{0} : ((__mmask64{1} << n_small) - 1);
    _mm512_mask_storeu_epi8(out_slots + k, lead, _mm512_maskz_compress_epi8(small, slots));
    std::size_t at = k;
    for (std::size_t q = 0; q < 4; ++q) {
      const auto part = static_cast<__mmask16>(small >> (16 * q));
      const __m512i rows = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i + 16 * q)), lane);
      const auto n_part = static_cast<unsigned>(__builtin_popcount(part));
      const auto lead16 = static_cast<__mmask16>((1u << n_part) - 1);
      _mm512_mask_storeu_epi32(out_rows + at, lead16, _mm512_maskz_compress_epi32(part, rows));
      at += n_part;
    }
    k = at;
  }
  return k;
}
#pragma GCC diagnostic pop

// For each 8-bit mask, the positions of its set bits in increasing order (the rest 0): a compress of eight
// lanes as one shuffle.
struct CompressTable {
  std::array<std::array<std::uint8_t, 8>, 256> at{};
  constexpr CompressTable() {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned lane = 0; lane < 8; ++lane) {
        if (m & (1u << lane)) at[m][k++] = static_cast<std::uint8_t>(lane);
      }
    }
  }
};
constexpr CompressTable COMPRESS8;

// route_and_gather on consecutive rows with AVX2, 32 rows at a time: the split's side and each new leaf's
// slot as in the AVX-512 form, the rows and slots of small children compressed eight at a time through
// COMPRESS8. Each group stores all eight lanes at the write position, which stays at most the group's own
// offset, so the stores never pass the chunk's end; the last rows (fewer than 32) take the plain loops.
__attribute__((target("avx2"))) std::size_t route_and_gather_avx2(std::size_t b, std::size_t e,
                                                                  std::uint8_t* __restrict lm, const LevelRoute& route,
                                                                  const std::array<std::uint8_t, N_LEAVES>& slot_of,
                                                                  std::uint32_t* __restrict out_rows,
                                                                  std::uint8_t* __restrict out_slots) {
  const std::uint8_t* const col = route.col;
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i bin_le = _mm256_set1_epi8(static_cast<char>(route.bin_le));
  const __m256i bit = _mm256_set1_epi8(static_cast<char>(route.bit));
  const __m256i missing_bit = _mm256_set1_epi8(static_cast<char>(route.missing_bit));
  const __m256i seven = _mm256_set1_epi8(N_LEAVES - 1);
  const __m256i zero = _mm256_setzero_si256();
  alignas(16) std::array<std::uint8_t, 16> table{};
  for (std::size_t l = 0; l < N_LEAVES; ++l) table[l] = slot_of[l];
  const __m256i slots_table = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table.data())));
  const __m256i no_slot = _mm256_set1_epi8(static_cast<char>(NO_SLOT));
  std::size_t k = 0;
  std::size_t i = b;
  for (; i + 32 <= e; i += 32) {
    const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + i));
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lm + i));
    // (code - 1) < bin_le unsigned: not (max(code - 1, bin_le) == code - 1).
    const __m256i c1 = _mm256_sub_epi8(codes, one);
    const __m256i not_left = _mm256_cmpeq_epi8(_mm256_max_epu8(c1, bin_le), c1);
    const __m256i missing = _mm256_cmpeq_epi8(codes, zero);
    const __m256i v = _mm256_or_si256(old, _mm256_or_si256(_mm256_andnot_si256(not_left, bit),
                                                           _mm256_and_si256(missing, missing_bit)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lm + i), v);
    const __m256i slots = _mm256_shuffle_epi8(slots_table, _mm256_and_si256(v, seven));
    const auto small = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(slots, no_slot)));
    if (small == 0) continue;
    const __m128i slot_half[2] = {_mm256_castsi256_si128(slots), _mm256_extracti128_si256(slots, 1)};
    for (std::size_t q = 0; q < 4; ++q) {
      const unsigned m = (small >> (8 * q)) & 0xFFu;
      const __m128i pick = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPRESS8.at[m].data()));
      // Positions below 2^32: the 32-bit lanes wrap as the row numbers do.
      const __m256i rows =
          _mm256_add_epi32(_mm256_cvtepu8_epi32(pick), _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(i + 8 * q))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_rows + k), rows);
      const __m128i byte_pick = _mm_add_epi8(pick, _mm_set1_epi8(static_cast<char>(8 * (q & 1))));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out_slots + k), _mm_shuffle_epi8(slot_half[q >> 1], byte_pick));
      k += static_cast<std::size_t>(__builtin_popcount(m));
    }
  }
  return k + route_and_gather_loops<true>(nullptr, i, e, lm, route, slot_of, out_rows + k, out_slots + k);
}
#endif

template <bool Consecutive>
void route_only_loops(const std::uint32_t* __restrict rows, std::size_t b, std::size_t e, std::uint8_t* __restrict lm,
                const LevelRoute& route) {
  const LevelRoute rt = route;
  const std::uint8_t* __restrict const col = rt.col;
  for (std::size_t i = b; i < e; ++i) {
    const std::size_t r = Consecutive ? i : rows[i];
    lm[r] = static_cast<std::uint8_t>(lm[r] | rt.bit_of(col[r]));
  }
}

}  // namespace

std::size_t route_and_gather_plain(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* leaf_map,
                                   const LevelRoute& route, const std::array<std::uint8_t, N_LEAVES>& slot_of,
                                   std::uint32_t* out_rows, std::uint8_t* out_slots) {
  return rows == nullptr ? route_and_gather_loops<true>(rows, b, e, leaf_map, route, slot_of, out_rows, out_slots)
                         : route_and_gather_loops<false>(rows, b, e, leaf_map, route, slot_of, out_rows, out_slots);
}

std::size_t route_and_gather(KernelForm form, const std::uint32_t* rows, std::size_t b, std::size_t e,
                             std::uint8_t* leaf_map, const LevelRoute& route,
                             const std::array<std::uint8_t, N_LEAVES>& slot_of, std::uint32_t* out_rows,
                             std::uint8_t* out_slots) {
  if (form == KernelForm::Portable || rows != nullptr) {
    return route_and_gather_plain(rows, b, e, leaf_map, route, slot_of, out_rows, out_slots);
  }
#if defined(__x86_64__)
  // Row numbers are made as 32-bit lanes, which hold every position (below 2^32) with or without the top bit.
  if (form == KernelForm::Avx512 && util::cpu_has_avx512_vbmi2()) {
    return route_and_gather_avx512(b, e, leaf_map, route, slot_of, out_rows, out_slots);
  }
  if (form == KernelForm::Avx2 && util::cpu_has_avx2()) {
    return route_and_gather_avx2(b, e, leaf_map, route, slot_of, out_rows, out_slots);
  }
#endif
  fail_internal("routing form not available");
}

std::size_t route_and_gather(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* leaf_map,
                             const LevelRoute& route, const std::array<std::uint8_t, N_LEAVES>& slot_of,
                             std::uint32_t* out_rows, std::uint8_t* out_slots) {
  const KernelForm form = util::cpu_has_avx512_vbmi2() ? KernelForm::Avx512
                          : util::cpu_has_avx2()       ? KernelForm::Avx2
                                                       : KernelForm::Portable;
  return route_and_gather(form, rows, b, e, leaf_map, route, slot_of, out_rows, out_slots);
}

void route_only(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* leaf_map,
                const LevelRoute& route) {
  if (rows == nullptr) {
    route_only_loops<true>(rows, b, e, leaf_map, route);
  } else {
    route_only_loops<false>(rows, b, e, leaf_map, route);
  }
}

}  // namespace kelvarion::engine::split
