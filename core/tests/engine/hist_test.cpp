#include "engine/hist.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "util/draws.h"
#include "util/pool.h"

using namespace kelvarion;
using engine::Hist;
namespace hist = engine::hist;

namespace {

data::BorderGrid grid_with_bins(std::uint16_t n_bins) {
  data::BorderGrid g;
  for (int i = 0; i + 2 < n_bins; ++i) g.borders.push_back(static_cast<float>(i));
  g.n_bins = n_bins;
  return g;
}

// A matrix whose axes have the given bin counts; codes uniform over each grid, some rows missing.
data::BinnedMatrix random_matrix(std::uint32_t n_rows, const std::vector<std::uint16_t>& bins, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  data::BinnedMatrix x;
  x.n_rows = n_rows;
  for (std::size_t a = 0; a < bins.size(); ++a) {
    std::vector<std::uint8_t> col(n_rows);
    for (auto& c : col) c = static_cast<std::uint8_t>(rng() % bins[a]);
    x.columns.push_back(std::move(col));
    x.grids.push_back(grid_with_bins(bins[a]));
    x.provenance.push_back({data::FeatureId{static_cast<std::uint32_t>(a)}, data::AxisKind::numeric()});
  }
  return x;
}

// Gradients spanning many magnitudes, so that a different order of additions changes the f64 sums.
loss::GradHess random_gh(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-20, 20);
  loss::GradHess gh;
  gh.g.resize(n);
  gh.h.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    gh.g[i] = std::ldexp(u(rng), e(rng));
    gh.h[i] = std::ldexp(std::fabs(u(rng)) + 0.01f, e(rng));
  }
  return gh;
}

std::vector<float> random_weights(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(0.001f, 3.0f);
  std::vector<float> w(n);
  for (auto& v : w) v = u(rng);
  return w;
}

struct RefCells {
  std::vector<double> g, h, w;
  std::vector<std::uint32_t> n;
};

// Plain reference: each run of rows summed from zero in row order into (leaf, bin) cells; with
// `chunked`, runs of 8192 rows summed separately and added to a zeroed total in chunk order.
template <class GetG, class GetH>
Hist reference(const data::BinnedMatrix& x, const std::vector<std::uint32_t>& rows,
               const std::vector<std::uint8_t>& leaf_map, std::size_t n_leaves, const std::vector<std::uint32_t>& axes,
               const std::vector<float>& weight, bool unit, bool chunked, GetG get_g, GetH get_h) {
  std::size_t nb_max = 0;
  for (auto a : axes) nb_max = std::max<std::size_t>(nb_max, x.grids[a].n_bins);
  Hist out = Hist::try_zeros(n_leaves, axes.size(), nb_max);
  for (std::size_t p = 0; p < axes.size(); ++p) {
    const std::size_t nb = x.grids[axes[p]].n_bins;
    const std::size_t cells = n_leaves * nb;
    RefCells total{std::vector<double>(cells), std::vector<double>(cells), std::vector<double>(cells),
                   std::vector<std::uint32_t>(cells)};
    const std::size_t run = chunked ? 8192 : rows.size();
    for (std::size_t begin = 0; begin < rows.size(); begin += run) {
      RefCells c{std::vector<double>(cells), std::vector<double>(cells), std::vector<double>(cells),
                 std::vector<std::uint32_t>(cells)};
      for (std::size_t i = begin; i < std::min(rows.size(), begin + run); ++i) {
        const std::uint32_t r = rows[i];
        const std::size_t cell = leaf_map[r] * nb + x.columns[axes[p]][r];
        c.g[cell] += get_g(r);
        c.h[cell] += get_h(r);
        c.n[cell] += 1;
        if (!unit) c.w[cell] += static_cast<double>(weight[r]);
      }
      for (std::size_t k = 0; k < cells; ++k) {
        total.g[k] += c.g[k];
        total.h[k] += c.h[k];
        total.n[k] += c.n[k];
        total.w[k] += unit ? static_cast<double>(c.n[k]) : c.w[k];
      }
    }
    for (std::size_t l = 0; l < n_leaves; ++l) {
      for (std::size_t b = 0; b < nb; ++b) {
        const std::size_t d = out.offset(l, p) + b;
        out.g[d] = total.g[l * nb + b];
        out.h[d] = total.h[l * nb + b];
        out.wsum[d] = total.w[l * nb + b];
        out.count[d] = total.n[l * nb + b];
      }
    }
  }
  return out;
}

