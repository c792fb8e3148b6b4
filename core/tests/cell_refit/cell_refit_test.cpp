#include "cell_refit/cell_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cell_refit/backfit.h"
#include "cell_refit/layout.h"
#include "error.h"
#include "util/draws.h"
#include "util/pool.h"
#include "test_support.h"

using kelvarion::test_support::error_of;

namespace {

using namespace kelvarion;
using cell_refit::CellRefitConfig;
using cell_refit::CoarseAxis;
using cell_refit::Design;
using engine::CorrectionTable;
using engine::Model;
using Supports = std::vector<std::vector<std::uint32_t>>;
using Columns = std::vector<std::vector<std::uint8_t>>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double unit(std::uint64_t stream, std::uint64_t i) {
  return static_cast<double>(util::mix(stream * util::GOLDEN_GAMMA + i) >> 11) * 0x1.0p-53;
}

// A model over numeric axes with `n_bins[a]` bins each (borders 1.5, 2.5, ...) whose depth-1 trees split
// axis a at every threshold listed in `cuts[a]`, so that the axis has cuts[a].size() + 2 merged cells.
Model model_with_cuts(const std::vector<std::uint16_t>& n_bins, const std::vector<std::vector<std::uint8_t>>& cuts) {
  Model m;
  for (std::size_t a = 0; a < n_bins.size(); ++a) {
    data::BorderGrid g;
    for (std::uint16_t b = 1; b + 1 < n_bins[a]; ++b) g.borders.push_back(static_cast<float>(b) + 0.5f);
    g.n_bins = n_bins[a];
    m.grids.push_back(g);
    m.provenance.push_back({data::FeatureId{static_cast<std::uint32_t>(a)}, data::AxisKind::numeric()});
    for (const std::uint8_t le : cuts[a]) {
      engine::ObliviousTree t;
      t.splits = {engine::Split{static_cast<std::uint32_t>(a), le, false}};
      t.depth = 1;
      t.leaves = {0.1f, -0.1f, 0, 0, 0, 0, 0, 0};
      m.trees.emplace_back(1.0f, t);
    }
  }
  return m;
}

std::vector<std::uint8_t> cuts_up_to(std::uint8_t last) {
  std::vector<std::uint8_t> c;
  for (std::uint8_t le = 1; le <= last; ++le) c.push_back(le);
  return c;
}

CellRefitConfig config(double lambda, double gamma) {
  CellRefitConfig c;
  c.lambda = lambda;
  c.adaptive = gamma;
  return c;
}

// Grid borders [1.5, 2.5, 3.5] (5 bins) split at bin_le 1 and 3: merged borders 1.5 and 3.5, so model bins
// 0..4 fall into merged cells 0, 1, 2, 2, 3.
TEST(CellRefitScaffold, TablesOverMergedCells) {
  const Model m = model_with_cuts({5, 4}, {{1, 3}, {}});
  const Supports supports = {{0}, {1}, {0, 1}};
  const std::vector<CorrectionTable> tables = cell_refit::correction_scaffold(m, supports);
  ASSERT_EQ(tables.size(), 3u);
  const std::vector<std::uint32_t> axis0 = {0, 1, 2, 2, 3};
  const std::vector<std::uint32_t> axis1 = {0, 1, 1, 1};  // no split: missing and one cell for every value
  EXPECT_EQ(tables[0], (CorrectionTable{{0}, {4}, {axis0}, std::vector<double>(4, 0.0)}));
  EXPECT_EQ(tables[1], (CorrectionTable{{1}, {2}, {axis1}, std::vector<double>(2, 0.0)}));
  EXPECT_EQ(tables[2], (CorrectionTable{{0, 1}, {4, 2}, {axis0, axis1}, std::vector<double>(8, 0.0)}));
  // A support without axes is a single cell.
  const std::vector<CorrectionTable> empty_axes = cell_refit::correction_scaffold(m, Supports{{}});
  ASSERT_EQ(empty_axes.size(), 1u);
  EXPECT_EQ(empty_axes[0].values, std::vector<double>{0.0});
  EXPECT_TRUE(cell_refit::correction_scaffold(m, Supports{}).empty());
}

TEST(CellRefitCoarse, WidthsAndMaps) {
  auto table = [](std::vector<std::uint32_t> shape) {
    CorrectionTable t;
    t.shape = std::move(shape);
    return t;
  };
  // One axis keeps every merged cell.
  const std::vector<CoarseAxis> single = cell_refit::coarse_axes(table({7}), 24);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0], (CoarseAxis{7, {0, 1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(cell_refit::coarse_axes(table({40}), 24)[0].width, 40u) << "a single axis is never grouped";

  // Two axes of 30 and 7 cells: widths 24 and 7 (clamped to the cell count).
  const std::vector<CoarseAxis> pair = cell_refit::coarse_axes(table({30, 7}), 24);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].width, 24u);
  EXPECT_EQ(pair[1].width, 7u);
  for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(pair[0].map[i], i * 24 / 30) << "cell " << i;
  EXPECT_EQ(pair[0].map[29], 23u);
  EXPECT_EQ(pair[0].map[0], pair[0].map[1]) << "the missing cell joins the lowest cells";
  EXPECT_EQ(pair[1].map, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  // A coarse width of 0 still gives one group.
  EXPECT_EQ(cell_refit::coarse_axes(table({5, 5}), 0)[0], (CoarseAxis{1, {0, 0, 0, 0, 0}}));
}

// The design of a two-axis support of 30 x 7 merged cells has 168 coefficients after the 30 + 7 of the
// single supports, and each row's cell is the row-major coarse index.
TEST(CellRefitDesign, CoefficientLayoutAndCells) {
  const Model m = model_with_cuts({31, 8}, {cuts_up_to(28), cuts_up_to(5)});
  const Supports supports = {{0}, {1}, {0, 1}};
  const std::vector<CorrectionTable> tables = cell_refit::correction_scaffold(m, supports);
  ASSERT_EQ(tables[2].shape, (std::vector<std::uint32_t>{30, 7}));
  std::vector<std::vector<CoarseAxis>> coarse;
  for (const auto& t : tables) coarse.push_back(cell_refit::coarse_axes(t, 24));
  const Columns columns = {{30, 0, 1, 15}, {7, 0, 3, 6}};
  const std::vector<std::uint64_t> rows = {0, 1, 2, 3};
  const Design d = Design::build(tables, coarse, columns, rows);
  ASSERT_EQ(d.n_supports(), 3u);
  EXPECT_EQ(d.n_coefs(), 30u + 7u + 168u);
  EXPECT_EQ(d.offset(1), 30u);
  EXPECT_EQ(d.offset(2), 37u);
  EXPECT_EQ(d.count(2), 168u);
  EXPECT_EQ(d.max_count(), 168u);
  EXPECT_EQ(d.support_of(36), 1u);
  EXPECT_EQ(d.support_of(37), 2u);
  // Bin 30 is merged cell 29 (coarse 23); bin 7 is merged cell 6.
  EXPECT_EQ(std::vector<std::uint16_t>(d.cells(0).begin(), d.cells(0).end()), (std::vector<std::uint16_t>{29, 0, 1, 15}));
  const std::vector<std::uint16_t> pair(d.cells(2).begin(), d.cells(2).end());
  EXPECT_EQ(pair, (std::vector<std::uint16_t>{23 * 7 + 6, 0, 0 * 7 + 3, (15 * 24 / 30) * 7 + 6}));
}

TEST(CellRefitFitRows, PositiveWeightsOnly) {
  const std::vector<double> w = {1.0, 0.0, -0.0, -2.0, NaN, 0.5, std::numeric_limits<double>::infinity(), 1e-300};
  EXPECT_EQ(cell_refit::select_fit_rows(w, 1'000'000), (std::vector<std::uint64_t>{0, 5, 6, 7}));
  EXPECT_TRUE(cell_refit::select_fit_rows(std::vector<double>(5, 0.0), 1'000'000).empty());
}

TEST(CellRefitFitRows, KeyIsTheFinaliserOfTheShiftedRow) {
  for (const std::uint64_t i : {0ull, 1ull, 12345ull, 0xffffffffffffffffull}) {
    EXPECT_EQ(cell_refit::fit_row_key(i), util::mix(i + 0x9e3779b97f4a7c15ULL)) << i;
  }
}

// At the cap every row is kept; one row more and the rows with the largest keys go, the rest stay in
// ascending order. A weight-0 row in the middle is never among them.
TEST(CellRefitFitRows, CapKeepsTheSmallestKeys) {
  const std::uint64_t cap = 1'000'000;
  std::vector<double> w(cap, 1.0);
  std::vector<std::uint64_t> all(cap);
  for (std::uint64_t i = 0; i < cap; ++i) all[i] = i;
  EXPECT_EQ(cell_refit::select_fit_rows(w, cap), all);

  w.push_back(1.0);
  w.push_back(0.0);  // row 1,000,001 is not a fit row
  w[17] = 0.0;
  w.push_back(2.0);  // so 1,000,001 candidates
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t i = 0; i < w.size(); ++i) {
    if (w[i] > 0.0) candidates.push_back(i);
  }
  ASSERT_EQ(candidates.size(), cap + 1);
  const auto largest = std::max_element(candidates.begin(), candidates.end(), [](std::uint64_t a, std::uint64_t b) {
    return cell_refit::fit_row_key(a) < cell_refit::fit_row_key(b);
  });
  const std::uint64_t dropped = *largest;
  candidates.erase(largest);
  const std::vector<std::uint64_t> got = cell_refit::select_fit_rows(w, cap);
  EXPECT_EQ(got, candidates) << "dropped row " << dropped;
  // A smaller cap keeps exactly the cap, sorted.
  const std::vector<std::uint64_t> ten = cell_refit::select_fit_rows(w, 10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_TRUE(std::is_sorted(ten.begin(), ten.end()));
}

// Rows of a one-axis fixture over 5 bins: codes, residuals and weights; rows whose weight is not positive
// carry wild residuals that would show if they were fitted.
struct OneAxis {
  Columns columns;
  std::vector<double> residual;
  std::vector<double> weight;
};

OneAxis one_axis_rows(std::size_t n) {
  OneAxis d;
  d.columns.assign(1, std::vector<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    d.columns[0][i] = static_cast<std::uint8_t>(unit(1, i) * 5);  // includes missing and bin 4; never bin 2
    if (d.columns[0][i] == 2) d.columns[0][i] = 1;
    d.residual.push_back(unit(2, i) * 2.0 - 1.0 + 0.3 * d.columns[0][i]);
    d.weight.push_back(0.5 + unit(3, i));
    if (i % 11 == 3) {
      d.weight.back() = i % 2 == 0 ? 0.0 : (i % 3 == 0 ? -1.0 : NaN);
      d.residual.back() = 1e6;
    }
  }
  return d;
}

// With one one-axis support the first sweep is already the ridge solution: each merged cell gets
// (sum of w x residual) / (sum of w + lambda), and a cell without rows gets 0. The adaptive pass, whose only
// support has strength 1, keeps it.
TEST(CellRefitFit, SingleSupportIsTheClosedFormRidgeMean) {
  const Model m = model_with_cuts({5}, {{1, 2, 3}});  // merged cells = model bins 0..4
  const OneAxis d = one_axis_rows(200);
  std::vector<double> num(5, 0.0);
  std::vector<double> den(5, 0.0);
  for (std::size_t i = 0; i < d.residual.size(); ++i) {
    if (!(d.weight[i] > 0.0)) continue;
    num[d.columns[0][i]] += d.weight[i] * d.residual[i];
    den[d.columns[0][i]] += d.weight[i];
  }
  ASSERT_EQ(den[2], 0.0) << "fixture wants an empty cell";
  for (const double gamma : {0.0, 2.0}) {
    const auto tables = cell_refit::fit_cell_correction(m, d.columns, d.residual, d.weight, Supports{{0}},
                                                        config(3.0, gamma));
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(tables[0].values.size(), 5u);
    for (std::size_t c = 0; c < 5; ++c) {
      EXPECT_NEAR(tables[0].values[c], num[c] / (den[c] + 3.0), 1e-12) << "cell " << c << " gamma " << gamma;
    }
    EXPECT_EQ(tables[0].values[2], 0.0);
  }
}

TEST(CellRefitFit, NothingToFit) {
  const Model m = model_with_cuts({5, 4}, {{1, 3}, {2}});
  const Columns columns = {{1, 2, 3}, {0, 1, 3}};
  const std::vector<double> residual = {1.0, 2.0, 3.0};
  EXPECT_TRUE(cell_refit::fit_cell_correction(m, columns, residual, std::vector<double>{1, 1, 1}, Supports{},
                                              config(1.0, 2.0))
                  .empty());
  // No positive weight: the zero scaffold, even with columns that could not be read.
  const Supports supports = {{0}, {0, 1}};
  const auto zero = cell_refit::fit_cell_correction(m, Columns{}, residual, std::vector<double>{0.0, -1.0, NaN},
                                                    supports, config(1.0, 2.0));
  EXPECT_EQ(zero, cell_refit::correction_scaffold(m, supports));
}

TEST(CellRefitFit, Errors) {
  const Model m = model_with_cuts({5, 4}, {{1, 3}, {2}});
  const Columns columns = {{1, 2, 3, 4}, {0, 1, 3, 2}};
  const std::vector<double> residual = {1.0, 2.0, 3.0, 4.0};
  const std::vector<double> weight = {1.0, 1.0, 1.0, 1.0};
  // Three axes of 41 merged cells each: 41^3 coarse cells at a coarse width of 41.
  const Model wide = model_with_cuts({42, 42, 42}, {cuts_up_to(39), cuts_up_to(39), cuts_up_to(39)});
  CellRefitConfig wide_config = config(1.0, 0.0);
  wide_config.coarse_width = 41;
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"lengths", [&] { (void)cell_refit::fit_cell_correction(m, columns, residual, std::vector<double>(3, 1.0), Supports{{0}}, config(1, 0)); },
       "shape mismatch: cell-refit sample_weight len 3 != residual len 4"},
      {"lengths before anything else",
       [&] { (void)cell_refit::fit_cell_correction(m, columns, residual, std::vector<double>(5, 1.0), Supports{{7}}, config(1, 0)); },
       "shape mismatch: cell-refit sample_weight len 5 != residual len 4"},
      {"axis outside the model", [&] { (void)cell_refit::fit_cell_correction(m, columns, residual, weight, Supports{{0}, {2}}, config(1, 0)); },
       "internal bug: correction scaffold axis 2 absent from provenance"},
      {"no column", [&] { (void)cell_refit::fit_cell_correction(m, Columns{columns[0]}, residual, weight, Supports{{0}, {0, 1}}, config(1, 0)); },
       "shape mismatch: cell-refit: data has no axis 1"},
      {"short column",
       [&] { (void)cell_refit::fit_cell_correction(m, Columns{columns[0], {0, 1, 3}}, residual, weight, Supports{{1}}, config(1, 0)); },
       "shape mismatch: cell-refit: axis 1 column shorter than rows"},
      {"short column beyond the fitted rows is not read",
       [&] { (void)cell_refit::fit_cell_correction(m, Columns{columns[0], {0, 1, 3}}, residual, std::vector<double>{1, 1, 1, 0}, Supports{{1}}, config(1, 0)); },
       "no error"},
      {"code outside the grid",
       [&] { (void)cell_refit::fit_cell_correction(m, Columns{{1, 2, 7, 4}, columns[1]}, residual, weight, Supports{{0}}, config(1, 0)); },
       "invalid input: cell-refit: bin 7 outside bin_to_cell axis 0"},
      {"too many coarse cells",
       [&] {
         const Columns cols(3, std::vector<std::uint8_t>{1, 2, 3, 4});
         (void)cell_refit::fit_cell_correction(wide, cols, residual, weight, Supports{{0, 1, 2}}, wide_config);
       },
       "internal bug: cell-refit support coarse width 68921 exceeds u16"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.expected) << c.name;
}

// Builds the design of one-axis supports over the given per-axis cell counts (every cell its own coarse cell).
struct SmallDesign {
  Model model;
  std::vector<CorrectionTable> tables;
  std::vector<std::vector<CoarseAxis>> coarse;
  Design design;
};

SmallDesign small_design(const Columns& columns, const Supports& supports) {
  SmallDesign s;
  s.model = model_with_cuts({4, 5}, {{1, 2}, {1, 2, 3}});  // 4 and 5 merged cells
  s.tables = cell_refit::correction_scaffold(s.model, supports);
  for (const auto& t : s.tables) s.coarse.push_back(cell_refit::coarse_axes(t, 24));
  std::vector<std::uint64_t> rows(columns[0].size());
  for (std::uint64_t i = 0; i < rows.size(); ++i) rows[i] = i;
  s.design = Design::build(s.tables, s.coarse, columns, rows);
  return s;
}

// Solves the dense normal equations (X'WX + P) beta = X'Wr by Gaussian elimination with partial pivoting.
std::vector<double> dense_ridge(const Design& d, const std::vector<double>& w, const std::vector<double>& r,
                                const std::vector<double>& penalty) {
  const std::size_t p = d.n_coefs();
  std::vector<std::vector<double>> a(p, std::vector<double>(p + 1, 0.0));
  for (std::size_t j = 0; j < d.n_rows(); ++j) {
    std::vector<std::size_t> cols;
    for (std::size_t s = 0; s < d.n_supports(); ++s) cols.push_back(d.offset(s) + d.cells(s)[j]);
    for (const std::size_t c1 : cols) {
      for (const std::size_t c2 : cols) a[c1][c2] += w[j];
      a[c1][p] += w[j] * r[j];
    }
  }
  for (std::size_t c = 0; c < p; ++c) a[c][c] += penalty[c];
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t piv = c;
    for (std::size_t k = c + 1; k < p; ++k) {
      if (std::abs(a[k][c]) > std::abs(a[piv][c])) piv = k;
    }
    std::swap(a[c], a[piv]);
    for (std::size_t k = 0; k < p; ++k) {
      if (k == c) continue;
      const double f = a[k][c] / a[c][c];
      for (std::size_t q = c; q <= p; ++q) a[k][q] -= f * a[c][q];
    }
  }
  std::vector<double> beta(p);
  for (std::size_t c = 0; c < p; ++c) beta[c] = a[c][p] / a[c][c];
  return beta;
}

