#include "engine/leaf_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/split.h"
#include "error.h"
#include "test_support.h"
#include "util/cpu.h"

using namespace kelvarion;
using kelvarion::test_support::expect_error;
using engine::N_LEAVES;
using engine::ObliviousTree;
using engine::Split;
namespace split = engine::split;
using Leaves = std::array<float, N_LEAVES>;

namespace {

// The leaf-sum forms this processor runs, the portable one first.
std::vector<split::KernelForm> sum_forms() {
  std::vector<split::KernelForm> forms = {split::KernelForm::Portable};
  if (util::cpu_has_avx2()) forms.push_back(split::KernelForm::Avx2);
  if (util::cpu_has_avx512()) forms.push_back(split::KernelForm::Avx512);
  return forms;
}

// Two leaves: rows 0..2 in leaf 0, rows 3..4 in leaf 1.
struct TwoLeafFixture {
  std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4};
  std::vector<std::uint8_t> leaf_map = {0, 0, 0, 1, 1};
};

}  // namespace

TEST(LeafValues, NewtonStepCases) {
  struct Case {
    const char* name;
    float g0, h0;  // leaf 0's gradient and hessian sums (spread over its three rows)
    double lambda, l1, lr;
    std::optional<double> mds;
    float expected;  // from -G' / (H + lambda), clamped, times the learning rate
  };
  const Case cases[] = {
      {"plain step", 2.0f, 3.0f, 1.0, 0.0, 1.0, std::nullopt, -0.5f},
      {"zero hessian sum, no lambda", 5.0f, 0.0f, 0.0, 0.0, 1.0, std::nullopt, 0.0f},
      {"negative hessian sum swamps lambda", 5.0f, -2.0f, 1.0, 0.0, 1.0, std::nullopt, 0.0f},
      {"l1 swallows a small gradient", 0.5f, 1.0f, 1.0, 1.0, 1.0, std::nullopt, 0.0f},
      // G' = -3 + 1 = -2, w = 2 / (1 + 1) = 1, value 0.1.
      {"l1 shrinks a large gradient", -3.0f, 1.0f, 1.0, 1.0, 0.1, std::nullopt, static_cast<float>(0.1)},
      // w = 10 capped at 0.7 before the learning rate.
      {"max delta step caps the step", -10.0f, 1.0f, 0.0, 0.0, 0.5, 0.7, static_cast<float>(0.5 * 0.7)},
      {"max delta step caps a negative step", 10.0f, 1.0f, 0.0, 0.0, 0.5, 0.7, static_cast<float>(0.5 * -0.7)},
  };
  const TwoLeafFixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaf 0 holds the case; leaf 1 a fixed step of -(-4) / (4 + lambda).
    loss::GradHess gh{{c.g0 / 2, c.g0 / 4, c.g0 / 4, -2.0f, -2.0f}, {c.h0 / 2, c.h0 / 4, c.h0 / 4, 2.0f, 2.0f}};
    const Leaves v = split::leaf_values(c.lambda, c.l1, c.lr, c.mds, gh, fx.rows, fx.leaf_map, 1);
    EXPECT_EQ(v[0], c.expected);
    const double w1 = split::newton_step(-4.0, 4.0, c.lambda, c.l1, c.mds);
    EXPECT_EQ(v[1], static_cast<float>(c.lr * w1));
    for (std::size_t j = 2; j < N_LEAVES; ++j) EXPECT_EQ(v[j], 0.0f);
  }
}

