/*
 * Tests three seeded samplers: carve_validation_rows splits rows 0..n-1 into train and validation
 * rows, sample_rows draws an MVS subset of a row list weighted by gradient and hessian magnitude,
 * and sample_axes keeps a fraction of axis ids. Each sampler is checked against a brute-force
 * reference that keys every item with util::draw_key, fully sorts the keys, takes the first k
 * items and returns them ascending. The three samplers use different salts, so their draws are
 * independent. Sample sizes come from the ceiling of the f32 fraction, widened to f64, times the
 * count, which is why several expected sizes look one too large.
 */
#include "engine/boost/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "error.h"
#include "util/draws.h"

using namespace kelvarion;
using engine::boost::carve_validation_rows;
using engine::boost::sample_axes;
using engine::boost::sample_rows;

namespace {

// Rows 0..n-1. Serves both as the row list fed to the samplers and as the expected "every row
// kept" result.
std::vector<std::uint32_t> iota_rows(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

// Brute-force validation set: full sort of (key, row), first k rows, ascending.
std::vector<std::uint32_t> reference_validation(std::uint32_t n, std::size_t k, std::uint64_t seed) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  // The key depends only on the seed, the validation salt, round 0 and the row number. Ascending
  // order means the rows with the smallest keys form the validation set.
  for (std::uint32_t i = 0; i < n; ++i) keyed.emplace_back(util::draw_key(seed, util::SALT_VALIDATION, 0, i), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> out;
  for (std::size_t j = 0; j < k; ++j) out.push_back(keyed[j].second);
  // The sampler returns validation rows ascending, so the reference must use the same order for
  // vector equality to hold.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(CarveValidationRows, SizesFollowTheFraction) {
  struct Case {
    std::uint32_t n;
    float fraction;
    std::size_t expected_validation;
  };
  const Case cases[] = {
      {2, 0.5f, 1},       // ceil(1) = 1
      {3, 0.5f, 2},       // ceil(1.5) = 2
      {10, 1e-6f, 1},     // ceil of a tiny product is 1
      {10, 0.999f, 9},    // ceil(9.99) = 10, cut to n - 1
      {1000, 0.2f, 201},  // 0.2f widens to 0.2000000030: ceil(200.000003) = 201
  };
  // For each case the test checks four things: the size, the exact membership against the
  // reference, that train and validation together cover every row once, and that train rows come
  // back sorted.
  for (const auto& c : cases) {
    const std::size_t expected = c.expected_validation;
    const auto split = carve_validation_rows(c.n, c.fraction, 42);
    ASSERT_TRUE(split.validation_rows.has_value());
    EXPECT_EQ(split.validation_rows->size(), expected) << c.n << " " << c.fraction;
    EXPECT_EQ(split.train_rows.size() + split.validation_rows->size(), c.n);
    EXPECT_EQ(*split.validation_rows, reference_validation(c.n, expected, 42));
    // Concatenating both parts and sorting must give exactly 0..n-1. This proves no row is lost or
    // duplicated between the two sets.
    std::vector<std::uint32_t> all(split.train_rows);
    all.insert(all.end(), split.validation_rows->begin(), split.validation_rows->end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, iota_rows(c.n));
    EXPECT_TRUE(std::is_sorted(split.train_rows.begin(), split.train_rows.end()));
  }
}

TEST(CarveValidationRows, NoFractionKeepsEveryRowAndTooFewRowsFail) {
  // With no fraction, every row stays in train, and validation_rows is absent rather than an empty
  // vector.
  const auto split = carve_validation_rows(5, std::nullopt, 7);
  EXPECT_EQ(split.train_rows, iota_rows(5));
  EXPECT_FALSE(split.validation_rows.has_value());
  // With a fraction set, n of 0 or 1 must throw. ADD_FAILURE below is reached only if no exception
  // was raised.
  for (std::uint32_t n : {0u, 1u}) {
    try {
      carve_validation_rows(n, 0.5f, 7);
      ADD_FAILURE() << n;
    } catch (const PbError& e) {
      EXPECT_STREQ(e.what(), "invalid config: validation_fraction requires at least two rows");
    }
  }
}

TEST(CarveValidationRows, SeedChangesTheSplit) {
  // The same seed must reproduce the split exactly. For 200 rows at 0.3, seed 2 must give a
  // different validation set than seed 1.
  const auto a = carve_validation_rows(200, 0.3f, 1);
  const auto b = carve_validation_rows(200, 0.3f, 1);
  const auto c = carve_validation_rows(200, 0.3f, 2);
  EXPECT_EQ(a.validation_rows, b.validation_rows);
  EXPECT_NE(a.validation_rows, c.validation_rows);
}

namespace {

// Builds a GradHess from separate vectors. This lets a test give g and h different lengths.
loss::GradHess grads(std::vector<float> g, std::vector<float> h) { return {std::move(g), std::move(h)}; }

// Brute-force MVS over positions of `rows`: full sort by key descending under the total order, ties by row.
std::vector<std::uint32_t> reference_mvs(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round,
                                         const std::vector<std::uint32_t>& rows, std::size_t k) {
  std::vector<std::pair<double, std::uint32_t>> keyed;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const double g = gh.g[rows[j]];
    const double h = gh.h[rows[j]];
    // The sampling weight is the Euclidean norm of (g, h), computed in double.
    double w = std::sqrt(g * g + h * h);
    // The floor keeps the division below finite and keeps NaN out of the sort comparator.
    if (std::isnan(w) || w < 1e-12) w = 1e-12;
    // The draw is keyed by list position j, not by rows[j]. Mixing in the round makes each
    // boosting round draw fresh keys. Dividing by w means a small-magnitude row's key is scaled
    // far more than a large one's.
    keyed.emplace_back(std::log(util::unit_from_mix(util::draw_key(seed, util::SALT_BOOST, round, j))) / w, rows[j]);
  }
  // Sorted by key descending, with ties going to the smaller row number, so the k largest keys are
  // taken.
  std::sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::uint32_t> out;
  for (std::size_t j = 0; j < k; ++j) out.push_back(keyed[j].second);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SampleRows, SampleSizeRules) {
  const auto rows = iota_rows(40);
  loss::GradHess gh;
  for (int i = 0; i < 40; ++i) {
    // g cycles through seven steps from -0.3, and h rises from 1.0 with the row, so no two rows
    // share a magnitude pattern.
    gh.g.push_back(0.1f * static_cast<float>(i % 7) - 0.3f);
    gh.h.push_back(1.0f + 0.01f * static_cast<float>(i));
  }
  struct Case {
    std::optional<engine::MvsSpec> mvs;
    std::size_t expected;
  };
  // Expected size is max(ceil(fraction*m), min_rows), cut to the list size m. An absent spec or a
  // fraction of 1 keeps every row.
  const Case cases[] = {
      {std::nullopt, 40},
      {engine::MvsSpec{1.0f, 1}, 40},
      {engine::MvsSpec{0.1f, 40}, 40},  // min_rows at the row count
      {engine::MvsSpec{0.1f, 1}, 5},    // 0.1f widened to f64 times 40 is 4.0000000596: ceil gives 5
      {engine::MvsSpec{0.01f, 7}, 7},   // ceil(0.4) = 1 < min_rows 7
      {engine::MvsSpec{0.5f, 100}, 40}, // min_rows beyond m is cut to m
  };
  for (const auto& c : cases) {
    const std::size_t expected = c.expected;
    const auto got = sample_rows(c.mvs, gh, 3, 2, rows);
    EXPECT_EQ(got.size(), expected);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // A sample smaller than the list is checked row by row against the reference. A full sample
    // must equal the input list unchanged.
    if (expected < 40) {
      EXPECT_EQ(got, reference_mvs(gh, 3, 2, rows, expected));
    } else {
      EXPECT_EQ(got, rows);
    }
  }
  // On an empty list the cut to m = 0 wins over min_rows 1, so the result is empty.
  EXPECT_TRUE(sample_rows(engine::MvsSpec{0.5f, 1}, gh, 3, 2, {}).empty());
}

TEST(SampleRows, ZeroMagnitudeRowsAreTakenLast) {
  // Rows 0..49 carry no gradient or hessian; rows 50..99 carry magnitude 1. Half the rows are drawn:
  // the weight floor 1e-12 pushes the idle rows' keys about 1e12 times further below 0.
  loss::GradHess gh;
  for (int i = 0; i < 100; ++i) {
    gh.g.push_back(i < 50 ? 0.0f : 0.6f);
    gh.h.push_back(i < 50 ? 0.0f : 0.8f);
  }
  // Busy rows have magnitude sqrt(0.36 + 0.64) = 1, and 0.5 of 100 gives 50 rows, so exactly the
  // 50 busy rows are picked.
  const auto got = sample_rows(engine::MvsSpec{0.5f, 1}, gh, 11, 0, iota_rows(100));
  std::vector<std::uint32_t> busy(50);
  std::iota(busy.begin(), busy.end(), 50u);
  EXPECT_EQ(got, busy);
  // A NaN magnitude counts as the floor too.
  gh.g[0] = std::nanf("");
  EXPECT_EQ(sample_rows(engine::MvsSpec{0.5f, 1}, gh, 11, 0, iota_rows(100)), busy);
}

TEST(SampleRows, KeysFollowListPositionNotRowNumber) {
  // The same gradients at the same list positions give the same choice, whatever the row numbers.
  loss::GradHess dense_gh;
  loss::GradHess sparse_gh;
  std::vector<std::uint32_t> sparse_rows;
  sparse_gh.g.assign(300, 0.0f);
  sparse_gh.h.assign(300, 0.0f);
  for (std::uint32_t j = 0; j < 30; ++j) {
    const float g = std::sin(static_cast<float>(j));
    dense_gh.g.push_back(g);
    dense_gh.h.push_back(1.0f);
    // Sparse row 10j+3 carries the same gradient as dense position j. Every other sparse row is
    // zero and never listed.
    sparse_rows.push_back(10 * j + 3);
    sparse_gh.g[10 * j + 3] = g;
    sparse_gh.h[10 * j + 3] = 1.0f;
  }
  const engine::MvsSpec mvs{0.3f, 1};
  const auto dense = sample_rows(mvs, dense_gh, 5, 9, iota_rows(30));
  const auto sparse = sample_rows(mvs, sparse_gh, 5, 9, sparse_rows);
  ASSERT_EQ(dense.size(), sparse.size());
  // Because keys follow position, dense pick i maps to sparse row 10*i+3.
  for (std::size_t i = 0; i < dense.size(); ++i) EXPECT_EQ(sparse[i], 10 * dense[i] + 3);
  // Another round draws other keys.
  EXPECT_NE(sample_rows(mvs, dense_gh, 5, 10, iota_rows(30)), dense);
}

TEST(SampleRows, RowBeyondGradientsIsInternal) {
  // Three gradients but only two hessians, so one row index can be valid for g and invalid for h.
  const auto gh = grads({1, 1, 1}, {1, 1});
  const std::vector<std::uint32_t> rows_g = {0, 1, 5};
  const std::vector<std::uint32_t> rows_h = {0, 1, 2};
  const engine::MvsSpec mvs{0.5f, 1};
  try {
    // Row 5 is beyond both vectors. The message names gradients, so the g bound is checked before
    // the h bound.
    sample_rows(mvs, gh, 0, 0, rows_g);
    ADD_FAILURE();
  } catch (const PbError& e) {
    EXPECT_STREQ(e.what(), "internal bug: MVS row escaped gradients");
  }
  try {
    // Row 2 fits the three gradients but not the two hessians, so only the hessian check can fire.
    sample_rows(mvs, gh, 0, 0, rows_h);
    ADD_FAILURE();
  } catch (const PbError& e) {
    EXPECT_STREQ(e.what(), "internal bug: MVS row escaped hessians");
  }
}

TEST(SampleAxes, CountsAndKeysByAxisId) {
  const auto axes = iota_rows(10);
  // A fraction of 1 returns the axis list unchanged, and an empty list yields an empty result.
  EXPECT_EQ(sample_axes(1.0f, axes, 1, 0), axes);
  EXPECT_TRUE(sample_axes(0.5f, {}, 1, 0).empty());
  const auto quarter = sample_axes(0.25f, axes, 1, 0);
  ASSERT_EQ(quarter.size(), 3u);  // ceil(2.5)
  EXPECT_TRUE(std::is_sorted(quarter.begin(), quarter.end()));
  // Keyed by id: a sub-list containing the chosen axes keeps choosing among them by the same keys.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  // Unlike sample_rows, axes are keyed by their id x with seed 1, round 0 and the colsample salt.
  // The smallest keys are kept.
  for (std::uint32_t x : axes) keyed.emplace_back(util::draw_key(1, util::SALT_COLSAMPLE, 0, x), x);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> expected = {keyed[0].second, keyed[1].second, keyed[2].second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(quarter, expected);
  const std::vector<std::uint32_t> odd = {1, 3, 5, 7, 9};
  // 0.2f widened times 5 lands just above 1, so two of the five odd ids are taken. Each is ranked
  // by the same id-based key as in the full list.
  const auto odd_pick = sample_axes(0.2f, odd, 1, 0);  // ceil(1.0000000149) = 2
  ASSERT_EQ(odd_pick.size(), 2u);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> odd_keyed;
  for (std::uint32_t x : odd) odd_keyed.emplace_back(util::draw_key(1, util::SALT_COLSAMPLE, 0, x), x);
  std::sort(odd_keyed.begin(), odd_keyed.end());
  std::vector<std::uint32_t> odd_expected = {odd_keyed[0].second, odd_keyed[1].second};
  std::sort(odd_expected.begin(), odd_expected.end());
  EXPECT_EQ(odd_pick, odd_expected);
}
