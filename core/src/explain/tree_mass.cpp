#include "explain/tree_mass.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "error.h"
#include "explain/accumulate.h"
#include "explain/feature_set.h"
#include "util/cancel.h"
#include "util/checked.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELVARION_MASS_X86 1
#else
#define KELVARION_MASS_X86 0
#endif

namespace kelvarion::explain {

namespace {

// One tree's support laid out for the mass walk, padded to three positions: a position the support lacks has
// one cell of weight 1.0 (an exact factor) and no leaf bits. bits[k][c] holds the leaf bits that cell c of
// position k sets, the split tests at the cell's representative model bin.
struct TreeCells {
  std::array<std::size_t, 3> extent{1, 1, 1};
  std::array<const double*, 3> weights{};
  std::array<std::vector<std::uint8_t>, 3> bits;
  std::array<double, engine::N_LEAVES> leaves{};
};

constexpr double ONE = 1.0;

TreeCells tree_cells(const engine::Model& model, const engine::ObliviousTree& tree, const FeatureSet& support,
                     const MergedGrids& grids, const WeightCache& weights) {
  // A deeper tree has no leaf among the eight.
  if (tree.splits.size() > engine::MAX_DEPTH) fail_internal("mass: oblivious leaf index escaped 0..8");
  if (support.size() > 3) fail_internal("mass: oblivious leaf index escaped 0..8");
  TreeCells out;
  for (std::size_t k = 0; k < 3; ++k) {
    if (k >= support.size()) {
      out.weights[k] = &ONE;
      out.bits[k] = util::alloc_vec<std::uint8_t>(1, "mass leaf bits", 0);
      continue;
    }
    const std::uint64_t n = grids.axis(support[k]).n_cells();
    const std::vector<double>& w = weights.weights(support[k]);
    if (n > w.size()) fail_internal("mass cell escaped axis weights");
    out.extent[k] = static_cast<std::size_t>(n);
    out.weights[k] = w.data();
    out.bits[k] = util::alloc_vec<std::uint8_t>(out.extent[k], "mass leaf bits", 0);
  }
  add_leaf_bits(model.provenance, tree.splits, grids, support, out.bits);
  for (std::size_t l = 0; l < engine::N_LEAVES; ++l) out.leaves[l] = static_cast<double>(tree.leaves[l]);
  return out;
}

// The odometer walk over the support, last position fastest, with the joint weight ((1 x w0) x w1) x w2 and
// the leaf bits of the outer positions kept while the inner ones turn.
double walk_mass(const TreeCells& cells) {
  double mass = 0.0;
  for (std::size_t c0 = 0; c0 < cells.extent[0]; ++c0) {
    const double w0 = 1.0 * cells.weights[0][c0];
    const unsigned b0 = cells.bits[0][c0];
    for (std::size_t c1 = 0; c1 < cells.extent[1]; ++c1) {
      const double w01 = w0 * cells.weights[1][c1];
      const unsigned b01 = b0 | cells.bits[1][c1];
      const double* w2 = cells.weights[2];
      const std::uint8_t* bits2 = cells.bits[2].data();
      for (std::size_t c2 = 0; c2 < cells.extent[2]; ++c2) mass += (w01 * w2[c2]) * cells.leaves[b01 | bits2[c2]];
    }
  }
  return mass;
}

// The bit the last position's cells set, when each sets either it or nothing (one split on that feature).
std::optional<unsigned> single_inner_bit(const TreeCells& cells) {
  unsigned bit = 0;
  for (const std::uint8_t b : cells.bits[2]) {
    if (b == 0) continue;
    if (bit != 0 && b != bit) return std::nullopt;
    bit = b;
  }
  return bit;
}

// Trees summed side by side: lanes of one support (the same extents and weights), each with a single inner
// bit. Per outer cell every lane's two candidate leaves (inner position high, low) are found once; along the
// inner position each lane adds (w01 x w2) x leaf, the same products and the same order as walk_mass.
constexpr std::size_t MASS_LANES = 32;

struct MassLanes {
  std::array<const TreeCells*, MASS_LANES> trees{};
  std::array<unsigned, MASS_LANES> inner_bit{};
  std::size_t n = 0;
};

// A stretch [begin, end) of inner cells along which every lane keeps its side: bit t of `low` set when lane t
// takes the low side there. Each lane's leaf stays put along a stretch, so the kernels choose the leaves once
// per stretch and outer cell, and only multiply and add along it.
struct InnerRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t low = 0;
};
static_assert(MASS_LANES <= 32, "a stretch keeps one bit per lane in 32 bits");

std::vector<InnerRun> inner_runs(const MassLanes& lanes, std::size_t extent2) {
  std::vector<InnerRun> runs;
  for (std::size_t c = 0; c < extent2; ++c) {
    std::uint32_t low = 0;
    for (std::size_t t = 0; t < lanes.n; ++t) {
      if (lanes.trees[t]->bits[2][c] != 0) low |= 1u << t;
    }
    if (!runs.empty() && runs.back().low == low) {
      runs.back().end = c + 1;
    } else {
      util::with_alloc("mass inner stretches", [&] { runs.push_back({c, c + 1, low}); });
    }
  }
  return runs;
}

void outer_leaves(const MassLanes& lanes, std::size_t c0, std::size_t c1, double* high, double* low) {
  for (std::size_t t = 0; t < MASS_LANES; ++t) {
    if (t >= lanes.n) {
      high[t] = 0.0;
      low[t] = 0.0;
      continue;
    }
    const TreeCells& tc = *lanes.trees[t];
    const unsigned b01 = tc.bits[0][c0] | tc.bits[1][c1];
    high[t] = tc.leaves[b01];
    low[t] = tc.leaves[b01 | lanes.inner_bit[t]];
  }
}

// Eight lanes at a time walk the cells with their sums in four two-lane vectors (SSE2 or NEON registers, or
// pairs of scalars elsewhere): along a stretch a lane only multiplies and adds, two lanes to an instruction.
// Written as vectors because the compiler, given the plain loop, vectorises along the cells instead.
using Double2 = double __attribute__((vector_size(16)));
constexpr std::size_t PORTABLE_MASS_BLOCK = 8;

void lane_masses_portable(const MassLanes& lanes, std::span<double> out) {
  const TreeCells& first = *lanes.trees[0];
  const std::vector<InnerRun> runs = inner_runs(lanes, first.extent[2]);
  alignas(64) double high[MASS_LANES];
  alignas(64) double low[MASS_LANES];
  const double* w2 = first.weights[2];
  for (std::size_t base = 0; base < lanes.n; base += PORTABLE_MASS_BLOCK) {
    Double2 acc[PORTABLE_MASS_BLOCK / 2] = {};
    for (std::size_t c0 = 0; c0 < first.extent[0]; ++c0) {
      const double w0 = 1.0 * first.weights[0][c0];
      for (std::size_t c1 = 0; c1 < first.extent[1]; ++c1) {
        const double w01 = w0 * first.weights[1][c1];
        outer_leaves(lanes, c0, c1, high, low);
        for (const InnerRun& run : runs) {
          Double2 leaf[PORTABLE_MASS_BLOCK / 2];
          for (std::size_t j = 0; j < PORTABLE_MASS_BLOCK / 2; ++j) {
            const std::size_t t = base + 2 * j;
            leaf[j] = Double2{((run.low >> t) & 1u) != 0 ? low[t] : high[t],
                              ((run.low >> (t + 1)) & 1u) != 0 ? low[t + 1] : high[t + 1]};
          }
          for (std::size_t c2 = run.begin; c2 < run.end; ++c2) {
            const double w = w01 * w2[c2];
            for (std::size_t j = 0; j < PORTABLE_MASS_BLOCK / 2; ++j) acc[j] += w * leaf[j];
          }
        }
      }
    }
    for (std::size_t t = 0; t < PORTABLE_MASS_BLOCK && base + t < lanes.n; ++t) out[base + t] = acc[t / 2][t % 2];
  }
}

#if KELVARION_MASS_X86
__attribute__((target("avx512f"))) void lane_masses_avx512(const MassLanes& lanes, std::span<double> out) {
  const TreeCells& first = *lanes.trees[0];
  const std::vector<InnerRun> runs = inner_runs(lanes, first.extent[2]);
  __m512d acc[4];
  for (auto& a : acc) a = _mm512_setzero_pd();
  alignas(64) double high[MASS_LANES];
  alignas(64) double low[MASS_LANES];
  const double* w2 = first.weights[2];
  for (std::size_t c0 = 0; c0 < first.extent[0]; ++c0) {
    const double w0 = 1.0 * first.weights[0][c0];
    for (std::size_t c1 = 0; c1 < first.extent[1]; ++c1) {
      const double w01 = w0 * first.weights[1][c1];
      outer_leaves(lanes, c0, c1, high, low);
      for (const InnerRun& run : runs) {
        __m512d leaf[4];
        for (std::size_t g = 0; g < 4; ++g) {
          leaf[g] = _mm512_mask_blend_pd(static_cast<__mmask8>(run.low >> (8 * g)), _mm512_load_pd(high + 8 * g),
                                         _mm512_load_pd(low + 8 * g));
        }
        for (std::size_t c2 = run.begin; c2 < run.end; ++c2) {
          const __m512d w = _mm512_set1_pd(w01 * w2[c2]);
#pragma GCC unroll 4
          for (std::size_t g = 0; g < 4; ++g) acc[g] = _mm512_add_pd(acc[g], _mm512_mul_pd(w, leaf[g]));
        }
      }
    }
  }
  alignas(64) double sums[MASS_LANES];
  for (std::size_t g = 0; g < 4; ++g) _mm512_store_pd(sums + 8 * g, acc[g]);
  _mm256_zeroupper();
  std::copy(sums, sums + lanes.n, out.begin());
}

// The stretch's 32 lane bits, broadcast to every 64-bit element, are shifted so that lane t's bit reaches the
// sign bit that the blend reads.
__attribute__((target("avx2"))) void lane_masses_avx2(const MassLanes& lanes, std::span<double> out) {
  const TreeCells& first = *lanes.trees[0];
  const std::vector<InnerRun> runs = inner_runs(lanes, first.extent[2]);
  __m256d acc[8];
  for (auto& a : acc) a = _mm256_setzero_pd();
  alignas(32) double high[MASS_LANES];
  alignas(32) double low[MASS_LANES];
  const double* w2 = first.weights[2];
  for (std::size_t c0 = 0; c0 < first.extent[0]; ++c0) {
    const double w0 = 1.0 * first.weights[0][c0];
    for (std::size_t c1 = 0; c1 < first.extent[1]; ++c1) {
      const double w01 = w0 * first.weights[1][c1];
      outer_leaves(lanes, c0, c1, high, low);
      for (const InnerRun& run : runs) {
        const __m256i bits = _mm256_set1_epi32(static_cast<int>(run.low));
        __m256d leaf[8];
        for (std::size_t q = 0; q < 8; ++q) {
          const auto t = static_cast<long long>(4 * q);
          const __m256i to_sign = _mm256_set_epi64x(60 - t, 61 - t, 62 - t, 63 - t);
          leaf[q] = _mm256_blendv_pd(_mm256_load_pd(high + 4 * q), _mm256_load_pd(low + 4 * q),
                                     _mm256_castsi256_pd(_mm256_sllv_epi64(bits, to_sign)));
        }
        for (std::size_t c2 = run.begin; c2 < run.end; ++c2) {
          const __m256d w = _mm256_set1_pd(w01 * w2[c2]);
#pragma GCC unroll 8
          for (std::size_t q = 0; q < 8; ++q) acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(w, leaf[q]));
        }
      }
    }
  }
  alignas(32) double sums[MASS_LANES];
  for (std::size_t q = 0; q < 8; ++q) _mm256_store_pd(sums + 4 * q, acc[q]);
  _mm256_zeroupper();
  std::copy(sums, sums + lanes.n, out.begin());
}
#endif

