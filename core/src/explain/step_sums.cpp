#include "explain/step_sums.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <variant>

#include "error.h"
#include "explain/factored.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/cpu.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELVARION_STEP_X86 1
#else
#define KELVARION_STEP_X86 0
#endif

namespace kelvarion::explain {

namespace {

// A level low for codes c with (c - shift) mod 256 < limit: below or at `last` when the first low code is 1,
// and also the missing code 0 when `with_missing`.
bool set_level(StepCode& step, std::size_t d, std::uint32_t row, bool with_missing, std::uint32_t last) {
  step.row[d] = row;
  const std::uint32_t limit = with_missing ? last + 1 : last;
  if (limit > 255) return false;
  step.set_test(d, with_missing ? 0 : 1, static_cast<std::uint8_t>(limit));
  return true;
}

// The steps go in chunks: first the index bytes of every lane for each step of the chunk, in one
// fixed-width byte loop per step that the compiler vectorises; then sixteen lanes at a time take the chunk's
// steps with their sums held in registers, one index byte read and one value added per lane and step.
constexpr std::size_t PORTABLE_CHUNK = 16;
constexpr std::size_t PORTABLE_BLOCK = 16;

void sum_steps_portable(std::span<const StepCode> steps, const std::uint8_t* lanes, std::span<double> out) {
  alignas(64) std::uint8_t idx[PORTABLE_CHUNK][STEP_LANES];
  for (std::size_t from = 0; from < steps.size(); from += PORTABLE_CHUNK) {
    const std::size_t n = std::min(PORTABLE_CHUNK, steps.size() - from);
    for (std::size_t k = 0; k < n; ++k) {
      const StepCode& s = steps[from + k];
      const std::uint8_t* r0 = lanes + static_cast<std::size_t>(s.row[0]) * STEP_LANES;
      const std::uint8_t* r1 = lanes + static_cast<std::size_t>(s.row[1]) * STEP_LANES;
      const std::uint8_t* r2 = lanes + static_cast<std::size_t>(s.row[2]) * STEP_LANES;
      const std::uint8_t s0 = s.shift(0), s1 = s.shift(1), s2 = s.shift(2);
      const std::uint8_t l0 = s.limit(0), l1 = s.limit(1), l2 = s.limit(2);
      std::uint8_t* ix = idx[k];
      for (std::size_t i = 0; i < STEP_LANES; ++i) {
        const auto x0 = static_cast<std::uint8_t>(r0[i] - s0);
        const auto x1 = static_cast<std::uint8_t>(r1[i] - s1);
        const auto x2 = static_cast<std::uint8_t>(r2[i] - s2);
        ix[i] = static_cast<std::uint8_t>((x0 < l0 ? 1 : 0) | (x1 < l1 ? 2 : 0) | (x2 < l2 ? 4 : 0));
      }
    }
    for (std::size_t base = 0; base < STEP_LANES; base += PORTABLE_BLOCK) {
      double acc[PORTABLE_BLOCK];
#pragma GCC unroll 16
      for (std::size_t i = 0; i < PORTABLE_BLOCK; ++i) acc[i] = out[base + i];
      for (std::size_t k = 0; k < n; ++k) {
        const double* values = steps[from + k].values.data();
        const std::uint8_t* ix = idx[k] + base;
#pragma GCC unroll 16
        for (std::size_t i = 0; i < PORTABLE_BLOCK; ++i) acc[i] += values[ix[i]];
      }
#pragma GCC unroll 16
      for (std::size_t i = 0; i < PORTABLE_BLOCK; ++i) out[base + i] = acc[i];
    }
  }
}

#if KELVARION_STEP_X86
// g++ 12's own AVX-512 headers start some intrinsics from a deliberately undefined register, which its
// -Wmaybe-uninitialized then reports.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and warns of the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The three level tests of a step run on all 64 one-byte lanes at once; the finished indices select the
// step's values with in-register permutes, eight lanes at a time. vpermpd reads only the low three bits of
// each 64-bit index, so shifting the index bytes right by 8 g brings lane 8 j + g into 64-bit lane j: the
// accumulator g holds lanes g, 8 + g, ..., 56 + g, and each lane still adds the steps one after another.
__attribute__((target("avx512f,avx512bw"))) void sum_steps_avx512(std::span<const StepCode> steps,
                                                                  const std::uint8_t* lanes, std::span<double> out) {
  alignas(64) double by_group[8][8];
  for (std::size_t g = 0; g < 8; ++g) {
    for (std::size_t j = 0; j < 8; ++j) by_group[g][j] = out[8 * j + g];
  }
  __m512d acc[8];
  for (std::size_t g = 0; g < 8; ++g) acc[g] = _mm512_load_pd(by_group[g]);
  for (const StepCode& s : steps) {
    __m512i idx = _mm512_setzero_si512();
    for (std::size_t d = 0; d < 3; ++d) {
      const __m512i v = _mm512_loadu_si512(lanes + static_cast<std::size_t>(s.row[d]) * STEP_LANES);
      const __m512i x = _mm512_sub_epi8(v, _mm512_set1_epi32(static_cast<int>(s.shift_word[d])));
      const __mmask64 low = _mm512_cmplt_epu8_mask(x, _mm512_set1_epi32(static_cast<int>(s.limit_word[d])));
      idx = _mm512_mask_add_epi8(idx, low, idx, _mm512_set1_epi8(static_cast<char>(1u << d)));
    }
    const __m512d values = _mm512_loadu_pd(s.values.data());
#pragma GCC unroll 8
    for (std::size_t g = 0; g < 8; ++g) {
      acc[g] = _mm512_add_pd(acc[g], _mm512_permutexvar_pd(idx, values));
      idx = _mm512_srli_epi64(idx, 8);
    }
  }
  for (std::size_t g = 0; g < 8; ++g) _mm512_store_pd(by_group[g], acc[g]);
  _mm256_zeroupper();
  for (std::size_t g = 0; g < 8; ++g) {
    for (std::size_t j = 0; j < 8; ++j) out[8 * j + g] = by_group[g][j];
  }
}
#pragma GCC diagnostic pop

// Each half of 32 lanes runs the whole step list with its sums in eight registers. A level test is an
// unsigned byte compare: x >= limit exactly when max(x, limit) == x. The values are split into a table of
// their low and one of their high 32-bit words; vpermd reads only the low three bits of each 32-bit index,
// so shifting the index words right by 8 r brings lane 4 k + r into word k, and the in-lane interleave of the
// two permuted tables gives back the doubles of words k = 0, 1, 4, 5 in one register and 2, 3, 6, 7 in the
// other. The split leaves value i at table position i with bits 1 and 2 swapped, so the levels set those
// position bits. Each lane still adds the steps one after another.
__attribute__((target("avx2"))) void sum_steps_avx2(std::span<const StepCode> steps, const std::uint8_t* lanes,
                                                    std::span<double> out) {
  constexpr std::size_t WORDS[2][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}};
  constexpr char POSITION_BIT[3] = {1, 4, 2};
  for (std::size_t base = 0; base < STEP_LANES; base += 32) {
    alignas(32) double by_reg[8][4];
    for (std::size_t r = 0; r < 4; ++r) {
      for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t e = 0; e < 4; ++e) by_reg[2 * r + h][e] = out[base + 4 * WORDS[h][e] + r];
      }
    }
    __m256d acc[8];
    for (std::size_t j = 0; j < 8; ++j) acc[j] = _mm256_load_pd(by_reg[j]);
    for (const StepCode& s : steps) {
      __m256i idx = _mm256_setzero_si256();
      for (std::size_t d = 0; d < 3; ++d) {
        const __m256i v = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(lanes + static_cast<std::size_t>(s.row[d]) * STEP_LANES + base));
        const __m256i x = _mm256_sub_epi8(v, _mm256_set1_epi32(static_cast<int>(s.shift_word[d])));
        const __m256i high = _mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi32(static_cast<int>(s.limit_word[d]))), x);
        idx = _mm256_or_si256(idx, _mm256_andnot_si256(high, _mm256_set1_epi8(POSITION_BIT[d])));
      }
      const __m256 v0 = _mm256_castpd_ps(_mm256_loadu_pd(s.values.data()));
      const __m256 v1 = _mm256_castpd_ps(_mm256_loadu_pd(s.values.data() + 4));
      const __m256i low_words = _mm256_castps_si256(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m256i high_words = _mm256_castps_si256(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)));