TEST(LeafValues, OnlyListedRowsCount) {
  loss::GradHess gh{{1.0f, 100.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
  const std::vector<std::uint8_t> leaf_map = {0, 0, 0};
  const Leaves v = split::leaf_values(0.0, 0.0, 1.0, std::nullopt, gh, std::vector<std::uint32_t>{0, 2}, leaf_map, 0);
  EXPECT_EQ(v[0], -1.0f);  // row 1 is not among the rows
}

TEST(LeafValues, RefusedValuesAndBrokenIndices) {
  const TwoLeafFixture fx;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // w = 1 / 1e-30 = 1e30; times 1e9 is 1e39, beyond f32.
  loss::GradHess huge{{-1.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {1e-30f, 0.0f, 0.0f, 1.0f, 1.0f}};
  expect_error([&] { split::leaf_values(0.0, 0.0, 1e9, std::nullopt, huge, fx.rows, fx.leaf_map, 1); },
               ErrorKind::InvalidInput, "invalid input: Newton leaf value is not finite/representable as f32");
  loss::GradHess with_nan{{nan, 0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f}};
  expect_error([&] { split::leaf_values(1.0, 0.0, 0.1, std::nullopt, with_nan, fx.rows, fx.leaf_map, 1); },
               ErrorKind::InvalidInput, "invalid input: Newton leaf value is not finite/representable as f32");
  // The same NaN survives a max delta step clamp.
  expect_error([&] { split::leaf_values(1.0, 0.0, 0.1, 0.5, with_nan, fx.rows, fx.leaf_map, 1); },
               ErrorKind::InvalidInput, "invalid input: Newton leaf value is not finite/representable as f32");

  // With an L1 threshold a NaN sum used to become a zero step (its sign was taken as +-1 and the threshold
  // swallowed it), so a broken gradient passed as a valid leaf.
  expect_error([&] { split::leaf_values(1.0, 1.0, 0.1, std::nullopt, with_nan, fx.rows, fx.leaf_map, 1); },
               ErrorKind::InvalidInput, "invalid input: Newton leaf value is not finite/representable as f32");
  EXPECT_TRUE(std::isnan(split::newton_step(std::nan(""), 1.0, 1.0, 1.0, std::nullopt)));
  EXPECT_EQ(split::newton_step(-0.5, 1.0, 1.0, 1.0, std::nullopt), 0.0);

  loss::GradHess ok{{1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}};
  expect_error([&] { split::leaf_values(1.0, 0.0, 0.1, std::nullopt, ok, fx.rows, fx.leaf_map, 0); },
               ErrorKind::Internal, "internal bug: leaf id out of range in leaf_values");
  expect_error([&] { split::leaf_values(1.0, 0.0, 0.1, std::nullopt, ok, std::vector<std::uint32_t>{5}, fx.leaf_map, 1); },
               ErrorKind::Internal, "internal bug: leaf map");
  // The first faulty row in row order decides the label, whatever comes after it.
  struct Fault {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> leaf_map;
    const char* display;
  };
  const Fault faults[] = {
      {{0, 1, 3, 9, 2}, {0, 1, 0, 2, 0}, "internal bug: leaf id out of range in leaf_values"},
      {{0, 1, 9, 3, 2}, {0, 1, 0, 2, 0}, "internal bug: leaf map"},
      {{4, 3, 0}, {0, 1, 0, 0, 7}, "internal bug: leaf id out of range in leaf_values"},
  };
  for (const auto& f : faults) {
    expect_error([&] { split::leaf_values(1.0, 0.0, 0.1, std::nullopt, ok, f.rows, f.leaf_map, 1); },
                 ErrorKind::Internal, f.display);
  }
  loss::GradHess short_g{{1, 1}, {1, 1, 1, 1, 1}};
  expect_error([&] { split::leaf_values(1.0, 0.0, 0.1, std::nullopt, short_g, fx.rows, fx.leaf_map, 1); },
               ErrorKind::Internal, "internal bug: gh.g");
  expect_error([&] { split::leaf_aggregates(ok, fx.rows, fx.leaf_map, 0); }, ErrorKind::Internal,
               "internal bug: leaf id out of range in leaf_aggregates");
}

TEST(LeafValues, Aggregates) {
  loss::GradHess gh{{1.0f, 2.0f, 4.0f, 8.0f, 16.0f}, {0.5f, 0.5f, 0.5f, 0.25f, 0.25f}};
  const std::vector<std::uint8_t> leaf_map = {3, 0, 3, 1, 3};
  const auto agg = split::leaf_aggregates(gh, std::vector<std::uint32_t>{0, 1, 2, 4}, leaf_map, 2);
  EXPECT_EQ(agg.g, (std::array<double, N_LEAVES>{2, 0, 0, 21, 0, 0, 0, 0}));
  EXPECT_EQ(agg.h, (std::array<double, N_LEAVES>{0.5, 0, 0, 1.25, 0, 0, 0, 0}));
  EXPECT_EQ(agg.n, (std::array<std::uint64_t, N_LEAVES>{1, 0, 0, 3, 0, 0, 0, 0}));
}

TEST(LeafValues, LongSumsAreThoseOfOneByOneAddition) {
  // From 32768 rows the sums are formed by segments (also while the last level is routed); every value mix
  // must give the bits of adding row after row in row order, whether segments are taken whole or added again.
  const std::size_t n = 70000;
  std::mt19937_64 rng(11);
  auto reference = [&](const loss::GradHess& gh, const std::vector<std::uint32_t>& rows,
                       const std::vector<std::uint8_t>& lm) {
    split::LeafAggregates agg;
    for (const std::uint32_t r : rows) {
      agg.g[lm[r]] += static_cast<double>(gh.g[r]);
      agg.h[lm[r]] += static_cast<double>(gh.h[r]);
      agg.n[lm[r]] += 1;
    }
    return agg;
  };
  using Maker = float (*)(std::mt19937_64&, std::size_t);
  struct Mix {
    const char* name;
    Maker make;
  };
  const Mix mixes[] = {
      {"poisson-like", [](std::mt19937_64& r, std::size_t) { return static_cast<float>((r() % 1000) * 1e-4 + 1e-5); }},
      {"magnitudes from 1e-20 to 1e10 of both signs",
       [](std::mt19937_64& r, std::size_t) {
         const double e = static_cast<double>(r() % 3000) / 100.0 - 20.0;
         return static_cast<float>((r() % 2 ? 1.0 : -1.0) * std::pow(10.0, e));
       }},
      {"a rare fine value among coarse ones",
       [](std::mt19937_64& r, std::size_t) { return r() % 5000 == 0 ? 0x1.234568p-30f : 1.0f + static_cast<float>(r() % 8); }},
      // In every segment, in the last lanes of a vector of sixteen.
      {"a fine value at one place of each segment",
       [](std::mt19937_64& r, std::size_t i) { return i % 1024 == 125 ? 0x1.234568p-30f : 1.0f + static_cast<float>(r() % 8); }},
      {"zeros, negative zeros and subnormals",
       [](std::mt19937_64& r, std::size_t) {
         const float v[] = {0.0f, -0.0f, 0x1.0p-149f, -0x1.8p-140f, 1.5f};
         return v[r() % 5];
       }},
      {"a nan late in the rows",
       [](std::mt19937_64& r, std::size_t i) {
         return i == 60000 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(r() % 7);
       }},
      {"an infinity", [](std::mt19937_64&, std::size_t i) { return i == 40000 ? -std::numeric_limits<float>::infinity() : 0.25f; }},
  };
  for (const auto& mix : mixes) {
    SCOPED_TRACE(mix.name);
    loss::GradHess gh;
    std::vector<std::uint8_t> lm(n);
    for (std::size_t i = 0; i < n; ++i) {
      gh.g.push_back(mix.make(rng, i));
      gh.h.push_back(std::fabs(mix.make(rng, i)));
      lm[i] = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 8 : 5);  // one leaf holds most rows
    }
    // All rows in order, and a sample in an order of its own.
    std::vector<std::uint32_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
    std::vector<std::uint32_t> sample;
    for (std::size_t i = 0; i < n; i += 1 + rng() % 2) sample.push_back(static_cast<std::uint32_t>(i));
    std::shuffle(sample.begin(), sample.end(), rng);
    auto expect_same = [](const split::LeafAggregates& got, const split::LeafAggregates& want) {
      for (std::size_t l = 0; l < N_LEAVES; ++l) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.g[l]), std::bit_cast<std::uint64_t>(want.g[l])) << "leaf " << l;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.h[l]), std::bit_cast<std::uint64_t>(want.h[l])) << "leaf " << l;
      }
      EXPECT_EQ(got.n, want.n);
    };
    for (const auto* rows : {&all, &sample}) {
      expect_same(split::leaf_aggregates(gh, *rows, lm, 3), reference(gh, *rows, lm));
    }
    // Routing a third level (codes 1..4 and missing left) into the segments, chunk by chunk.
    std::vector<std::uint8_t> col(n);
    for (auto& c : col) c = static_cast<std::uint8_t>(rng() % 9);
    const split::LevelRoute route(col.data(), Split{0, 4, true}, 2);
    std::vector<std::uint8_t> routed(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool left = col[i] == 0 ? true : col[i] <= 4;
      routed[i] = static_cast<std::uint8_t>((lm[i] & 3) | (left ? 4 : 0));
    }
    // Every form, on consecutive rows and through the row list, and the segments of the rows as routed.
    for (const split::KernelForm form : sum_forms()) {
      SCOPED_TRACE(static_cast<int>(form));
      for (const bool consecutive : {true, false}) {
        std::vector<std::uint8_t> map(n);
        for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<std::uint8_t>(lm[i] & 3);
        std::vector<split::LeafSumSegment> segments((n + split::SUM_SEGMENT - 1) / split::SUM_SEGMENT);
        for (std::size_t b = 0; b < n; b += 8192) {
          split::route_into_leaf_segments(form, all, b, std::min(n, b + 8192), map, route, gh.g, gh.h,
                                          segments.data() + b / split::SUM_SEGMENT, consecutive);
        }
        EXPECT_EQ(map, routed);
        expect_same(split::combine_leaf_segments(segments, gh, all, map, N_LEAVES), reference(gh, all, routed));
      }
      std::vector<split::LeafSumSegment> segments((sample.size() + split::SUM_SEGMENT - 1) / split::SUM_SEGMENT);
      for (std::size_t b = 0; b < sample.size(); b += 8192) {
        split::fill_leaf_segments(form, sample, b, std::min(sample.size(), b + 8192), routed, gh.g, gh.h,
                                  segments.data() + b / split::SUM_SEGMENT);
      }
      expect_same(split::combine_leaf_segments(segments, gh, sample, routed, N_LEAVES), reference(gh, sample, routed));
    }
  }
}

