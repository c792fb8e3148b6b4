// The block kernels of the full-matrix scorer against a row-by-row reference written here: the intercept plus
// the offset, then alpha * leaf of each tree through the single-row lookup, one f32 rounding per step. And the
// scorer's checks for cancellation, which come with its work however few the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/model.h"
#include "engine/score.h"
#include "error.h"
#include "test_support.h"
#include "util/cancel.h"

using kelvarion::test_support::error_of;

namespace {

using kelvarion::data::AxisKind;
using kelvarion::data::BinnedMatrix;
using kelvarion::data::BorderGrid;
using kelvarion::data::FeatureId;
using namespace kelvarion::engine;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::size_t N_AXES = 4;

std::vector<ScoreKernel> available_kernels() {
  std::vector<ScoreKernel> out;
  for (const ScoreKernel k : {ScoreKernel::Portable, ScoreKernel::Avx2}) {
    if (score_kernel_available(k)) out.push_back(k);
  }
  return out;
}

std::string kernel_name(ScoreKernel k) { return k == ScoreKernel::Portable ? "portable" : "avx2"; }

// Four axes of 256 codes each (0..255): the scorer reads codes as they come, so every byte value is scored.
Model model_shell() {
  Model m;
  for (std::size_t a = 0; a < N_AXES; ++a) {
    BorderGrid g;
    for (int b = 0; b < 253; ++b) g.borders.push_back(static_cast<float>(b));
    g.n_bins = 255;
    m.grids.push_back(g);
    m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
  }
  return m;
}

BinnedMatrix matrix_of(const Model& m, std::vector<std::vector<std::uint8_t>> columns) {
  BinnedMatrix b;
  b.n_rows = static_cast<std::uint32_t>(columns[0].size());
  b.columns = std::move(columns);
  b.grids = m.grids;
  b.provenance = m.provenance;
  return b;
}

std::vector<float> reference(const Model& m, const BinnedMatrix& b, const std::vector<float>* offset) {
  std::vector<float> out(b.n_rows);
  std::vector<std::uint8_t> row(b.columns.size());
  for (std::size_t r = 0; r < b.n_rows; ++r) {
    for (std::size_t c = 0; c < row.size(); ++c) row[c] = b.columns[c][r];
    float acc = m.f0 + (offset ? (*offset)[r] : 0.0f);
    for (const auto& [alpha, tree] : m.trees) acc = acc + alpha * tree.lookup(row);
    out[r] = acc;
  }
  return out;
}

// Bit-for-bit equality, NaN payloads included; reports the first differing row.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t r = 0; r < got.size(); ++r) {
    if (std::bit_cast<std::uint32_t>(got[r]) != std::bit_cast<std::uint32_t>(want[r])) {
      ADD_FAILURE() << what << ": row " << r << " got " << got[r] << " want " << want[r];
      return;
    }
  }
}

// Trees of every depth on distinct axes, with thresholds at the ends of the code range and both ways for the
// missing code. Leaves mix magnitudes 2^-20 to 2^20 and weights that are not powers of two, so a changed
// order of additions or a fused multiply-add changes bits.
Model random_model(std::mt19937& rng, int n_trees = 60) {
  Model m = model_shell();
  m.f0 = 0.3f;
  const std::uint8_t thresholds[] = {0, 1, 2, 127, 253, 254, 255};
  std::uniform_int_distribution<int> pick_threshold(0, 6);
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  for (int t = 0; t < n_trees; ++t) {
    ObliviousTree tree;
    std::array<std::uint32_t, N_AXES> axes = {0, 1, 2, 3};
    std::shuffle(axes.begin(), axes.end(), rng);
    const std::size_t depth = static_cast<std::size_t>(t % 4);  // 0 to 3 levels
    for (std::size_t i = 0; i < depth; ++i) {
      tree.splits.push_back({axes[i], thresholds[pick_threshold(rng)], coin(rng) == 1});
    }
    tree.depth = static_cast<std::uint8_t>(depth);
    for (float& leaf : tree.leaves) leaf = std::ldexp(mantissa(rng), exponent(rng));
    m.trees.push_back({1.0f + mantissa(rng) / 3.0f, tree});
  }
  return m;
}