#pragma GCC unroll 4
      for (std::size_t r = 0; r < 4; ++r) {
        const __m256i lw = _mm256_permutevar8x32_epi32(low_words, idx);
        const __m256i hw = _mm256_permutevar8x32_epi32(high_words, idx);
        acc[2 * r] = _mm256_add_pd(acc[2 * r], _mm256_castsi256_pd(_mm256_unpacklo_epi32(lw, hw)));
        acc[2 * r + 1] = _mm256_add_pd(acc[2 * r + 1], _mm256_castsi256_pd(_mm256_unpackhi_epi32(lw, hw)));
        idx = _mm256_srli_epi32(idx, 8);
      }
    }
    for (std::size_t j = 0; j < 8; ++j) _mm256_store_pd(by_reg[j], acc[j]);
    for (std::size_t r = 0; r < 4; ++r) {
      for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t e = 0; e < 4; ++e) out[base + 4 * WORDS[h][e] + r] = by_reg[2 * r + h][e];
      }
    }
  }
  _mm256_zeroupper();
}
#endif

}  // namespace

LaneKernel fastest_lane_kernel() {
  static const LaneKernel best = lane_kernel_available(LaneKernel::Avx512) ? LaneKernel::Avx512
                                 : lane_kernel_available(LaneKernel::Avx2) ? LaneKernel::Avx2
                                                                           : LaneKernel::Portable;
  return best;
}