void lane_masses(LaneKernel kernel, const MassLanes& lanes, std::span<double> out) {
#if KELVARION_MASS_X86
  if (kernel == LaneKernel::Avx512) {
    lane_masses_avx512(lanes, out);
    return;
  }
  if (kernel == LaneKernel::Avx2) {
    lane_masses_avx2(lanes, out);
    return;
  }
#else
  (void)kernel;
#endif
  lane_masses_portable(lanes, out);
}

// The mass from the weights of each side of each split, where that rounds within the bound of the walk over the
// support: each position's low and high weights summed in cell order (n_k - 1 additions, weights summing to
// one), the eight octant masses as two products of them, and the octants' terms added from 0.0, an octant of
// zero mass adding nothing. With N the positions' cells summed and C their product, the result is off by at
// most (8 N + 32) u x the largest leaf, against C u x the largest leaf for the walk; so the sides are taken
// only where 8 N + 32 <= C, and nothing where a position's cells set more than one leaf bit.
std::optional<double> side_mass(const TreeCells& cells) {
  std::uint64_t n = 0;
  std::uint64_t c = 1;
  for (std::size_t k = 0; k < 3; ++k) {
    n += cells.extent[k];
    c *= cells.extent[k];
  }
  if (8 * n + 32 > c) return std::nullopt;
  std::array<std::array<double, 2>, 3> side{};
  std::array<unsigned, 3> bit{};
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t u = 0; u < cells.extent[k]; ++u) {
      const unsigned b = cells.bits[k][u];
      if (b != 0 && bit[k] != 0 && b != bit[k]) return std::nullopt;
      if (b != 0) bit[k] = b;
      side[k][b != 0 ? 1 : 0] += cells.weights[k][u];
    }
  }
  double mass = 0.0;
  for (unsigned o = 0; o < 8; ++o) {
    const unsigned s0 = o & 1u;
    const unsigned s1 = (o >> 1) & 1u;
    const unsigned s2 = (o >> 2) & 1u;
    const double m = (side[0][s0] * side[1][s1]) * side[2][s2];
    if (m == 0.0) continue;
    mass += m * cells.leaves[(s0 != 0 ? bit[0] : 0) | (s1 != 0 ? bit[1] : 0) | (s2 != 0 ? bit[2] : 0)];
  }
  return mass;
}

