#include "cat/leakage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "error.h"
#include "util/cancel.h"
#include "util/draws.h"
#include "util/pool.h"
#include "test_support.h"

using namespace kelvarion;

using kelvarion::test_support::error_of;

namespace {

// Integer-valued terms, so every sum is exact in f64 whatever order it is added in: the references below
// can sum in their own order and still be compared bit for bit.
struct Terms {
  std::vector<std::uint32_t> level;
  std::vector<double> a;
  std::vector<double> b;
  std::size_t n_levels = 0;

  cat::RowTerms rows() const { return cat::RowTerms::given(a, b); }
};

Terms fixture(std::size_t n, std::uint32_t n_levels) {
  Terms t;
  t.n_levels = n_levels;
  for (std::size_t i = 0; i < n; ++i) {
    const auto level = static_cast<std::uint32_t>((i * i + 3 * i) % n_levels);
    const double w = static_cast<double>((i * 7) % 3);  // 0, 1 or 2: some rows weigh nothing
    const double y = static_cast<double>((i * 5 + level) % 6);
    t.level.push_back(level);
    t.a.push_back(y * w);
    t.b.push_back(w);
  }
  return t;
}

cat::RowTerms terms(const std::vector<double>& a, const std::vector<double>& b) {
  return cat::RowTerms::given(a, b);
}

float shrink(double sa, double sb, float base, float m) {
  return static_cast<float>((sa + static_cast<double>(base) * m) / (sb + m));
}
float encode_or_base(double sa, double sb, float base, float m) { return sb > 0 ? shrink(sa, sb, base, m) : base; }

// The fold of row i written out: mix(i·M ^ seed ^ SALT_CAT) mod k.
std::uint64_t fold_of(std::uint64_t seed, std::size_t i, std::uint32_t k) {
  return util::mix(static_cast<std::uint64_t>(i) * 0x94d049bb133111ebULL ^ seed ^ 0xbcb9652190787c9dULL) % k;
}

// Out-of-fold sums taken directly: the rows of the same level in another fold.
std::vector<float> kfold_reference(const Terms& t, float base, float m, std::uint64_t seed, std::uint32_t k) {
  std::vector<float> out;
  for (std::size_t i = 0; i < t.level.size(); ++i) {
    double sa = 0, sb = 0;
    for (std::size_t j = 0; j < t.level.size(); ++j) {
      if (t.level[j] == t.level[i] && fold_of(seed, j, k) != fold_of(seed, i, k)) {
        sa += t.a[j];
        sb += t.b[j];
      }
    }
    out.push_back(encode_or_base(sa, sb, base, m));
  }
  return out;
}

// For each order, the rows of the same level that come earlier by (key, row); averaged in f64, rounded once.
std::vector<float> ordered_reference(const Terms& t, float base, float m, std::uint64_t seed, std::uint32_t n_perms) {
  const std::size_t n = t.level.size();
  std::vector<double> acc(n, 0.0);
  for (std::uint32_t p = 0; p < n_perms; ++p) {
    auto key = [&](std::size_t i) {
      return util::mix(static_cast<std::uint64_t>(i) * 0x94d049bb133111ebULL ^
                       static_cast<std::uint64_t>(p) * 0x9e3779b97f4a7c15ULL ^ seed ^ 0xbcb9652190787c9dULL);
    };
    for (std::size_t i = 0; i < n; ++i) {
      double sa = 0, sb = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (t.level[j] == t.level[i] && std::make_tuple(key(j), j) < std::make_tuple(key(i), i)) {
          sa += t.a[j];
          sb += t.b[j];
        }
      }
      acc[i] += static_cast<double>(encode_or_base(sa, sb, base, m));
    }
  }
  std::vector<float> out;
  for (const double v : acc) out.push_back(static_cast<float>(v * (1.0 / n_perms)));
  return out;
}

}  // namespace

TEST(LeaveOneOut, HandComputed) {
  // Level 0: two rows of weight 1 with targets 0 and 1; level 1: a single row.
  const std::vector<std::uint32_t> level{0, 0, 1};
  const std::vector<double> a{0, 1, 5};
  const std::vector<double> b{1, 1, 1};
  EXPECT_EQ(cat::loo_training_encodings(level, terms(a, b), 2, 0.25f, 0.0f), (std::vector<float>{1.0f, 0.0f, 0.25f}));
  // m = 3: (1 + 0.25·3) ÷ (1 + 3) and (0 + 0.75) ÷ 4.
  EXPECT_EQ(cat::loo_training_encodings(level, terms(a, b), 2, 0.25f, 3.0f),
            (std::vector<float>{1.75f / 4.0f, 0.75f / 4.0f, 0.25f}));
}

