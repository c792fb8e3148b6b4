#include "engine/hist.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "error.h"
#include "util/cpu.h"
#include "util/draws.h"
#include "util/numfmt.h"
#include "util/pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvarion::engine {

Hist Hist::try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_leaves, n_axes, &cells) || __builtin_mul_overflow(cells, n_bins, &cells)) {
    fail_internal("histogram shape overflows usize");
  }
  Hist out;
  out.g = util::alloc_vec<double>(cells, "histogram g");
  out.h = util::alloc_vec<double>(cells, "histogram h");
  out.wsum = util::alloc_vec<double>(cells, "histogram wsum");
  out.count = util::alloc_vec<std::uint32_t>(cells, "histogram count");
  out.n_leaves = n_leaves;
  out.n_axes = n_axes;
  out.n_bins = n_bins;
  return out;
}

namespace hist {

namespace {

std::size_t axis_cells(std::size_t n_leaves, std::size_t n_bins) {
  return util::checked_mul(n_leaves, n_bins, "axis histogram offset overflow");
}

}  // namespace

AxisHist AxisHist::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
  const std::size_t cells = axis_cells(n_leaves, n_bins);
  AxisHist out;
  out.cells = util::alloc_vec<HistCell>(cells, "axis histogram ghc");
  out.wsum = util::alloc_vec<double>(cells, "axis histogram wsum");
  out.n_leaves = n_leaves;
  out.n_bins = n_bins;
  return out;
}

AxisQHist AxisQHist::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
  const std::size_t cells = axis_cells(n_leaves, n_bins);
  AxisQHist out;
  out.g = util::alloc_vec<std::int64_t>(cells, "axis quant histogram g");
  out.h = util::alloc_vec<std::int64_t>(cells, "axis quant histogram h");
  out.wsum = util::alloc_vec<double>(cells, "axis quant histogram wsum");
  out.count = util::alloc_vec<std::uint32_t>(cells, "axis quant histogram count");
  out.n_leaves = n_leaves;
  out.n_bins = n_bins;
  return out;
}

AxisQHistHot AxisQHistHot::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
  const std::size_t cells = axis_cells(n_leaves, n_bins);
  AxisQHistHot out;
  out.cells = util::alloc_vec<QHistCell>(cells, "axis quant histogram g");
  out.wsum = util::alloc_vec<double>(cells, "axis quant histogram wsum");
  out.n_leaves = n_leaves;
  out.n_bins = n_bins;
  return out;
}

namespace {

// A level's per-row inputs read in place through the grown rows. Every row is bounded once, per chunk
// from the chunk's largest row (the lowest failing chunk reports), before any pass reads through it.
template <class Src>
struct RowSource {
  const Src* g = nullptr;
  const Src* h = nullptr;
  const std::uint8_t* leaf = nullptr;
  const float* w = nullptr;  // null with unit weights
  std::uint32_t max_row = 0;
};

template <class Src>
RowSource<Src> check_rows(const Src* g_src, const Src* h_src, std::size_t gh_len, std::span<const std::uint32_t> rows,
                          std::span<const std::uint8_t> leaf_map, std::span<const float> weight, bool unit_weights) {
  const std::size_t n = rows.size();
  const std::size_t n_ch = util::n_chunks(n, CHUNK_ROWS);
  std::vector<std::uint32_t> chunk_max = util::alloc_vec<std::uint32_t>(n_ch, "histogram row bounds");
  util::for_each_chunk(n, CHUNK_ROWS, n >= CHUNKED_MIN_ROWS, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::uint32_t mx = 0;
    for (std::size_t i = begin; i < end; ++i) mx = std::max(mx, rows[i]);
    if (begin < end) {
      if (mx >= leaf_map.size()) fail_internal("row out of leaf map");
      if (mx >= gh_len) fail_internal("row out of gradients");
      if (!unit_weights && mx >= weight.size()) fail_internal("row out of weights");
    }
    chunk_max[c] = mx;
  });
  RowSource<Src> out{g_src, h_src, leaf_map.data(), unit_weights ? nullptr : weight.data(), 0};
  for (std::uint32_t m : chunk_max) out.max_row = std::max(out.max_row, m);
  return out;
}

// One axis over one run of rows, in row order, each row into its (leaf, bin) cell. Cell sums widen f32 to
// f64 (or i32 to i64). A run of at most u32::MAX rows cannot overflow a count; longer runs check each one.
template <bool Unit, bool CheckCount, class Cell, class Src>
void accumulate(const std::uint8_t* col, const std::uint32_t* rows, const RowSource<Src>& src, std::size_t n,
                std::size_t n_leaves, std::size_t nb, Cell* cells, double* wsum) {
  using Acc = decltype(Cell{}.g);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rows[i];
    const std::size_t bin = col[r];
    const std::size_t l = src.leaf[r];
    if (bin >= nb || l >= n_leaves) [[unlikely]] {
      fail_internal("leaf or bin id out of histogram range");
    }
    const std::size_t c = l * nb + bin;
    Cell& cell = cells[c];
    cell.g += static_cast<Acc>(src.g[r]);
    cell.h += static_cast<Acc>(src.h[r]);
    if constexpr (CheckCount) {
      cell.count = util::checked_add(cell.count, std::uint32_t{1}, "axis histogram count overflow");
    } else {
      cell.count += 1;
    }
    if constexpr (!Unit) wsum[c] += static_cast<double>(src.w[r]);
  }
}

template <class Cell, class Src>
void accumulate_run(const std::uint8_t* col, std::span<const std::uint32_t> rows, const RowSource<Src>& src,
                    std::size_t n_leaves, std::size_t nb, Cell* cells, double* wsum) {
  const std::size_t n = rows.size();
  const bool small = n <= std::numeric_limits<std::uint32_t>::max();
  if (src.w == nullptr) {
    if (small) {
      accumulate<true, false>(col, rows.data(), src, n, n_leaves, nb, cells, wsum);
    } else {
      accumulate<true, true>(col, rows.data(), src, n, n_leaves, nb, cells, wsum);
    }
  } else {
    if (small) {
      accumulate<false, false>(col, rows.data(), src, n, n_leaves, nb, cells, wsum);
    } else {
      accumulate<false, true>(col, rows.data(), src, n, n_leaves, nb, cells, wsum);
    }
  }
}

