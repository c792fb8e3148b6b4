#include "explain/factored.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "explain/purify.h"
#include "explain/step_sums.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define KELVARION_FACTORED_X86 1
#include <immintrin.h>
#else
#define KELVARION_FACTORED_X86 0
#endif

namespace kelvarion::explain {

namespace {

// The two positions other than k, ascending.
std::array<std::size_t, 2> others(std::size_t k) {
  switch (k) {
    case 0: return {1, 2};
    case 1: return {0, 2};
    default: return {0, 1};
  }
}

// Joint weights of two boxes' masks along one axis: m[a][b] sums the weight of the cells where the first
// mask is a and the second b.
std::array<std::array<double, 2>, 2> joint_mass(const std::vector<std::uint8_t>& ma,
                                                const std::vector<std::uint8_t>& mb,
                                                const std::vector<double>& w) {
  std::array<std::array<double, 2>, 2> m{};
  const std::size_t n = std::min({ma.size(), mb.size(), w.size()});
  for (std::size_t u = 0; u < n; ++u) {
    double& cell = m[ma[u] != 0 ? 1 : 0][mb[u] != 0 ? 1 : 0];
    cell += w[u];
  }
  return m;
}

// One tree's box over the set: masks from the split tests at each merged cell's representative bin,
// octants from the tree's scaled leaves.
TripleBox box_of_tree(const engine::Model& model, float alpha, const engine::ObliviousTree& tree,
                      const FeatureSet& set, const MergedGrids& grids) {
  TripleBox box;
  // A position no split reaches keeps level 3 and is refused below.
  std::array<std::size_t, 3> level{3, 3, 3};
  for (std::size_t d = 0; d < tree.splits.size(); ++d) {
    const engine::Split& split = tree.splits[d];
    if (split.axis >= model.provenance.size()) fail_internal("factored split axis absent from provenance");
    const std::uint32_t raw = model.provenance[split.axis].raw.value;
    const auto k = set.position(raw);
    if (!k) fail_internal("factored split raw absent from support");
    const MergedAxis& axis = grids.axis(raw);
    const std::uint64_t n_cells = axis.n_cells();
    auto& mask = box.masks[*k];
    mask = util::alloc_vec<std::uint8_t>(static_cast<std::size_t>(n_cells), "factored box mask");
    for (std::uint64_t u = 0; u < n_cells; ++u) {
      const std::uint8_t b = axis.rep_model_bin(u);
      mask[u] = (b == 0 ? split.missing_left : b <= split.bin_le) ? 1 : 0;
    }
    level[*k] = d;
  }
  for (const std::size_t l : level) {
    if (l > 2) fail_internal("factored leaf index escaped 0..8");
  }
  for (std::size_t o = 0; o < 8; ++o) {
    std::size_t leaf = 0;
    for (std::size_t k = 0; k < 3; ++k) leaf += ((o >> k) & 1U) << level[k];
    box.octants[o] = static_cast<double>(alpha) * static_cast<double>(tree.leaves[leaf]);
  }
  return box;
}

// The raw table of the set without position k, made (dense zeros) when absent, after the checks every shed
// of a box makes before it adds.
Tensor& shed_target(const FeatureSet& set, std::size_t k, const TripleBox& box, const MergedGrids& grids,
                    RawTables& raw_tables) {
  const FeatureSet pair = set.without(k);
  if (!raw_tables.contains(pair)) {
    RawTable table;
    table.axes = grids.axis_ids(pair);
    table.values = Tensor::try_zeros(grids.extents(pair));
    table.feature_set = pair;
    raw_tables.insert_or_assign(pair, std::move(table));
  }
  const auto it = raw_tables.find(pair);
  if (it == raw_tables.end()) fail_internal("factored shed target vanished");
  Tensor& values = it->second.values;
  if (values.rank() < 1) fail_internal("shed coord axis 0 missing");
  if (values.rank() < 2) fail_internal("shed coord axis 1 missing");
  const auto [pa, pb] = others(k);
  if (values.shape[0] > box.masks[pa].size()) fail_internal("shed cell a escaped low mask");
  if (values.shape[1] > box.masks[pb].size()) fail_internal("shed cell b escaped low mask");
  const std::uint64_t cells = shape_cells(values.shape, "tensor add coord out of range");
  if (values.rank() == 2) {
    if (const auto* dense = std::get_if<DenseValues>(&values.data); dense && dense->size() != cells) {
      throw PbError::shape_mismatch("tensor add coord out of range");
    }
  }
  return values;
}

// Adds captured[k] into the checked pair table through the box's masks.
void add_captured(Tensor& values, std::size_t k, const TripleBox& box, const CapturedMeans& captured) {
  const auto [pa, pb] = others(k);
  const auto& mask_a = box.masks[pa];
  const auto& mask_b = box.masks[pb];
  const auto& means = captured[k];
  const std::uint64_t cells = shape_cells(values.shape, "tensor add coord out of range");
  if (values.rank() == 2) {
    const std::uint64_t n_a = values.shape[0];
    const std::uint64_t n_b = values.shape[1];
    if (auto* dense = std::get_if<DenseValues>(&values.data)) {
      double* cell = dense->data();
      for (std::uint64_t a = 0; a < n_a; ++a) {
        const std::size_t row = 2 * std::size_t{mask_a[a]};
        for (std::uint64_t b = 0; b < n_b; ++b, ++cell) *cell = means[row + mask_b[b]] + *cell;
      }
      return;
    }
    update_cells(values, cells, [&](std::uint64_t flat, double old) {
      const std::uint64_t a = flat / n_b;
      const std::uint64_t b = flat % n_b;
      return means[2 * mask_a[a] + mask_b[b]] + old;
    });
    return;
  }
  // A pair table of higher rank cannot be made here; the coordinate-wise add reports it.
  std::vector<std::uint64_t> coord(values.rank(), 0);
  do {
    values.add(coord, means[2 * mask_a[coord[0]] + mask_b[coord[1]]]);
  } while (next_coord(coord, values.shape));
}

// The shed of every box into the pair table of position k in one pass over its cells: box i as a step over
// the pair's coordinates whose value at (a low, b low) is captured[i][k][2 a + b]. Nothing when a mask has no
// level form.
std::optional<std::vector<StepCode>> shed_steps(std::size_t k, std::span<const TripleBox> boxes,
                                                std::span<const CapturedMeans> captured) {
  const auto [pa, pb] = others(k);
  std::vector<StepCode> steps;
  util::reserve_vec(steps, boxes.size(), "factored shed steps");
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    StepCode step;
    if (!set_level_from_mask(step, 0, 0, boxes[i].masks[pa]) || !set_level_from_mask(step, 1, 1, boxes[i].masks[pb])) {
      return std::nullopt;
    }
    const auto& means = captured[i][k];
    step.values = {means[0], means[2], means[1], means[3], 0.0, 0.0, 0.0, 0.0};
    steps.push_back(step);
  }
  return steps;
}

// The weighted inner product of two boxes from their joint masses per axis: every combination of sides
// whose mass is not exactly 0, in a fixed order.
using JointMasses = std::array<std::array<std::array<double, 2>, 2>, 3>;

double inner_from_masses(const JointMasses& m, const std::array<double, 8>& a, const std::array<double, 8>& b) {
  static constexpr std::array<std::array<std::size_t, 2>, 4> PAIRS{{{0, 0}, {0, 1}, {1, 0}, {1, 1}}};
  double s = 0.0;
  for (std::size_t a0 = 0; a0 < 2; ++a0) {
    for (std::size_t b0 = 0; b0 < 2; ++b0) {
      for (const auto& [a1, b1] : PAIRS) {
        for (const auto& [a2, b2] : PAIRS) {
          const double mass = m[2][a2][b2] * (m[1][a1][b1] * m[0][a0][b0]);
          if (mass == 0.0) continue;
          s += (mass * a[a0 + 2 * a1 + 4 * a2]) * b[b0 + 2 * b1 + 4 * b2];
        }
      }
    }
  }
  return s;
}

// Inner products of one box a with B blocks of ROW_LANES boxes b at once: masses[blk * 12 + (k * 2 + x) * 2 + y]
// holds, lane by lane, the joint masses m[k][x][y] of each pair of block blk, and the octants of the boxes of block
// blk lie at octants + o * stride + blk * ROW_LANES. Each lane makes the additions and products of
// inner_from_masses in its order, an exactly zero mass adding nothing, so every lane holds that function's bits;
// the vector forms only make eight at once. The blocks' sums are independent, so the processor overlaps their
// chains of additions. With FINITE (every octant of every box finite) a zero mass's term is added too: it is a
// zero, and a sum that starts at +0.0 is never -0.0, so adding it leaves the sum's bits as they are.
constexpr std::size_t ROW_LANES = 8;
constexpr std::size_t ROW_BLOCKS = 4;
constexpr std::size_t ROW_GROUP = ROW_LANES * ROW_BLOCKS;
constexpr std::size_t MASSES_PER_BLOCK = 3 * 2 * 2;
using Double8 = double __attribute__((vector_size(64)));

template <std::size_t B, bool FINITE>
__attribute__((always_inline)) inline void inner_blocks_body(const Double8* masses, const double* octants,
                                                             std::size_t stride, const std::array<double, 8>& a,
                                                             double* out) {
  static constexpr std::array<std::array<std::size_t, 2>, 4> PAIRS{{{0, 0}, {0, 1}, {1, 0}, {1, 1}}};
  // Loads through references: a vector returned by value would leave the portable form's calling convention.
  const auto load = [](Double8& v, const double* p) { std::memcpy(&v, p, sizeof v); };
  const Double8 zero{};
  Double8 s[B];
  for (std::size_t blk = 0; blk < B; ++blk) s[blk] = zero;
  for (std::size_t a0 = 0; a0 < 2; ++a0) {
    for (std::size_t b0 = 0; b0 < 2; ++b0) {
      for (const auto& [a1, b1] : PAIRS) {
        Double8 m01[B];
        for (std::size_t blk = 0; blk < B; ++blk) {
          const Double8* m = masses + blk * MASSES_PER_BLOCK;
          m01[blk] = m[4 + a1 * 2 + b1] * m[a0 * 2 + b0];
        }
        for (const auto& [a2, b2] : PAIRS) {
          const double av = a[a0 + 2 * a1 + 4 * a2];
          const double* ob = octants + (b0 + 2 * b1 + 4 * b2) * stride;
          for (std::size_t blk = 0; blk < B; ++blk) {
            Double8 b;
            load(b, ob + blk * ROW_LANES);
            const Double8 mass = masses[blk * MASSES_PER_BLOCK + 8 + a2 * 2 + b2] * m01[blk];
            const Double8 term = (mass * av) * b;
            if constexpr (FINITE) {
              s[blk] = s[blk] + term;
            } else {
              s[blk] = mass == zero ? s[blk] : s[blk] + term;
            }
          }
        }
      }
    }
  }
  std::memcpy(out, s, sizeof s);
}

// The masses and octants of one box a's products with a run of boxes: tables[k] the row table of a's masses
// on axis k (BoxProducts::row_masses), offsets[k] each box's place in it, octants the first box's octant 0
// with octant o at o * stride. Every offset and octant of `groups` whole groups of ROW_GROUP boxes is readable.
struct RowRun {
  std::array<const double*, 3> tables;
  std::array<const std::uint32_t*, 3> offsets;
  const double* octants;
  std::size_t stride;
  std::size_t groups;
  bool finite;  // every octant of every box finite
  // The first `valid` products, each doubled, added in order to *sum as each group is made: in the same loop
  // as the products, the additions' chain runs beside the next group's products instead of after them all.
  std::size_t valid;
  double* sum;
};

// The group's products from `from` on that are valid, each doubled, added to `acc` in order.
__attribute__((always_inline)) inline void add_doubled(const RowRun& run, const double* out, std::size_t from,
                                                       double& acc) {
  const std::size_t end = std::min(from + ROW_GROUP, run.valid);
  for (std::size_t t = from; t < end; ++t) acc += out[t] + out[t];
}

// The products of the group of boxes from `from` on, its masses gathered.
__attribute__((always_inline)) inline void group_products(const RowRun& run, const Double8* masses,
                                                          std::size_t from, const std::array<double, 8>& a,
                                                          double* out) {
  if (run.finite) {
    inner_blocks_body<ROW_BLOCKS, true>(masses, run.octants + from, run.stride, a, out + from);
  } else {
    inner_blocks_body<ROW_BLOCKS, false>(masses, run.octants + from, run.stride, a, out + from);
  }
}

// One group's masses, gathered lane by lane: what the vector forms do with vector gathers.
__attribute__((always_inline)) inline void gather_masses(const RowRun& run, std::size_t from, Double8* masses) {
  for (std::size_t blk = 0; blk < ROW_BLOCKS; ++blk) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t* at = run.offsets[k] + from + blk * ROW_LANES;
      for (std::size_t xy = 0; xy < 4; ++xy) {
        Double8& v = masses[blk * MASSES_PER_BLOCK + k * 4 + xy];
        for (std::size_t t = 0; t < ROW_LANES; ++t) v[t] = run.tables[k][at[t] + xy];
      }
    }
  }
}