// Codes 0, 1, 254, 255 and the values around the thresholds, often; any byte otherwise.
std::vector<std::vector<std::uint8_t>> random_columns(std::mt19937& rng, std::size_t n_rows) {
  const std::uint8_t edges[] = {0, 0, 1, 2, 3, 126, 127, 128, 252, 253, 254, 255, 255};
  std::uniform_int_distribution<int> pick_edge(0, 12);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> coin(0, 1);
  std::vector<std::vector<std::uint8_t>> cols(N_AXES, std::vector<std::uint8_t>(n_rows));
  for (auto& c : cols) {
    for (auto& code : c) code = static_cast<std::uint8_t>(coin(rng) ? edges[pick_edge(rng)] : any(rng));
  }
  return cols;
}

// Row counts around the kernels' steps (8 and 32 rows) and the scorer's blocks (2048 rows).
TEST(ScoreKernels, MatchRowByRowReference) {
  std::mt19937 rng(20240611);
  const Model m = random_model(rng);
  for (const std::size_t n_rows : {1u, 7u, 31u, 32u, 33u, 100u, 2047u, 2048u, 2049u, 4133u}) {
    const BinnedMatrix b = matrix_of(m, random_columns(rng, n_rows));
    std::vector<float> offset(n_rows);
    std::uniform_real_distribution<float> off(-3.0f, 3.0f);
    for (float& o : offset) o = off(rng);
    const std::vector<float> want_plain = reference(m, b, nullptr);
    const std::vector<float> want_offset = reference(m, b, &offset);
    for (const ScoreKernel k : available_kernels()) {
      const std::string what = kernel_name(k) + " rows " + std::to_string(n_rows);
      std::vector<float> out(n_rows, -1.0f);
      score_trees_prevalidated_with(k, m, b, std::nullopt, out);
      expect_same_bits(out, want_plain, what);
      score_trees_prevalidated_with(k, m, b, offset, out);
      expect_same_bits(out, want_offset, what + " with offset");
    }
    std::vector<float> out(n_rows);
    m.score_trees_prevalidated(b, std::nullopt, out);
    expect_same_bits(out, want_plain, "default kernel rows " + std::to_string(n_rows));
  }
  // No rows: nothing to write, and no kernel reads a code.
  const BinnedMatrix empty = matrix_of(m, std::vector<std::vector<std::uint8_t>>(N_AXES));
  for (const ScoreKernel k : available_kernels()) {
    std::vector<float> out;
    EXPECT_EQ(error_of([&] { score_trees_prevalidated_with(k, m, empty, std::nullopt, out); }), "no error");
    std::vector<float> one(1);
    EXPECT_EQ(error_of([&] { score_trees_prevalidated_with(k, m, empty, std::nullopt, one); }),
              "shape mismatch: out len 1 != n_rows 0");
  }
}

// Tree counts around the groups of trees a row's value passes through together (eight in the portable
// kernel) and around the slices of trees between two looks at the cancellation meter (512), each a prefix of
// one model so that a dropped, repeated or reordered tree changes bits.
TEST(ScoreKernels, EveryTreeCountAroundAGroup) {
  std::mt19937 rng(77);
  const Model full = random_model(rng, 1040);
  const BinnedMatrix b = matrix_of(full, random_columns(rng, 2049));
  for (const std::size_t n_trees : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 511u, 512u, 513u, 1031u}) {
    Model m = full;
    m.trees.resize(n_trees);
    const std::vector<float> want = reference(m, b, nullptr);
    for (const ScoreKernel k : available_kernels()) {
      std::vector<float> out(b.n_rows);
      score_trees_prevalidated_with(k, m, b, std::nullopt, out);
      expect_same_bits(out, want, kernel_name(k) + " trees " + std::to_string(n_trees));
    }
  }
}