// Several axes in one pass over the rows: the row's gradient pair and leaf are read once, and the axes'
// cell updates form independent dependency chains that the processor overlaps. Each axis's cells still add
// their rows in row order, so the sums are those of one axis at a time.
constexpr std::size_t MAX_GROUP = 4;

template <class Cell>
struct GroupTarget {
  std::array<const std::uint8_t*, MAX_GROUP> col{};
  std::array<std::size_t, MAX_GROUP> nb{};
  std::array<Cell*, MAX_GROUP> cells{};
  std::array<double*, MAX_GROUP> wsum{};
};

template <std::size_t K, bool Unit, class Cell, class Src>
void accumulate_group(const GroupTarget<Cell>& t, const std::uint32_t* rows, const RowSource<Src>& src, std::size_t n,
                      std::size_t n_leaves) {
  using Acc = decltype(Cell{}.g);
  std::array<const std::uint8_t*, K> col;
  std::array<std::size_t, K> nb;
  std::array<Cell*, K> cells;
  std::array<double*, K> wsum;
  for (std::size_t k = 0; k < K; ++k) {
    col[k] = t.col[k];
    nb[k] = t.nb[k];
    cells[k] = t.cells[k];
    wsum[k] = t.wsum[k];
  }
  const Src* const gs = src.g;
  const Src* const hs = src.h;
  const std::uint8_t* const lm = src.leaf;
  const float* const ws = src.w;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rows[i];
    const std::size_t l = lm[r];
    if (l >= n_leaves) [[unlikely]] {
      fail_internal("leaf or bin id out of histogram range");
    }
    const Acc g = static_cast<Acc>(gs[r]);
    const Acc h = static_cast<Acc>(hs[r]);
    for (std::size_t k = 0; k < K; ++k) {
      const std::size_t bin = col[k][r];
      if (bin >= nb[k]) [[unlikely]] {
        fail_internal("leaf or bin id out of histogram range");
      }
      const std::size_t c = l * nb[k] + bin;
      Cell& cell = cells[k][c];
      cell.g += g;
      cell.h += h;
      cell.count += 1;
      if constexpr (!Unit) wsum[k][c] += static_cast<double>(ws[r]);
    }
  }
}

template <bool Unit, class Cell, class Src>
void accumulate_group_k(std::size_t k, const GroupTarget<Cell>& t, const std::uint32_t* rows,
                        const RowSource<Src>& src, std::size_t n, std::size_t n_leaves) {
  switch (k) {
    case 1: return accumulate_group<1, Unit>(t, rows, src, n, n_leaves);
    case 2: return accumulate_group<2, Unit>(t, rows, src, n, n_leaves);
    case 3: return accumulate_group<3, Unit>(t, rows, src, n, n_leaves);
    case 4: return accumulate_group<4, Unit>(t, rows, src, n, n_leaves);
    default: fail_internal("axis group size");
  }
}

// Grid bin counts of the candidate axes and the level's stride (their largest bin count).
struct AxisShapes {
  std::vector<std::size_t> nb;
  std::size_t max_nb = 0;
};

AxisShapes axis_shapes(const data::BinnedMatrix& x, std::span<const std::uint32_t> axes) {
  AxisShapes s;
  s.nb.reserve(axes.size());
  for (std::uint32_t a : axes) {
    if (a >= x.grids.size()) fail_internal("axis has no grid");
    const std::size_t nb = x.grids[a].n_bins;
    s.nb.push_back(nb);
    s.max_nb = std::max(s.max_nb, nb);
  }
  return s;
}

std::span<const std::uint8_t> axis_column(const data::BinnedMatrix& x, std::uint32_t a, std::size_t n_rows,
                                          std::uint32_t max_row) {
  if (a >= x.columns.size()) fail_internal("axis has no column");
  const auto& col = x.columns[a];
  if (n_rows > 0 && max_row >= col.size()) fail_internal("row out of column");
  return col;
}

// Per axis, the chunk histograms (or the single run's histogram) of one level.
template <class Cell>
struct ChunkHist {
  std::vector<Cell> cells;
  std::vector<double> wsum;  // empty with unit weights
};

template <class Cell, class Src>
std::vector<std::vector<ChunkHist<Cell>>> accumulate_level(const data::BinnedMatrix& x,
                                                           std::span<const std::uint32_t> rows,
                                                           const RowSource<Src>& gd, std::size_t n_leaves,
                                                           std::span<const std::uint32_t> axes,
                                                           const AxisShapes& shapes, const char* cells_label,
                                                           const char* wsum_label) {
  const std::size_t n = rows.size();
  const std::size_t n_axes = axes.size();
  const bool chunked = n >= CHUNKED_MIN_ROWS;
  const std::size_t per_group = chunked ? util::n_chunks(n, CHUNK_ROWS) : 1;
  const bool unit = gd.w == nullptr;
  // Column checks in axis order before any work, so the reported fault never depends on scheduling.
  std::vector<const std::uint8_t*> cols(n_axes);
  for (std::size_t p = 0; p < n_axes; ++p) cols[p] = axis_column(x, axes[p], n, gd.max_row).data();
  // Axes in near-equal consecutive groups of at most MAX_GROUP; a level of fewer rows than one chunked
  // pass keeps one task per axis, so that its few tasks still spread over the pool.
  const std::size_t n_groups = chunked ? util::n_chunks(n_axes, MAX_GROUP) : n_axes;
  auto group_begin = [&](std::size_t g) { return g * n_axes / n_groups; };
  std::vector<std::vector<ChunkHist<Cell>>> out(n_axes);
  for (auto& v : out) v.resize(per_group);
  // Work items (group, chunk), each writing only its own chunk histograms.
  util::parallel_tasks(n_groups * per_group, [&](std::size_t item) {
    const std::size_t grp = item / per_group;
    const std::size_t c = item % per_group;
    const std::size_t p0 = group_begin(grp);
    const std::size_t k = group_begin(grp + 1) - p0;
    GroupTarget<Cell> t;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t p = p0 + j;
      const std::size_t cells = axis_cells(n_leaves, shapes.nb[p]);
      ChunkHist<Cell>& ch = out[p][c];
      ch.cells = util::alloc_vec<Cell>(cells, cells_label);
      if (!unit) ch.wsum = util::alloc_vec<double>(cells, wsum_label);
      t.col[j] = cols[p];
      t.nb[j] = shapes.nb[p];
      t.cells[j] = ch.cells.data();
      t.wsum[j] = ch.wsum.data();
    }
    const std::size_t begin = chunked ? c * CHUNK_ROWS : 0;
    const std::size_t end = chunked ? std::min(n, begin + CHUNK_ROWS) : n;
    const std::uint32_t* r = rows.data() + begin;
    if (unit) {
      accumulate_group_k<true>(k, t, r, gd, end - begin, n_leaves);
    } else {
      accumulate_group_k<false>(k, t, r, gd, end - begin, n_leaves);
    }
  });
  return out;
}

