#include "data/column_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"
#include "util/float_order.h"
#include "util/pool.h"

using namespace kelvarion;
using data::grid::collect_runs;
using data::grid::MAX_RUNS;

using data::grid::sorted_finite_units;
using data::grid::UnitValue;
using data::grid::VALUE_CHUNK;
using test_support::spread;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The finite values sorted one by one in the total order, as bit patterns (so -0.0 and +0.0 stay apart).
std::vector<std::uint32_t> sorted_reference(const std::vector<float>& values) {
  std::vector<float> finite;
  for (const float v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::sort(finite.begin(), finite.end(), [](float a, float b) { return util::total_less(a, b); });
  std::vector<std::uint32_t> bits;
  for (const float v : finite) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// Runs of equal bit patterns in that order, nothing past MAX_RUNS patterns; each run as (bits, end).
std::optional<std::vector<std::pair<std::uint32_t, std::size_t>>> runs_reference(const std::vector<std::uint32_t>& sorted) {
  std::vector<std::pair<std::uint32_t, std::size_t>> runs;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (runs.empty() || runs.back().first != sorted[i]) runs.push_back({sorted[i], i});
    runs.back().second = i + 1;
  }
  if (runs.size() > MAX_RUNS) return std::nullopt;
  return runs;
}

struct Column {
  std::string name;
  std::vector<float> values;
};

// A float from arbitrary bits: every sign, exponent and payload, NaN and infinities among them.
float any_float(std::uint64_t i) { return std::bit_cast<float>(static_cast<std::uint32_t>(spread(i))); }

std::vector<Column> columns() {
  std::vector<Column> out;
  out.push_back({"empty", {}});
  out.push_back({"nothing finite", {NaN, INF, -INF, NaN}});
  out.push_back({"one value", {-0.0f}});
  const float specials[] = {0.0f, -0.0f, NaN, INF, -INF, 1.5f, -1.5f, std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
  Column few{"signed zeros, specials and denormals over two chunks", {}};
  for (std::size_t i = 0; i < VALUE_CHUNK + 1; ++i) few.values.push_back(specials[spread(i) % 10]);
  out.push_back(few);
  for (const std::size_t n : {VALUE_CHUNK - 1, VALUE_CHUNK, 2 * VALUE_CHUNK + 3}) {
    Column any{"arbitrary bits, " + std::to_string(n) + " rows", {}};
    for (std::size_t i = 0; i < n; ++i) any.values.push_back(any_float(i));
    out.push_back(any);
  }
  // Chunks of 30000 distinct values each: fewer than MAX_RUNS in every chunk, more once merged.
  Column merged_over{"past MAX_RUNS only when merged", {}};
  for (std::size_t i = 0; i < 4 * VALUE_CHUNK; ++i) {
    merged_over.values.push_back(static_cast<float>((i / VALUE_CHUNK) * 30000 + spread(i) % 30000));
  }
  out.push_back(merged_over);
  // Every chunk holds the same values: exactly MAX_RUNS of them, and one more.
  for (const std::size_t distinct : {MAX_RUNS, MAX_RUNS + 1}) {
    Column shared{std::to_string(distinct) + " distinct values in every chunk", {}};
    for (std::size_t i = 0; i < 3 * VALUE_CHUNK; ++i) shared.values.push_back(static_cast<float>(i % distinct) - 100.0f);
    out.push_back(shared);
  }
  // More than a million values in [1, 1.25) share their top digit: a bucket too large for one task.
  Column narrow{"one large bucket", {}};
  for (std::size_t i = 0; i < (std::size_t{1} << 20) + 5000; ++i) {
    narrow.values.push_back(std::bit_cast<float>(0x3F800000u + static_cast<std::uint32_t>(spread(i) % 0x200000u)));
    if (i % 1000 == 0) narrow.values.push_back(i % 2000 == 0 ? NaN : -3.0f);
  }
  out.push_back(narrow);
  return out;
}

}  // namespace

// The values are counted and sorted in parallel chunks; any pool gives what counting and sorting them one by
// one gives.
TEST(ColumnValues, SortedAndCountedAsOneByOneOnEveryPoolSize) {
  for (const Column& col : columns()) {
    SCOPED_TRACE(col.name);
    const std::vector<std::uint32_t> want = sorted_reference(col.values);
    const auto want_runs = runs_reference(want);
    for (const std::size_t threads : {1u, 8u}) {
      std::vector<UnitValue> sorted;
      std::optional<std::vector<data::grid::Run>> runs;
      util::Pool(threads).run([&] {
        sorted = sorted_finite_units(col.values);
        runs = collect_runs(col.values);
      });
      std::vector<std::uint32_t> got;
      for (const UnitValue& u : sorted) got.push_back(std::bit_cast<std::uint32_t>(u.value));
      EXPECT_EQ(got, want) << threads << " threads";
      ASSERT_EQ(runs.has_value(), want_runs.has_value()) << threads << " threads";
      if (!runs) continue;
      std::vector<std::pair<std::uint32_t, std::size_t>> got_runs;
      for (const data::grid::Run& r : *runs) got_runs.push_back({std::bit_cast<std::uint32_t>(r.value), r.end});
      EXPECT_EQ(got_runs, *want_runs) << threads << " threads";
    }
  }
}

// Weighted values sort by value, ties by weight, both in the total order (so a weight of -0.0 before +0.0), in
// parallel chunks and buckets: any pool gives what a comparison sort of the finite values gives. A weight that
// is not finite or is negative is refused where its value is finite, and ignored where the value is not.
TEST(ColumnValues, WeightedValuesSortedByValueThenWeightOnEveryPoolSize) {
  struct Case {
    std::string name;
    std::vector<float> values, weights;
  };
  std::vector<Case> cases;
  const float weights_of_ties[] = {0.0f, -0.0f, 1.0f, 0.5f, 3.0f, 1e-30f};
  Case ties{"few values with many weights each, over several chunks", {}, {}};
  for (std::size_t i = 0; i < 3 * VALUE_CHUNK + 11; ++i) {
    ties.values.push_back(i % 13 == 0 ? NaN : static_cast<float>(spread(i) % 7) - 3.0f);
    ties.weights.push_back(i % 13 == 0 ? -1.0f : weights_of_ties[spread(i + 5) % 6]);
  }
  cases.push_back(ties);
  Case any{"arbitrary values and weights", {}, {}};
  for (std::size_t i = 0; i < 2 * VALUE_CHUNK + 3; ++i) {
    const float v = any_float(i);
    any.values.push_back(v);
    any.weights.push_back(std::isfinite(v) ? std::fabs(any_float(i + 7)) : INF);
    if (!std::isfinite(any.weights.back()) && std::isfinite(v)) any.weights.back() = 2.0f;
  }
  cases.push_back(any);
  Case narrow{"one large bucket of unit weights", {}, {}};
  for (std::size_t i = 0; i < (std::size_t{1} << 20) + 5000; ++i) {
    narrow.values.push_back(std::bit_cast<float>(0x3F800000u + static_cast<std::uint32_t>(spread(i) % 0x200000u)));
    narrow.weights.push_back(i % 3 == 0 ? 2.0f : 1.0f);
  }
  cases.push_back(narrow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      if (!std::isfinite(c.values[i])) continue;
      want.push_back({std::bit_cast<std::uint32_t>(c.values[i]), std::bit_cast<std::uint32_t>(c.weights[i])});
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      const float av = std::bit_cast<float>(a.first), bv = std::bit_cast<float>(b.first);
      if (util::total_order_key(av) != util::total_order_key(bv)) return util::total_less(av, bv);
      return util::total_less(std::bit_cast<float>(a.second), std::bit_cast<float>(b.second));
    });
    for (const std::size_t threads : {1u, 8u}) {
      std::vector<data::grid::PackedValue> got;
      util::Pool(threads).run([&] { got = data::grid::sorted_finite_pairs(c.values, c.weights); });
      std::vector<std::pair<std::uint32_t, std::uint32_t>> got_bits;
      for (const auto& p : got) got_bits.push_back({std::bit_cast<std::uint32_t>(p.value), std::bit_cast<std::uint32_t>(p.weight)});
      EXPECT_EQ(got_bits, want) << threads << " threads";
    }
  }
  // A bad weight on a finite value, in a late chunk.
  std::vector<float> values(3 * VALUE_CHUNK, 1.0f), weights(3 * VALUE_CHUNK, 1.0f);
  for (const float bad : {-1.0f, NaN, INF}) {
    weights[2 * VALUE_CHUNK + 17] = bad;
    for (const std::size_t threads : {1u, 8u}) {
      util::Pool(threads).run([&] {
        test_support::expect_error([&] { data::grid::sorted_finite_pairs(values, weights); }, ErrorKind::InvalidInput,
                                   "invalid input: sample weights must be finite and >= 0");
      });
    }
  }
}