void inner_row_portable(const RowRun& run, const std::array<double, 8>& a, double* out) {
  Double8 masses[ROW_BLOCKS * MASSES_PER_BLOCK];
  double acc = *run.sum;
  for (std::size_t g = 0; g < run.groups; ++g) {
    gather_masses(run, g * ROW_GROUP, masses);
    group_products(run, masses, g * ROW_GROUP, a, out);
    add_doubled(run, out, g * ROW_GROUP, acc);
  }
  *run.sum = acc;
}

#if KELVARION_FACTORED_X86
__attribute__((target("avx2"))) void inner_row_avx2(const RowRun& run, const std::array<double, 8>& a,
                                                    double* out) {
  Double8 masses[ROW_BLOCKS * MASSES_PER_BLOCK];
  double acc = *run.sum;
  for (std::size_t g = 0; g < run.groups; ++g) {
    const std::size_t from = g * ROW_GROUP;
    for (std::size_t blk = 0; blk < ROW_BLOCKS; ++blk) {
      for (std::size_t k = 0; k < 3; ++k) {
        const std::uint32_t* at = run.offsets[k] + from + blk * ROW_LANES;
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4));
        // The masked forms, from zeros: the plain ones start from an undefined vector the compiler warns of.
        const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        for (std::size_t xy = 0; xy < 4; ++xy) {
          const double* base = run.tables[k] + xy;
          double* v = reinterpret_cast<double*>(&masses[blk * MASSES_PER_BLOCK + k * 4 + xy]);
          _mm256_storeu_pd(v, _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, lo, all, 8));
          _mm256_storeu_pd(v + 4, _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, hi, all, 8));
        }
      }
    }
    group_products(run, masses, from, a, out);
    add_doubled(run, out, from, acc);
  }
  *run.sum = acc;
}