// Folds one axis's chunks in chunk order into the level histogram at axis position p. Sums start from the
// zeroed cells and add chunk after chunk, exactly as a zeroed axis total would, then copy.
template <class Cell, class Finish>
void fold_axis_into(Hist& out, std::size_t p, std::size_t nb, const std::vector<ChunkHist<Cell>>& chunks,
                    bool unit, const char* overflow_label, Finish finish) {
  using Acc = decltype(Cell{}.g);
  const std::size_t cells = axis_cells(out.n_leaves, nb);
  std::vector<Acc> g = util::alloc_vec<Acc>(cells, "axis histogram fold");
  std::vector<Acc> h = util::alloc_vec<Acc>(cells, "axis histogram fold");
  std::vector<double> w = util::alloc_vec<double>(cells, "axis histogram fold");
  std::vector<std::uint32_t> cnt = util::alloc_vec<std::uint32_t>(cells, "axis histogram fold");
  for (const auto& ch : chunks) {
    for (std::size_t i = 0; i < cells; ++i) {
      g[i] += ch.cells[i].g;
      h[i] += ch.cells[i].h;
      cnt[i] = util::checked_add(cnt[i], ch.cells[i].count, overflow_label);
    }
    if (!unit) {
      for (std::size_t i = 0; i < cells; ++i) w[i] += ch.wsum[i];
    }
  }
  for (std::size_t l = 0; l < out.n_leaves; ++l) {
    constexpr const char* OFF = "histogram assembly offset overflow";
    const std::size_t dst =
        util::checked_mul(util::checked_add(util::checked_mul(l, out.n_axes, OFF), p, OFF), out.n_bins, OFF);
    if (dst + nb > out.n_cells()) fail_internal("axis pos escaped");
    for (std::size_t b = 0; b < nb; ++b) {
      const std::size_t s = l * nb + b;
      out.g[dst + b] = finish.g(g[s]);
      out.h[dst + b] = finish.h(h[s]);
      out.count[dst + b] = cnt[s];
      out.wsum[dst + b] = unit ? static_cast<double>(cnt[s]) : w[s];
    }
  }
}

struct QuantFinish {
  double inv_g;
  double inv_h;
  double g(std::int64_t v) const { return static_cast<double>(v) * inv_g; }
  double h(std::int64_t v) const { return static_cast<double>(v) * inv_h; }
};

template <class Cell, class Src, class Finish>
Hist build_quantized_level(const data::BinnedMatrix& x, std::span<const std::uint32_t> rows, const RowSource<Src>& gd,
                 std::size_t n_leaves, std::span<const std::uint32_t> axes, const AxisShapes& shapes,
                 const char* cells_label, const char* wsum_label, const char* overflow_label, Finish finish) {
  auto chunks = accumulate_level<Cell>(x, rows, gd, n_leaves, axes, shapes, cells_label, wsum_label);
  Hist out = Hist::try_zeros(n_leaves, axes.size(), shapes.max_nb);
  util::parallel_tasks(axes.size(), [&](std::size_t p) {
    fold_axis_into(out, p, shapes.nb[p], chunks[p], gd.w == nullptr, overflow_label, finish);
    chunks[p] = {};  // release as soon as folded
  });
  return out;
}

// ---- full-precision level histograms ----

// A cell of a full-precision chunk histogram: g, h, weight and row count, added as one vector so that one
// load, add and store update all four. Each lane is an ordinary f64 addition, so the sums are those of
// four separate ones; counts stay exact integers far below 2^53.
using Cell4 = double __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));

// Cells a fold task sums together.
constexpr std::size_t FOLD_CELLS = 8;
constexpr std::size_t CELL_DOUBLES = 4;
// Axes histogrammed in one pass over a chunk's rows.
constexpr std::size_t MAX_PASS_AXES = 8;

struct AxisRef {
  const std::uint8_t* col = nullptr;
  std::size_t nb = 0;
  double* cells = nullptr;  // slot-major: (slot * nb + bin) cells of CELL_DOUBLES
};

struct PassInput {
  const float* g = nullptr;
  const float* h = nullptr;
  const float* w = nullptr;  // null with unit weights
  const std::uint8_t* leaf_map = nullptr;
  std::size_t n_slots = 0;
};