// Every threshold against every code, for both ways of the missing code: one stump per (bin_le, missing_left)
// whose leaves tell the sides apart, scored over the 256 codes.
TEST(ScoreKernels, EveryThresholdAgainstEveryCode) {
  std::vector<std::uint8_t> codes(256);
  for (int c = 0; c < 256; ++c) codes[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c);
  for (int le = 0; le < 256; ++le) {
    for (const bool missing_left : {false, true}) {
      Model m = model_shell();
      ObliviousTree stump;
      stump.splits = {{2, static_cast<std::uint8_t>(le), missing_left}};
      stump.depth = 1;
      stump.leaves = {-1.0f, 1.0f, 0, 0, 0, 0, 0, 0};  // right -1, left +1
      m.trees = {{1.0f, stump}};
      const BinnedMatrix b = matrix_of(m, {codes, codes, codes, codes});
      for (const ScoreKernel k : available_kernels()) {
        std::vector<float> out(256);
        score_trees_prevalidated_with(k, m, b, std::nullopt, out);
        for (int c = 0; c < 256; ++c) {
          const bool left = c == 0 ? missing_left : c <= le;
          ASSERT_EQ(out[static_cast<std::size_t>(c)], left ? 1.0f : -1.0f)
              << kernel_name(k) << " bin_le " << le << " missing_left " << missing_left << " code " << c;
        }
      }
    }
  }
}

// A non-finite offset or intercept flows through every kernel as it does row by row.
TEST(ScoreKernels, NonFiniteOffsetsPassThrough) {
  std::mt19937 rng(7);
  Model m = random_model(rng);
  const BinnedMatrix b = matrix_of(m, random_columns(rng, 40));
  std::vector<float> offset(40, 0.5f);
  offset[0] = NaN;
  offset[9] = INF;
  offset[33] = -INF;
  offset[39] = -0.0f;
  const std::vector<float> want = reference(m, b, &offset);
  for (const ScoreKernel k : available_kernels()) {
    std::vector<float> out(40);
    score_trees_prevalidated_with(k, m, b, offset, out);
    expect_same_bits(out, want, kernel_name(k));
    EXPECT_TRUE(std::isnan(out[0]));
  }
  // An intercept of -0.0 without trees or offset scores +0.0: f0 + 0.0 as every row starts.
  Model bare = model_shell();
  bare.f0 = -0.0f;
  for (const ScoreKernel k : available_kernels()) {
    std::vector<float> out(3, 1.0f);
    score_trees_prevalidated_with(k, bare, matrix_of(bare, random_columns(rng, 3)), std::nullopt, out);
    for (const float v : out) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u) << kernel_name(k);
  }
}

// A tree past three levels cannot come from a validated model; it keeps the checked row-by-row lookup, which
// scores rows that stay inside the eight leaves and refuses one whose fourth level goes left.
TEST(ScoreKernels, DeeperTreeKeepsCheckedLookup) {
  Model m = model_shell();
  ObliviousTree deep;
  deep.splits = {{0, 10, false}, {1, 10, false}, {2, 10, false}, {3, 10, false}};
  deep.depth = 4;
  deep.leaves = {1, 2, 3, 4, 5, 6, 7, 8};
  m.trees = {{1.0f, deep}};
  const BinnedMatrix stays = matrix_of(m, {{5, 20}, {20, 5}, {5, 5}, {20, 20}});
  for (const ScoreKernel k : available_kernels()) {
    std::vector<float> out(2);
    score_trees_prevalidated_with(k, m, stays, std::nullopt, out);
    EXPECT_EQ(out, (std::vector<float>{6.0f, 7.0f})) << kernel_name(k);  // leaves 5 (0b101) and 6 (0b110)
    const BinnedMatrix escapes = matrix_of(m, {{5, 5}, {5, 5}, {5, 5}, {20, 5}});
    EXPECT_EQ(error_of([&] { score_trees_prevalidated_with(k, m, escapes, std::nullopt, out); }),
              "internal bug: tree scorer: leaf index escaped 0..8")
        << kernel_name(k);
  }
}

