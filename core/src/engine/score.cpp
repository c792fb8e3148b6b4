// Scoring of binned rows. Raw scores accumulate in f32 in a fixed order (intercept plus offset, trees in
// ensemble order, correction tables in table order), which fixes the results bit for bit.
#include "engine/score.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>  // util/checked.h names std::length_error
#include <vector>

#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/cpu.h"
#include "util/exp_f32.h"
#include "util/numfmt.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELVARION_SCORE_AVX2 1
#else
#define KELVARION_SCORE_AVX2 0
#endif

namespace kelvarion::engine {

namespace {

using util::str;

// Rows per block of the full-matrix scorer: the output block stays in cache while every tree adds to it.
// Each row still sees exactly the additions of the row-by-row order, so the block size never changes bits.
constexpr std::size_t SCORE_BLOCK_ROWS = 2048;

// What a scoring call's set-up costs for each tree or correction table, whatever the rows (split columns
// allocated, a plan, cells laid out), in row-steps of about the same time.
constexpr std::uint64_t SET_UP_STEPS = 2048;

// Trees set up between two checks for cancellation: a fraction of a millisecond. The set-up loops check only
// between pieces: even a call that finds no scope costs a one-row prediction of a few hundred trees measurably.
constexpr std::size_t TREES_PER_SET_UP_CHECK = 1024;

// Rows between two cancellation checks in the passes over the predictions (inverse link, softmax).
constexpr std::size_t ROWS_PER_CANCEL_CHECK = std::size_t{1} << 20;

// cell * extent + add in u64; a validated model cannot overflow it.
std::uint64_t next_cell(std::uint64_t cell, std::uint64_t extent, std::uint64_t add) {
  std::uint64_t r;
  if (__builtin_mul_overflow(cell, extent, &r) || __builtin_add_overflow(r, add, &r)) {
    fail_internal("correction cell index overflow");
  }
  return r;
}

// Clamp of an exponential argument to [-30, 30] that lets NaN through.
float clamp_exp_arg(float x) { return x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x); }

float inverse_link(loss::Link link, float x) {
  switch (link) {
    case loss::Link::Identity: return x;
    case loss::Link::Log: return util::exp_f32(clamp_exp_arg(x));
    case loss::Link::Logit:
      if (x >= 0.0f) return 1.0f / (1.0f + util::exp_f32(-std::min(x, 30.0f)));
      {
        // x < 0 or NaN: the branch that never overflows.
        const float e = util::exp_f32(x < -30.0f ? -30.0f : x);
        return e / (e + 1.0f);
      }
  }
  return x;
}

// One tree as the block kernels read it: its split columns in level order, each level's test in the form
// "code + shift <= limit" in wrapping u8 arithmetic with the bit it sets, and the leaves already multiplied by
// the tree's weight. Each product alpha * leaf is rounded to f32 exactly as it would be row by row, so adding
// a premultiplied leaf gives the row the same bits.
struct TreePlan {
  std::array<const std::uint8_t*, MAX_DEPTH> cols{};
  std::array<std::uint8_t, MAX_DEPTH> shift{};
  std::array<std::uint8_t, MAX_DEPTH> limit{};
  std::array<std::uint8_t, MAX_DEPTH> bit{};
  std::uint32_t depth = 0;
  std::array<float, N_LEAVES> scaled{};
};

TreePlan plan_of(float alpha, const ObliviousTree& tree, const SplitColumns& cols) {
  TreePlan p;
  p.depth = static_cast<std::uint32_t>(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Split& s = tree.splits[i];
    p.cols[i] = cols[i].data();
    if (s.missing_left) {
      // code <= bin_le, the missing code 0 included.
      p.shift[i] = 0;
      p.limit[i] = s.bin_le;
      p.bit[i] = static_cast<std::uint8_t>(1u << i);
    } else if (s.bin_le > 0) {
      // code - 1 <= bin_le - 1: the missing code wraps to 255, above every limit.
      p.shift[i] = 0xff;
      p.limit[i] = static_cast<std::uint8_t>(s.bin_le - 1);
      p.bit[i] = static_cast<std::uint8_t>(1u << i);
    } else {
      // bin_le 0 with the missing code going right: no row goes left, the level's bit stays clear.
      p.shift[i] = 0;
      p.limit[i] = 0;
      p.bit[i] = 0;
    }
  }
  for (std::size_t k = 0; k < N_LEAVES; ++k) p.scaled[k] = alpha * tree.leaves[k];
  return p;
}

// Leaf indices of rows [start, end) as bytes, with the level tests as masks: a loop of byte operations the
// compiler vectorises. The tests are copied to locals so that the stores cannot be taken to change them.
// `Levels` is a TreePlan or the PairLevels of two trees.
template <std::uint32_t D, class Levels>
void leaf_indices(const Levels& p, std::size_t start, std::size_t end, std::uint8_t* idx) {
  const auto cols = p.cols;
  const auto shift = p.shift;
  const auto limit = p.limit;
  const auto bit = p.bit;
  for (std::size_t r = start; r < end; ++r) {
    std::uint8_t v = 0;
    for (std::uint32_t i = 0; i < D; ++i) {
      const auto x = static_cast<std::uint8_t>(cols[i][r] + shift[i]);
      const auto mask = static_cast<std::uint8_t>(0u - static_cast<unsigned>(x <= limit[i]));
      v = static_cast<std::uint8_t>(v | (mask & bit[i]));
    }
    idx[r - start] = v;
  }
}

template <std::uint32_t D>
void add_tree_portable(const TreePlan& p, std::size_t start, std::size_t end, float* out) {
  std::array<std::uint8_t, SCORE_BLOCK_ROWS> idx;
  for (std::size_t from = start; from < end; from += SCORE_BLOCK_ROWS) {
    const std::size_t to = std::min(end, from + SCORE_BLOCK_ROWS);
    leaf_indices<D>(p, from, to, idx.data());
    for (std::size_t r = from; r < to; ++r) out[r] = out[r] + p.scaled[idx[r - from]];
  }
}

// Trees whose leaves a row picks in one pass: each row's value is loaded and stored once per group instead
// of once per tree, and its additions still run tree after tree. The trees go in pairs: one byte holds both
// leaf indices (the second tree's three bits above the first's), and one 8-byte load from the pair's table of
// 64 leaf pairs fetches both leaves, so that four rows take four such loads and a few shuffles per pair.
constexpr std::size_t TREE_GROUP = 8;
constexpr std::size_t GROUP_PAIRS = TREE_GROUP / 2;
constexpr std::size_t PAIR_CELLS = N_LEAVES * N_LEAVES;

// Trees a block passes through between two looks at the cancellation meter: a full block through them is
// WORK_PER_CANCEL_CHECK tree-rows, so that a block through many trees is checked within itself about as often
// as blocks through few trees are between them. A multiple of the portable kernel's group, which keeps its
// groups whole.
constexpr std::size_t TREES_PER_CANCEL_LOOK = util::WORK_PER_CANCEL_CHECK / SCORE_BLOCK_ROWS;
static_assert(TREES_PER_CANCEL_LOOK > 0 && TREES_PER_CANCEL_LOOK % TREE_GROUP == 0);

using Float2 = float __attribute__((vector_size(8)));
using Float4 = float __attribute__((vector_size(16)));
using PairIndices = std::array<std::array<std::uint8_t, SCORE_BLOCK_ROWS>, GROUP_PAIRS>;

// The level tests of two trees as one: the second tree's bits three above the first's, so that one byte
// holds both leaf indices.
struct PairLevels {
  std::array<const std::uint8_t*, 2 * MAX_DEPTH> cols{};
  std::array<std::uint8_t, 2 * MAX_DEPTH> shift{};
  std::array<std::uint8_t, 2 * MAX_DEPTH> limit{};
  std::array<std::uint8_t, 2 * MAX_DEPTH> bit{};
  std::uint32_t depth = 0;
};

PairLevels pair_levels(const TreePlan& first, const TreePlan& second) {
  PairLevels p;
  for (const TreePlan* t : {&first, &second}) {
    const unsigned up = t == &first ? 0 : MAX_DEPTH;
    for (std::uint32_t i = 0; i < t->depth; ++i) {
      p.cols[p.depth] = t->cols[i];
      p.shift[p.depth] = t->shift[i];
      p.limit[p.depth] = t->limit[i];
      p.bit[p.depth] = static_cast<std::uint8_t>(t->bit[i] << up);
      ++p.depth;
    }
  }
  return p;
}

// leaf_indices for the depth of p, up to as many levels as it can hold.
template <std::uint32_t D = 0, class Levels>
void leaf_indices_any(const Levels& p, std::size_t start, std::size_t end, std::uint8_t* idx) {
  if constexpr (D == std::tuple_size_v<decltype(Levels::cols)>) {
    leaf_indices<D>(p, start, end, idx);
  } else if (p.depth == D) {
    leaf_indices<D>(p, start, end, idx);
  } else {
    leaf_indices_any<D + 1>(p, start, end, idx);
  }
}

// The 64 leaf pairs of trees (2j, 2j + 1), indexed by the pair's index byte.
using PairTable = std::array<float, PAIR_CELLS * 2>;

// Pairs laid out between two checks for cancellation (none before the first): a fraction of a millisecond.
constexpr std::size_t PAIRS_PER_CANCEL_CHECK = 4096;

std::vector<PairTable> pair_tables(std::span<const TreePlan> plans) {
  std::vector<PairTable> out = util::alloc_vec<PairTable>(plans.size() / 2, "score pair tables");
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (j > 0 && j % PAIRS_PER_CANCEL_CHECK == 0) util::check_cancel();
    const TreePlan& first = plans[2 * j];
    const TreePlan& second = plans[2 * j + 1];
    for (std::size_t c = 0; c < PAIR_CELLS; ++c) {
      out[j][2 * c] = first.scaled[c % N_LEAVES];
      out[j][2 * c + 1] = second.scaled[c / N_LEAVES];
    }
  }
  return out;
}

