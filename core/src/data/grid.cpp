#include "data/grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "data/column_values.h"
#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/float_order.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::data::grid {

namespace {

using util::str;

// Borders are sorted in the total order but deduplicated with ordinary ==, so -0.0 and +0.0 never become
// two borders (the grid must stay strictly ascending under ordinary comparison).
void sort_dedup(std::vector<float>& borders) {
  std::sort(borders.begin(), borders.end(), [](float a, float b) { return util::total_less(a, b); });
  borders.erase(std::unique(borders.begin(), borders.end(), [](float a, float b) { return a == b; }),
                borders.end());
}

float midpoint(float a, float b) {
  return static_cast<float>((static_cast<double>(a) + static_cast<double>(b)) * 0.5);
}

// The first i in [lo, hi) whose key is not below `target`, or hi: lower_bound over keys that never decrease.
template <class Key>
std::size_t first_not_below(std::size_t lo, std::size_t hi, double target, Key key) {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (key(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// ---- A column's finite values, sorted -------------------------------------------------------------------
//
// The border rules read a column's finite values sorted ascending in the total order, ties by weight. Two
// forms hold them behind one interface: the values themselves, one element per value (PairsView), and, for an
// unweighted column with few distinct values, runs of one bit pattern with their counts (RunsView), which
// take a few kilobytes whatever the row count. Both give the value at sorted position i, the running weight
// before position i and the positions where values start and end, so every border comes out the same.

// A weighted column's values are PackedValue (an unweighted column's UnitValue, of weight 1): a weight is widened
// to f64 only where it is read, which gives the same f64 as widening it once.
double weight_of(const PackedValue& p) { return p.weight; }
double weight_of(const WeightedValue& p) { return p.weight; }

// prefix(i): the weights of sorted positions [0, i), added in order. Unit weights sum to i exactly, so they
// need no table.
class RunningWeights {
 public:
  RunningWeights() = default;  // unit weights

  template <class Pair>
  RunningWeights(std::span<const Pair> pairs, std::string_view label) : unit_(false) {
    cum_ = util::alloc_vec<double>(pairs.size() + 1, label, 0.0);
    for (std::size_t i = 0; i < pairs.size(); ++i) cum_[i + 1] = cum_[i] + weight_of(pairs[i]);
  }

  double prefix(std::size_t i) const {
    if (unit_) return static_cast<double>(i);
    util::check_index(i, cum_.size(), "running weight index");
    return cum_[i];
  }

 private:
  bool unit_ = true;
  std::vector<double> cum_;
};

template <class Pair>
struct PairsView {
  std::span<const Pair> pairs;

  std::size_t size() const { return pairs.size(); }
  float value(std::size_t i) const {
    util::check_index(i, pairs.size(), "sorted value index");
    return pairs[i].value;
  }
  // The first position in [lo, hi) whose value is not below v, else hi.
  std::size_t lower(float v, std::size_t lo, std::size_t hi) const {
    const auto first = pairs.begin();
    return static_cast<std::size_t>(std::lower_bound(first + static_cast<std::ptrdiff_t>(lo),
                                                     first + static_cast<std::ptrdiff_t>(hi), v,
                                                     [](const Pair& p, float x) { return p.value < x; }) -
                                    first);
  }
  // The first position in [lo, hi) whose value is above v, else hi.
  std::size_t upper(float v, std::size_t lo, std::size_t hi) const {
    const auto first = pairs.begin();
    return static_cast<std::size_t>(std::upper_bound(first + static_cast<std::ptrdiff_t>(lo),
                                                     first + static_cast<std::ptrdiff_t>(hi), v,
                                                     [](float x, const Pair& p) { return x < p.value; }) -
                                    first);
  }
  RunningWeights weights(std::string_view label) const {
    if constexpr (std::is_same_v<Pair, UnitValue>) {
      (void)label;
      return RunningWeights();
    } else {
      return RunningWeights(pairs, label);
    }
  }
};

struct RunsView {
  std::span<const Run> runs;

  std::size_t size() const { return runs.empty() ? 0 : runs.back().end; }
  float value(std::size_t i) const {
    util::check_index(i, size(), "sorted value index");
    return runs[run_of(i)].value;
  }
  std::size_t lower(float v, std::size_t lo, std::size_t hi) const {
    const auto r = std::partition_point(runs.begin(), runs.end(), [&](const Run& x) { return x.value < v; });
    return clamp(start(r), lo, hi);
  }
  std::size_t upper(float v, std::size_t lo, std::size_t hi) const {
    const auto r = std::partition_point(runs.begin(), runs.end(), [&](const Run& x) { return !(v < x.value); });
    return clamp(start(r), lo, hi);
  }
  RunningWeights weights(std::string_view) const { return RunningWeights(); }

 private:
  // The run holding position i: the first whose end is above i.
  std::size_t run_of(std::size_t i) const {
    return static_cast<std::size_t>(
        std::partition_point(runs.begin(), runs.end(), [&](const Run& x) { return x.end <= i; }) - runs.begin());
  }
  // The first position of run r (the row count past the last run).
  std::size_t start(std::span<const Run>::iterator r) const { return r == runs.begin() ? 0 : std::prev(r)->end; }
  // Values never decrease along the positions, so the first position in [lo, hi) that passes a test is the
  // first overall one held within the range.
  static std::size_t clamp(std::size_t p, std::size_t lo, std::size_t hi) { return std::min(std::max(p, lo), hi); }
};

// ---- Seeded subsample -------------------------------------------------------------------------------------

// The sorted positions a subsample of k of n values keeps: a partial shuffle seeded from the feature.
std::vector<std::uint32_t> subsample_positions(std::size_t n, std::uint32_t k, std::uint64_t seed,
                                               std::uint32_t feature) {
  const auto n32 = util::checked_cast<std::uint32_t>(n, "subsample index");
  pcg64 rng = util::pcg64_from_seed(util::draw_key(seed, util::SALT_GRID, 0, feature));
  std::vector<std::uint32_t> idx = util::partial_shuffle(rng, n32, k);
  // The kept positions are distinct and below n: marked in a bitmap and read back in order, they come out
  // sorted in a pass over n bits instead of a comparison sort of k.
  std::vector<std::uint64_t> marks = util::alloc_vec<std::uint64_t>((n + 63) / 64, "subsample marks", 0);
  for (const std::uint32_t i : idx) marks[i / 64] |= std::uint64_t{1} << (i % 64);
  std::size_t at = 0;
  for (std::size_t w = 0; w < marks.size(); ++w) {
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1) {
      if (at == idx.size()) fail_internal("subsample positions repeat");
      idx[at++] = static_cast<std::uint32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(bits)));
    }
  }
  if (at != idx.size()) fail_internal("subsample positions repeat");
  return idx;
}

template <class Pair>
std::vector<Pair> subsample(PairsView<Pair> all, const std::vector<std::uint32_t>& idx) {
  std::vector<Pair> out;
  util::reserve_vec(out, idx.size(), "binning subsample");
  for (const std::uint32_t i : idx) {
    util::check_index(i, all.size(), "subsample index");
    out.push_back(all.pairs[i]);
  }
  return out;
}

// The kept positions are ascending, so they fall into the runs in order and form runs of their own.
std::vector<Run> subsample(RunsView all, const std::vector<std::uint32_t>& idx) {
  std::vector<Run> out;
  util::reserve_vec(out, all.runs.size(), "binning subsample");
  std::size_t r = 0;
  std::size_t last = all.runs.size();
  for (const std::uint32_t i : idx) {
    util::check_index(i, all.size(), "subsample index");
    while (all.runs[r].end <= i) ++r;
    if (r != last) {
      out.push_back({all.runs[r].value, out.empty() ? 0 : out.back().end});
      last = r;
    }
    ++out.back().end;
  }
  return out;
}

template <class Pair>
PairsView<Pair> view_of(const std::vector<Pair>& pairs) {
  return {pairs};
}
RunsView view_of(const std::vector<Run>& runs) { return {runs}; }

// ---- Border rules -----------------------------------------------------------------------------------------

// Keeps a border only when at least `min_rows` values (all of them, unweighted) lie between it and the last
// kept border and at least `min_rows` lie above it.
template <class View>
std::vector<float> enforce_min_rows(const View& all, const std::vector<float>& borders, std::uint64_t min_rows) {
  const std::uint64_t n = all.size();
  std::vector<float> kept;
  std::uint64_t since_kept = 0;
  std::uint64_t total = 0;
  std::size_t below_prev = 0;  // values at or below the previous border
  for (std::size_t j = 0; j <= borders.size(); ++j) {
    const std::size_t below = j < borders.size() ? all.upper(borders[j], 0, all.size()) : all.size();
    const std::uint64_t count = util::checked_sub<std::uint64_t>(below, below_prev, "min rows count");
    below_prev = below;
    since_kept = util::checked_add(since_kept, count, "min rows count");
    total = util::checked_add(total, count, "min rows count");
    if (j < borders.size() && since_kept >= min_rows && n - total >= min_rows) {
      kept.push_back(borders[j]);
      since_kept = 0;
    }
  }
  return kept;
}

struct Segment {
  std::size_t start;
  std::size_t end;
};

// Splits the heaviest stretches of distinct values until the grid has max_bin - 1 borders or nothing is left
// to split.
template <class View>
void refill(const View& all, std::vector<float>& borders, std::size_t target) {
  const std::size_t n = all.size();
  const RunningWeights cum = all.weights("refill cum");

  std::vector<std::size_t> cuts;
  util::reserve_vec(cuts, borders.size() + 2, "refill cuts");
  cuts.push_back(0);
  for (const float b : borders) cuts.push_back(all.lower(b, 0, n));
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  std::vector<Segment> segments;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) segments.push_back({cuts[c], cuts[c + 1]});

