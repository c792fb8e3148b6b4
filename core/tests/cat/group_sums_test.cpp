#include "cat/group_sums.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cat/row_terms.h"
#include "test_support.h"
#include "util/cancel.h"
#include "util/pool.h"

using namespace kelvarion;
using cat::GroupSums;
using cat::RowGroups;
using cat::RowTerms;
using test_support::spread;

namespace {

constexpr std::size_t CHUNK = RowTerms::REACH_CHUNK;
constexpr std::uint32_t UNNAMED = 0xFFFFFFFFu;

// A uniform draw in [0, 1) from draw k of row i.
double unit(std::size_t i, std::uint64_t k) { return static_cast<double>(spread(i * 8 + k) >> 11) * 0x1.0p-53; }

// Each group's sums added one by one in row order, as bit patterns.
std::vector<std::uint64_t> one_by_one(const RowTerms& t, const RowGroups& g) {
  std::vector<double> a(g.n_groups, 0.0), b(g.n_groups, 0.0);
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::uint32_t k = g.whole ? 0 : g.table.empty() ? g.ids[i] : g.table[g.ids[i]];
    if (!g.folds.empty()) k += static_cast<std::uint32_t>(g.folds[i] * g.stride);
    a[k] += t.a(i);
    b[k] += t.b(i);
  }
  std::vector<std::uint64_t> bits;
  for (std::size_t k = 0; k < g.n_groups; ++k) {
    bits.push_back(std::bit_cast<std::uint64_t>(a[k]));
    bits.push_back(std::bit_cast<std::uint64_t>(b[k]));
  }
  return bits;
}

std::vector<std::uint64_t> bits_of(const GroupSums& s) {
  std::vector<std::uint64_t> bits;
  for (std::size_t k = 0; k < s.a.size(); ++k) {
    bits.push_back(std::bit_cast<std::uint64_t>(s.a[k]));
    bits.push_back(std::bit_cast<std::uint64_t>(s.b[k]));
  }
  return bits;
}

struct Rows {
  std::string name;
  std::vector<float> y, w, e;
  cat::CatTarget target = cat::CatTarget::Mean;
  std::vector<double> given_a, given_b;  // terms given outright when not empty

  RowTerms terms() const {
    if (!given_a.empty()) return RowTerms::given(given_a, given_b);
    return RowTerms::of_rows(y, w.empty() ? std::nullopt : std::optional<std::span<const float>>(w),
                             e.empty() ? std::nullopt : std::optional<std::span<const float>>(e), target);
  }
};

std::vector<Rows> row_sets() {
  std::vector<Rows> out;
  const std::size_t n = 5 * CHUNK + 17;
  Rows counts;
  counts.name = "claim counts and exposures (sums exact chunk by chunk)";
  for (std::size_t i = 0; i < n; ++i) {
    counts.y.push_back(unit(i, 0) < 0.1 ? 1.0f : unit(i, 0) < 0.12 ? 2.0f : 0.0f);
    counts.e.push_back(static_cast<float>(0.05 + 0.95 * unit(i, 1)));
  }
  out.push_back(counts);
  Rows coarse;
  coarse.name = "claim counts exact, exposures of mixed scales not";
  for (std::size_t i = 0; i < n; ++i) {
    coarse.y.push_back(static_cast<float>(spread(i) % 3));
    coarse.e.push_back(static_cast<float>((i % 2 == 0 ? 1e6 : 1e-3) * (0.5 + unit(i, 11))));
  }
  out.push_back(coarse);
  Rows fine;
  fine.name = "weighted amounts whose sums outgrow their finest bits (chunks added again row by row)";
  for (std::size_t i = 0; i < n; ++i) {
    fine.y.push_back(static_cast<float>(unit(i, 2) * 1e6));
    fine.w.push_back(i % 3 == 0 ? 0.0f : static_cast<float>(unit(i, 3) * 3.0));
    fine.e.push_back(static_cast<float>(0.01 + unit(i, 4)));
  }
  out.push_back(fine);
  Rows late;
  late.name = "one tiny amount part way: exact chunks, then chunks added row by row";
  for (std::size_t i = 0; i < n; ++i) {
    late.y.push_back(i == 3 * CHUNK + 5 ? 0x1.0p-60f : static_cast<float>(static_cast<int>(unit(i, 5) * 100)));
    late.w.push_back(i % 7 == 0 ? -0.0f : 1.0f);
  }
  out.push_back(late);
  Rows signs;
  signs.name = "negative and signed-zero targets, no weights or exposures";
  for (std::size_t i = 0; i < n; ++i) signs.y.push_back(i % 4 == 0 ? -0.0f : static_cast<float>(unit(i, 6) * 8.0 - 4.0));
  out.push_back(signs);
  Rows logs;
  logs.name = "log-mean terms (nothing known of them)";
  for (std::size_t i = 0; i < n; ++i) {
    logs.y.push_back(static_cast<float>(0.5 + unit(i, 7)));
    logs.w.push_back(1.0f);
  }
  logs.target = cat::CatTarget::LogMean;
  out.push_back(logs);
  Rows given;
  given.name = "terms given outright";
  for (std::size_t i = 0; i < n; ++i) {
    given.given_a.push_back(unit(i, 8));
    given.given_b.push_back(static_cast<double>(i % 5));
  }
  out.push_back(given);
  Rows one_chunk;
  one_chunk.name = "a single chunk";
  for (std::size_t i = 0; i < CHUNK / 2; ++i) one_chunk.y.push_back(static_cast<float>(unit(i, 9)));
  out.push_back(one_chunk);
  Rows none;
  none.name = "no rows";
  out.push_back(none);
  return out;
}

}  // namespace