// Rows [0, n) of a block: each row adds the first then the second leaf of every pair, pair after pair, in
// four-row vectors (each lane the row's own f32 additions) and the last rows one by one. A step takes
// several four-row vectors so that their chains of additions overlap.
constexpr std::size_t STEP_VECTORS = 4;

template <std::size_t P>
void add_pair_leaves(const PairTable* tables, const PairIndices& idx, std::size_t n, float* out) {
  constexpr std::size_t STEP = 4 * STEP_VECTORS;
  std::size_t i = 0;
  for (; i + STEP <= n; i += STEP) {
    std::array<Float4, STEP_VECTORS> a;
    std::memcpy(a.data(), out + i, sizeof a);
    for (std::size_t j = 0; j < P; ++j) {
      const float* const t = tables[j].data();
      const std::uint8_t* const c = idx[j].data() + i;
      for (std::size_t q = 0; q < STEP_VECTORS; ++q) {
        Float2 p0, p1, p2, p3;
        std::memcpy(&p0, t + 2 * std::size_t{c[4 * q]}, sizeof p0);
        std::memcpy(&p1, t + 2 * std::size_t{c[4 * q + 1]}, sizeof p1);
        std::memcpy(&p2, t + 2 * std::size_t{c[4 * q + 2]}, sizeof p2);
        std::memcpy(&p3, t + 2 * std::size_t{c[4 * q + 3]}, sizeof p3);
        const Float4 lo = __builtin_shufflevector(p0, p1, 0, 1, 2, 3);
        const Float4 hi = __builtin_shufflevector(p2, p3, 0, 1, 2, 3);
        a[q] = a[q] + __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
        a[q] = a[q] + __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
      }
    }
    std::memcpy(out + i, a.data(), sizeof a);
  }
  for (; i < n; ++i) {
    float a = out[i];
    for (std::size_t j = 0; j < P; ++j) {
      const float* const t = tables[j].data() + 2 * std::size_t{idx[j][i]};
      a = a + t[0];
      a = a + t[1];
    }
    out[i] = a;
  }
}