  while (borders.size() < target) {
    std::size_t best = segments.size();
    double best_weight = 0.0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      const auto [start, end] = segments[s];
      if (end - start < 2 || all.value(start) == all.value(end - 1)) continue;
      const double w = cum.prefix(end) - cum.prefix(start);
      if (best == segments.size() || w > best_weight) {
        best = s;
        best_weight = w;
      }
    }
    if (best == segments.size()) break;
    const auto [start, end] = segments[best];

    // Starting split: the first position in [start + 1, end - 2] whose running weight reaches the segment's
    // weight midpoint, else end - 1 (cum is non-decreasing since weights are >= 0).
    const double mid = cum.prefix(start) + (cum.prefix(end) - cum.prefix(start)) * 0.5;
    const std::size_t s = first_not_below(start + 1, end - 1, mid, [&](std::size_t i) { return cum.prefix(i); });

    // The nearest position i with value[i] != value[i - 1], trying s + k before s - k for k = 0, 1, 2, ...
    // Upwards: the end of the run of values equal to value[s - 1]; downwards: the start of that run.
    const float left = all.value(s - 1);
    const std::size_t up = all.upper(left, s, end);
    const std::size_t run_start = all.lower(left, start, s);
    const bool has_up = up < end;
    const bool has_down = run_start > start;
    std::size_t split = 0;
    if (has_up && (!has_down || up - s <= s - run_start)) {
      split = up;
    } else if (has_down) {
      split = run_start;
    } else {
      fail_internal("refill found no split in an eligible segment");
    }