std::optional<StepCode> tree_step(float alpha, const engine::ObliviousTree& tree) {
  if (tree.splits.size() > engine::MAX_DEPTH) return std::nullopt;
  StepCode step;
  for (std::size_t d = 0; d < tree.splits.size(); ++d) {
    const engine::Split& s = tree.splits[d];
    if (!set_level(step, d, s.axis, s.missing_left, s.bin_le)) return std::nullopt;
  }
  for (std::size_t l = 0; l < engine::N_LEAVES; ++l) {
    step.values[l] = static_cast<double>(alpha) * static_cast<double>(tree.leaves[l]);
  }
  return step;
}

namespace {

// A step's levels in a canonical order: each level's test packed in a word (0 for a never-low level, which
// reads nothing), the words ascending, with the level each came from.
struct CanonicalLevels {
  std::array<std::uint64_t, 3> tests{};
  std::array<std::uint8_t, 3> level{};
};

CanonicalLevels canonical_levels(const StepCode& s) {
  std::array<std::pair<std::uint64_t, std::uint8_t>, 3> by_test{};
  for (std::size_t d = 0; d < 3; ++d) {
    const std::uint64_t test = s.limit(d) == 0 ? 0
                                               : (std::uint64_t{s.row[d]} << 16) | (std::uint64_t{s.shift(d)} << 8) |
                                                     std::uint64_t{s.limit(d)};
    by_test[d] = {test, static_cast<std::uint8_t>(d)};
  }
  std::sort(by_test.begin(), by_test.end());
  CanonicalLevels out;
  for (std::size_t c = 0; c < 3; ++c) {
    out.tests[c] = by_test[c].first;
    out.level[c] = by_test[c].second;
  }
  return out;
}

struct TestsHash {
  std::size_t operator()(const std::array<std::uint64_t, 3>& t) const {
    std::uint64_t h = 0;
    for (const std::uint64_t w : t) h = (h ^ w) * 0x9e3779b97f4a7c15ULL + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

void merge_identical_steps(std::vector<StepCode>& steps) {
  std::unordered_map<std::array<std::uint64_t, 3>, std::size_t, TestsHash> first;
  util::with_alloc("merged steps", [&] { first.reserve(steps.size()); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i % util::ITEMS_PER_CANCEL_CHECK == 0) util::check_cancel();
    const CanonicalLevels levels = canonical_levels(steps[i]);
    const auto [at, added] = util::with_alloc("merged steps", [&] { return first.try_emplace(levels.tests, kept); });
    if (added) {
      steps[kept++] = steps[i];
      continue;
    }
    // Canonical level c is level levels.level[c] here and level to.level[c] in the kept step: index bit
    // to.level[c] there is bit levels.level[c] here. Both steps read only indices whose never-low bits are 0.
    StepCode& kept_step = steps[at->second];
    const CanonicalLevels to = canonical_levels(kept_step);
    for (std::size_t ix = 0; ix < 8; ++ix) {
      std::size_t from = 0;
      for (std::size_t c = 0; c < 3; ++c) from |= ((ix >> to.level[c]) & 1u) << levels.level[c];
      kept_step.values[ix] += steps[i].values[from];
    }
  }
  steps.resize(kept);
}

bool set_level_from_mask(StepCode& step, std::size_t d, std::uint32_t row, std::span<const std::uint8_t> low) {
  if (d >= 3 || low.empty()) return false;
  std::size_t last = 0;
  while (last + 1 < low.size() && low[last + 1] != 0) ++last;
  for (std::size_t u = last + 1; u < low.size(); ++u) {
    if (low[u] != 0) return false;
  }
  return last <= 255 && set_level(step, d, row, low[0] != 0, static_cast<std::uint32_t>(last));
}

std::optional<std::vector<StepCode>> triple_steps(const FactoredTriple& triple) {
  if (triple.axes.size() != 3) return std::nullopt;
  std::vector<StepCode> steps;
  util::reserve_vec(steps, triple.boxes.size(), "factored box steps");
  for (const TripleBox& box : triple.boxes) {
    StepCode step;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!set_level_from_mask(step, k, triple.axes[k].raw, box.masks[k])) return std::nullopt;
    }
    step.values = box.octants;
    steps.push_back(step);
  }
  return steps;
}

std::optional<CellBlocks> CellBlocks::over(std::span<const std::uint32_t> shape) {
  CellBlocks out;
  if (shape.size() > out.shape_.size()) return std::nullopt;
  out.rank_ = shape.size();
  for (std::size_t p = 0; p < shape.size(); ++p) {
    if (shape[p] == 0 || shape[p] > 256) return std::nullopt;
    out.shape_[p] = shape[p];
    out.cells_ *= shape[p];
  }
  return out;
}

std::size_t CellBlocks::next() {
  if (next_start_ >= cells_) return 0;
  start_ = next_start_;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(STEP_LANES, cells_ - start_));
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t p = 0; p < rank_; ++p) lanes_[p * STEP_LANES + i] = static_cast<std::uint8_t>(coord_[p]);
    for (std::size_t p = rank_; p-- > 0;) {
      if (++coord_[p] < shape_[p]) break;
      coord_[p] = 0;
    }
  }
  next_start_ = start_ + m;
  return m;
}