// `tables` holds pair_tables(plans).
void add_trees_portable(std::span<const TreePlan> plans, std::span<const PairTable> tables, std::size_t start,
                        std::size_t end, float* out) {
  PairIndices idx;
  for (std::size_t from = start; from < end; from += SCORE_BLOCK_ROWS) {
    const std::size_t to = std::min(end, from + SCORE_BLOCK_ROWS);
    const std::size_t n = to - from;
    float* const o = out + from;
    for (std::size_t t0 = 0; t0 < plans.size(); t0 += TREE_GROUP) {
      const std::size_t k = std::min(TREE_GROUP, plans.size() - t0);
      const std::size_t pairs = k / 2;
      for (std::size_t j = 0; j < pairs; ++j) {
        leaf_indices_any(pair_levels(plans[t0 + 2 * j], plans[t0 + 2 * j + 1]), from, to, idx[j].data());
      }
      const PairTable* const t = tables.data() + t0 / 2;
      switch (pairs) {
        case 0: break;
        case 1: add_pair_leaves<1>(t, idx, n, o); break;
        case 2: add_pair_leaves<2>(t, idx, n, o); break;
        case 3: add_pair_leaves<3>(t, idx, n, o); break;
        default: add_pair_leaves<4>(t, idx, n, o); break;
      }
      // A group's odd last tree (the model's last) alone, after the pairs before it.
      if (k % 2 == 1) {
        const TreePlan& last = plans[t0 + k - 1];
        leaf_indices_any(last, from, to, idx[0].data());
        for (std::size_t i = 0; i < n; ++i) o[i] = o[i] + last.scaled[idx[0][i]];
      }
    }
  }
}