TEST(LeafValues, SegmentsOfRowsPastTwoToThe31st) {
  // A matrix may hold up to 2^32 - 1 rows, and every form must read g and h at row numbers with the top bit
  // set: through a row list (gathers) and on consecutive rows from past 2^31, routing first or not. g, h and
  // the leaf map are sparse arrays of 2^32 entries written only at the rows used. The values are small
  // multiples of 2^-4, so every order of adding them gives the same sums and the forms can be compared with
  // a plain sum bit for bit; the counts and bounds must match too.
  const std::size_t n = std::size_t{1} << 32;
  test_support::SparseArray<float> g(n);
  test_support::SparseArray<float> h(n);
  test_support::SparseArray<std::uint8_t> start(n);
  test_support::SparseArray<std::uint8_t> col(n);
  if (!g.ok() || !h.ok() || !start.ok() || !col.ok()) GTEST_SKIP() << "the system refuses sparse mappings of 16 GiB";
  const std::size_t half = std::size_t{1} << 31;
  std::mt19937_64 rng(21);
  // Rows on both sides of 2^31, at its ends and at 2^32 - 1, in an order of their own (3000 rows: three
  // segments, the last ending inside the vector blocks).
  std::vector<std::uint32_t> list = {0, static_cast<std::uint32_t>(half - 1), static_cast<std::uint32_t>(half),
                                     static_cast<std::uint32_t>(n - 1)};
  while (list.size() < 3000) {
    const std::size_t r = rng() % 2 == 0 ? half + rng() % (n - half) : rng() % half;
    list.push_back(static_cast<std::uint32_t>(r));
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::shuffle(list.begin(), list.end(), rng);
  // The same count of consecutive rows starting just below 2^31, and ending at the last row.
  const std::size_t m = list.size();
  std::vector<std::uint32_t> below(m);
  std::vector<std::uint32_t> last(m);
  for (std::size_t i = 0; i < m; ++i) {
    below[i] = static_cast<std::uint32_t>(half - 600 + i);
    last[i] = static_cast<std::uint32_t>(n - m + i);
  }
  for (const auto* rows : {&list, &below, &last}) {
    for (const std::uint32_t r : *rows) {
      g[r] = static_cast<float>(static_cast<int>(rng() % 4001) - 2000) * 0.0625f;
      h[r] = static_cast<float>(rng() % 3000) * 0.0625f;
      start[r] = static_cast<std::uint8_t>(rng() % 4);
      col[r] = static_cast<std::uint8_t>(rng() % 9);
    }
  }
  const split::LevelRoute route(col.span().data(), Split{0, 4, true}, 2);
  // What a segment must hold: sums in row order, counts and bounds, from the leaf each row ends in.
  auto expected = [&](std::span<const std::uint32_t> rows, bool routes) {
    std::vector<split::LeafSumSegment> want((rows.size() + split::SUM_SEGMENT - 1) / split::SUM_SEGMENT);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint32_t r = rows[i];
      const std::uint8_t v = routes ? static_cast<std::uint8_t>(start[r] | route.bit_of(col[r])) : start[r];
      split::LeafSumSegment& seg = want[i / split::SUM_SEGMENT];
      seg.g[v] += static_cast<double>(g[r]);
      seg.h[v] += static_cast<double>(h[r]);
      seg.n[v] += 1;
      seg.g_bound.add(g[r]);
      seg.h_bound.add(h[r]);
    }
    return want;
  };
  auto expect_segments = [](const std::vector<split::LeafSumSegment>& got,
                            const std::vector<split::LeafSumSegment>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      for (std::size_t l = 0; l < N_LEAVES; ++l) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].g[l]), std::bit_cast<std::uint64_t>(want[k].g[l])) << l;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].h[l]), std::bit_cast<std::uint64_t>(want[k].h[l])) << l;
      }
      EXPECT_EQ(got[k].n, want[k].n);
      EXPECT_EQ(got[k].g_bound.max_bits, want[k].g_bound.max_bits);
      EXPECT_EQ(got[k].g_bound.min_bits, want[k].g_bound.min_bits);
      EXPECT_EQ(got[k].h_bound.max_bits, want[k].h_bound.max_bits);
      EXPECT_EQ(got[k].h_bound.min_bits, want[k].h_bound.min_bits);
    }
  };
  for (const split::KernelForm form : sum_forms()) {
    SCOPED_TRACE(static_cast<int>(form));
    for (const auto* rows : {&list, &below, &last}) {
      const bool consecutive = rows != &list;
      SCOPED_TRACE(consecutive ? (*rows)[0] : 0u);
      // Consecutive rows are positions [b, e); the list is then not read.
      const std::span<const std::uint32_t> positions =
          consecutive ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(*rows);
      const std::size_t b = consecutive ? (*rows)[0] : 0;
      const std::size_t e = b + m;
      std::vector<split::LeafSumSegment> got((m + split::SUM_SEGMENT - 1) / split::SUM_SEGMENT);
      if (!consecutive) {
        split::fill_leaf_segments(form, positions, b, e, start.span(), g.span(), h.span(), got.data());
        expect_segments(got, expected(*rows, false));
      }
      const std::vector<split::LeafSumSegment> want = expected(*rows, true);
      std::vector<std::uint8_t> saved;
      for (const std::uint32_t r : *rows) saved.push_back(start[r]);
      split::route_into_leaf_segments(form, positions, b, e, start.span(), route, g.span(), h.span(), got.data(),
                                      consecutive);
      expect_segments(got, want);
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t r = (*rows)[i];
        EXPECT_EQ(start[r], static_cast<std::uint8_t>(saved[i] | route.bit_of(col[r]))) << r;
        start[r] = saved[i];
      }
    }
  }
}