template <std::size_t K, SlotSource S, bool Unit, bool Run>
[[gnu::always_inline]] inline void accumulate_cells(const RowBlock& blk, std::size_t begin, std::size_t end,
                                                    const PassInput& in, const AxisRef* axes, std::size_t k_rt) {
  constexpr std::size_t CAP = K > 0 ? K : MAX_PASS_AXES;
  const std::size_t k_n = K > 0 ? K : k_rt;
  // The axes' columns, bin counts and cells in locals: the cell stores could otherwise alias them and force
  // a reload per row.
  std::array<const std::uint8_t*, CAP> col{};
  std::array<std::size_t, CAP> nb{};
  std::array<double*, CAP> cells{};
  for (std::size_t k = 0; k < k_n; ++k) {
    col[k] = axes[k].col;
    nb[k] = axes[k].nb;
    cells[k] = axes[k].cells;
  }
  const float* const g = in.g;
  const float* const h = in.h;
  const float* const w = in.w;
  const std::uint8_t* const lm = in.leaf_map;
  const std::size_t n_slots = in.n_slots;
  const std::uint32_t* const rows = blk.rows;
  const std::uint8_t* const slots = blk.slots;
  const std::size_t first = blk.first;
  if constexpr (Run) {
    // A run's codes are contiguous: bounded once, in loops that vectorise, so that the row loop carries no
    // check per axis.
    for (std::size_t k = 0; k < k_n; ++k) {
      std::uint8_t top = 0;
      for (std::size_t i = first + begin; i < first + end; ++i) top = std::max(top, col[k][i]);
      if (begin < end && top >= nb[k]) fail_internal("leaf or bin id out of histogram range");
    }
  }
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t r = Run ? first + i : rows[i];
    std::size_t slot = 0;
    if constexpr (S == SlotSource::Blocks) slot = slots[i];
    if constexpr (S == SlotSource::LeafMap) slot = lm[r];
    if (slot >= n_slots) [[unlikely]] {
      fail_internal("leaf or bin id out of histogram range");
    }
    // Widened as one float vector: element by element, the compiler builds the cell in memory without AVX
    // and reloads it, a stall on every row.
    const Float4 f = {g[r], h[r], Unit ? 0.0f : w[r], 1.0f};
    const Cell4 v = __builtin_convertvector(f, Cell4);
    for (std::size_t k = 0; k < k_n; ++k) {
      const std::size_t bin = col[k][r];
      if (!Run && bin >= nb[k]) [[unlikely]] {
        fail_internal("leaf or bin id out of histogram range");
      }
      double* const c = cells[k] + CELL_DOUBLES * (slot * nb[k] + bin);
      Cell4 t;
      std::memcpy(&t, c, sizeof t);
      t += v;
      std::memcpy(c, &t, sizeof t);
    }
  }
}

template <SlotSource S, bool Unit, bool Run>
[[gnu::always_inline]] inline void accumulate_k(std::size_t k, const RowBlock& blk, std::size_t begin,
                                                std::size_t end, const PassInput& in, const AxisRef* axes) {
  switch (k) {
    case 1: return accumulate_cells<1, S, Unit, Run>(blk, begin, end, in, axes, k);
    case 2: return accumulate_cells<2, S, Unit, Run>(blk, begin, end, in, axes, k);
    case 3: return accumulate_cells<3, S, Unit, Run>(blk, begin, end, in, axes, k);
    case 4: return accumulate_cells<4, S, Unit, Run>(blk, begin, end, in, axes, k);
    case 5: return accumulate_cells<5, S, Unit, Run>(blk, begin, end, in, axes, k);
    case 6: return accumulate_cells<6, S, Unit, Run>(blk, begin, end, in, axes, k);
    case 7: return accumulate_cells<7, S, Unit, Run>(blk, begin, end, in, axes, k);
    case 8: return accumulate_cells<8, S, Unit, Run>(blk, begin, end, in, axes, k);
    default: return accumulate_cells<0, S, Unit, Run>(blk, begin, end, in, axes, k);
  }
}

template <bool Run>
[[gnu::always_inline]] inline void accumulate_source(SlotSource source, bool unit, std::size_t k, const RowBlock& blk,
                                                     std::size_t begin, std::size_t end, const PassInput& in,
                                                     const AxisRef* axes) {
  switch (source) {
    case SlotSource::None:
      return unit ? accumulate_k<SlotSource::None, true, Run>(k, blk, begin, end, in, axes)
                  : accumulate_k<SlotSource::None, false, Run>(k, blk, begin, end, in, axes);
    case SlotSource::Blocks:
      return unit ? accumulate_k<SlotSource::Blocks, true, Run>(k, blk, begin, end, in, axes)
                  : accumulate_k<SlotSource::Blocks, false, Run>(k, blk, begin, end, in, axes);
    case SlotSource::LeafMap:
      return unit ? accumulate_k<SlotSource::LeafMap, true, Run>(k, blk, begin, end, in, axes)
                  : accumulate_k<SlotSource::LeafMap, false, Run>(k, blk, begin, end, in, axes);
  }
}

// A run of consecutive rows reads its rows' data in order, without a row list.
[[gnu::always_inline]] inline void accumulate_any(SlotSource source, bool unit, std::size_t k, const RowBlock& blk,
                                                  std::size_t begin, std::size_t end, const PassInput& in,
                                                  const AxisRef* axes) {
  if (blk.rows == nullptr) {
    accumulate_source<true>(source, unit, k, blk, begin, end, in, axes);
  } else {
    accumulate_source<false>(source, unit, k, blk, begin, end, in, axes);
  }
}

#if defined(__x86_64__)
// The same code twice: with AVX2 a cell is one 256-bit vector, without it two 128-bit halves.
__attribute__((target("avx2"))) void accumulate_avx2(SlotSource source, bool unit, std::size_t k,
                                                     const RowBlock& blk, std::size_t begin, std::size_t end,
                                                     const PassInput& in, const AxisRef* axes) {
  accumulate_any(source, unit, k, blk, begin, end, in, axes);
}
#endif

void accumulate_portable(SlotSource source, bool unit, std::size_t k, const RowBlock& blk, std::size_t begin,
                         std::size_t end, const PassInput& in, const AxisRef* axes) {
  accumulate_any(source, unit, k, blk, begin, end, in, axes);
}