#if KELVARION_SCORE_AVX2
// Thirty-two rows per step. The level tests run on the one-byte codes themselves ("code + shift <= limit" as
// a saturating subtraction that leaves 0), which keeps the work off the shuffle unit; only the finished leaf
// indices are widened, eight at a time, to pick the leaf from the eight premultiplied leaves with one
// in-register permute. Every row then makes the f32 addition of the portable kernel, so the bits agree.
template <std::uint32_t D>
__attribute__((target("avx2"))) void add_tree_avx2(const TreePlan& p, std::size_t start, std::size_t end,
                                                   float* out) {
  const __m256 leaves = _mm256_loadu_ps(p.scaled.data());
  __m256i shift[MAX_DEPTH];
  __m256i limit[MAX_DEPTH];
  __m256i bit[MAX_DEPTH];
  for (std::uint32_t i = 0; i < D; ++i) {
    shift[i] = _mm256_set1_epi8(static_cast<char>(p.shift[i]));
    limit[i] = _mm256_set1_epi8(static_cast<char>(p.limit[i]));
    bit[i] = _mm256_set1_epi8(static_cast<char>(p.bit[i]));
  }
  const __m256i zero = _mm256_setzero_si256();
  alignas(32) std::uint8_t idx_bytes[32];
  std::size_t r = start;
  for (; r + 32 <= end; r += 32) {
    __m256i idx = zero;
    for (std::uint32_t i = 0; i < D; ++i) {
      const __m256i code = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.cols[i] + r));
      const __m256i x = _mm256_add_epi8(code, shift[i]);
      const __m256i left = _mm256_cmpeq_epi8(_mm256_subs_epu8(x, limit[i]), zero);
      idx = _mm256_or_si256(idx, _mm256_and_si256(left, bit[i]));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx_bytes), idx);
    for (std::size_t q = 0; q < 4; ++q) {
      const __m256i lane_idx =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx_bytes + 8 * q)));
      const __m256 leaf = _mm256_permutevar8x32_ps(leaves, lane_idx);
      float* o = out + r + 8 * q;
      _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), leaf));
    }
  }
  // g++ 12 leaves the upper halves dirty on the tail call below, and every later SSE instruction of the
  // caller (the inverse link's exp, for one) would then run many times slower.
  _mm256_zeroupper();
  add_tree_portable<D>(p, r, end, out);
}

__attribute__((target("avx2"))) void add_trees_avx2(std::span<const TreePlan> plans, std::size_t start,
                                                    std::size_t end, float* out) {
  for (const TreePlan& p : plans) {
    switch (p.depth) {
      case 0: add_tree_portable<0>(p, start, end, out); break;
      case 1: add_tree_avx2<1>(p, start, end, out); break;
      case 2: add_tree_avx2<2>(p, start, end, out); break;
      default: add_tree_avx2<3>(p, start, end, out); break;
    }
  }
}
#endif

}  // namespace

float ObliviousTree::lookup(std::span<const std::uint8_t> row) const {
  if (splits.empty()) return leaves[0];
  for (const Split& s : splits) {
    if (s.axis >= row.size()) throw PbError::shape_mismatch(str("row has no axis ", s.axis, " for tree lookup"));
  }
  std::uint64_t idx = 0;
  for (std::size_t i = 0; i < splits.size(); ++i) {
    if (!split_goes_left(splits[i], row[splits[i].axis])) continue;
    if (i >= MAX_DEPTH) fail_internal("oblivious leaf index escaped 0..8");
    idx |= std::uint64_t{1} << i;
  }
  return leaves[idx];
}