bool bit_equal(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

void expect_bit_equal(const Hist& got, const Hist& want) {
  EXPECT_EQ(got.n_leaves, want.n_leaves);
  EXPECT_EQ(got.n_axes, want.n_axes);
  EXPECT_EQ(got.n_bins, want.n_bins);
  EXPECT_TRUE(bit_equal(got.g, want.g));
  EXPECT_TRUE(bit_equal(got.h, want.h));
  EXPECT_TRUE(bit_equal(got.wsum, want.wsum));
  EXPECT_EQ(got.count, want.count);
}

template <class F>
void expect_internal(F f, const std::string& label) {
  try {
    f();
    ADD_FAILURE() << "expected internal error " << label;
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
    EXPECT_EQ(e.text(), label);
  }
}

struct LevelCase {
  const char* name;
  std::uint32_t n_matrix_rows;
  std::size_t n_grown;  // rows drawn (with an ascending or shuffled order)
  bool shuffled;
  std::size_t n_leaves;
  bool unit;
};

}  // namespace

// Histograms agree bit for bit with the plain reference, for both thread counts, both precisions and on
// both sides of the chunking threshold; below 32768 rows the sums are one sequential pass.
TEST(Histogram, MatchesReferenceBitForBit) {
  const LevelCase cases[] = {
      {"tiny level 0", 50, 50, false, 1, true},
      {"sampled rows, 4 leaves, weights", 3000, 1700, true, 4, false},
      {"one row short of chunking", 40000, 32767, false, 2, false},
      {"exactly four chunks", 40000, 32768, true, 4, true},
      {"ragged last chunk, weights", 70001, 70001, false, 4, false},
  };
  // Axis 1 has the most bins, so the others leave cells of the dense block at zero.
  const std::vector<std::uint16_t> bins = {3, 255, 17, 2, 64};
  const std::vector<std::uint32_t> axes = {4, 1, 0, 2};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto x = random_matrix(tc.n_matrix_rows, bins, 7);
    const auto gh = random_gh(tc.n_matrix_rows, 11);
    const auto w = random_weights(tc.n_matrix_rows, 13);
    std::mt19937_64 rng(17);
    std::vector<std::uint32_t> all(tc.n_matrix_rows);
    for (std::uint32_t i = 0; i < tc.n_matrix_rows; ++i) all[i] = i;
    if (tc.shuffled) std::shuffle(all.begin(), all.end(), rng);
    std::vector<std::uint32_t> rows(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(tc.n_grown));
    std::vector<std::uint8_t> leaf_map(tc.n_matrix_rows, 0);
    for (auto r : rows) leaf_map[r] = static_cast<std::uint8_t>(rng() % tc.n_leaves);

    const bool chunked = tc.n_grown >= 32768;
    const auto full_ref = reference(
        x, rows, leaf_map, tc.n_leaves, axes, w, tc.unit, chunked, [&](std::uint32_t r) { return double(gh.g[r]); },
        [&](std::uint32_t r) { return double(gh.h[r]); });
    if (tc.n_grown >= 32767) {
      // The fixture separates the two orders of summation, so a wrong threshold would be seen.
      const auto other = reference(
          x, rows, leaf_map, tc.n_leaves, axes, w, tc.unit, !chunked, [&](std::uint32_t r) { return double(gh.g[r]); },
          [&](std::uint32_t r) { return double(gh.h[r]); });
      EXPECT_FALSE(bit_equal(other.g, full_ref.g));
    }
    const auto q = hist::quantize_grad_hess(gh, 5, 3);
    const double ig = 1.0 / double(q.scale_g);
    const double ih = 1.0 / double(q.scale_h);
    auto q_ref = reference(
        x, rows, leaf_map, tc.n_leaves, axes, w, tc.unit, chunked, [&](std::uint32_t r) { return double(q.qg[r]); },
        [&](std::uint32_t r) { return double(q.qh[r]); });
    // Integer sums are exact in f64 here (well below 2^53), then scaled by the reciprocal once.
    for (auto& v : q_ref.g) v = v * ig;
    for (auto& v : q_ref.h) v = v * ih;

    for (std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE(threads);
      util::Pool pool(threads);
      std::optional<Hist> full, quant;
      pool.run([&] {
        full = hist::build_histogram(x, gh, rows, leaf_map, tc.n_leaves, axes, w, tc.unit);
        quant = hist::build_quantized_histogram(x, q, rows, leaf_map, tc.n_leaves, axes, w, tc.unit);
      });
      expect_bit_equal(*full, full_ref);
      expect_bit_equal(*quant, q_ref);
      if (tc.unit) {
        EXPECT_TRUE(bit_equal(full->wsum, std::vector<double>(full->count.begin(), full->count.end())));
      }
    }
  }
}