TEST(CellRefitSolver, ConvergesToTheRidgeSolution) {
  const std::size_t n = 300;
  Columns columns(2, std::vector<std::uint8_t>(n));
  std::vector<double> w(n);
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    columns[0][i] = static_cast<std::uint8_t>(unit(7, i) * 4);
    // Correlated with axis 0, so that backfitting needs several sweeps.
    columns[1][i] = static_cast<std::uint8_t>(std::min(4.0, columns[0][i] + unit(8, i) * 2));
    w[i] = 0.2 + unit(9, i);
    r[i] = 0.5 * columns[0][i] - 0.3 * columns[1][i] + unit(10, i) - 0.5;
  }
  const SmallDesign s = small_design(columns, Supports{{0}, {1}, {0, 1}});
  const Design& d = s.design;
  const std::vector<double> h = d.rmatvec(w);
  std::vector<double> penalty(d.n_coefs());
  for (std::size_t c = 0; c < penalty.size(); ++c) penalty[c] = 0.5 + 0.1 * static_cast<double>(d.support_of(c));
  const std::vector<double> expected = dense_ridge(d, w, r, penalty);
  const std::vector<double> got = cell_refit::solve_ridge_backfit(d, w, r, h, penalty, std::nullopt, 5000, 1e-14);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t c = 0; c < got.size(); ++c) EXPECT_NEAR(got[c], expected[c], 1e-9) << "coefficient " << c;

  // A warm start at the solution is already converged; no sweep returns the start.
  const std::vector<double> warm =
      cell_refit::solve_ridge_backfit(d, w, r, h, penalty, std::span<const double>(got), 1, 1e-14);
  for (std::size_t c = 0; c < got.size(); ++c) EXPECT_NEAR(warm[c], got[c], 1e-9) << "coefficient " << c;
  EXPECT_EQ(cell_refit::solve_ridge_backfit(d, w, r, h, penalty, std::span<const double>(expected), 0, 1e-4), expected);
  EXPECT_EQ(cell_refit::solve_ridge_backfit(d, w, r, h, penalty, std::nullopt, 0, 1e-4),
            std::vector<double>(d.n_coefs(), 0.0));
  // One sweep is not enough for correlated supports, so the sweep count matters.
  const std::vector<double> one = cell_refit::solve_ridge_backfit(d, w, r, h, penalty, std::nullopt, 1, 1e-14);
  EXPECT_GT(std::abs(one[0] - expected[0]), 1e-6);
}