// Up to FOLD_CELLS neighbouring cells summed over the chunks: each cell adds its chunks in chunk order,
// starting from zero. The chunks lie a chunk's cells apart, too far for the hardware to fetch ahead, so
// the loop asks for the chunks a few steps ahead itself.
[[gnu::always_inline]] inline void fold_cells_any(const double* first, std::size_t stride, std::size_t n_ch,
                                                  std::size_t m, Cell4* sums) {
  constexpr std::size_t AHEAD = 12;
  for (std::size_t j = 0; j < FOLD_CELLS; ++j) sums[j] = Cell4{0.0, 0.0, 0.0, 0.0};
  const std::size_t bytes = m * CELL_DOUBLES * sizeof(double);
  for (std::size_t c = 0; c < n_ch; ++c) {
    const double* const src = first + c * stride;
    if (c + AHEAD < n_ch) {
      const char* const ahead = reinterpret_cast<const char*>(src + AHEAD * stride);
      for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(ahead + b);
      __builtin_prefetch(ahead + bytes - 1);
    }
    for (std::size_t j = 0; j < m; ++j) {
      Cell4 v;
      std::memcpy(&v, src + CELL_DOUBLES * j, sizeof v);
      sums[j] += v;
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void fold_cells_avx2(const double* first, std::size_t stride, std::size_t n_ch,
                                                     std::size_t m, Cell4* sums) {
  fold_cells_any(first, stride, n_ch, m, sums);
}
#endif

void fold_cells(const double* first, std::size_t stride, std::size_t n_ch, std::size_t m, Cell4* sums) {
#if defined(__x86_64__)
  if (util::cpu_has_avx2()) {
    fold_cells_avx2(first, stride, n_ch, m, sums);
    return;
  }
#endif
  fold_cells_any(first, stride, n_ch, m, sums);
}

}  // namespace

double* LevelScratch::doubles(std::size_t n) {
  if (buf_.size() < n) {
    buf_ = {};
    buf_ = util::alloc_vec<double>(n, "axis histogram ghc");
  }
  return buf_.data();
}

LevelBuild::LevelBuild(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const RowBlock> blocks,
                       std::uint32_t max_row, SlotSource source, std::span<const std::uint8_t> leaf_map,
                       std::span<const std::uint8_t> slot_leaf, std::size_t n_leaves,
                       std::span<const std::uint32_t> axes, std::span<const float> weight, LevelScratch& scratch)
    : gh_(gh),
      blocks_(blocks.begin(), blocks.end()),
      source_(source),
      leaf_map_(leaf_map.data()),
      slot_leaf_(slot_leaf.begin(), slot_leaf.end()),
      n_leaves_(n_leaves),
      weight_(weight.empty() ? nullptr : weight.data()) {
  const AxisShapes shapes = axis_shapes(x, axes);
  nb_ = shapes.nb;
  max_nb_ = shapes.max_nb;
  n_axes_ = axes.size();
  if (n_axes_ == 0) return;
  // Block starts in the concatenated row list.
  starts_.assign(blocks_.size() + 1, 0);
  for (std::size_t b = 0; b < blocks_.size(); ++b) starts_[b + 1] = starts_[b] + blocks_[b].len;
  n_ = starts_.back();
  for (const std::uint8_t leaf : slot_leaf_) {
    if (leaf >= n_leaves_) fail_internal("leaf or bin id out of histogram range");
  }
  cols_.resize(n_axes_);
  for (std::size_t p = 0; p < n_axes_; ++p) cols_[p] = axis_column(x, axes[p], n_, max_row).data();

  // Chunk cells, chunk-major, then axis by axis, slot-major within an axis.
  constexpr const char* OFF = "axis histogram offset overflow";
  off_.assign(n_axes_ + 1, 0);
  for (std::size_t p = 0; p < n_axes_; ++p) {
    off_[p + 1] = util::checked_add(
        off_[p], util::checked_mul(util::checked_mul(slot_leaf_.size(), nb_[p], OFF), CELL_DOUBLES, OFF), OFF);
  }
  per_chunk_ = off_[n_axes_];
  chunked_ = n_ >= CHUNKED_MIN_ROWS;
  n_ch_ = chunked_ ? util::n_chunks(n_, CHUNK_ROWS) : 1;
  base_ = scratch.doubles(util::checked_mul(n_ch_, per_chunk_, OFF));
  // Axes in near-equal groups of at most MAX_PASS_AXES, one pass over a chunk's rows each; few chunks are
  // spread over more groups so that the level still fills the pool, and an unchunked level has one task per
  // axis.
  n_groups_ = util::n_chunks(n_axes_, MAX_PASS_AXES);
  n_groups_ = chunked_ ? std::max(n_groups_, std::min(n_axes_, util::n_chunks(16, n_ch_))) : n_axes_;
}

void LevelBuild::accumulate(std::size_t c, std::size_t grp) const {
  const std::size_t p0 = grp * n_axes_ / n_groups_;
  const std::size_t p1 = (grp + 1) * n_axes_ / n_groups_;
  double* const chunk = base_ + c * per_chunk_;
  std::memset(chunk + off_[p0], 0, (off_[p1] - off_[p0]) * sizeof(double));
  std::array<AxisRef, MAX_PASS_AXES> refs{};
  for (std::size_t p = p0; p < p1; ++p) refs[p - p0] = {cols_[p], nb_[p], chunk + off_[p]};
  // The gradients are read as they are now (they may be written chunk by chunk just before).
  const PassInput in{gh_.g.data(), gh_.h.data(), weight_, leaf_map_, slot_leaf_.size()};
  const bool unit = weight_ == nullptr;
  [[maybe_unused]] const bool avx2 = util::cpu_has_avx2();
  const std::size_t cb = chunked_ ? c * CHUNK_ROWS : 0;
  const std::size_t ce = chunked_ ? std::min(n_, cb + CHUNK_ROWS) : n_;
  // The blocks that hold positions [cb, ce) of the row list.
  std::size_t b = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), cb) - starts_.begin());
  b = b == 0 ? 0 : b - 1;
  for (std::size_t pos = cb; pos < ce && b < blocks_.size(); ++b) {
    const std::size_t lo = pos - starts_[b];
    const std::size_t hi = std::min(ce, starts_[b + 1]) - starts_[b];
    if (lo < hi) {
#if defined(__x86_64__)
      if (avx2) {
        accumulate_avx2(source_, unit, p1 - p0, blocks_[b], lo, hi, in, refs.data());
      } else {
        accumulate_portable(source_, unit, p1 - p0, blocks_[b], lo, hi, in, refs.data());
      }
#else
      accumulate_portable(source_, unit, p1 - p0, blocks_[b], lo, hi, in, refs.data());
#endif
    }
    pos = starts_[b] + hi;
  }
}

void LevelBuild::accumulate_chunk(std::size_t c) const {
  if (n_axes_ == 0) return;
  for (std::size_t grp = 0; grp < n_groups_; ++grp) accumulate(c, grp);
}

void LevelBuild::accumulate_all() const {
  if (n_axes_ == 0) return;
  util::parallel_tasks(n_ch_ * n_groups_, [&](std::size_t item) { accumulate(item / n_groups_, item % n_groups_); });
}