SplitColumns tree_split_columns(const ObliviousTree& tree, std::span<const std::vector<std::uint8_t>> columns) {
  SplitColumns cols;
  util::reserve_vec(cols, tree.splits.size(), "tree split columns");
  for (const Split& s : tree.splits) {
    if (s.axis >= columns.size()) fail_internal("tree scorer: split axis out of range");
    cols.emplace_back(columns[s.axis]);
  }
  return cols;
}

std::uint32_t tree_leaf_index_for_row_with_columns(const ObliviousTree& tree,
                                                   std::span<const std::span<const std::uint8_t>> split_columns,
                                                   std::size_t row) {
  if (split_columns.size() != tree.splits.size()) fail_internal("tree scorer: split column count mismatch");
  std::uint32_t idx = 0;
  for (std::size_t i = 0; i < split_columns.size(); ++i) {
    if (row >= split_columns[i].size()) fail_internal("tree scorer: row out of split column");
    if (!split_goes_left(tree.splits[i], split_columns[i][row])) continue;
    if (i >= MAX_DEPTH) fail_internal("tree scorer: leaf index escaped 0..8");
    idx |= std::uint32_t{1} << i;
  }
  return idx;
}

double Model::correction_delta(std::span<const std::uint8_t> row) const {
  if (!correction) return 0.0;
  double sum = 0.0;
  for (const CorrectionTable& table : correction->tables) {
    std::uint64_t cell = 0;
    for (std::size_t k = 0; k < table.axes.size(); ++k) {
      const std::uint32_t axis = table.axes[k];
      if (axis >= row.size()) throw PbError::shape_mismatch(str("row has no axis ", axis, " for correction lookup"));
      if (k >= table.bin_to_cell.size()) fail_internal("correction bin_to_cell shorter than axes");
      const std::uint8_t b = row[axis];
      const std::vector<std::uint32_t>& map = table.bin_to_cell[k];
      if (b >= map.size()) {
        throw PbError::invalid_input(str("correction: model bin ", b, " outside bin_to_cell for axis ", axis));
      }
      if (k >= table.shape.size()) fail_internal("correction shape shorter than axes");
      cell = next_cell(cell, table.shape[k], map[b]);
    }
    if (cell >= table.values.size()) fail_internal("correction flat index escaped values");
    sum += table.values[cell];
  }
  return sum;
}

double Model::ensemble_f64(std::span<const std::uint8_t> row) const {
  double v = static_cast<double>(f0);
  for (const auto& [alpha, tree] : trees) v += static_cast<double>(alpha) * static_cast<double>(tree.lookup(row));
  return v + correction_delta(row);
}

void Model::validate_binned_matrix(const data::BinnedMatrix& m) const {
  const std::size_t n_cols = m.columns.size();
  if (n_cols != grids.size()) {
    throw PbError::shape_mismatch(str("matrix has ", n_cols, " columns, model has ", grids.size(), " features"));
  }
  // BorderGrid equality compares borders as f32, so a border -0.0 matches 0.0.
  if (m.grids.size() != n_cols || m.grids != grids) {
    throw PbError::shape_mismatch("matrix grids do not match model grids");
  }
  if (m.provenance != provenance) throw PbError::shape_mismatch("matrix provenance does not match model provenance");
  for (std::size_t c = 0; c < n_cols; ++c) {
    const std::vector<std::uint8_t>& col = m.columns[c];
    if (col.size() != m.n_rows) {
      throw PbError::shape_mismatch(str("column ", c, " len ", col.size(), " != n_rows ", m.n_rows));
    }
    if (c >= grids.size()) fail_internal("model grid disappeared during score validation");
    const std::uint16_t n_bins = grids[c].n_bins;
    // The largest code first, in a loop without an exit that vectorises; only a column that holds a code
    // outside the grid is walked again to name its first such row.
    std::uint8_t largest = 0;
    for (const std::uint8_t code : col) largest = std::max(largest, code);
    if (largest < n_bins) continue;
    for (std::size_t r = 0; r < col.size(); ++r) {
      if (col[r] >= n_bins) {
        throw PbError::invalid_input(
            str("column ", c, " row ", r, " bin ", col[r], " outside grid n_bins ", n_bins));
      }
    }
  }
}