    borders.push_back(midpoint(all.value(split - 1), all.value(split)));
    segments[best] = {start, split};
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(best + 1), Segment{split, end});
  }
  sort_dedup(borders);
}

template <class View>
std::vector<float> quantile_borders_of(const View& all, std::uint8_t max_bin) {
  const std::size_t n = all.size();
  const RunningWeights cum = all.weights("quantile cum");
  if (n == 0 || !(cum.prefix(n) > 0.0)) {
    throw PbError::invalid_input("non-positive total weight in binning subsample");
  }
  std::vector<float> borders;
  if (max_bin < 2) return borders;
  const double total = cum.prefix(n);
  // The running weight through position i is prefix(i + 1).
  const auto through = [&](std::size_t i) { return cum.prefix(i + 1); };
  for (unsigned j = 1; j < max_bin; ++j) {
    const double q = static_cast<double>(j) / static_cast<double>(max_bin);
    const double target = total * q;
    const std::size_t idx = first_not_below(0, n, target, through);
    double border = static_cast<double>(all.value(std::min(idx, n - 1)));
    if (idx < n - 1 && through(idx) == target) {
      border = (static_cast<double>(all.value(idx)) + static_cast<double>(all.value(idx + 1))) * 0.5;
    }
    borders.push_back(static_cast<float>(border));
  }
  sort_dedup(borders);
  return borders;
}