Hist LevelBuild::fold() const {
  if (n_axes_ == 0) return Hist::try_zeros(n_leaves_, 0, 0);
  // Every cell adds its chunks in chunk order, starting from zero, then lands in its leaf.
  Hist out = Hist::try_zeros(n_leaves_, n_axes_, max_nb_);
  const std::size_t n_slots = slot_leaf_.size();
  const bool unit = weight_ == nullptr;
  std::vector<std::size_t> fold_start(n_axes_ + 1, 0);
  for (std::size_t p = 0; p < n_axes_; ++p) {
    fold_start[p + 1] = fold_start[p] + util::n_chunks(n_slots * nb_[p], FOLD_CELLS);
  }
  util::parallel_tasks(fold_start.back(), [&](std::size_t task) {
    const std::size_t p =
        static_cast<std::size_t>(std::upper_bound(fold_start.begin(), fold_start.end(), task) - fold_start.begin()) - 1;
    const std::size_t nb = nb_[p];
    const std::size_t j0 = (task - fold_start[p]) * FOLD_CELLS;
    const std::size_t j1 = std::min(n_slots * nb, j0 + FOLD_CELLS);
    std::array<Cell4, FOLD_CELLS> sums;
    fold_cells(base_ + off_[p] + CELL_DOUBLES * j0, per_chunk_, n_ch_, j1 - j0, sums.data());
    for (std::size_t j = j0; j < j1; ++j) {
      const Cell4 t = sums[j - j0];
      if (!(t[3] <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
        fail_internal("axis histogram chunk count overflow");
      }
      const std::size_t slot = j / nb;
      const std::size_t bin = j % nb;
      const std::size_t dst = out.offset(slot_leaf_[slot], p) + bin;
      if (dst >= out.n_cells()) fail_internal("axis pos escaped");
      const auto count = static_cast<std::uint32_t>(t[3]);
      out.g[dst] = t[0];
      out.h[dst] = t[1];
      out.count[dst] = count;
      out.wsum[dst] = unit ? static_cast<double>(count) : t[2];
    }
  });
  return out;
}

Hist build_level(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const RowBlock> blocks,
                 std::uint32_t max_row, SlotSource source, std::span<const std::uint8_t> leaf_map,
                 std::span<const std::uint8_t> slot_leaf, std::size_t n_leaves, std::span<const std::uint32_t> axes,
                 std::span<const float> weight, LevelScratch& scratch) {
  const LevelBuild build(x, gh, blocks, max_row, source, leaf_map, slot_leaf, n_leaves, axes, weight, scratch);
  build.accumulate_all();
  return build.fold();
}

Hist build_histogram(const data::BinnedMatrix& x, const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                     std::span<const std::uint8_t> leaf_map, std::size_t n_leaves,
                     std::span<const std::uint32_t> axes, std::span<const float> weight, bool unit_weights) {
  const AxisShapes shapes = axis_shapes(x, axes);
  if (axes.empty()) return Hist::try_zeros(n_leaves, 0, 0);
  const std::size_t gh_len = std::min(gh.g.size(), gh.h.size());
  const auto gd = check_rows(gh.g.data(), gh.h.data(), gh_len, rows, leaf_map, weight, unit_weights);
  // Leaf ids are bytes: every slot is its own leaf.
  std::array<std::uint8_t, 256> identity{};
  for (std::size_t s = 0; s < identity.size(); ++s) identity[s] = static_cast<std::uint8_t>(s);
  const RowBlock block{rows.data(), nullptr, rows.size()};
  LevelScratch scratch;
  return build_level(x, gh, std::span<const RowBlock>(&block, 1), gd.max_row, SlotSource::LeafMap, leaf_map,
                     std::span<const std::uint8_t>(identity.data(), std::min<std::size_t>(n_leaves, 256)), n_leaves,
                     axes, unit_weights ? std::span<const float>() : weight, scratch);
}

Hist build_quantized_histogram(const data::BinnedMatrix& x, const QuantGradHess& q,
                               std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                               std::size_t n_leaves, std::span<const std::uint32_t> axes,
                               std::span<const float> weight, bool unit_weights) {
  const AxisShapes shapes = axis_shapes(x, axes);
  if (axes.empty()) return Hist::try_zeros(n_leaves, 0, 0);
  const std::size_t q_len = std::min(q.qg.size(), q.qh.size());
  const auto gd = check_rows(q.qg.data(), q.qh.data(), q_len, rows, leaf_map, weight, unit_weights);
  // Reciprocals once, in f64 from the f32 scales.
  const QuantFinish finish{1.0 / static_cast<double>(q.scale_g), 1.0 / static_cast<double>(q.scale_h)};
  return build_quantized_level<QHistCell>(x, rows, gd, n_leaves, axes, shapes, "axis quant histogram g",
                                "axis quant histogram wsum", "axis quant histogram chunk count overflow", finish);
}

namespace {

template <class Cell, class Src>
void accumulate_public(std::span<const std::uint8_t> col, const Src* g_src, const Src* h_src, std::size_t gh_len,
                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                       std::span<const float> weight, bool unit_weights, std::size_t n_leaves, std::size_t nb,
                       Cell* cells, double* wsum, std::size_t n_cells) {
  if (n_cells != n_leaves * nb) fail_internal("axis histogram shape mismatch");
  const auto src = check_rows(g_src, h_src, gh_len, rows, leaf_map, weight, unit_weights);
  if (!rows.empty() && src.max_row >= col.size()) fail_internal("row out of column");
  accumulate_run(col.data(), rows, src, n_leaves, nb, cells, wsum);
  if (unit_weights) {
    for (std::size_t i = 0; i < n_cells; ++i) wsum[i] = static_cast<double>(cells[i].count);
  }
}

}  // namespace

void accumulate_axis_sequential(std::span<const std::uint8_t> col, const loss::GradHess& gh,
                                std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                std::span<const float> weight, bool unit_weights, AxisHist& out) {
  if (out.wsum.size() != out.cells.size()) fail_internal("axis histogram shape mismatch");
  accumulate_public<HistCell>(col, gh.g.data(), gh.h.data(), std::min(gh.g.size(), gh.h.size()), rows, leaf_map,
                              weight, unit_weights, out.n_leaves, out.n_bins, out.cells.data(), out.wsum.data(),
                              out.cells.size());
}

void accumulate_axis_quantized_sequential(std::span<const std::uint8_t> col, const QuantGradHess& q,
                                          std::span<const std::uint32_t> rows,
                                          std::span<const std::uint8_t> leaf_map, std::span<const float> weight,
                                          bool unit_weights, AxisQHistHot& out) {
  if (out.wsum.size() != out.cells.size()) fail_internal("axis quant histogram shape mismatch");
  accumulate_public<QHistCell>(col, q.qg.data(), q.qh.data(), std::min(q.qg.size(), q.qh.size()), rows, leaf_map,
                               weight, unit_weights, out.n_leaves, out.n_bins, out.cells.data(), out.wsum.data(),
                               out.cells.size());
}

void add_qhot_into_qhist(AxisQHist& total, const AxisQHistHot& chunk) {
  const std::size_t n = total.g.size();
  if (chunk.n_leaves != total.n_leaves || chunk.n_bins != total.n_bins || chunk.cells.size() != n ||
      chunk.wsum.size() != n || total.h.size() != n || total.wsum.size() != n || total.count.size() != n) {
    fail_internal("axis quant histogram chunk shape mismatch");
  }
  for (std::size_t i = 0; i < n; ++i) {
    total.g[i] = util::checked_add(total.g[i], chunk.cells[i].g, "axis quant histogram chunk sum overflow");
    total.h[i] = util::checked_add(total.h[i], chunk.cells[i].h, "axis quant histogram chunk sum overflow");
    total.wsum[i] += chunk.wsum[i];
    total.count[i] = util::checked_add(total.count[i], chunk.cells[i].count, "axis quant histogram chunk count overflow");
  }
}

// ---- quantization ----

namespace {

struct RoundFlags {
  bool wide = false;    // some scaled value at or beyond 2^31 - 1: the caller takes the reference path
  bool halves = false;  // some scaled value exactly halfway: the caller finishes it with its coin
};

// q[i] = scale * v[i] rounded to nearest, exact halves rounded down (the caller finishes them). The scale
// maps the largest magnitude to about 2^30, so every value lies well inside (-2^31, 2^31); the clamp only
// keeps the conversion defined. Floor through a truncating conversion, then up when the fraction exceeds
// one half: the same IEEE operations as the reference rounding, without a branch on the data.
RoundFlags round_scaled(const float* v, std::int32_t* q, std::size_t begin, std::size_t end, double scale) {
  constexpr double LIM = 2147483647.0;
  RoundFlags flags;
  std::size_t i = begin;
#if defined(__SSE2__)
  // Two rows per step. Plain C++ does not vectorise here: without -fno-trapping-math the compiler keeps
  // each floating-point comparison as a branch.
  const __m128d vscale = _mm_set1_pd(scale);
  const __m128d lo = _mm_set1_pd(-LIM);
  const __m128d hi = _mm_set1_pd(LIM);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d widest = _mm_setzero_pd();
  __m128d ties = _mm_setzero_pd();
  for (; i + 2 <= end; i += 2) {
    std::uint64_t pair = 0;
    std::memcpy(&pair, v + i, sizeof pair);
    const __m128 f = _mm_castsi128_ps(_mm_cvtsi64_si128(static_cast<long long>(pair)));
    const __m128d x = _mm_mul_pd(vscale, _mm_cvtps_pd(f));
    widest = _mm_max_pd(widest, _mm_andnot_pd(sign, x));
    const __m128d xc = _mm_min_pd(_mm_max_pd(x, lo), hi);
    __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(xc));
    t = _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, xc), one));
    const __m128d frac = _mm_sub_pd(xc, t);
    t = _mm_add_pd(t, _mm_and_pd(_mm_cmpgt_pd(frac, half), one));
    ties = _mm_or_pd(ties, _mm_cmpeq_pd(frac, half));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), _mm_cvttpd_epi32(t));
  }
  flags.wide = _mm_movemask_pd(_mm_cmpge_pd(widest, hi)) != 0;
  flags.halves = _mm_movemask_pd(ties) != 0;