bool score_kernel_available(ScoreKernel kernel) {
  switch (kernel) {
    case ScoreKernel::Portable: return true;
    case ScoreKernel::Avx2:
#if KELVARION_SCORE_AVX2
      return util::cpu_has_avx2();
#else
      return false;
#endif

  }
  return false;
}

namespace {

ScoreKernel fastest_kernel() {
  static const ScoreKernel best =
      score_kernel_available(ScoreKernel::Avx2) ? ScoreKernel::Avx2 : ScoreKernel::Portable;
  return best;
}

}  // namespace

void score_trees_prevalidated_with(ScoreKernel kernel, const Model& model, const data::BinnedMatrix& m,
                                   std::optional<std::span<const float>> offset, std::span<float> out) {
  if (!score_kernel_available(kernel)) fail_internal("score kernel unavailable on this processor");
  const std::size_t n = m.n_rows;
  if (out.size() != n) throw PbError::shape_mismatch(str("out len ", out.size(), " != n_rows ", n));
  if (offset && offset->size() != n) {
    throw PbError::shape_mismatch(str("offset len ", offset->size(), " != n_rows ", n));
  }

  // Work is counted in row-steps (a row through one tree, one correction axis or table, or its intercept) and
  // the set-up of trees and tables, so that the checks come as often for a few rows through many trees or
  // tables as for many rows through few.
  util::CancelMeter meter;
  const std::size_t n_trees = model.trees.size();
  std::vector<SplitColumns> tree_cols;
  util::reserve_vec(tree_cols, n_trees, "tree split columns");
  for (std::size_t begin = 0; begin < n_trees; begin += TREES_PER_SET_UP_CHECK) {
    if (begin > 0) util::check_cancel();
    const std::size_t end = std::min(n_trees, begin + TREES_PER_SET_UP_CHECK);
    for (std::size_t t = begin; t < end; ++t) tree_cols.push_back(tree_split_columns(model.trees[t].second, m.columns));
  }

  // Correction cells, column by column, before the row loop.
  const std::optional<CorrectionBank>& correction = model.correction;
  std::vector<std::vector<std::uint64_t>> cells;
  if (correction) {
    util::reserve_vec(cells, correction->tables.size(), "correction cells");
    for (const CorrectionTable& table : correction->tables) {
      meter.add(SET_UP_STEPS + static_cast<std::uint64_t>(n) * (table.axes.size() + 1));
      std::vector<std::uint64_t> tc = util::alloc_vec<std::uint64_t>(n, "correction cells");
      for (std::size_t k = 0; k < table.axes.size(); ++k) {
        const std::uint32_t axis = table.axes[k];
        if (axis >= m.columns.size()) {
          throw PbError::shape_mismatch(str("matrix has no axis ", axis, " for correction"));
        }
        if (k >= table.bin_to_cell.size()) fail_internal("correction bin_to_cell shorter than axes");
        if (k >= table.shape.size()) fail_internal("correction shape shorter than axes");
        const std::vector<std::uint8_t>& col = m.columns[axis];
        const std::vector<std::uint32_t>& map = table.bin_to_cell[k];
        const std::uint64_t extent = table.shape[k];
        for (std::size_t r = 0; r < n; ++r) {
          if (r >= col.size()) fail_internal("correction column shorter than n_rows");
          const std::uint8_t b = col[r];
          if (b >= map.size()) {
            throw PbError::invalid_input(str("correction: model bin ", b, " outside bin_to_cell axis ", axis));
          }
          tc[r] = next_cell(tc[r], extent, map[b]);
        }
      }
      cells.push_back(std::move(tc));
    }
  }

  // Every split column must reach all rows before the unchecked reads of the row loop.
  bool shallow = true;
  for (const SplitColumns& cols : tree_cols) {
    for (const auto& col : cols) {
      if (col.size() < n) fail_internal("tree scorer: row out of split column");
    }
    shallow = shallow && cols.size() <= MAX_DEPTH;
  }
  std::vector<TreePlan> plans;
  if (shallow) {
    util::reserve_vec(plans, n_trees, "tree plans");
    for (std::size_t begin = 0; begin < n_trees; begin += TREES_PER_SET_UP_CHECK) {
      if (begin > 0) util::check_cancel();
      const std::size_t end = std::min(n_trees, begin + TREES_PER_SET_UP_CHECK);
      for (std::size_t t = begin; t < end; ++t) {
        plans.push_back(plan_of(model.trees[t].first, model.trees[t].second, tree_cols[t]));
      }
    }
  }

  const std::vector<PairTable> tables = kernel == ScoreKernel::Portable ? pair_tables(plans) : std::vector<PairTable>();
  const float f0 = model.f0;
  const float* off = offset ? offset->data() : nullptr;
  float* acc = out.data();
  for (std::size_t start = 0; start < n; start += SCORE_BLOCK_ROWS) {
    const std::size_t end = std::min(n, start + SCORE_BLOCK_ROWS);
    const std::uint64_t rows = end - start;
    meter.add(rows);
    if (off) {
      for (std::size_t r = start; r < end; ++r) acc[r] = f0 + off[r];
    } else {
      for (std::size_t r = start; r < end; ++r) acc[r] = f0 + 0.0f;
    }
    // The trees in slices, each row's additions still in ensemble order.
    for (std::size_t t0 = 0; t0 < n_trees; t0 += TREES_PER_CANCEL_LOOK) {
      const std::size_t k = std::min(TREES_PER_CANCEL_LOOK, n_trees - t0);
      meter.add(rows * k);
      if (!shallow) {
        // A tree deeper than the model allows cannot come from a validated model; it takes the checked
        // row-by-row lookup, which reports a leaf index past the eight leaves.
        for (std::size_t t = t0; t < t0 + k; ++t) {
          const auto& [alpha, tree] = model.trees[t];
          for (std::size_t r = start; r < end; ++r) {
            acc[r] = acc[r] + alpha * tree.leaves[tree_leaf_index_for_row_with_columns(tree, tree_cols[t], r)];
          }
        }
        continue;
      }
      const std::span<const TreePlan> slice = std::span<const TreePlan>(plans).subspan(t0, k);
#if KELVARION_SCORE_AVX2
      if (kernel == ScoreKernel::Avx2) {
        add_trees_avx2(slice, start, end, acc);
        continue;
      }
#endif
      // t0 is even, so the slice's pairs start at pair t0 / 2.
      add_trees_portable(slice, std::span<const PairTable>(tables).subspan(t0 / 2), start, end, acc);
    }
    meter.add(rows * cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::vector<double>& values = correction->tables[c].values;
      const std::vector<std::uint64_t>& tc = cells[c];
      for (std::size_t r = start; r < end; ++r) {
        if (tc[r] >= values.size()) fail_internal("correction flat index escaped values");
        acc[r] = acc[r] + static_cast<float>(values[tc[r]]);
      }
    }
  }
}