// A coarse cell without rows (h = 0, rhs = 0) gets 0; with a zero penalty too its denominator is 0 and the
// coefficient is 0 rather than NaN.
TEST(CellRefitSolver, EmptyCellsGetZero) {
  const Columns columns = {{1, 1, 3, 3}, {1, 2, 2, 1}};
  const SmallDesign s = small_design(columns, Supports{{0}});
  const std::vector<double> w = {1.0, 2.0, 1.0, 1.0};
  const std::vector<double> r = {1.0, 4.0, -2.0, 0.0};
  const std::vector<double> h = s.design.rmatvec(w);
  EXPECT_EQ(h, (std::vector<double>{0.0, 3.0, 0.0, 2.0}));
  const std::vector<double> zero_penalty(4, 0.0);
  const std::vector<double> beta = cell_refit::solve_ridge_backfit(s.design, w, r, h, zero_penalty, std::nullopt, 30, 1e-4);
  EXPECT_EQ(beta, (std::vector<double>{0.0, 3.0, 0.0, -1.0}));
}

TEST(CellRefitSolver, AdaptivePenalties) {
  const Columns columns = {{1, 2, 3}, {1, 2, 3}};
  const SmallDesign s = small_design(columns, Supports{{0}, {1}});  // 4 + 5 coefficients
  const Design& d = s.design;
  struct Case {
    std::string name;
    std::vector<double> beta;
    double gamma;
    double penalty0;  // penalty of the first support's coefficients
    double penalty1;
  };
  const double lambda = 2.0;
  // rms of support 0: sqrt((9 + 9 + 9 + 9) / 4) = 3; support 1: sqrt(5 / 5) = 1.
  const std::vector<double> strong_weak = {3, -3, 3, -3, 1, -1, 1, -1, 1};
  const std::vector<double> half_zero = {3, -3, 3, -3, 0, 0, 0, 0, 0};
  const std::vector<double> all_zero(9, 0.0);
  const std::vector<Case> cases = {
      // Strengths 3 and 1, mean 2: 1.5 and 0.5.
      {"gamma 1", strong_weak, 1.0, lambda / 2.25, lambda / 0.25},
      // Strengths 9 and 1, mean 5: 1.8 and 0.2.
      {"gamma 2", strong_weak, 2.0, lambda / (1.8 * 1.8), lambda / (0.2 * 0.2)},
      {"gamma 0 gives every strength 1", strong_weak, 0.0, lambda, lambda},
      {"all coefficients zero", all_zero, 2.0, lambda, lambda},
      // A support with no effect has strength 0, floored at 0.001.
      {"zero support is floored", half_zero, 1.0, lambda / 4.0, lambda / 1e-6},
      // A NaN strength makes the mean NaN, which is not > 0: every strength becomes 1.
      {"NaN mean", {NaN, 0, 0, 0, 1, 1, 1, 1, 1}, 1.0, lambda, lambda},
  };
  for (const Case& c : cases) {
    const std::vector<double> p = cell_refit::adaptive_penalties(d, c.beta, lambda, c.gamma);
    ASSERT_EQ(p.size(), 9u);
    for (std::size_t k = 0; k < 9; ++k) {
      EXPECT_DOUBLE_EQ(p[k], k < 4 ? c.penalty0 : c.penalty1) << c.name << " coefficient " << k;
    }
  }
}