#endif
  for (; i < end; ++i) {
    const double x = scale * static_cast<double>(v[i]);
    flags.wide |= !(std::fabs(x) < LIM);
    const double xc = std::min(std::max(x, -LIM), LIM);
    double t = static_cast<double>(static_cast<std::int32_t>(xc));
    t -= t > xc ? 1.0 : 0.0;
    const double frac = xc - t;
    t += frac > 0.5 ? 1.0 : 0.0;
    flags.halves |= frac == 0.5;
    q[i] = static_cast<std::int32_t>(t);
  }
  return flags;
}

}  // namespace


QuantGradHess quantize_grad_hess(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round) {
  const std::size_t n = gh.g.size();
  if (gh.h.size() != n) {
    throw PbError::shape_mismatch(util::str("GradHess g len ", gh.g.size(), " != h len ", gh.h.size()));
  }
  constexpr double F32_MAX = static_cast<double>(std::numeric_limits<float>::max());
  // Finiteness first (reported by the lowest row), then the largest magnitudes. Magnitudes are compared as
  // bit patterns with the sign cleared: for finite floats their order is the order of the values, and a
  // pattern at or above the infinity's is an infinity or a NaN. Written without branches so it vectorises;
  // a chunk holding a non-finite value is walked again to name its first row.
  constexpr std::int32_t INF_BITS = 0x7F800000;
  const std::size_t n_ch = util::n_chunks(n, CHUNK_ROWS);
  std::vector<double> ch_max_g = util::alloc_vec<double>(n_ch, "quantization scratch");
  std::vector<double> ch_max_h = util::alloc_vec<double>(n_ch, "quantization scratch");
  util::for_each_chunk(n, CHUNK_ROWS, n >= CHUNK_ROWS, [&](std::size_t c, std::size_t begin, std::size_t end) {
    const float* const g = gh.g.data();
    const float* const h = gh.h.data();
    std::int32_t mg = 0;
    std::int32_t mh = 0;
    for (std::size_t i = begin; i < end; ++i) {
      mg = std::max(mg, std::bit_cast<std::int32_t>(g[i]) & 0x7FFFFFFF);
      mh = std::max(mh, std::bit_cast<std::int32_t>(h[i]) & 0x7FFFFFFF);
    }
    if (mg >= INF_BITS || mh >= INF_BITS) {
      for (std::size_t i = begin; i < end; ++i) {
        if (!std::isfinite(g[i]) || !std::isfinite(h[i])) {
          throw PbError::invalid_input(util::str("GradHess row ", i, " must be finite before quantization"));
        }
      }
    }
    ch_max_g[c] = static_cast<double>(std::bit_cast<float>(mg));
    ch_max_h[c] = static_cast<double>(std::bit_cast<float>(mh));
  });
  double max_g = 0.0;
  double max_h = 0.0;
  for (std::size_t c = 0; c < n_ch; ++c) {
    max_g = std::max(max_g, ch_max_g[c]);
    max_h = std::max(max_h, ch_max_h[c]);
  }
  // The largest magnitude maps to about 2^30. A tiny non-zero maximum (below about 3e-30) would push the
  // scale past the f32 range and fail a fit on valid data; capping the scale at the largest f32 keeps every
  // quantized value below 2^30 all the same.
  auto make_scale = [&](double mx) {
    double s = mx == 0.0 ? 1.0 : 1073741823.5 / mx;
    if (s > F32_MAX) s = F32_MAX;
    const float sf = static_cast<float>(s);
    if (!(sf > 0.0f) || !std::isfinite(sf)) {
      throw PbError::invalid_input(util::str("quantization scale is not finite: ", sf));
    }
    return sf;
  };
  QuantGradHess out;
  out.scale_g = make_scale(max_g);
  out.scale_h = make_scale(max_h);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw PbError::invalid_input("quantization supports at most u32::MAX rows");
  }
  if (n > (std::size_t{1} << 31)) {
    // Row 2^31 would need coin index 2^32.
    throw PbError::invalid_input("quantization row coordinate overflowed");
  }
  out.qg = util::alloc_vec<std::int32_t>(n, "quantized gradients");
  out.qh = util::alloc_vec<std::int32_t>(n, "quantized hessians");
  const double sg = static_cast<double>(out.scale_g);
  const double sh = static_cast<double>(out.scale_h);
  // Round to nearest; an exact half goes up when the row's coin is below 0.5. This is the reference form,
  // also used to report a value that escapes i32 at its row.
  auto round_one = [&](double x, std::uint64_t coin_index) -> std::int32_t {
    if (!(std::fabs(x) < 4294967296.0)) [[unlikely]] {
      throw PbError::invalid_input(util::str("quantized value ", std::floor(x), " escaped i32"));
    }
    std::int64_t t = static_cast<std::int64_t>(x);
    t -= static_cast<std::int64_t>(static_cast<double>(t) > x);  // floor
    const double frac = x - static_cast<double>(t);
    t += static_cast<std::int64_t>(frac > 0.5);
    if (frac == 0.5) {
      const double u = util::unit_from_mix(util::draw_key(seed, util::SALT_QUANT, round, coin_index));
      t += static_cast<std::int64_t>(u < 0.5);
    }
    if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max()) {
      throw PbError::invalid_input(util::str("quantized value ", static_cast<double>(t), " escaped i32"));
    }
    return static_cast<std::int32_t>(t);
  };
  util::for_each_chunk(n, CHUNK_ROWS, n >= CHUNK_ROWS, [&, sg, sh](std::size_t, std::size_t begin, std::size_t end) {
    const float* const g = gh.g.data();
    const float* const h = gh.h.data();
    std::int32_t* const qg = out.qg.data();
    std::int32_t* const qh = out.qh.data();
    const RoundFlags fg = round_scaled(g, qg, begin, end, sg);
    const RoundFlags fh = round_scaled(h, qh, begin, end, sh);
    if (fg.wide || fh.wide) {
      // Not expected from the scale; the reference form reports the first escaping value at its row.
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t two_i = 2 * static_cast<std::uint64_t>(i);
        qg[i] = round_one(sg * static_cast<double>(g[i]), two_i);
        qh[i] = round_one(sh * static_cast<double>(h[i]), two_i + 1);
      }
      return;
    }
    if (fg.halves || fh.halves) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t two_i = 2 * static_cast<std::uint64_t>(i);
        const double xg = sg * static_cast<double>(g[i]);
        const double xh = sh * static_cast<double>(h[i]);
        if (xg - std::floor(xg) == 0.5) qg[i] = round_one(xg, two_i);
        if (xh - std::floor(xh) == 0.5) qh[i] = round_one(xh, two_i + 1);
      }
    }
  });
  return out;
}