void Model::score_trees_prevalidated(const data::BinnedMatrix& m, std::optional<std::span<const float>> offset,
                                     std::span<float> out) const {
  score_trees_prevalidated_with(fastest_kernel(), *this, m, offset, out);
}

void Model::score_trees(const data::BinnedMatrix& m, std::optional<std::span<const float>> offset,
                        std::span<float> out) const {
  validate_binned_matrix(m);
  score_trees_prevalidated(m, offset, out);
}

void Model::score_trees_rows(const data::BinnedMatrix& m, std::span<const std::uint32_t> rows,
                             std::span<float> out) const {
  validate_binned_matrix(m);
  if (out.size() != m.n_rows) throw PbError::shape_mismatch(str("out len ", out.size(), " != n_rows ", m.n_rows));
  std::vector<SplitColumns> tree_cols;
  util::reserve_vec(tree_cols, trees.size(), "tree split columns");
  for (const auto& entry : trees) tree_cols.push_back(tree_split_columns(entry.second, m.columns));

  std::vector<std::uint8_t> scratch;
  if (correction) scratch = util::alloc_vec<std::uint8_t>(m.columns.size(), "score_trees_rows scratch row");
  for (const std::uint32_t r : rows) {
    float acc = f0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const auto& [alpha, tree] = trees[t];
      acc = acc + alpha * tree.leaves[tree_leaf_index_for_row_with_columns(tree, tree_cols[t], r)];
    }
    if (correction) {
      for (std::size_t c = 0; c < m.columns.size(); ++c) {
        if (r >= m.columns[c].size()) fail_internal("score_trees_rows column shorter than n_rows");
        scratch[c] = m.columns[c][r];
      }
      // Unlike the full-matrix form, the tables' f64 sum is rounded to f32 once.
      acc = acc + static_cast<float>(correction_delta(scratch));
    }
    if (r >= out.size()) fail_internal("score_trees_rows row escaped out");
    out[r] = acc;
  }
}