// Table values are the coefficients of the coarse cells, constant over each coarse group.
TEST(CellRefitSolver, SpreadFillsEveryCellOfACoarseGroup) {
  const Model m = model_with_cuts({31, 4}, {cuts_up_to(28), {1, 2}});  // 30 and 4 merged cells
  std::vector<CorrectionTable> tables = cell_refit::correction_scaffold(m, Supports{{0, 1}});
  std::vector<std::vector<CoarseAxis>> coarse = {cell_refit::coarse_axes(tables[0], 24)};
  const Design d = Design::build(tables, coarse, Columns{{1}, {1}}, std::vector<std::uint64_t>{0});
  ASSERT_EQ(d.n_coefs(), 24u * 4u);
  std::vector<double> beta(d.n_coefs());
  for (std::size_t c = 0; c < beta.size(); ++c) beta[c] = static_cast<double>(c) + 0.5;
  cell_refit::spread_coefficients(tables, coarse, d, beta);
  for (std::uint32_t i = 0; i < 30; ++i) {
    for (std::uint32_t j = 0; j < 4; ++j) {
      EXPECT_EQ(tables[0].values[i * 4 + j], beta[(i * 24 / 30) * 4 + j]) << i << ", " << j;
    }
  }
}

// The design products run in chunks and per support on the pool; results must not depend on the threads.
TEST(CellRefitFit, SameTablesWhateverTheThreadCount) {
  const std::size_t n = 20'000;
  const Model m = model_with_cuts({31, 8, 5}, {cuts_up_to(28), cuts_up_to(5), {2}});
  Columns columns(3, std::vector<std::uint8_t>(n));
  std::vector<double> residual(n);
  std::vector<double> weight(n);
  for (std::size_t i = 0; i < n; ++i) {
    columns[0][i] = static_cast<std::uint8_t>(unit(11, i) * 31);
    columns[1][i] = static_cast<std::uint8_t>(unit(12, i) * 8);
    columns[2][i] = static_cast<std::uint8_t>(unit(13, i) * 5);
    residual[i] = std::sin(0.3 * columns[0][i]) * (columns[1][i] > 4 ? 1.0 : -0.5) + unit(14, i) - 0.5;
    weight[i] = i % 9 == 0 ? 0.0 : 0.1 + unit(15, i);
  }
  const Supports supports = {{0}, {1}, {2}, {0, 1}, {1, 2}};
  std::vector<CorrectionTable> one;
  std::vector<CorrectionTable> eight;
  util::Pool(1).run([&] { one = cell_refit::fit_cell_correction(m, columns, residual, weight, supports, config(1.0, 2.0)); });
  util::Pool(8).run([&] { eight = cell_refit::fit_cell_correction(m, columns, residual, weight, supports, config(1.0, 2.0)); });
  ASSERT_EQ(one.size(), supports.size());
  EXPECT_EQ(one, eight);
  for (std::size_t s = 0; s < supports.size(); ++s) EXPECT_EQ(one[s].axes, supports[s]);
  EXPECT_NE(one[3].values, std::vector<double>(one[3].values.size(), 0.0)) << "the fixture has an interaction";

  // matvec and rmatvec against plain loops.
  std::vector<CorrectionTable> tables = cell_refit::correction_scaffold(m, supports);
  std::vector<std::vector<CoarseAxis>> coarse;
  for (const auto& t : tables) coarse.push_back(cell_refit::coarse_axes(t, 24));
  std::vector<std::uint64_t> rows = cell_refit::select_fit_rows(weight, 1'000'000);
  const Design d = Design::build(tables, coarse, columns, rows);
  std::vector<double> beta(d.n_coefs());
  for (std::size_t c = 0; c < beta.size(); ++c) beta[c] = unit(16, c);
  std::vector<double> v(d.n_rows());
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = unit(17, j);
  std::vector<double> mv(d.n_rows(), 0.0);
  std::vector<double> rmv(d.n_coefs(), 0.0);
  for (std::size_t s = 0; s < d.n_supports(); ++s) {
    for (std::size_t j = 0; j < d.n_rows(); ++j) {
      mv[j] += beta[d.offset(s) + d.cells(s)[j]];
      rmv[d.offset(s) + d.cells(s)[j]] += v[j];
    }
  }
  util::Pool(8).run([&] {
    EXPECT_EQ(d.matvec(beta), mv);
    EXPECT_EQ(d.rmatvec(v), rmv);
  });
}

}  // namespace