// Each grouping's sums are those of one pass in row order, bit for bit, on any pool, whether a chunk's sum is
// taken whole or its rows are added again: few groups, a table with entries no row names (holding anything),
// more groups than interleave, more than chunks keep, all rows in one group, and (fold, level) cells read from
// folds with and without a table, in one call.
TEST(GroupSums, EveryGroupingAddsAsOnePassInRowOrder) {
  for (const Rows& rows : row_sets()) {
    SCOPED_TRACE(rows.name);
    const RowTerms t = rows.terms();
    const std::size_t n = t.size();
    std::vector<std::uint32_t> skewed(n), codes(n), many(n), most(n);
    std::vector<std::uint8_t> folds(n);
    for (std::size_t i = 0; i < n; ++i) {
      folds[i] = static_cast<std::uint8_t>(spread(i + 3) % 3);
      const double u = unit(i, 10);
      skewed[i] = static_cast<std::uint32_t>(u * u * 5);
      codes[i] = static_cast<std::uint32_t>(spread(i) % 4) * 2;  // even codes only
      many[i] = static_cast<std::uint32_t>(spread(i + 1) % 1500);
      most[i] = static_cast<std::uint32_t>(spread(i + 2) % 200000);
    }
    const std::vector<std::uint32_t> table = {3, UNNAMED, 0, UNNAMED, 2, UNNAMED, 1, UNNAMED};
    const std::vector<RowGroups> groupings = {{skewed, {}, 5, "skewed escaped"},
                                              {codes, table, 4, "table escaped"},
                                              {many, {}, 1500, "many escaped"},
                                              RowGroups::all_rows("all escaped"),
                                              {skewed, {}, 15, "folds escaped", false, folds, 5},
                                              {codes, table, 12, "folds table escaped", false, folds, 4},
                                              {most, {}, 200000, "most escaped"}};
    // Each alone, and all but the largest in one call (the largest would have the call keep no chunks).
    const std::span<const RowGroups> together = std::span(groupings).first(groupings.size() - 1);
    for (const std::size_t threads : {1u, 8u}) {
      std::vector<GroupSums> alone, got;
      util::Pool(threads).run([&] {
        for (const RowGroups& g : groupings) alone.push_back(cat::group_sums(t, g));
        got = cat::group_sums(t, together);
      });
      ASSERT_EQ(got.size(), together.size());
      for (std::size_t s = 0; s < groupings.size(); ++s) {
        const auto want = one_by_one(t, groupings[s]);
        EXPECT_EQ(bits_of(alone[s]), want) << groupings[s].escaped << ", " << threads << " threads";
        if (s < got.size()) {
          EXPECT_EQ(bits_of(got[s]), want) << groupings[s].escaped << " with others, " << threads << " threads";
        }
      }
    }
  }
}

TEST(GroupSums, AGroupOutsideTheGroupingIsAnInternalError) {
  std::vector<float> y(3 * CHUNK, 1.0f);
  const RowTerms t = RowTerms::of_rows(y, std::nullopt, std::nullopt, cat::CatTarget::Mean);
  std::vector<std::uint32_t> ids(y.size(), 0);
  ids[2 * CHUNK + 9] = 4;
  const std::vector<std::uint32_t> table = {0, 1, 2, 3, 7};
  // Folds whose cells stay within 3 x 4 groups but for the last fold of one row, and the same folds with a level
  // past the stride (which would land in another fold's cells).
  std::vector<std::uint32_t> below(y.size(), 1);
  std::vector<std::uint8_t> folds(y.size(), 0), far(y.size(), 1);
  far[CHUNK + 3] = 3;
  below[2 * CHUNK + 1] = 4;
  for (const std::size_t threads : {1u, 8u}) {
    util::Pool(threads).run([&] {
      const auto error_with_folds = [&](std::span<const std::uint8_t> f, const char* escaped) {
        return test_support::error_of([&] { cat::group_sums(t, {below, {}, 12, escaped, false, f, 4}); });
      };
      EXPECT_EQ(error_with_folds(far, "fold escaped"), "internal bug: fold escaped");
      EXPECT_EQ(error_with_folds(folds, "level escaped"), "internal bug: level escaped");
      EXPECT_EQ(error_with_folds(std::span(far).first(9), "short folds"), "internal bug: short folds");
      EXPECT_EQ(test_support::error_of([&] { cat::group_sums(t, {ids, {}, 4, "id escaped"}); }),
                "internal bug: id escaped");
      EXPECT_EQ(test_support::error_of([&] { cat::group_sums(t, {ids, table, 4, "table escaped"}); }),
                "internal bug: table escaped");
      EXPECT_EQ(test_support::error_of([&] { cat::group_sums(t, {std::span(ids).first(5), {}, 4, "short ids"}); }),
                "internal bug: short ids");
    });
  }
}

// More groups than the chunks' sums can keep: the rows are added one by one in a sequential pass that checks for
// cancellation every 65,536 rows; it stops at the poll that asks and the next call gives the same sums.
TEST(GroupSums, ManyGroupsStopWhenCancelled) {
  const Rows rows = row_sets()[2];
  const RowTerms t = rows.terms();
  std::vector<std::uint32_t> most(t.size());
  for (std::size_t i = 0; i < most.size(); ++i) most[i] = static_cast<std::uint32_t>(spread(i + 2) % 200000);
  const RowGroups g{most, {}, 200000, "most escaped"};
  const auto want = one_by_one(t, g);
  for (const int stop_at : {1, 4}) {
    int polls = 0;
    util::CancelScope scope([&] { return ++polls == stop_at; }, std::chrono::nanoseconds{0});
    EXPECT_THROW(cat::group_sums(t, g), util::Cancelled) << "poll " << stop_at;
    EXPECT_EQ(polls, stop_at);
  }
  EXPECT_EQ(bits_of(cat::group_sums(t, g)), want);
}