__attribute__((target("avx512f"))) void inner_row_avx512(const RowRun& run, const std::array<double, 8>& a,
                                                        double* out) {
  Double8 masses[ROW_BLOCKS * MASSES_PER_BLOCK];
  double acc = *run.sum;
  for (std::size_t g = 0; g < run.groups; ++g) {
    const std::size_t from = g * ROW_GROUP;
    for (std::size_t blk = 0; blk < ROW_BLOCKS; ++blk) {
      for (std::size_t k = 0; k < 3; ++k) {
        const __m256i at =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run.offsets[k] + from + blk * ROW_LANES));
        for (std::size_t xy = 0; xy < 4; ++xy) {
          _mm512_storeu_pd(&masses[blk * MASSES_PER_BLOCK + k * 4 + xy],
                           _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, at, run.tables[k] + xy, 8));
        }
      }
    }
    group_products(run, masses, from, a, out);
    add_doubled(run, out, from, acc);
  }
  *run.sum = acc;
}
#endif

void inner_row(LaneKernel kernel, const RowRun& run, const std::array<double, 8>& a, double* out) {
#if KELVARION_FACTORED_X86
  if (kernel == LaneKernel::Avx512) {
    inner_row_avx512(run, a, out);
    return;
  }
  if (kernel == LaneKernel::Avx2) {
    inner_row_avx2(run, a, out);
    return;
  }
#else
  (void)kernel;
#endif
  inner_row_portable(run, a, out);
}