TEST(KFold, MatchesOutOfFoldSumsForAnyK) {
  const Terms t = fixture(240, 7);
  // Small k uses a dense fold table, huge k keeps only the cells that occur; both must give the same result.
  for (const std::uint32_t k : {2u, 3u, 7u, 1000u, 4294967295u}) {
    for (const std::uint64_t seed : {0ull, 987654321ull}) {
      EXPECT_EQ(cat::kfold_training_encodings(t.level, t.rows(), t.n_levels, 1.5f, 2.0f, seed, k),
                kfold_reference(t, 1.5f, 2.0f, seed, k))
          << "k=" << k << " seed=" << seed;
    }
  }
  // With as many levels as rows, even k = 5 leaves the dense table.
  const Terms wide = fixture(300, 300);
  EXPECT_EQ(cat::kfold_training_encodings(wide.level, wide.rows(), wide.n_levels, 0.5f, 1.0f, 3, 5),
            kfold_reference(wide, 0.5f, 1.0f, 3, 5));
}

TEST(KFold, FoldsFollowTheSeed) {
  const Terms t = fixture(200, 3);
  const auto first = cat::kfold_training_encodings(t.level, t.rows(), t.n_levels, 1.5f, 0.5f, 42, 2);
  EXPECT_EQ(first, cat::kfold_training_encodings(t.level, t.rows(), t.n_levels, 1.5f, 0.5f, 42, 2));
  EXPECT_NE(first, cat::kfold_training_encodings(t.level, t.rows(), t.n_levels, 1.5f, 0.5f, 43, 2));
}

TEST(Ordered, MatchesPrefixSumsOverHashedOrders) {
  const Terms t = fixture(150, 5);
  for (const std::uint32_t n_perms : {1u, 4u}) {
    EXPECT_EQ(cat::ordered_training_encodings(t.level, t.rows(), t.n_levels, 1.5f, 2.0f, 11, n_perms),
              ordered_reference(t, 1.5f, 2.0f, 11, n_perms))
        << n_perms;
  }
}

// Many rows take many buckets of key order: the orders must still be those of one sort of all rows by
// (key, row), here written as that sort, with prefix sums in order.
TEST(Ordered, LargeInputsFollowTheFullSortOfKeys) {
  const Terms t = fixture(200000, 37);
  const std::uint64_t seed = 77;
  const std::uint32_t n_perms = 2;
  const std::size_t n = t.level.size();
  std::vector<double> acc(n, 0.0);
  for (std::uint32_t p = 0; p < n_perms; ++p) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    for (std::size_t i = 0; i < n; ++i) order.emplace_back(util::draw_key(seed, util::SALT_CAT, p, i), i);
    std::sort(order.begin(), order.end());
    std::vector<double> sa(t.n_levels, 0.0), sb(t.n_levels, 0.0);
    for (const auto& [key, i] : order) {
      acc[i] += static_cast<double>(encode_or_base(sa[t.level[i]], sb[t.level[i]], 1.5f, 2.0f));
      sa[t.level[i]] += t.a[i];
      sb[t.level[i]] += t.b[i];
    }
  }
  std::vector<float> expected;
  for (const double v : acc) expected.push_back(static_cast<float>(v * (1.0 / n_perms)));
  EXPECT_EQ(cat::ordered_training_encodings(t.level, t.rows(), t.n_levels, 1.5f, 2.0f, seed, n_perms), expected);
}

// Permutations stop once the cancellation scope asks, also when there are billions of them, and the next
// call gives the same encodings as before.
TEST(Ordered, PermutationsStopWhenCancelled) {
  const Terms small = fixture(2000, 5);
  const Terms large = fixture(1'500'000, 5);  // several pieces of work within one permutation
  for (const Terms* t : {&small, &large}) {
    const auto run = [&](std::uint32_t n_perms) {
      return cat::ordered_training_encodings(t->level, t->rows(), t->n_levels, 1.5f, 2.0f, 3, n_perms);
    };
    const std::vector<float> plain = run(2);
    {
      util::CancelScope never([] { return false; }, std::chrono::nanoseconds{0});
      EXPECT_EQ(run(2), plain);
    }
    for (const int stop_at : {1, 2, 5, 12}) {
      int polls = 0;
      util::CancelScope scope([&] { return ++polls == stop_at; }, std::chrono::nanoseconds{0});
      EXPECT_THROW(run(4294967295u), util::Cancelled) << t->level.size() << " rows, poll " << stop_at;
      EXPECT_EQ(polls, stop_at);
    }
    EXPECT_EQ(run(2), plain);
  }
}