TEST(Histogram, RowBlocksWithSlotsEqualTheirConcatenation) {
  // A level's rows handed over as blocks of uneven length, each row with its slot, must give the histogram
  // of the concatenated row list with the slots' leaves in the leaf map: both sides of the chunking
  // threshold, blocks that straddle chunk borders, empty blocks, unit weights and weights.
  const std::vector<std::uint16_t> bins = {3, 255, 17, 64, 9, 5, 12, 40, 7, 30};  // ten axes: two passes
  std::vector<std::uint32_t> axes(bins.size());
  for (std::uint32_t a = 0; a < axes.size(); ++a) axes[a] = a;
  const std::vector<std::uint8_t> slot_leaf = {2, 1};  // slot 0 rows sit in leaf 2, slot 1 rows in leaf 1
  for (const std::uint32_t n : {5000u, 90001u}) {
    SCOPED_TRACE(n);
    const auto x = random_matrix(n, bins, 21);
    const auto gh = random_gh(n, 22);
    const auto w = random_weights(n, 23);
    std::mt19937_64 rng(24);
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> slots;
    std::vector<std::uint8_t> leaf_map(n, 0);
    for (std::uint32_t r = 0; r < n; ++r) {
      if (rng() % 3 == 0) continue;
      rows.push_back(r);
      slots.push_back(static_cast<std::uint8_t>(rng() % 2));
      leaf_map[r] = slot_leaf[slots.back()];
    }
    std::vector<hist::RowBlock> blocks;
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t len = std::min(rows.size() - at, static_cast<std::size_t>(rng() % 9000));
      blocks.push_back({rows.data() + at, slots.data() + at, len});
      at += len;
    }
    for (const bool unit : {true, false}) {
      const Hist want = hist::build_histogram(x, gh, rows, leaf_map, 4, axes, w, unit);
      hist::LevelScratch scratch;
      const Hist got = hist::build_level(x, gh, blocks, n - 1, hist::SlotSource::Blocks, leaf_map, slot_leaf, 4, axes,
                                         unit ? std::span<const float>() : std::span<const float>(w), scratch);
      expect_bit_equal(got, want);
    }
  }
}

TEST(Histogram, ConsecutiveRowsAreBoundedToo) {
  // A run of consecutive rows is checked a chunk at a time instead of row by row: a code at the axis's bin
  // count is still the internal error, in a chunked and an unchunked level.
  for (const std::uint32_t n : {1000u, 40000u}) {
    auto x = random_matrix(n, {5, 9}, 31);
    const auto gh = random_gh(n, 32);
    x.columns[1][n - 3] = 9;
    const hist::RowBlock all{nullptr, nullptr, n, 0};
    const std::vector<std::uint8_t> root = {0};
    hist::LevelScratch scratch;
    expect_internal([&] {
      hist::build_level(x, gh, std::span<const hist::RowBlock>(&all, 1), n - 1, hist::SlotSource::None, {}, root, 1,
                        std::vector<std::uint32_t>{0, 1}, {}, scratch);
    }, "leaf or bin id out of histogram range");
  }
}