std::vector<double> masses_with(LaneKernel kernel, const engine::Model& model, const MergedGrids& grids,
                                const WeightCache& weights, bool by_sides);

}  // namespace

std::vector<double> tree_masses(const engine::Model& model, const MergedGrids& grids, const WeightCache& weights) {
  return tree_masses_with(fastest_lane_kernel(), model, grids, weights);
}

std::vector<double> tree_masses_with(LaneKernel kernel, const engine::Model& model, const MergedGrids& grids,
                                     const WeightCache& weights) {
  return masses_with(kernel, model, grids, weights, false);
}

std::vector<double> check_masses(const engine::Model& model, const MergedGrids& grids, const WeightCache& weights) {
  return masses_with(fastest_lane_kernel(), model, grids, weights, true);
}

namespace {

std::vector<double> masses_with(LaneKernel kernel, const engine::Model& model, const MergedGrids& grids,
                                const WeightCache& weights, bool by_sides) {
  if (!lane_kernel_available(kernel)) fail_internal("tree mass kernel not available");
  const std::size_t n_trees = model.trees.size();
  std::vector<TreeCells> cells;
  util::reserve_vec(cells, n_trees, "mass tree cells");
  // Trees of one three-feature support with a single inner bit, each with that bit.
  std::map<FeatureSet, std::vector<std::pair<std::size_t, unsigned>>> side_by_side;
  std::vector<double> masses = util::alloc_vec<double>(n_trees, "tree masses", 0.0);
  std::vector<bool> done(n_trees, false);
  util::CancelMeter meter;
  for (std::size_t i = 0; i < n_trees; ++i) {
    const engine::ObliviousTree& tree = model.trees[i].second;
    const FeatureSet support = tree_support(model.provenance, tree.splits);
    cells.push_back(tree_cells(model, tree, support, grids, weights));
    meter.add(cells.back().extent[0] + cells.back().extent[1] + cells.back().extent[2]);
    if (by_sides) {
      if (const std::optional<double> mass = side_mass(cells.back())) {
        masses[i] = *mass;
        done[i] = true;
        continue;
      }
    }
    if (support.size() != 3) continue;
    if (const std::optional<unsigned> bit = single_inner_bit(cells.back())) {
      util::with_alloc("mass tree groups", [&] { side_by_side[support].emplace_back(i, *bit); });
    }
  }

  for (const auto& [support, trees] : side_by_side) {
    for (std::size_t from = 0; from < trees.size(); from += MASS_LANES) {
      util::check_cancel();  // a pass over the pairs of the first two axes' cells
      MassLanes lanes;
      std::array<double, MASS_LANES> sums{};
      lanes.n = std::min(MASS_LANES, trees.size() - from);
      for (std::size_t t = 0; t < lanes.n; ++t) {
        lanes.trees[t] = &cells[trees[from + t].first];
        lanes.inner_bit[t] = trees[from + t].second;
      }
      lane_masses(kernel, lanes, sums);
      for (std::size_t t = 0; t < lanes.n; ++t) {
        masses[trees[from + t].first] = sums[t];
        done[trees[from + t].first] = true;
      }
    }
  }
  for (std::size_t i = 0; i < n_trees; ++i) {
    if (done[i]) continue;
    meter.add(cells[i].extent[0] * cells[i].extent[1] * cells[i].extent[2]);
    masses[i] = walk_mass(cells[i]);
  }
  return masses;
}

}  // namespace

}  // namespace kelvarion::explain