// `drawn`, when given, holds the subsample's positions drawn already for all.size() values.
template <class View>
BorderGrid grid_of(const View& all, const BinConfig& config, std::uint64_t seed, std::uint32_t feature,
                   const std::vector<std::uint32_t>* drawn = nullptr) {
  const std::size_t n = all.size();
  if (n == 0) return BorderGrid{};

  // Distinct values by ordinary ==, so -0.0 and +0.0 count as one value (the first kept). Only a list of at
  // most max_bin values is used, so collection stops at max_bin + 1.
  const std::size_t distinct_cap = static_cast<std::size_t>(config.max_bin) + 1;
  std::vector<float> distinct;
  util::reserve_vec(distinct, distinct_cap, "binning distinct values");
  for (std::size_t i = 0; i < n && distinct.size() < distinct_cap;) {
    const float v = all.value(i);
    if (distinct.empty() || !(v == distinct.back())) distinct.push_back(v);
    i = all.upper(v, i, n);
  }

  std::vector<float> borders;
  if (distinct.size() <= config.max_bin) {
    for (std::size_t i = 1; i < distinct.size(); ++i) borders.push_back(midpoint(distinct[i - 1], distinct[i]));
    sort_dedup(borders);
  } else if (n <= config.subsample_for_binning) {
    borders = quantile_borders_of(all, config.max_bin);
  } else {
    const std::vector<std::uint32_t> idx =
        drawn != nullptr ? *drawn : subsample_positions(n, config.subsample_for_binning, seed, feature);
    if (idx.size() != config.subsample_for_binning) fail_internal("subsample positions drawn for other values");
    const auto sub = subsample(all, idx);
    borders = quantile_borders_of(view_of(sub), config.max_bin);
  }

  const std::size_t target = static_cast<std::size_t>(config.max_bin) - 1;
  if (config.min_rows_per_bin > 0) {
    if (!borders.empty()) borders = enforce_min_rows(all, borders, config.min_rows_per_bin);
  } else if (borders.size() < target && n >= 2) {
    refill(all, borders, target);
  }

  if (borders.size() >= 65534) fail_internal("n_bins exceeded u16");
  BorderGrid grid;
  grid.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  grid.borders = std::move(borders);
  grid.missing_bin = 0;
  return grid;
}

}  // namespace

std::vector<float> quantile_borders(std::span<const WeightedValue> pairs, std::uint8_t max_bin) {
  return quantile_borders_of(PairsView<WeightedValue>{pairs}, max_bin);
}

BorderGrid build_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                      const BinConfig& config, std::uint64_t seed, std::uint32_t feature) {
  config.validate();
  if (weights && weights->size() != values.size()) {
    throw PbError::shape_mismatch(str("weight len ", weights->size(), " != column len ", values.size()));
  }
  if (weights) {
    const std::vector<PackedValue> pairs = sorted_finite_pairs(values, *weights);
    return grid_of(view_of(pairs), config, seed, feature);
  }
  if (const std::optional<std::vector<Run>> runs = collect_runs(values)) {
    return grid_of(view_of(*runs), config, seed, feature);
  }
  // Sorted value by value, a column has far more distinct values than any grid has bins: past
  // subsample_for_binning values its quantiles come from a subsample, whose positions depend on the number of
  // values alone and are drawn while the values are sorted.
  std::vector<UnitValue> sorted;
  std::optional<std::vector<std::uint32_t>> drawn;
  util::parallel_tasks(2, [&](std::size_t task) {
    if (task == 0) {
      sorted = sorted_finite_units(values);
      return;
    }
    const std::size_t m = count_finite(values);
    if (m > config.subsample_for_binning && m <= std::numeric_limits<std::uint32_t>::max()) {
      drawn = subsample_positions(m, config.subsample_for_binning, seed, feature);
    }
  });
  return grid_of(view_of(sorted), config, seed, feature, drawn ? &*drawn : nullptr);
}

}  // namespace kelvarion::data::grid