TEST(Histogram, CellsBeyondAnAxisOwnBinsStayZero) {
  const auto x = random_matrix(500, {3, 40}, 1);
  const auto gh = random_gh(500, 2);
  std::vector<std::uint32_t> rows(500);
  for (std::uint32_t i = 0; i < 500; ++i) rows[i] = i;
  const std::vector<std::uint8_t> leaf_map(500, 0);
  const std::vector<std::uint32_t> axes = {0, 1};
  const Hist h = hist::build_histogram(x, gh, rows, leaf_map, 1, axes, {}, true);
  ASSERT_EQ(h.n_bins, 40u);
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < 40; ++b) {
    if (b >= 3) {
      EXPECT_EQ(h.count[h.offset(0, 0) + b], 0u);
      EXPECT_EQ(h.g[h.offset(0, 0) + b], 0.0);
    }
    total += h.count[h.offset(0, 0) + b];
  }
  EXPECT_EQ(total, 500u);
}

TEST(Histogram, BrokenIndicesAreInternalErrors) {
  const auto x = random_matrix(10, {4, 4}, 3);
  const auto gh = random_gh(10, 4);
  const std::vector<std::uint32_t> rows = {0, 1, 2};
  std::vector<std::uint8_t> leaf_map(10, 0);
  const std::vector<float> w(10, 1.0f);
  expect_internal([&] { hist::build_histogram(x, gh, rows, leaf_map, 1, std::vector<std::uint32_t>{0, 2}, w, true); },
                  "axis has no grid");
  expect_internal([&] { hist::build_histogram(x, gh, std::vector<std::uint32_t>{0, 10}, leaf_map, 1,
                                              std::vector<std::uint32_t>{0}, w, true); },
                  "row out of leaf map");
  leaf_map[1] = 2;  // two leaves only
  expect_internal([&] { hist::build_histogram(x, gh, rows, leaf_map, 2, std::vector<std::uint32_t>{1}, w, true); },
                  "leaf or bin id out of histogram range");
  leaf_map[1] = 0;
  auto bad = x;
  bad.columns[1][2] = 4;  // code equal to n_bins
  expect_internal([&] { hist::build_histogram(bad, gh, rows, leaf_map, 1, std::vector<std::uint32_t>{1}, w, true); },
                  "leaf or bin id out of histogram range");
  bad = x;
  bad.columns.pop_back();
  expect_internal([&] { hist::build_histogram(bad, gh, rows, leaf_map, 1, std::vector<std::uint32_t>{1}, w, true); },
                  "axis has no column");
  bad = x;
  bad.columns[0].resize(2);
  expect_internal([&] { hist::build_histogram(bad, gh, rows, leaf_map, 1, std::vector<std::uint32_t>{0}, w, true); },
                  "row out of column");
}

TEST(Histogram, ShapeOverflowIsInternal) {
  expect_internal([] { Hist::try_zeros(std::numeric_limits<std::size_t>::max() / 2, 4, 255); },
                  "histogram shape overflows usize");
}

TEST(AxisAccumulation, SequentialPassAndChunkMerge) {
  // Dyadic values: every order of addition gives the same sums, so the expectation is hand-checkable.
  const std::vector<std::uint8_t> col = {0, 1, 2, 1, 2, 2};
  loss::GradHess gh{{0.5f, 1.0f, -2.0f, 0.25f, 4.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}};
  const std::vector<std::uint8_t> leaf_map = {0, 0, 1, 1, 1, 0};
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4, 5};
  auto ax = hist::AxisHist::try_zeros(2, 3);
  const std::vector<float> w = {2.0f, 2.0f, 2.0f, 2.0f, 0.5f, 2.0f};
  hist::accumulate_axis_sequential(col, gh, rows, leaf_map, w, false, ax);
  // leaf 0: row 0 -> bin 0, row 1 -> bin 1, row 5 -> bin 2; leaf 1: row 2 -> bin 2, row 3 -> bin 1, row 4 -> bin 2.
  EXPECT_EQ(ax.cells[0].g, 0.5);
  EXPECT_EQ(ax.cells[1].g, 1.0);
  EXPECT_EQ(ax.cells[2].g, 1.0);
  EXPECT_EQ(ax.cells[4].g, 0.25);
  EXPECT_EQ(ax.cells[5].g, 2.0);
  EXPECT_EQ(ax.cells[5].count, 2u);
  EXPECT_EQ(ax.wsum[5], 2.5);
  auto unit = hist::AxisHist::try_zeros(2, 3);
  hist::accumulate_axis_sequential(col, gh, rows, leaf_map, w, true, unit);
  EXPECT_EQ(unit.wsum[5], 2.0);  // the count, weights ignored
  EXPECT_EQ(unit.wsum[3], 0.0);

  loss::GradHess qsrc{{1.0f, -0.5f, 0.25f, 0.0f, 1.0f, -1.0f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}};
  const auto q = hist::quantize_grad_hess(qsrc, 0, 0);
  auto first = hist::AxisQHistHot::try_zeros(2, 3);
  auto second = hist::AxisQHistHot::try_zeros(2, 3);
  hist::accumulate_axis_quantized_sequential(col, q, std::vector<std::uint32_t>{0, 1, 2}, leaf_map, w, false, first);
  hist::accumulate_axis_quantized_sequential(col, q, std::vector<std::uint32_t>{3, 4, 5}, leaf_map, w, false, second);
  auto total = hist::AxisQHist::try_zeros(2, 3);
  hist::add_qhot_into_qhist(total, first);
  hist::add_qhot_into_qhist(total, second);
  EXPECT_EQ(total.g[5], std::int64_t{q.qg[2]} + q.qg[4]);
  EXPECT_EQ(total.count[5], 2u);
  EXPECT_EQ(total.wsum[5], 2.5);
  EXPECT_EQ(total.g[2], q.qg[5]);
  auto wrong = hist::AxisQHistHot::try_zeros(1, 3);
  expect_internal([&] { hist::add_qhot_into_qhist(total, wrong); }, "axis quant histogram chunk shape mismatch");
}