// ---- monotone repair ----

TEST(ClampMonotone, Cases) {
  const std::vector<Split> two = {{0, 1, false}, {1, 1, false}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> codes;
    Leaves in;
    Leaves want;
  };
  const Case cases[] = {
      // Pairs (1, 0) and (3, 2): the low side (odd ids) is larger, so each pair takes its mean.
      {"non-decreasing level 0", {0, 3}, {1.0f, 3.0f, 0.5f, 2.0f}, {2.0f, 2.0f, 1.25f, 1.25f}},
      {"non-increasing level 0 keeps those values", {1, 3}, {1.0f, 3.0f, 0.5f, 2.0f}, {1.0f, 3.0f, 0.5f, 2.0f}},
      {"non-increasing level 0 repairs the mirror", {1, 3}, {3.0f, 1.0f, 2.0f, 0.5f}, {2.0f, 2.0f, 1.25f, 1.25f}},
      // Level 1 pairs (2, 0) and (3, 1): leaf 2 (low side) 5 > leaf 0 (1), leaf 3 (4) > leaf 1 (2).
      {"non-decreasing level 1", {3, 0}, {1.0f, 2.0f, 5.0f, 4.0f}, {3.0f, 3.0f, 3.0f, 3.0f}},
      {"codes other than 0 and 1 are free", {2, 7}, {1.0f, 3.0f, 0.5f, 2.0f}, {1.0f, 3.0f, 0.5f, 2.0f}},
      {"axes beyond the list are free", {0}, {1.0f, 3.0f, 0.5f, 2.0f}, {2.0f, 2.0f, 1.25f, 1.25f}},
      // The f32 sum of the pair overflows; their mean does not.
      {"mean of two values near the f32 limit", {0, 3}, {3e38f, 3.2e38f, 0.0f, 0.0f}, {3.1e38f, 3.1e38f, 0.0f, 0.0f}},
      {"mean of two values near the negative limit", {1, 3}, {-3e38f, -3.2e38f, 0.0f, 0.0f},
       {-3.1e38f, -3.1e38f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leaves v = c.in;
    split::clamp_monotone(v, two, 2, std::span<const std::uint8_t>(c.codes));
    EXPECT_EQ(v, c.want);
  }
  Leaves v = cases[0].in;
  split::clamp_monotone(v, two, 2, std::nullopt);
  EXPECT_EQ(v, cases[0].in);
  split::clamp_monotone(v, {}, 0, std::span<const std::uint8_t>(cases[0].codes));
  EXPECT_EQ(v, cases[0].in);
}

// On random depth-3 trees with every level constrained, the repaired values satisfy every direction.
TEST(ClampMonotone, RepairedTreesSatisfyEveryLevel) {
  std::mt19937_64 rng(99);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::vector<Split> three = {{0, 1, false}, {1, 1, true}, {2, 1, false}};
  for (int trial = 0; trial < 500; ++trial) {
    const std::vector<std::uint8_t> codes = {std::uint8_t(rng() % 2), std::uint8_t(rng() % 2), std::uint8_t(rng() % 2)};
    Leaves v;
    for (auto& x : v) x = nd(rng);
    split::clamp_monotone(v, three, 3, std::span<const std::uint8_t>(codes));
    const std::vector<double> wide(v.begin(), v.end());
    ASSERT_TRUE(split::candidate_monotone_ok(wide, 3, codes)) << "trial " << trial;
  }
}

// ---- path smoothing ----

TEST(PathSmooth, HandComputedDepthOne) {
  // Leaf 0: G -2, H 2, n 2 -> value 1; leaf 1: G 4, H 2, n 2 -> value -2 (lambda 0, learning rate 1).
  // Root: G 2, H 4 -> -0.5, smoothed (-0.5 * 4 + 4 * 0) / (4 + 4) = -0.25 with strength 4.
  // Leaf 0: (1 * 2 + 4 * -0.25) / 6 = 1/6; leaf 1: (-2 * 2 + 4 * -0.25) / 6 = -5/6.
  split::LeafAggregates agg;
  agg.g = {-2, 4};
  agg.h = {2, 2};
  agg.n = {2, 2};
  Leaves v{1.0f, -2.0f};
  split::apply_path_smooth(v, agg, 1, 0.0, 0.0, 1.0, std::nullopt, 4.0);
  EXPECT_EQ(v[0], static_cast<float>(1.0 / 6.0));
  EXPECT_EQ(v[1], static_cast<float>(-5.0 / 6.0));
  EXPECT_EQ(v[2], 0.0f);
}

TEST(PathSmooth, StrengthEdges) {
  split::LeafAggregates agg;
  agg.g = {-2, 4, -1, 3};
  agg.h = {2, 2, 1, 1};
  agg.n = {2, 2, 0, 50};
  const Leaves start{1.0f, -2.0f, 0.7f, -3.0f};
  for (double s : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Leaves v = start;
    split::apply_path_smooth(v, agg, 2, 0.0, 0.0, 1.0, std::nullopt, s);
    EXPECT_EQ(v, start) << s;
  }
  // A leaf without rows takes its parent's smoothed value: node 0 of level 1 gathers leaves 0 and 2.
  // Root: G 4, H 6, n 54 -> r = -2/3; parent value (-2/3 * 54) / 55.
  // Node 0: G -3, H 3, n 2 -> r = 1; smoothed (1 * 2 + 1 * root) / 3.
  Leaves v = start;
  split::apply_path_smooth(v, agg, 2, 0.0, 0.0, 1.0, std::nullopt, 1.0);
  const double root = (-2.0 / 3.0 * 54.0) / 55.0;
  const double node0 = (1.0 * 2.0 + 1.0 * root) / 3.0;
  EXPECT_EQ(v[2], static_cast<float>(node0));
  // A leaf with many rows stays close to its own value.
  EXPECT_NEAR(v[3], -3.0f, 0.1f);
  // A huge strength pulls every leaf toward the root, which itself tends to 0.
  Leaves w = start;
  split::apply_path_smooth(w, agg, 2, 0.0, 0.0, 1.0, std::nullopt, 1e12);
  for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(w[j], 0.0f, 1e-9f);
}

TEST(PathSmooth, RefusedValueLeavesLeavesUnchanged) {
  split::LeafAggregates agg;
  agg.g = {-1, 0};
  agg.h = {1e-300, 0};
  agg.n = {1, 0};
  Leaves v{0.5f, 0.25f};
  const Leaves before = v;
  // The root's raw value is 1e300; smoothed into the leaves it leaves the f32 range.
  expect_error([&] { split::apply_path_smooth(v, agg, 1, 0.0, 0.0, 1.0, std::nullopt, 1.0); },
               ErrorKind::InvalidInput, "invalid input: path_smooth leaf value is not finite/representable as f32");
  EXPECT_EQ(v, before);
}

// ---- refit ----

namespace {

data::BinnedMatrix two_axis_matrix() {
  data::BinnedMatrix x;
  x.n_rows = 6;
  x.columns = {{0, 1, 2, 3, 1, 2}, {1, 1, 2, 2, 0, 1}};
  data::BorderGrid g4;
  g4.borders = {0.0f, 1.0f};
  g4.n_bins = 4;
  data::BorderGrid g3;
  g3.borders = {0.0f};
  g3.n_bins = 3;
  x.grids = {g4, g3};
  x.provenance = {{data::FeatureId{0}, data::AxisKind::numeric()}, {data::FeatureId{1}, data::AxisKind::numeric()}};
  return x;
}

}  // namespace

TEST(RefitTreeLeaves, RecomputesLeavesOnGivenRows) {
  const auto x = two_axis_matrix();
  loss::GradHess gh{{1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -6.0f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}};
  ObliviousTree tree;
  tree.splits = {{0, 1, true}, {1, 1, false}};
  tree.depth = 2;
  tree.leaves = {9, 9, 9, 9, 9, 9, 9, 9};
  split::GrowParams p;
  p.lambda = 1.0;
  p.learning_rate = 0.5;
  // Level 0 (axis 0, bin <= 1 or missing left): rows 0, 1, 4 left. Level 1 (axis 1, bin <= 1): rows 0, 1, 5
  // left (row 4 is missing and goes right). Leaves: row 0 -> 3, row 1 -> 3, row 2 -> 0, row 3 -> 0,
  // row 4 -> 1, row 5 -> 2. Rows 0..4 only: leaf 3 G -1 H 2, leaf 0 G -1 H 2, leaf 1 G 5 H 1, leaf 2 empty.
  split::refit_tree_leaves(x, gh, std::vector<std::uint32_t>{0, 1, 2, 3, 4}, tree, p);
  const Leaves want{static_cast<float>(0.5 * (1.0 / 3.0)), static_cast<float>(0.5 * (-5.0 / 2.0)), 0.0f,
                    static_cast<float>(0.5 * (1.0 / 3.0)), 0, 0, 0, 0};
  EXPECT_EQ(tree.leaves, want);
  EXPECT_EQ(tree.splits.size(), 2u);

  // A non-decreasing code on axis 0: leaf 1 (low side) -1.25 is below leaf 0's 1/6 already; leaf 3 (low) 1/6
  // above leaf 2 (0) is repaired to the mean 1/12.
  p.monotone = std::vector<std::uint8_t>{0, 3};
  split::refit_tree_leaves(x, gh, std::vector<std::uint32_t>{0, 1, 2, 3, 4}, tree, p);
  EXPECT_EQ(tree.leaves[2], static_cast<float>(0.5 * (1.0 / 3.0)) * 0.5f);
  EXPECT_EQ(tree.leaves[3], tree.leaves[2]);
  EXPECT_EQ(tree.leaves[1], want[1]);
}

TEST(RefitTreeLeaves, BrokenTreeIsInternal) {
  const auto x = two_axis_matrix();
  loss::GradHess gh{std::vector<float>(6, 1.0f), std::vector<float>(6, 1.0f)};
  ObliviousTree tree;
  tree.splits = {{5, 1, true}};
  tree.depth = 1;
  const split::GrowParams p;
  expect_error([&] { split::refit_tree_leaves(x, gh, std::vector<std::uint32_t>{0}, tree, p); }, ErrorKind::Internal,
               "internal bug: refit split col");
  // Rows are routed one at a time, so without rows a broken split is never read and every leaf is 0.
  tree.leaves = {9, 9, 9, 9, 9, 9, 9, 9};
  split::refit_tree_leaves(x, gh, {}, tree, p);
  EXPECT_EQ(tree.leaves, Leaves{});
  tree.splits = {{0, 1, true}};
  expect_error([&] { split::refit_tree_leaves(x, gh, std::vector<std::uint32_t>{6}, tree, p); }, ErrorKind::Internal,
               "internal bug: refit split bin");
  // Row 0 is fine on split 0 and meets the missing column of split 1 before row 7 is looked at.
  tree.splits = {{0, 1, true}, {5, 1, true}};
  tree.depth = 2;
  expect_error([&] { split::refit_tree_leaves(x, gh, std::vector<std::uint32_t>{0, 7}, tree, p); },
               ErrorKind::Internal, "internal bug: refit split col");
}