// Past the dense table (1000 folds of 100,000 levels) the out-of-fold cells are found, their sums added and
// their encodings worked out in sequential passes, each checking for cancellation a piece at a time: the
// encodings stop at the poll that asks, wherever it falls, and the next call gives the same encodings.
TEST(KFold, SparseCellsStopWhenCancelled) {
  const Terms t = fixture(300'000, 100'000);
  // On a pool of one thread, so that every check is the calling thread's poll.
  util::Pool one(1);
  const auto run = [&] {
    std::vector<float> out;
    one.run([&] { out = cat::kfold_training_encodings(t.level, t.rows(), t.n_levels, 1.5f, 2.0f, 3, 1000); });
    return out;
  };
  const std::vector<float> plain = run();
  int checks = 0;
  {
    util::CancelScope never([&] { return ++checks < 0; }, std::chrono::nanoseconds{0});
    EXPECT_EQ(run(), plain);
  }
  for (const int stop_at : {1, checks / 3, 2 * checks / 3, checks}) {
    int polls = 0;
    util::CancelScope scope([&] { return ++polls == stop_at; }, std::chrono::nanoseconds{0});
    EXPECT_THROW(run(), util::Cancelled) << "poll " << stop_at << " of " << checks;
    EXPECT_EQ(polls, stop_at);
  }
  EXPECT_EQ(run(), plain);
  // The cells alone: a pass over 300,000 rows checks every 65,536 of them.
  int polls = 0;
  util::CancelScope scope([&] { return ++polls == 4; }, std::chrono::nanoseconds{0});
  EXPECT_THROW(cat::kfold_cells(t.level, t.n_levels, 3, 1000), util::Cancelled);
}

TEST(Ordered, FirstRowOfEachLevelTrainsAtBase) {
  // Every row weighs 1, so the first row in key order of each level has no prefix and takes base.
  const std::vector<std::uint32_t> level{0, 1, 0, 1, 0, 2};
  const std::vector<double> a{1, 2, 3, 4, 5, 6};
  const std::vector<double> b(6, 1.0);
  const std::uint64_t seed = 5;
  const auto enc = cat::ordered_training_encodings(level, terms(a, b), 3, -7.0f, 0.0f, seed, 1);
  for (std::uint32_t l = 0; l < 3; ++l) {
    std::size_t first = 6;
    for (std::size_t i = 0; i < 6; ++i) {
      if (level[i] != l) continue;
      if (first == 6 || util::draw_key(seed, util::SALT_CAT, 0, i) < util::draw_key(seed, util::SALT_CAT, 0, first)) {
        first = i;
      }
    }
    EXPECT_EQ(enc[first], -7.0f) << l;
    for (std::size_t i = 0; i < 6; ++i) {
      if (level[i] == l && i != first) {
        EXPECT_NE(enc[i], -7.0f) << i;  // with m = 0 a prefix mean of targets 1 to 5
      }
    }
  }
  EXPECT_EQ(enc[5], -7.0f);  // a level of one row
}

// A row's own terms never reach its training encoding: changing them moves other rows only.
TEST(LeakFreedom, PerturbingOneRowMovesOnlyOtherRows) {
  const Terms t = fixture(120, 4);
  using Scheme = std::vector<float> (*)(const Terms&);
  const std::pair<const char*, Scheme> schemes[] = {
      {"loo", [](const Terms& x) { return cat::loo_training_encodings(x.level, x.rows(), x.n_levels, 1.5f, 2.0f); }},
      {"kfold",
       [](const Terms& x) { return cat::kfold_training_encodings(x.level, x.rows(), x.n_levels, 1.5f, 2.0f, 9, 3); }},
      {"ordered",
       [](const Terms& x) { return cat::ordered_training_encodings(x.level, x.rows(), x.n_levels, 1.5f, 2.0f, 9, 3); }},
  };
  for (const auto& [name, run] : schemes) {
    const auto before = run(t);
    for (const std::size_t r : {0u, 17u, 119u}) {
      Terms moved = t;
      moved.a[r] += 40.0;
      moved.b[r] += 3.0;
      const auto after = run(moved);
      EXPECT_EQ(after[r], before[r]) << name << " row " << r;
      bool others_moved = false;
      for (std::size_t i = 0; i < before.size(); ++i) others_moved |= (i != r && after[i] != before[i]);
      EXPECT_TRUE(others_moved) << name << " row " << r;
    }
  }
}