// ---- quantization ----

TEST(Quantize, AllZeroGradientsUseScaleOne) {
  loss::GradHess gh{std::vector<float>(5, 0.0f), std::vector<float>(5, -0.0f)};
  const auto q = hist::quantize_grad_hess(gh, 1, 1);
  EXPECT_EQ(q.scale_g, 1.0f);
  EXPECT_EQ(q.scale_h, 1.0f);
  EXPECT_EQ(q.qg, std::vector<std::int32_t>(5, 0));
  EXPECT_EQ(q.qh, std::vector<std::int32_t>(5, 0));
}

TEST(Quantize, LargestMagnitudeMapsToAbout2To30) {
  loss::GradHess gh{{0.1f, -3.0f, 2.0f}, {0.5f, 0.25f, 0.125f}};
  const auto q = hist::quantize_grad_hess(gh, 9, 2);
  EXPECT_EQ(q.scale_g, static_cast<float>(1073741823.5 / 3.0));
  EXPECT_EQ(q.scale_h, 2147483648.0f);  // (2^30 - 0.5) / 0.5 rounds to 2^31 in f32
  EXPECT_NEAR(double(q.qg[1]), -1073741823.5, 64.0);
  EXPECT_EQ(q.qh[0], 1 << 30);
  EXPECT_EQ(q.qh[2], 1 << 28);
  // The largest finite magnitude is accepted and maps to about -2^30 like any other maximum.
  loss::GradHess edge{{0.5f, -std::numeric_limits<float>::max(), 1.0f}, {1.0f, 1.0f, 1.0f}};
  const auto qe = hist::quantize_grad_hess(edge, 0, 0);
  EXPECT_NEAR(double(qe.qg[1]), -1073741823.5, 64.0);
  EXPECT_EQ(qe.qg[0], 0);
}