// ---- sibling subtraction ----

void subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingTriple> triples,
                           std::span<const std::size_t> axis_map) {
  if (child.n_leaves != 2 * parent.n_leaves) {
    fail_internal(util::str("subtract_sibling_into: child n_leaves ", child.n_leaves, " != 2\u00b7parent ",
                            parent.n_leaves));
  }
  if (child.n_axes != axis_map.size()) {
    fail_internal(util::str("subtract_sibling_into: child n_axes ", child.n_axes, " != axis_map len ",
                            axis_map.size()));
  }
  if (child.n_bins > parent.n_bins) {
    fail_internal(util::str("subtract_sibling_into: child n_bins ", child.n_bins, " > parent n_bins ",
                            parent.n_bins));
  }
  const std::size_t nb = child.n_bins;
  for (const auto& [p, small, large] : triples) {
    if (p >= parent.n_leaves || small >= child.n_leaves || large >= child.n_leaves) {
      fail_internal("subtract_sibling_into leaf escaped");
    }
    for (std::size_t a = 0; a < child.n_axes; ++a) {
      const std::size_t pa = axis_map[a];
      if (pa >= parent.n_axes) fail_internal("axis pos escaped");
      const std::size_t po = parent.offset(p, pa);
      const std::size_t so = child.offset(small, a);
      const std::size_t lo = child.offset(large, a);
      for (std::size_t b = 0; b < nb; ++b) {
        const std::uint32_t pc = parent.count[po + b];
        const std::uint32_t sc = child.count[so + b];
        if (pc < sc) fail_internal("subtract_sibling count underflow");
        child.g[lo + b] = parent.g[po + b] - child.g[so + b];
        child.h[lo + b] = parent.h[po + b] - child.h[so + b];
        child.wsum[lo + b] = parent.wsum[po + b] - child.wsum[so + b];
        child.count[lo + b] = pc - sc;
      }
    }
  }
}

}  // namespace hist
}  // namespace kelvarion::engine