// The polls a call makes under a scope that never asks it to stop, polling at every check.
int polls_of(const std::function<void()>& call) {
  int polls = 0;
  kelvarion::util::CancelScope scope([&] { return ++polls < 0; }, std::chrono::nanoseconds{0});
  call();
  return polls;
}

// Whether the call unwinds with Cancelled when its second poll asks it to stop.
bool stops_at_second_poll(const std::function<void()>& call) {
  int polls = 0;
  kelvarion::util::CancelScope scope([&] { return ++polls == 2; }, std::chrono::nanoseconds{0});
  try {
    call();
  } catch (const kelvarion::util::Cancelled&) {
    return true;
  }
  return false;
}

// A few rows make a long call through many trees or many correction tables: the scorer checks for cancellation
// as the set-up of its trees and tables and its row-steps add up (one check per 2^20 steps), also inside a single
// block of rows, and stops there; the scoring after the stop gives the bits of one never stopped. The classes
// of a multiclass model add their work up.
TEST(ScoreCancel, FewRowsChecksWithTheirWork) {
  std::mt19937 rng(2024);
  // 4,100 trees: their set-up alone takes several checks' work, and 2,000 rows (less than one block) through
  // them add 8.2 million row-steps.
  const Model many_trees = random_model(rng, 4100);
  // 2,100 one-cell correction tables: 1,000 rows through them make two row-steps each to lay out the cells and
  // one to add them, 6.3 million in all.
  Model many_tables = model_shell();
  CorrectionBank bank;
  for (int t = 0; t < 2100; ++t) {
    bank.tables.push_back({{0}, {1}, {std::vector<std::uint32_t>(256, 0)}, {0.001 * (t % 7)}});
  }
  many_tables.correction = std::move(bank);
  const struct {
    const char* name;
    const Model& model;
    std::size_t n_rows;
    int min_set_up_polls;  // scoring one row
    int min_row_polls;     // scoring n_rows rows, past those of one row
  } cases[] = {{"trees", many_trees, 2000, 6, 3}, {"correction tables", many_tables, 1000, 1, 3}};
  for (const auto& c : cases) {
    for (const ScoreKernel k : available_kernels()) {
      const std::string what = std::string(c.name) + " " + kernel_name(k);
      const BinnedMatrix one = matrix_of(c.model, random_columns(rng, 1));
      std::vector<float> one_out(1);
      const int set_up_polls =
          polls_of([&] { score_trees_prevalidated_with(k, c.model, one, std::nullopt, one_out); });
      EXPECT_GE(set_up_polls, c.min_set_up_polls) << what;
      const BinnedMatrix b = matrix_of(c.model, random_columns(rng, c.n_rows));
      std::vector<float> plain(c.n_rows);
      score_trees_prevalidated_with(k, c.model, b, std::nullopt, plain);
      std::vector<float> out(c.n_rows);
      const auto score = [&] { score_trees_prevalidated_with(k, c.model, b, std::nullopt, out); };
      EXPECT_GE(polls_of(score) - set_up_polls, c.min_row_polls) << what;
      EXPECT_TRUE(stops_at_second_poll(score)) << what;
      score();
      expect_same_bits(out, plain, what + " after a stop");
    }
  }
  const MultiClassModel mc{{many_trees, many_trees, many_trees}, {"a", "b", "c"}};
  std::vector<std::vector<std::uint8_t>> inside = random_columns(rng, 2000);
  for (auto& column : inside) std::replace(column.begin(), column.end(), std::uint8_t{255}, std::uint8_t{254});
  const BinnedMatrix b = matrix_of(many_trees, std::move(inside));  // codes inside the grids, as validated
  const std::vector<float> plain = mc.predict_raw(b);
  EXPECT_GE(polls_of([&] { mc.predict_raw(b); }), 3 * (6 + 3));
  EXPECT_TRUE(stops_at_second_poll([&] { mc.predict_raw(b); }));
  expect_same_bits(mc.predict_raw(b), plain, "multiclass after a stop");
}

}  // namespace