// With max |g| = 1 the scale is exactly 2^30, so k + 0.5 quanta are exact f32 values and the tie coin decides.
TEST(Quantize, ExactHalvesFollowTheirOwnCoin) {
  const std::size_t n = 65;  // odd: rows are rounded two at a time, and the last one alone
  loss::GradHess gh;
  gh.g.assign(n, std::ldexp(-2.5f, -30));
  gh.h.assign(n, std::ldexp(7.5f, -30));
  gh.g[0] = 1.0f;  // sets the scale
  gh.h[0] = 1.0f;
  for (std::uint64_t seed : {0ull, 42ull}) {
    for (std::uint32_t round : {0u, 7u}) {
      const auto q = hist::quantize_grad_hess(gh, seed, round);
      ASSERT_EQ(q.scale_g, 1073741824.0f);
      ASSERT_EQ(q.scale_h, 1073741824.0f);
      int g_up = 0;
      int differ = 0;
      for (std::size_t i = 1; i < n; ++i) {
        const double ug = util::unit_from_mix(util::draw_key(seed, util::SALT_QUANT, round, 2 * i));
        const double uh = util::unit_from_mix(util::draw_key(seed, util::SALT_QUANT, round, 2 * i + 1));
        EXPECT_EQ(q.qg[i], ug < 0.5 ? -2 : -3);
        EXPECT_EQ(q.qh[i], uh < 0.5 ? 8 : 7);
        g_up += q.qg[i] == -2;
        differ += (q.qg[i] == -2) != (q.qh[i] == 8);
      }
      // Both outcomes occur, and the hessian's coin is not the gradient's.
      EXPECT_GT(g_up, 0);
      EXPECT_LT(g_up, int(n) - 1);
      EXPECT_GT(differ, 0);
      const auto again = hist::quantize_grad_hess(gh, seed, round);
      EXPECT_EQ(again.qg, q.qg);
      EXPECT_EQ(again.qh, q.qh);
    }
  }
}

TEST(Quantize, RefusedInputs) {
  struct Case {
    const char* name;
    loss::GradHess gh;
    ErrorKind kind;
    const char* display;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"lengths differ", {{1.0f, 2.0f, 3.0f}, {1.0f, 1.0f}}, ErrorKind::ShapeMismatch,
       "shape mismatch: GradHess g len 3 != h len 2"},
      {"NaN gradient", {{1.0f, 2.0f, 3.0f, nan}, {1.0f, 1.0f, 1.0f, 1.0f}}, ErrorKind::InvalidInput,
       "invalid input: GradHess row 3 must be finite before quantization"},
      {"infinite hessian before a later NaN gradient", {{1.0f, 2.0f, nan}, {1.0f, -inf, 1.0f}},
       ErrorKind::InvalidInput, "invalid input: GradHess row 1 must be finite before quantization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      hist::quantize_grad_hess(c.gh, 0, 0);
      ADD_FAILURE();
    } catch (const PbError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.display);
    }
  }
}

TEST(Quantize, NaNInALateChunkIsReportedWithItsRow) {
  loss::GradHess gh{std::vector<float>(50000, 0.5f), std::vector<float>(50000, 1.0f)};
  gh.g[40001] = std::numeric_limits<float>::quiet_NaN();
  gh.h[45000] = std::numeric_limits<float>::infinity();
  for (std::size_t threads : {1u, 8u}) {
    util::Pool pool(threads);
    try {
      pool.run([&] { hist::quantize_grad_hess(gh, 0, 0); });
      ADD_FAILURE();
    } catch (const PbError& e) {
      EXPECT_STREQ(e.what(), "invalid input: GradHess row 40001 must be finite before quantization");
    }
  }
}

// A tiny but non-zero largest gradient used to push the scale past the f32 range and fail the fit.
TEST(Quantize, TinyGradientsStillQuantize) {
  const float tiny[] = {2e-30f, 1e-35f, std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min()};
  for (float t : tiny) {
    SCOPED_TRACE(t);
    loss::GradHess gh{{t, -t / 2, 0.0f}, {1.0f, 2.0f, 3.0f}};
    const auto q = hist::quantize_grad_hess(gh, 3, 1);
    EXPECT_TRUE(std::isfinite(q.scale_g));
    EXPECT_GT(q.scale_g, 0.0f);
    const double s = double(q.scale_g);
    EXPECT_LE(std::fabs(double(q.qg[0])), 1073741824.0);
    // Round to nearest: each quantized value is within half a quantum of the scaled gradient.
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::fabs(double(q.qg[i]) - s * double(gh.g[i])), 0.5);
  }
  // The same holds for a whole histogram: dequantised sums stay close to the true sums.
  loss::GradHess gh{{1e-34f, 3e-35f, -2e-35f}, {1.0f, 1.0f, 1.0f}};
  const auto q = hist::quantize_grad_hess(gh, 0, 0);
  data::BinnedMatrix x = random_matrix(3, {3}, 1);
  x.columns[0] = {1, 1, 2};
  const std::vector<std::uint8_t> leaf_map(3, 0);
  const Hist h = hist::build_quantized_histogram(x, q, std::vector<std::uint32_t>{0, 1, 2}, leaf_map, 1,
                                                 std::vector<std::uint32_t>{0}, {}, true);
  EXPECT_NEAR(h.g[1], 1.3e-34, 4e-39);
  EXPECT_NEAR(h.g[2], -2e-35, 4e-39);
}

