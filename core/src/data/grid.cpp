#include "data/grid.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/float_order.h"
#include "util/numfmt.h"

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

// A column's finite values are held as compactly as their weights allow: the value alone for an unweighted
// column (weight 1), the value and its f32 weight otherwise. A weight is widened to f64 only where it is read,
// which gives the same f64 as widening it once, so sums and comparisons do not change.
struct UnitValue {
  float value;
};
struct PackedValue {
  float value;
  float weight;
};

double weight_of(const UnitValue&) { return 1.0; }
double weight_of(const PackedValue& p) { return p.weight; }
double weight_of(const WeightedValue& p) { return p.weight; }

// Running weights over pairs: prefix(i) is the sum of the weights of pairs [0, i), added in order. Unit
// weights sum to i exactly, so they need no table.
template <class Pair>
class RunningWeights {
 public:
  explicit RunningWeights(std::span<const Pair> pairs, std::string_view label) {
    if constexpr (!std::is_same_v<Pair, UnitValue>) {
      cum_ = util::alloc_vec<double>(pairs.size() + 1, label, 0.0);
      for (std::size_t i = 0; i < pairs.size(); ++i) cum_[i + 1] = cum_[i] + weight_of(pairs[i]);
    }
  }
  double prefix(std::size_t i) const {
    if constexpr (std::is_same_v<Pair, UnitValue>) {
      return static_cast<double>(i);
    } else {
      util::check_index(i, cum_.size(), "running weight index");
      return cum_[i];
    }
  }

 private:
  std::vector<double> cum_;
};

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

template <class Pair>
Pair make_pair(float value, float weight) {
  if constexpr (std::is_same_v<Pair, UnitValue>) {
    (void)weight;
    return {value};
  } else {
    return {value, weight};
  }
}

template <class Pair>
std::vector<Pair> collect_pairs(std::span<const float> values, std::optional<std::span<const float>> weights) {
  std::vector<Pair> pairs;
  util::reserve_vec(pairs, values.size(), "binning pairs");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!std::isfinite(v)) continue;
    float w = 1.0f;
    if (weights) {
      util::check_index(i, weights->size(), "weight index");
      w = (*weights)[i];
      if (!(std::isfinite(w) && w >= 0.0f)) throw PbError::invalid_input("sample weights must be finite and >= 0");
    }
    pairs.push_back(make_pair<Pair>(v, w));
  }
  return pairs;
}

template <class Pair>
std::vector<Pair> subsample(std::span<const Pair> pairs, std::uint32_t k, std::uint64_t seed, std::uint32_t feature) {
  const auto n = util::checked_cast<std::uint32_t>(pairs.size(), "subsample index");
  pcg64 rng = util::pcg64_from_seed(util::draw_key(seed, util::SALT_GRID, 0, feature));
  std::vector<std::uint32_t> idx = util::partial_shuffle(rng, n, k);
  std::sort(idx.begin(), idx.end());
  std::vector<Pair> out;
  util::reserve_vec(out, idx.size(), "binning subsample");
  for (const std::uint32_t i : idx) {
    util::check_index(i, pairs.size(), "subsample index");
    out.push_back(pairs[i]);
  }
  return out;
}

// Keeps a border only when at least `min_rows` values (all pairs, unweighted) lie between it and the last kept
// border and at least `min_rows` lie above it.
template <class Pair>
std::vector<float> enforce_min_rows(std::span<const Pair> pairs, const std::vector<float>& borders,
                                    std::uint64_t min_rows) {
  const std::uint64_t n = pairs.size();
  std::vector<float> kept;
  std::uint64_t since_kept = 0;
  std::uint64_t total = 0;
  std::size_t below_prev = 0;  // pairs at or below the previous border
  for (std::size_t j = 0; j <= borders.size(); ++j) {
    std::size_t below = pairs.size();
    if (j < borders.size()) {
      const float b = borders[j];
      below = static_cast<std::size_t>(
          std::upper_bound(pairs.begin(), pairs.end(), b, [](float x, const Pair& p) { return x < p.value; }) -
          pairs.begin());
    }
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
template <class Pair>
void refill(std::span<const Pair> pairs, std::vector<float>& borders, std::size_t target) {
  const std::size_t n = pairs.size();
  const RunningWeights<Pair> cum(pairs, "refill cum");

  std::vector<std::size_t> cuts;
  util::reserve_vec(cuts, borders.size() + 2, "refill cuts");
  cuts.push_back(0);
  for (const float b : borders) {
    cuts.push_back(static_cast<std::size_t>(
        std::lower_bound(pairs.begin(), pairs.end(), b, [](const Pair& p, float x) { return p.value < x; }) -
        pairs.begin()));
  }
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  std::vector<Segment> segments;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) segments.push_back({cuts[c], cuts[c + 1]});

  auto value = [&](std::size_t i) {
    util::check_index(i, n, "refill index");
    return pairs[i].value;
  };

  while (borders.size() < target) {
    std::size_t best = segments.size();
    double best_weight = 0.0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      const auto [start, end] = segments[s];
      if (end - start < 2 || value(start) == value(end - 1)) continue;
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
    const float left = value(s - 1);
    const auto first = pairs.begin();
    const std::size_t up = static_cast<std::size_t>(
        std::upper_bound(first + static_cast<std::ptrdiff_t>(s), first + static_cast<std::ptrdiff_t>(end), left,
                         [](float x, const Pair& p) { return x < p.value; }) -
        first);
    const std::size_t run_start = static_cast<std::size_t>(
        std::lower_bound(first + static_cast<std::ptrdiff_t>(start), first + static_cast<std::ptrdiff_t>(s), left,
                         [](const Pair& p, float x) { return p.value < x; }) -
        first);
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

    borders.push_back(midpoint(value(split - 1), value(split)));
    segments[best] = {start, split};
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(best + 1), Segment{split, end});
  }
  sort_dedup(borders);
}

