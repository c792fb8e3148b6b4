// The finite values of a numeric column, in the order the border rules read them (the IEEE total order, a
// weighted column's ties by weight): an unweighted column's counted as runs of one bit pattern while few are
// distinct, else sorted one by one. All work on chunks of rows in parallel on the current pool and give the
// same result on any pool.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kelvarion::data::grid {

// One finite value of an unweighted column (weight 1).
struct UnitValue {
  float value;
};

// One finite value of a weighted column with its f32 weight.
struct PackedValue {
  float value;
  float weight;
};

// Equal values of one bit pattern; `end` counts the values up to and including this run.
struct Run {
  float value;
  std::size_t end;
};

// Past this many distinct bit patterns a column is sorted value by value instead of counted.
inline constexpr std::size_t MAX_RUNS = std::size_t{1} << 16;

// Rows a task counts or sorts at a time.
inline constexpr std::size_t VALUE_CHUNK = std::size_t{1} << 17;

// The finite values as runs ascending in the total order; nothing when they have more than MAX_RUNS distinct
// bit patterns or the column more than u32::MAX rows.
std::optional<std::vector<Run>> collect_runs(std::span<const float> values);

// The number of finite values.
std::size_t count_finite(std::span<const float> values);

// The finite values sorted ascending in the total order.
std::vector<UnitValue> sorted_finite_units(std::span<const float> values);

// The finite values with their weights (one per value), sorted ascending by value in the total order, ties by
// weight in the total order. Throws InvalidInput "sample weights must be finite and >= 0" when a finite value's
// weight is not.
std::vector<PackedValue> sorted_finite_pairs(std::span<const float> values, std::span<const float> weights);

}  // namespace kelvarion::data::grid