// ---- sibling subtraction ----

TEST(SiblingSubtraction, LargerChildIsParentMinusSmaller) {
  const std::uint32_t n = 2000;
  const auto x = random_matrix(n, {10, 30, 5}, 21);
  const auto gh = random_gh(n, 22);
  const auto w = random_weights(n, 23);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < n; i += 2) rows.push_back(i);
  std::mt19937_64 rng(5);
  std::vector<std::uint8_t> parent_map(n, 0);
  for (auto r : rows) parent_map[r] = static_cast<std::uint8_t>(rng() % 2);
  std::vector<std::uint8_t> child_map = parent_map;
  for (auto r : rows) child_map[r] |= static_cast<std::uint8_t>((rng() % 3 == 0) << 1);  // leaves p and p + 2

  const std::vector<std::uint32_t> parent_axes = {0, 1, 2};
  const std::vector<std::uint32_t> child_axes = {2, 1};  // a subset, in another order
  const Hist parent = hist::build_histogram(x, gh, rows, parent_map, 2, parent_axes, w, false);
  const Hist direct = hist::build_histogram(x, gh, rows, child_map, 4, child_axes, w, false);
  // The smaller children (those that went left) histogrammed alone; the larger ones derived.
  std::vector<std::uint32_t> small_rows;
  for (auto r : rows) {
    if (child_map[r] >= 2) small_rows.push_back(r);
  }
  Hist child = hist::build_histogram(x, gh, small_rows, child_map, 4, child_axes, w, false);
  const std::vector<hist::SiblingTriple> triples = {{0, 2, 0}, {1, 3, 1}};
  const std::vector<std::size_t> axis_map = {2, 1};
  hist::subtract_sibling_into(child, parent, triples, axis_map);
  EXPECT_EQ(child.count, direct.count);
  for (std::size_t i = 0; i < child.g.size(); ++i) {
    EXPECT_NEAR(child.g[i], direct.g[i], 1e-9 * (1.0 + std::fabs(direct.g[i])));
    EXPECT_NEAR(child.h[i], direct.h[i], 1e-9 * (1.0 + std::fabs(direct.h[i])));
    EXPECT_NEAR(child.wsum[i], direct.wsum[i], 1e-9 * (1.0 + direct.wsum[i]));
  }
  // The small children were built directly, so they are the direct histogram's cells exactly.
  for (std::size_t leaf : {2u, 3u}) {
    for (std::size_t a = 0; a < 2; ++a) {
      for (std::size_t b = 0; b < child.n_bins; ++b) {
        EXPECT_EQ(child.g[child.offset(leaf, a) + b], direct.g[direct.offset(leaf, a) + b]);
      }
    }
  }
}

TEST(SiblingSubtraction, ShapeChecks) {
  Hist parent = Hist::try_zeros(1, 2, 4);
  const std::vector<hist::SiblingTriple> triples = {{0, 0, 1}};
  struct Case {
    std::size_t leaves, axes, bins;
    std::vector<std::size_t> map;
    const char* label;
  };
  const Case cases[] = {
      {3, 2, 4, {0, 1}, "subtract_sibling_into: child n_leaves 3 != 2\u00b7parent 1"},
      {2, 2, 4, {0}, "subtract_sibling_into: child n_axes 2 != axis_map len 1"},
      {2, 1, 5, {0}, "subtract_sibling_into: child n_bins 5 > parent n_bins 4"},
  };
  for (const auto& c : cases) {
    Hist child = Hist::try_zeros(c.leaves, c.axes, c.bins);
    expect_internal([&] { hist::subtract_sibling_into(child, parent, triples, c.map); }, c.label);
  }
  Hist child = Hist::try_zeros(2, 1, 4);
  child.count[child.offset(0, 0) + 1] = 1;  // the small child claims a row the parent never had
  expect_internal([&] { hist::subtract_sibling_into(child, parent, triples, std::vector<std::size_t>{1}); },
                  "subtract_sibling count underflow");
}