// One block of products whose masses are given (rows too short to table theirs).
void inner_lanes_portable(const Double8* masses, const double* octants, std::size_t stride,
                          const std::array<double, 8>& a, double* out) {
  inner_blocks_body<1, false>(masses, octants, stride, a, out);
}

#if KELVARION_FACTORED_X86
__attribute__((target("avx2"))) void inner_lanes_avx2(const Double8* masses, const double* octants,
                                                      std::size_t stride, const std::array<double, 8>& a,
                                                      double* out) {
  inner_blocks_body<1, false>(masses, octants, stride, a, out);
}

__attribute__((target("avx512f"))) void inner_lanes_avx512(const Double8* masses, const double* octants,
                                                           std::size_t stride, const std::array<double, 8>& a,
                                                           double* out) {
  inner_blocks_body<1, false>(masses, octants, stride, a, out);
}
#endif

void inner_lanes(LaneKernel kernel, const Double8* masses, const double* octants, std::size_t stride,
                 const std::array<double, 8>& a, double* out) {
#if KELVARION_FACTORED_X86
  if (kernel == LaneKernel::Avx512) {
    inner_lanes_avx512(masses, octants, stride, a, out);
    return;
  }
  if (kernel == LaneKernel::Avx2) {
    inner_lanes_avx2(masses, octants, stride, a, out);
    return;
  }
#else
  (void)kernel;
#endif
  inner_lanes_portable(masses, octants, stride, a, out);
}

// The weighted inner products of a triple's boxes for its variance, each the same bits as
// FactoredTriple::inner. A joint mass sums, in cell order, the weights of the cells where the two masks take
// given values; when every mask of an axis is the missing cell (or not) followed by a prefix of the finite
// cells, those cells are the missing cell (or not) and a run of consecutive finite cells, so each mass is a
// running sum over a run, started at 0.0 or at 0.0 + the missing cell's weight. Those running sums are
// tabled once per axis.
class BoxProducts {
 public:
  explicit BoxProducts(const FactoredTriple& triple) : triple_(triple) {
    const std::size_t n_boxes = triple.boxes.size();
    for (std::size_t k = 0; k < 3 && usable_; ++k) {
      const std::vector<double>& w = triple.weights[k];
      // Every box's mask of this axis must have one length, and inner() compares up to the shortest of the
      // masks and the weights.
      const std::size_t len = n_boxes == 0 ? 0 : triple.boxes[0].masks[k].size();
      const std::size_t n = std::min(len, w.size());
      Axis& axis = axes_[k];
      axis.n = n;
      util::reserve_vec(axis.missing_low, n_boxes, "factored box runs");
      util::reserve_vec(axis.last_low, n_boxes, "factored box runs");
      for (const TripleBox& box : triple.boxes) {
        const std::vector<std::uint8_t>& mask = box.masks[k];
        if (mask.size() != len) {
          usable_ = false;
          break;
        }
        std::size_t last = 0;
        while (last + 1 < n && mask[last + 1] != 0) ++last;
        for (std::size_t u = last + 1; u < n; ++u) usable_ = usable_ && mask[u] == 0;
        axis.missing_low.push_back(n > 0 && mask[0] != 0);
        axis.last_low.push_back(static_cast<std::uint32_t>(last));
      }
      if (!usable_ || n == 0) continue;
      // runs[s][i * (n + 1) + e]: the weights of cells i..e-1 added in order to the start s (0: 0.0, 1: 0.0 +
      // the missing cell's weight), for 1 <= i <= e <= n.
      axis.missing_start = 0.0 + w[0];
      const double starts[2] = {0.0, axis.missing_start};
      for (std::size_t st = 0; st < 2; ++st) {
        axis.runs[st] = util::alloc_vec<double>(n * (n + 1), "factored box runs", 0.0);
        for (std::size_t i = 1; i < n; ++i) {
          double acc = starts[st];
          axis.runs[st][i * (n + 1) + i] = acc;
          for (std::size_t e = i + 1; e <= n; ++e) {
            acc += w[e - 1];
            axis.runs[st][i * (n + 1) + e] = acc;
          }
        }
      }
    }
    if (!usable_) return;
    // For the rows: each box's place in a row's table of masses per axis (0, the table's zeros, on an axis
    // without cells), and the octants by octant. A group of boxes past the last reads offsets 0 and octants 0.
    stride_ = n_boxes + ROW_GROUP;
    for (std::size_t k = 0; k < 3; ++k) {
      const Axis& axis = axes_[k];
      offsets_[k] = util::alloc_vec<std::uint32_t>(stride_, "factored box runs", 0u);
      if (axis.n == 0) continue;
      for (std::size_t b = 0; b < n_boxes; ++b) {
        offsets_[k][b] = static_cast<std::uint32_t>((axis.last_low[b] * 2 + (axis.missing_low[b] ? 1 : 0)) * 4);
      }
    }
    by_octant_ = util::alloc_vec<double>(stride_ * 8, "factored box runs", 0.0);
    for (std::size_t b = 0; b < n_boxes; ++b) {
      for (std::size_t o = 0; o < 8; ++o) {
        by_octant_[o * stride_ + b] = triple.boxes[b].octants[o];
        finite_ = finite_ && std::isfinite(triple.boxes[b].octants[o]);
      }
    }
  }