bool add_steps_in_lanes(std::span<const StepCode> steps, Tensor& t) {
  auto* dense = std::get_if<DenseValues>(&t.data);
  std::optional<CellBlocks> blocks = CellBlocks::over(t.shape);
  if (dense == nullptr || !blocks || blocks->cells() != dense->size()) return false;
  alignas(64) std::array<double, STEP_LANES> acc{};
  util::CancelMeter meter;
  while (const std::size_t m = blocks->next()) {
    meter.add(STEP_LANES * std::max<std::size_t>(steps.size(), 1));
    const auto start = static_cast<std::ptrdiff_t>(blocks->start());
    std::copy(dense->begin() + start, dense->begin() + start + static_cast<std::ptrdiff_t>(m), acc.begin());
    sum_steps(steps, blocks->lanes(), acc);
    std::copy(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(m), dense->begin() + start);
  }
  return true;
}

bool lane_kernel_available(LaneKernel kernel) {
  switch (kernel) {
    case LaneKernel::Portable:
      return true;
    case LaneKernel::Avx2:
#if KELVARION_STEP_X86
      return util::cpu_has_avx2();
#else
      return false;
#endif
    case LaneKernel::Avx512:
#if KELVARION_STEP_X86
      return util::cpu_has_avx512();
#else
      return false;
#endif
  }
  return false;
}

void sum_steps_with(LaneKernel kernel, std::span<const StepCode> steps, const std::uint8_t* lanes,
                    std::span<double> acc) {
  if (acc.size() < STEP_LANES) fail_internal("step sums output shorter than a batch");
#if KELVARION_STEP_X86
  if (kernel == LaneKernel::Avx512) {
    sum_steps_avx512(steps, lanes, acc);
    return;
  }
  if (kernel == LaneKernel::Avx2) {
    sum_steps_avx2(steps, lanes, acc);
    return;
  }
#else
  (void)kernel;
#endif
  sum_steps_portable(steps, lanes, acc);
}

void sum_steps(std::span<const StepCode> steps, const std::uint8_t* lanes, std::span<double> acc) {
  sum_steps_with(fastest_lane_kernel(), steps, lanes, acc);
}

}  // namespace kelvarion::explain
