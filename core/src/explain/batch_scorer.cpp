#include "explain/batch_scorer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "error.h"
#include "util/checked.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELVARION_SCORER_X86 1
#else
#define KELVARION_SCORER_X86 0
#endif

namespace kelvarion::explain {

namespace {

// The largest cell a walk over `feats` gives each raw feature: cell 0 for a feature outside the walk.
std::vector<std::uint64_t> largest_cells(std::span<const std::uint32_t> feats, const MergedGrids& grids) {
  std::vector<std::uint64_t> largest = util::alloc_vec<std::uint64_t>(grids.size(), "batch scorer cells", 0);
  for (const std::uint32_t f : feats) {
    if (f < grids.size()) largest[f] = grids.axes[f].n_cells() - 1;
  }
  return largest;
}

// Points [from, n) of a batch, one at a time.
template <std::size_t Rank>
void read_table(const Tensor& tensor, const double* dense, const std::array<const std::uint8_t*, 3>& rows,
                const std::array<std::uint64_t, 3>& extent, std::size_t from, std::size_t n, double* out) {
  for (std::size_t i = from; i < n; ++i) {
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < Rank; ++k) flat = flat * extent[k] + rows[k][i];
    out[i] = dense != nullptr ? dense[flat] : *tensor.at_flat(flat);
  }
}

#if KELVARION_SCORER_X86
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning and warns of the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Dense tables whose cells fit a signed 32-bit index: each lane's flat index built in a 32-bit word (every
// partial index is below the table's cell count, so no product wraps), then the cells gathered. A gather reads
// the very doubles the portable loop reads. Each returns the points it read, whole groups of its width: the
// portable loop reads the rest, so no lane beyond the batch is read.
template <std::size_t Rank>
__attribute__((target("avx512f"))) std::size_t read_dense_avx512(const double* dense,
                                                          const std::array<const std::uint8_t*, 3>& rows,
                                                          const std::array<std::uint64_t, 3>& extent, std::size_t n,
                                                          double* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512i flat = _mm512_setzero_si512();
    for (std::size_t k = 0; k < Rank; ++k) {
      const __m512i c = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i)));
      flat = _mm512_add_epi32(_mm512_mullo_epi32(flat, _mm512_set1_epi32(static_cast<int>(extent[k]))), c);
    }
    _mm512_storeu_pd(out + i, _mm512_i32gather_pd(_mm512_castsi512_si256(flat), dense, 8));
    _mm512_storeu_pd(out + i + 8, _mm512_i32gather_pd(_mm512_extracti64x4_epi64(flat, 1), dense, 8));
  }
  _mm256_zeroupper();
  return i;
}

template <std::size_t Rank>
__attribute__((target("avx2"))) std::size_t read_dense_avx2(const double* dense,
                                                            const std::array<const std::uint8_t*, 3>& rows,
                                                            const std::array<std::uint64_t, 3>& extent,
                                                            std::size_t n, double* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i flat = _mm256_setzero_si256();
    for (std::size_t k = 0; k < Rank; ++k) {
      const __m256i c = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k] + i)));
      flat = _mm256_add_epi32(_mm256_mullo_epi32(flat, _mm256_set1_epi32(static_cast<int>(extent[k]))), c);
    }
    _mm256_storeu_pd(out + i, _mm256_i32gather_pd(dense, _mm256_castsi256_si128(flat), 8));
    _mm256_storeu_pd(out + i + 4, _mm256_i32gather_pd(dense, _mm256_extracti128_si256(flat, 1), 8));
  }
  _mm256_zeroupper();
  return i;
}
#pragma GCC diagnostic pop

// The points the vector kernel read, from the first: whole groups of its width, none for the portable kernel.
template <std::size_t Rank>
std::size_t read_dense_with(LaneKernel kernel, const double* dense, const std::array<const std::uint8_t*, 3>& rows,
                            const std::array<std::uint64_t, 3>& extent, std::size_t n, double* out) {
  if (kernel == LaneKernel::Avx512) return read_dense_avx512<Rank>(dense, rows, extent, n, out);
  if (kernel == LaneKernel::Avx2) return read_dense_avx2<Rank>(dense, rows, extent, n, out);
  return 0;
}
#endif

template <std::size_t Rank>
void read_table_with(LaneKernel kernel, bool gather, const Tensor& tensor, const double* dense,
                     const std::array<const std::uint8_t*, 3>& rows, const std::array<std::uint64_t, 3>& extent,
                     std::size_t n, double* out) {
  std::size_t read = 0;
#if KELVARION_SCORER_X86
  if (gather) read = read_dense_with<Rank>(kernel, dense, rows, extent, n, out);
#else
  (void)kernel;
  (void)gather;
#endif
  read_table<Rank>(tensor, dense, rows, extent, read, n, out);
}

}  // namespace