  bool usable() const { return usable_; }

  // Per axis, the masses of box a against every end of the low cells and missing side a box can have, at
  // ((t * 2 + missing) * 2 + x) * 2 + y: what row_tabled() reads for each of many boxes.
  using RowMasses = std::array<std::vector<double>, 3>;
  // Whether a row of `boxes` products pays for tabling its masses: the table takes two mass lookups per cell of
  // the axes, a box's masses found alone three, and the tabled products run many times faster (found by
  // measuring: the break-even lies near an eighth of the cells).
  bool row_masses_pay(std::size_t boxes) const { return boxes * 8 > axes_[0].n + axes_[1].n + axes_[2].n; }
  void row_masses(std::size_t a, RowMasses& out) const {
    for (std::size_t k = 0; k < 3; ++k) {
      const Axis& axis = axes_[k];
      if (axis.n == 0) {
        util::resize_vec(out[k], 4, "factored box runs");
        std::fill(out[k].begin(), out[k].end(), 0.0);
        continue;
      }
      util::resize_vec(out[k], axis.n * 8, "factored box runs");
      const std::size_t ta = axis.last_low[a];
      const std::size_t ma = axis.missing_low[a] ? 1 : 0;
      for (std::size_t t = 0; t < axis.n; ++t) {
        for (std::size_t mb = 0; mb < 2; ++mb) {
          const std::array<std::array<double, 2>, 2> m = axis.masses_at(ta, ma, t, mb);
          double* p = out[k].data() + (t * 2 + mb) * 4;
          p[0] = m[0][0];
          p[1] = m[0][1];
          p[2] = m[1][0];
          p[3] = m[1][1];
        }
      }
    }
  }

  // operator()(a, b) for the boxes b from `from` on, `groups` whole groups of ROW_GROUP of them (the boxes past
  // the last giving values to drop), into out[0..groups * ROW_GROUP), by `kernel`, the masses read from `table`
  // (row_masses of a); the first `valid` of them, each doubled, added in order to `sum`. Only when usable().
  void row_tabled(LaneKernel kernel, std::size_t a, std::size_t from, std::size_t groups, std::size_t valid,
                  double& sum, double* out, const RowMasses& table) const {
    RowRun run{};
    for (std::size_t k = 0; k < 3; ++k) {
      run.tables[k] = table[k].data();
      run.offsets[k] = offsets_[k].data() + from;
    }
    run.octants = by_octant_.data() + from;
    run.stride = stride_;
    run.groups = groups;
    run.finite = finite_;
    run.valid = valid;
    run.sum = &sum;
    inner_row(kernel, run, triple_.boxes[a].octants, out);
  }

  // operator()(a, b) for the n <= ROW_LANES boxes b from `from` on, into out[0..n), by `kernel`, the masses
  // found pair by pair. Only when usable().
  void row(LaneKernel kernel, std::size_t a, std::size_t from, std::size_t n, double* out) const {
    // Lanes past n read zeros.
    Double8 masses[MASSES_PER_BLOCK];
    alignas(64) double sums[ROW_LANES];
    for (Double8& m : masses) m = Double8{};
    for (std::size_t k = 0; k < 3; ++k) {
      const Axis& axis = axes_[k];
      if (axis.n == 0) continue;
      for (std::size_t t = 0; t < n; ++t) {
        const std::array<std::array<double, 2>, 2> m = axis.masses(a, from + t);
        for (std::size_t x = 0; x < 2; ++x) {
          for (std::size_t y = 0; y < 2; ++y) masses[(k * 2 + x) * 2 + y][t] = m[x][y];
        }
      }
    }
    inner_lanes(kernel, masses, by_octant_.data() + from, stride_, triple_.boxes[a].octants, sums);
    std::copy(sums, sums + n, out);
  }