template <class Pair>
std::vector<float> quantile_borders_of(std::span<const Pair> pairs, std::uint8_t max_bin) {
  const std::size_t n = pairs.size();
  const RunningWeights<Pair> cum(pairs, "quantile cum");
  if (n == 0 || !(cum.prefix(n) > 0.0)) {
    throw PbError::invalid_input("non-positive total weight in binning subsample");
  }
  std::vector<float> borders;
  if (max_bin < 2) return borders;
  const double total = cum.prefix(n);
  // The running weight through pair i is prefix(i + 1).
  const auto through = [&](std::size_t i) { return cum.prefix(i + 1); };
  for (unsigned j = 1; j < max_bin; ++j) {
    const double q = static_cast<double>(j) / static_cast<double>(max_bin);
    const double target = total * q;
    const std::size_t idx = first_not_below(0, n, target, through);
    const std::size_t capped = std::min(idx, n - 1);
    util::check_index(capped, n, "quantile index");
    double border = static_cast<double>(pairs[capped].value);
    if (idx < n - 1 && through(idx) == target) {
      util::check_index(idx + 1, n, "quantile next");
      border = (static_cast<double>(pairs[idx].value) + static_cast<double>(pairs[idx + 1].value)) * 0.5;
    }
    borders.push_back(static_cast<float>(border));
  }
  sort_dedup(borders);
  return borders;
}

template <class Pair>
BorderGrid build_grid_of(std::span<const float> values, std::optional<std::span<const float>> weights,
                         const BinConfig& config, std::uint64_t seed, std::uint32_t feature) {
  std::vector<Pair> pairs = collect_pairs<Pair>(values, weights);
  if (pairs.empty()) return BorderGrid{};

  // Value in the total order, ties by weight: pairs that compare equal are bit for bit the same, so any
  // sort gives one order, and an in-place sort needs no buffer beside the pairs.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    const auto ka = util::total_order_key(a.value);
    const auto kb = util::total_order_key(b.value);
    if (ka != kb) return ka < kb;
    return util::total_less(weight_of(a), weight_of(b));
  });

  // Distinct values by ordinary ==, so -0.0 and +0.0 count as one value. Only a list of at most max_bin
  // values is used, so collection stops at max_bin + 1: a large column never builds a column-sized list.
  const std::size_t distinct_cap = static_cast<std::size_t>(config.max_bin) + 1;
  std::vector<float> distinct;
  util::reserve_vec(distinct, distinct_cap, "binning distinct values");
  for (const auto& p : pairs) {
    if (distinct.empty() || !(p.value == distinct.back())) {
      distinct.push_back(p.value);
      if (distinct.size() == distinct_cap) break;
    }
  }

  const std::span<const Pair> all(pairs);
  std::vector<float> borders;
  if (distinct.size() <= config.max_bin) {
    for (std::size_t i = 1; i < distinct.size(); ++i) borders.push_back(midpoint(distinct[i - 1], distinct[i]));
    sort_dedup(borders);
  } else if (pairs.size() <= config.subsample_for_binning) {
    borders = quantile_borders_of(all, config.max_bin);
  } else {
    const std::vector<Pair> sub = subsample(all, config.subsample_for_binning, seed, feature);
    borders = quantile_borders_of(std::span<const Pair>(sub), config.max_bin);
  }

  const std::size_t target = static_cast<std::size_t>(config.max_bin) - 1;
  if (config.min_rows_per_bin > 0) {
    if (!borders.empty()) borders = enforce_min_rows(all, borders, config.min_rows_per_bin);
  } else if (borders.size() < target && pairs.size() >= 2) {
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
  return quantile_borders_of(pairs, max_bin);
}

BorderGrid build_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                      const BinConfig& config, std::uint64_t seed, std::uint32_t feature) {
  config.validate();
  if (weights && weights->size() != values.size()) {
    throw PbError::shape_mismatch(str("weight len ", weights->size(), " != column len ", values.size()));
  }
  return weights ? build_grid_of<PackedValue>(values, weights, config, seed, feature)
                 : build_grid_of<UnitValue>(values, weights, config, seed, feature);
}

}  // namespace kelvarion::data::grid