TEST(LeakageSchemes, Errors) {
  const std::vector<std::uint32_t> level{0};
  const std::vector<double> a{1}, b{1};
  EXPECT_EQ(error_of([&] { cat::kfold_training_encodings(level, terms(a, b), 1, 0.0f, 0.0f, 0, 1); }),
            "invalid config: KFold target statistics require k >= 2, got 1");
  EXPECT_EQ(error_of([&] { cat::ordered_training_encodings(level, terms(a, b), 1, 0.0f, 0.0f, 0, 0); }),
            "invalid config: Ordered target statistics require n_perms > 0");
  // Shrinkage errors pass through: an out-of-row mean beyond f32.
  const std::vector<double> huge_a{1e300, 1e300}, ones{1, 1};
  const std::vector<std::uint32_t> same{0, 0};
  EXPECT_EQ(error_of([&] { cat::loo_training_encodings(same, terms(huge_a, ones), 1, 0.0f, 0.0f); }),
            "invalid input: categorical shrinkage output is not finite");
}

namespace {

// Out-of-fold encodings from per-(level, fold) sums: exact for the integer-valued terms of `fixture`, so it
// may add in any order; linear in rows, for columns long enough to be cut into parallel chunks.
std::vector<float> kfold_by_cells(const Terms& t, float base, float m, std::uint64_t seed, std::uint32_t k) {
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::pair<double, double>> cell;
  std::vector<double> ta(t.n_levels, 0.0), tb(t.n_levels, 0.0);
  for (std::size_t i = 0; i < t.level.size(); ++i) {
    auto& s = cell[{t.level[i], fold_of(seed, i, k)}];
    s.first += t.a[i];
    s.second += t.b[i];
    ta[t.level[i]] += t.a[i];
    tb[t.level[i]] += t.b[i];
  }
  std::vector<float> out;
  for (std::size_t i = 0; i < t.level.size(); ++i) {
    const auto& s = cell[{t.level[i], fold_of(seed, i, k)}];
    out.push_back(encode_or_base(ta[t.level[i]] - s.first, tb[t.level[i]] - s.second, base, m));
  }
  return out;
}

}  // namespace

// Long columns are encoded in parallel chunks: every pool size gives the out-of-fold encodings, on the dense
// fold table and on the sparse one.
TEST(KFold, LongColumnsMatchOutOfFoldSumsOnEveryPoolSize) {
  const Terms t = fixture(300000, 200);
  for (const std::uint32_t k : {5u, 4294967295u}) {
    const std::vector<float> expected = kfold_by_cells(t, 1.5f, 2.0f, 11, k);
    for (const std::size_t threads : {1u, 8u}) {
      std::vector<float> got;
      util::Pool(threads).run([&] { got = cat::kfold_training_encodings(t.level, t.rows(), 200, 1.5f, 2.0f, 11, k); });
      EXPECT_EQ(got, expected) << "k=" << k << " threads=" << threads;
    }
  }
}

// A level's encoding is worked out once per fold cell, yet a failing encoding is still reported for the first
// row (in row order) that meets one, whatever the order of the cells and the pool size.
TEST(KFold, FailingEncodingReportsTheFirstFailingRow) {
  const std::size_t n = 300000;
  const std::uint64_t seed = 5;
  const std::uint32_t k = 2;
  Terms t;
  t.n_levels = 3;
  t.level.assign(n, 0);
  t.a.assign(n, 1.0);
  t.b.assign(n, 1.0);
  // Level 2 fails near the start and level 1 later; cell ids put level 1 first. With the two rows of each
  // level in different folds, a row's out-of-fold sums are the other row's terms: row 200 sees (inf, 7) and is
  // the first to fail; rows 180000 and 250000 would report NaN numerators and row 190000 a weight of 2.
  const auto mark = [&](std::size_t row, std::uint32_t level, double a, double b) {
    t.level[row] = level;
    t.a[row] = a;
    t.b[row] = b;
  };
  const double inf = std::numeric_limits<double>::infinity();
  mark(200, 2, 1.0, 3.0);
  mark(250000, 2, inf, 7.0);
  mark(180000, 1, inf, 2.0);
  mark(190000, 1, 1.0, 5.0);
  ASSERT_NE(fold_of(seed, 200, k), fold_of(seed, 250000, k));
  ASSERT_NE(fold_of(seed, 180000, k), fold_of(seed, 190000, k));
  const std::string expected = "invalid input: invalid categorical shrinkage inputs: sum_wy=inf, sum_w=7, base=0.5";
  for (const std::size_t threads : {1u, 8u}) {
    std::string got;
    util::Pool(threads).run([&] {
      got = error_of([&] { cat::kfold_training_encodings(t.level, t.rows(), 3, 0.5f, 1.0f, seed, k); });
    });
    EXPECT_EQ(got, expected) << "threads=" << threads;
  }
}