  double operator()(std::size_t a, std::size_t b) const {
    if (!usable_) return triple_.inner(a, b);
    const TripleBox& ba = triple_.boxes[a];
    const TripleBox& bb = triple_.boxes[b];
    JointMasses m{};
    for (std::size_t k = 0; k < 3; ++k) m[k] = axes_[k].masses(a, b);
    return inner_from_masses(m, ba.octants, bb.octants);
  }

 private:
  struct Axis {
    std::size_t n = 0;
    std::vector<bool> missing_low;
    std::vector<std::uint32_t> last_low;
    std::array<std::vector<double>, 2> runs;
    double missing_start = 0.0;

    // The running sum over cells i..e-1 from the start the missing cell gives (nothing added when e <= i).
    double run(bool with_missing, std::size_t i, std::size_t e) const {
      if (i >= e) return with_missing ? missing_start : 0.0;
      return runs[with_missing ? 1 : 0][i * (n + 1) + e];
    }

    std::array<std::array<double, 2>, 2> masses(std::size_t a, std::size_t b) const {
      if (n == 0) return {};
      return masses_at(last_low[a], missing_low[a] ? 1 : 0, last_low[b], missing_low[b] ? 1 : 0);
    }

    // The masses of a box whose low finite cells end at ta (missing low when ma is 1) against one ending at tb.
    std::array<std::array<double, 2>, 2> masses_at(std::size_t ta, std::size_t ma, std::size_t tb,
                                                   std::size_t mb) const {
      std::array<std::array<double, 2>, 2> m{};
      if (n == 0) return m;
      const std::size_t lo = std::min(ta, tb);
      const std::size_t hi = std::max(ta, tb);
      // Finite cells 1..lo are low in both, lo+1..hi in the one with the longer prefix, the rest in neither.
      const auto with = [&](std::size_t x, std::size_t y) { return ma == x && mb == y; };
      m[1][1] = run(with(1, 1), 1, lo + 1);
      m[1][0] = run(with(1, 0), ta > tb ? tb + 1 : 1, ta > tb ? ta + 1 : 1);
      m[0][1] = run(with(0, 1), tb > ta ? ta + 1 : 1, tb > ta ? tb + 1 : 1);
      m[0][0] = run(with(0, 0), hi + 1, n);
      return m;
    }
  };

  const FactoredTriple& triple_;
  std::array<Axis, 3> axes_;
  std::array<std::vector<std::uint32_t>, 3> offsets_;  // box b's masses at offsets_[k][b] of a row's table
  std::vector<double> by_octant_;                       // octant o of box b at o * stride_ + b
  std::size_t stride_ = 0;                              // the boxes and a group past them
  bool finite_ = true;                                  // every octant of every box finite
  bool usable_ = true;
};

}  // namespace

SideWeights side_weights(const TripleBox& box, const std::array<std::vector<double>, 3>& weights) {
  SideWeights s;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t n = std::min(box.masks[k].size(), weights[k].size());
    for (std::size_t u = 0; u < n; ++u) {
      if (box.masks[k][u] != 0) {
        s.lo[k] += weights[k][u];
      } else {
        s.hi[k] += weights[k][u];
      }
    }
  }
  return s;
}

CapturedMeans center_box_capturing(std::array<double, 8>& v, const std::array<double, 3>& lo,
                                   const std::array<double, 3>& hi) {
  CapturedMeans captured{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t bit = std::size_t{1} << k;
    const auto [p, q] = others(k);
    const std::array<std::size_t, 4> combos{0, std::size_t{1} << q, std::size_t{1} << p,
                                            (std::size_t{1} << p) + (std::size_t{1} << q)};
    for (std::size_t idx = 0; idx < 4; ++idx) {
      const std::size_t e = combos[idx];
      const double m = hi[k] * v[e] + lo[k] * v[e + bit];
      v[e] -= m;
      v[e + bit] -= m;
      captured[k][idx] = m;
    }
  }
  return captured;
}

double FactoredTriple::inner(std::size_t a, std::size_t b) const {
  util::check_index(a, boxes.size(), "factored inner box index escaped boxes");
  util::check_index(b, boxes.size(), "factored inner box index escaped boxes");
  const TripleBox& ba = boxes[a];
  const TripleBox& bb = boxes[b];
  JointMasses m;
  for (std::size_t k = 0; k < 3; ++k) m[k] = joint_mass(ba.masks[k], bb.masks[k], weights[k]);
  return inner_from_masses(m, ba.octants, bb.octants);
}