std::vector<float> Model::predict_binned(const data::BinnedMatrix& m,
                                         std::optional<std::span<const float>> offset) const {
  std::vector<float> out = util::alloc_vec<float>(m.n_rows, "predictions");
  validate_binned_matrix(m);
  score_trees_prevalidated(m, offset, out);
  if (link != loss::Link::Identity) {
    for (std::size_t begin = 0; begin < out.size(); begin += ROWS_PER_CANCEL_CHECK) {
      util::check_cancel();
      const std::size_t end = std::min(out.size(), begin + ROWS_PER_CANCEL_CHECK);
      for (std::size_t i = begin; i < end; ++i) out[i] = inverse_link(link, out[i]);
    }
  }
  return out;
}

std::uint64_t scoring_work(const Model& model, std::uint64_t n_rows) {
  const std::uint64_t parts = model.trees.size() + (model.correction ? model.correction->tables.size() : 0);
  std::uint64_t work;
  std::uint64_t set_up;
  if (__builtin_mul_overflow(n_rows, parts + 1, &work) || __builtin_mul_overflow(parts, SET_UP_STEPS, &set_up) ||
      __builtin_add_overflow(work, set_up, &work)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return work;
}

std::uint64_t scoring_work(const MultiClassModel& model, std::uint64_t n_rows) {
  std::uint64_t work = 0;
  for (const Model& c : model.classes) {
    if (__builtin_add_overflow(work, scoring_work(c, n_rows), &work)) return std::numeric_limits<std::uint64_t>::max();
  }
  return work;
}

std::vector<float> MultiClassModel::predict_raw(const data::BinnedMatrix& m) const {
  const std::size_t k_classes = classes.size();
  if (k_classes == 0) throw PbError::invalid_input("multiclass model must have >= 2 classes, got 0");
  const std::size_t n = m.n_rows;
  std::size_t total;
  if (__builtin_mul_overflow(n, k_classes, &total)) fail_internal("multiclass raw score size overflows usize");
  std::vector<float> raw = util::alloc_vec<float>(total, "multiclass raw scores");
  std::vector<float> scratch = util::alloc_vec<float>(n, "multiclass class scores");
  classes[0].validate_binned_matrix(m);
  // Each class's scoring checks within itself once its own work is large; the classes' work adds up here, so
  // that many classes of little work each are checked between too.
  util::CancelMeter meter;
  for (std::size_t k = 0; k < k_classes; ++k) {
    meter.add(scoring_work(classes[k], n));
    classes[k].score_trees_prevalidated(m, std::nullopt, scratch);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t idx;
      if (__builtin_mul_overflow(i, k_classes, &idx) || __builtin_add_overflow(idx, k, &idx)) {
        fail_internal("multiclass raw flat index overflow");
      }
      if (idx >= raw.size()) fail_internal("multiclass raw flat index escaped");
      raw[idx] = scratch[i];
    }
  }
  return raw;
}

std::vector<float> MultiClassModel::predict_proba(const data::BinnedMatrix& m) const {
  std::vector<float> p = predict_raw(m);
  const std::size_t k_classes = classes.size();
  const std::size_t n = m.n_rows;
  const float uniform = 1.0f / static_cast<float>(k_classes);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % ROWS_PER_CANCEL_CHECK == 0) util::check_cancel();
    std::size_t base;
    std::size_t end;
    if (__builtin_mul_overflow(i, k_classes, &base)) fail_internal("multiclass proba base overflow");
    if (__builtin_add_overflow(base, k_classes, &end)) fail_internal("multiclass proba end overflow");
    if (end > p.size()) fail_internal("multiclass proba row escaped");
    const std::span<float> row(p.data() + base, k_classes);

    float mx = -std::numeric_limits<float>::infinity();
    for (const float x : row) {
      if (x > mx) mx = x;  // a NaN never replaces the maximum
    }
    if (!std::isfinite(mx)) mx = 0.0f;
    float s = 0.0f;
    for (float& x : row) {
      x = util::exp_f32(clamp_exp_arg(x - mx));
      s = s + x;
    }
    if (std::isfinite(s) && s > 0.0f) {
      for (float& x : row) x = x / s;
    } else {
      for (float& x : row) x = uniform;
    }
  }
  return p;
}

}  // namespace kelvarion::engine