BatchScorer::BatchScorer(std::vector<ScoredTable> tables, std::span<const FactoredTriple> triples,
                         std::span<const std::uint32_t> feats, const MergedGrids& grids, LaneKernel kernel)
    : kernel_(kernel) {
  if (!lane_kernel_available(kernel)) fail_internal("batch scorer kernel not available");
  const std::vector<std::uint64_t> largest = largest_cells(feats, grids);
  for (const std::uint32_t f : feats) {
    // Every cell must fit a lane byte, and every feature must have a cell slot.
    if (f >= grids.size() || grids.axes[f].n_cells() > 256) usable_ = false;
  }
  const auto reaches = [&](std::uint32_t raw, std::uint64_t size) {
    return raw < largest.size() && largest[raw] < size;
  };

  util::reserve_vec(tables_, tables.size(), "batch scorer tables");
  for (const ScoredTable& t : tables) {
    Table out;
    out.values = t.values;
    const Tensor& v = *t.values;
    out.rank = v.shape.size();
    if (out.rank > 3 || t.axes.size() != out.rank) {
      usable_ = false;
      break;
    }
    std::uint64_t cells = 1;
    for (std::size_t k = 0; k < out.rank; ++k) {
      out.raw[k] = t.axes[k].raw;
      out.extent[k] = v.shape[k];
      if (!reaches(out.raw[k], v.shape[k]) || __builtin_mul_overflow(cells, out.extent[k], &cells)) usable_ = false;
    }
    if (const auto* dense = std::get_if<DenseValues>(&v.data)) {
      if (dense->size() != cells) usable_ = false;
      out.dense = dense->data();
      // The vector kernels index cells in signed 32-bit words.
      out.gather = cells <= static_cast<std::uint64_t>(INT32_MAX);
    }
    if (!usable_) break;
    tables_.push_back(out);
  }

  util::reserve_vec(triples_, triples.size(), "batch scorer triples");
  for (const FactoredTriple& t : triples) {
    if (!usable_) break;
    std::optional<std::vector<StepCode>> steps = triple_steps(t);
    if (!steps) {
      usable_ = false;
      break;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      for (const TripleBox& box : t.boxes) {
        if (!reaches(t.axes[k].raw, box.masks[k].size())) usable_ = false;
      }
    }
    // A triple's boxes come from its trees, which repeat their splits often: each distinct box read once.
    merge_identical_steps(*steps);
    triples_.push_back(std::move(*steps));
  }
  if (!usable_) return;

  // The runs of eval_block, cut once for every block.
  for (std::size_t from = 0; from < n_items();) {
    const std::size_t last = std::min(n_items(), from + SCORER_CHUNK);
    std::size_t bytes = item_bytes(from);
    std::size_t to = from + 1;
    for (; to < last && item_bytes(to) <= SCORER_CHUNK_BYTES - std::min(bytes, SCORER_CHUNK_BYTES); ++to) {
      bytes += item_bytes(to);
    }
    util::with_alloc("batch scorer runs", [&] { run_ends_.push_back(to); });
    from = to;
  }
}

std::size_t BatchScorer::item_bytes(std::size_t item) const {
  if (item >= tables_.size()) return triples_[item - tables_.size()].size() * sizeof(StepCode);
  const Table& t = tables_[item];
  std::uint64_t cells = 1;
  for (std::size_t k = 0; k < t.rank; ++k) cells *= t.extent[k];  // checked against overflow when made
  return static_cast<std::size_t>(std::min<std::uint64_t>(cells, SIZE_MAX / sizeof(double)) * sizeof(double));
}

void BatchScorer::eval(const CheckBatch& batch, std::span<double> values) const {
  eval(batch, 0, n_items(), values);
}

void BatchScorer::eval(const CheckBatch& batch, std::size_t from, std::size_t to, std::span<double> values) const {
  if (!usable_ || !batch.cells_in_lanes() || from > to || to > n_items() || values.size() < (to - from) * STEP_LANES) {
    fail_internal("batch scorer read without its lanes");
  }
  const std::uint8_t* lanes = batch.cell_lanes();
  const std::size_t n = batch.size();
  double* out = values.data();
  for (std::size_t item = from; item < std::min(to, tables_.size()); ++item) {
    const Table& t = tables_[item];
    std::array<const std::uint8_t*, 3> rows{};
    for (std::size_t k = 0; k < t.rank; ++k) rows[k] = lanes + static_cast<std::size_t>(t.raw[k]) * STEP_LANES;
    switch (t.rank) {
      case 0:
        read_table_with<0>(kernel_, t.gather, *t.values, t.dense, rows, t.extent, n, out);
        break;
      case 1:
        read_table_with<1>(kernel_, t.gather, *t.values, t.dense, rows, t.extent, n, out);
        break;
      case 2:
        read_table_with<2>(kernel_, t.gather, *t.values, t.dense, rows, t.extent, n, out);
        break;
      default:
        read_table_with<3>(kernel_, t.gather, *t.values, t.dense, rows, t.extent, n, out);
        break;
    }
    out += STEP_LANES;
  }
  for (std::size_t item = std::max(from, tables_.size()); item < to; ++item) {
    std::fill(out, out + STEP_LANES, 0.0);
    sum_steps_with(kernel_, triples_[item - tables_.size()], lanes, std::span<double>(out, STEP_LANES));
    out += STEP_LANES;
  }
}

}  // namespace kelvarion::explain