double FactoredTriple::eval(std::span<const std::uint32_t> x_cells) const {
  if (axes.size() != 3) fail_internal("factored triple has fewer than three axes");
  std::array<std::uint32_t, 3> cell{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::uint32_t raw = axes[k].raw;
    if (raw >= x_cells.size()) {
      throw PbError::shape_mismatch(util::str("x_cells missing raw ", raw, " for factored eval"));
    }
    cell[k] = x_cells[raw];
  }
  double total = 0.0;
  for (const TripleBox& box : boxes) {
    std::size_t o = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      if (cell[k] >= box.masks[k].size()) fail_internal("factored eval cell escaped low mask");
      o += static_cast<std::size_t>(box.masks[k][cell[k]] != 0 ? 1 : 0) << k;
    }
    if (o >= 8) fail_internal("factored eval box index escaped 0..8");
    total += box.octants[o];
  }
  return total;
}

std::vector<FactoredBoxExport> FactoredTriple::export_boxes() const {
  std::vector<FactoredBoxExport> out;
  util::reserve_vec(out, boxes.size(), "factored box export");
  for (const TripleBox& box : boxes) {
    FactoredBoxExport e;
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& mask = box.masks[k];
      if (mask.size() < 2) fail_internal("factored box has no low finite cell");
      std::size_t count = 0;
      for (std::size_t u = 1; u < mask.size(); ++u) count += mask[u] != 0 ? 1 : 0;
      if (count == 0) fail_internal("factored box has no low finite cell");
      if (k >= axes.size() || count - 1 >= axes[k].borders.size()) {
        fail_internal("factored box threshold escaped borders");
      }
      e.thresholds[k] = axes[k].borders[count - 1];
      e.missing_left[k] = mask[0] != 0;
    }
    e.octants = box.octants;
    out.push_back(e);
  }
  return out;
}

// Work units of one inner product of two boxes, for the cancellation checks of the quadratic loop over pairs.
constexpr std::uint64_t INNER_PRODUCT_WORK = 64;

namespace {

double triple_variance_metered(LaneKernel kernel, const FactoredTriple& triple, util::CancelMeter& meter) {
  const BoxProducts inner(triple);
  double variance = 0.0;
  if (inner.usable()) {
    // Each box's products with the later boxes, a few at a time, added in the same order.
    constexpr std::size_t CHUNK_GROUPS = 8;
    std::array<double, CHUNK_GROUPS * ROW_GROUP> x{};
    BoxProducts::RowMasses table;
    const std::size_t n_boxes = triple.boxes.size();
    for (std::size_t i = 0; i < n_boxes; ++i) {
      meter.add((n_boxes - i) * INNER_PRODUCT_WORK);
      variance += inner(i, i);
      if (inner.row_masses_pay(n_boxes - i)) {
        inner.row_masses(i, table);
        for (std::size_t from = i + 1; from < n_boxes; from += x.size()) {
          const std::size_t n = std::min(x.size(), n_boxes - from);
          inner.row_tabled(kernel, i, from, (n + ROW_GROUP - 1) / ROW_GROUP, n, variance, x.data(), table);
        }
        continue;
      }
      for (std::size_t from = i + 1; from < n_boxes; from += ROW_LANES) {
        const std::size_t n = std::min(ROW_LANES, n_boxes - from);
        inner.row(kernel, i, from, n, x.data());
        for (std::size_t t = 0; t < n; ++t) variance += x[t] + x[t];
      }
    }
    return variance;
  }
  for (std::size_t i = 0; i < triple.boxes.size(); ++i) {
    meter.add((triple.boxes.size() - i) * INNER_PRODUCT_WORK);
    variance += inner(i, i);
    for (std::size_t j = i + 1; j < triple.boxes.size(); ++j) {
      const double x = inner(i, j);
      variance += x + x;
    }
  }
  return variance;
}

}  // namespace

double triple_variance(const FactoredTriple& triple) {
  return triple_variance_with(fastest_lane_kernel(), triple);
}

double triple_variance_with(LaneKernel kernel, const FactoredTriple& triple) {
  if (!lane_kernel_available(kernel)) fail_internal("factored variance kernel not available");
  util::CancelMeter meter;
  return triple_variance_metered(kernel, triple, meter);
}

FactoredTriple factored_shed_into_raw(const engine::Model& model, const FeatureSet& set,
                                      const MergedGrids& grids, const WeightCache& weights,
                                      RawTables& raw_tables) {
  if (set.size() != 3) fail_internal("factored_shed_into_raw requires an order-3 support");
  const std::map<FeatureSet, std::vector<std::size_t>> trees_of =
      trees_by_deferred_set(model, util::with_alloc("factored tree list", [&] { return std::set<FeatureSet>{set}; }));
  util::CancelMeter meter;
  return factored_shed_into_raw(model, set, trees_of_set(trees_of, set), grids, weights, raw_tables, meter);
}

std::map<FeatureSet, std::vector<std::size_t>> trees_by_deferred_set(const engine::Model& model,
                                                                      const std::set<FeatureSet>& deferred) {
  std::map<FeatureSet, std::vector<std::size_t>> out;
  if (deferred.empty()) return out;
  util::CancelMeter meter;
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    meter.add(1);
    const FeatureSet set = tree_support(model.provenance, model.trees[i].second.splits);
    if (deferred.contains(set)) util::with_alloc("factored tree list", [&] { out[set].push_back(i); });
  }
  return out;
}

std::span<const std::size_t> trees_of_set(const std::map<FeatureSet, std::vector<std::size_t>>& trees_of,
                                          const FeatureSet& set) {
  const auto it = trees_of.find(set);
  return it == trees_of.end() ? std::span<const std::size_t>() : std::span<const std::size_t>(it->second);
}

std::uint64_t check_shed_budget(const std::set<FeatureSet>& deferred, const RawTables& raw_tables,
                                const MergedGrids& grids, const TableBudget& budget, std::uint64_t bank_total) {
  if (deferred.empty()) return bank_total;
  const std::set<FeatureSet> made_anyway = dense_table_margins(raw_tables);
  std::set<FeatureSet> made;
  for (const FeatureSet& set : deferred) {
    util::check_cancel();
    for (std::size_t k = 0; k < set.size(); ++k) {
      const FeatureSet pair = set.without(k);
      if (raw_tables.contains(pair) || made_anyway.contains(pair)) continue;
      if (!util::with_alloc("shed pair sets", [&] { return made.insert(pair).second; })) continue;
      const std::uint64_t cells = merged_cell_count(grids.extents(pair));
      if (cells > budget.per_table_cells) {
        throw PbError::table_budget_exceeded(util::str("table ", pair), cells, budget.per_table_cells);
      }
      bank_total = util::checked_add<std::uint64_t>(bank_total, cells, "bank cell count overflowed u64");
      if (bank_total > budget.bank_cells) throw PbError::table_budget_exceeded("bank", bank_total, budget.bank_cells);
    }
  }
  return bank_total;
}

FactoredTriple factored_shed_into_raw(const engine::Model& model, const FeatureSet& set,
                                      std::span<const std::size_t> trees_of_set, const MergedGrids& grids,
                                      const WeightCache& weights, RawTables& raw_tables, util::CancelMeter& meter) {
  if (set.size() != 3) fail_internal("factored_shed_into_raw requires an order-3 support");
  FactoredTriple triple;
  for (std::size_t k = 0; k < 3; ++k) triple.weights[k] = weights.weights(set[k]);
  triple.axes = grids.axis_ids(set);
  triple.feature_set = set;

  // Every box is built, centred and checked against its pair tables in model order, where every error
  // arises; what each box sheds into a pair table is then added for all boxes in one pass over the table,
  // each cell taking the boxes' shares in model order. A pair table that is there already must be a dense
  // table of two axes for that; otherwise each box sheds in turn.
  bool together = true;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto it = raw_tables.find(set.without(k));
    together = together && (it == raw_tables.end() || (it->second.values.is_dense() && it->second.values.rank() == 2));
  }
  std::vector<CapturedMeans> captured_list;
  for (const std::size_t i : trees_of_set) {
    util::check_index(i, model.trees.size(), "factored tree index escaped trees");
    const auto& [alpha, tree] = model.trees[i];
    if (tree_support(model.provenance, tree.splits) != set) fail_internal("factored tree outside its set");
    TripleBox box = box_of_tree(model, alpha, tree, set, grids);
    std::uint64_t work = 0;
    for (const std::vector<std::uint8_t>& mask : box.masks) work += mask.size();
    const SideWeights sw = side_weights(box, triple.weights);
    const CapturedMeans captured = center_box_capturing(box.octants, sw.lo, sw.hi);
    for (std::size_t k = 0; k < 3; ++k) {
      Tensor& target = shed_target(set, k, box, grids, raw_tables);
      if (together) continue;
      add_captured(target, k, box, captured);
      work += target.shape.size() == 2 ? std::uint64_t{target.shape[0]} * target.shape[1] : 1;
    }
    meter.add(work);
    util::with_alloc("factored box list", [&] {
      triple.boxes.push_back(std::move(box));
      if (together) captured_list.push_back(captured);
    });
  }
  if (together && !triple.boxes.empty()) {
    for (std::size_t k = 0; k < 3; ++k) {
      Tensor& target = raw_tables.at(set.without(k)).values;
      meter.add(shape_cells(target.shape, "tensor add coord out of range") * triple.boxes.size());
      const std::optional<std::vector<StepCode>> steps = shed_steps(k, triple.boxes, captured_list);
      if (steps && add_steps_in_lanes(*steps, target)) continue;
      for (std::size_t i = 0; i < triple.boxes.size(); ++i) {
        util::check_cancel();  // a pass over the pair table
        add_captured(target, k, triple.boxes[i], captured_list[i]);
      }
    }
  }

  // Only a folded correction over exactly this set makes such a table; the boxes replace it.
  raw_tables.erase(set);

  triple.variance = triple_variance_metered(fastest_lane_kernel(), triple, meter);
  return triple;
}

}  // namespace kelvarion::explain
