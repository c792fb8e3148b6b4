/*
 * Draws the run's deterministic subsets: the train/validation split, the per-round MVS row sample
 * and the per-round axis sample. Each keys every item from the seed, a per-purpose salt, a round
 * and the item's index, keeps the k best-ranked items and returns the selection in ascending
 * order, so a given seed and round always select the same set. Share sizes come from ceil_share
 * and are clamped so a non-empty input never yields an empty sample.
 */
#include "engine/boost/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <stdexcept>

#include "error.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/float_order.h"
#include "util/pool.h"

namespace kelvarion::engine::boost {

namespace {

// ceil(count * fraction) in f64, converted with saturation (negative and NaN give 0).
std::size_t ceil_share(std::size_t count, double fraction) {
  // E.g. count 10 and fraction 0.25 give ceil(2.5) = 3; the negated comparison sends zero,
  // negatives and NaN to 0.
  const double v = std::ceil(static_cast<double>(count) * fraction);
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// Rows a task of the training-row list writes.
constexpr std::size_t ROW_CHUNK = std::size_t{1} << 18;

}  // namespace

// Without a fraction every row trains: train_rows is 0..n-1, filled in parallel chunks once n
// reaches two chunks, and validation_rows stays empty.
ValidationSplit carve_validation_rows(std::uint32_t n, std::optional<float> validation_fraction, std::uint64_t seed) {
  ValidationSplit out;
  if (!validation_fraction) {
    out.train_rows = util::alloc_vec<std::uint32_t>(n, "training rows");
    util::for_each_chunk(n, ROW_CHUNK, n >= 2 * ROW_CHUNK, [&](std::size_t, std::size_t b, std::size_t e) {
      std::iota(out.train_rows.begin() + static_cast<std::ptrdiff_t>(b),
                out.train_rows.begin() + static_cast<std::ptrdiff_t>(e), static_cast<std::uint32_t>(b));
    });
    return out;
  }
  if (n < 2) throw PbError::invalid_config("validation_fraction requires at least two rows");
  std::size_t k = ceil_share(n, static_cast<double>(*validation_fraction));
  // k is clamped to [1, n-1] so both sides keep a row: with n = 10, fraction 0.05 gives ceil(0.5)
  // = 1 and 0.99 gives ceil(9.9) = 10, cut to 9.
  k = k == 0 ? 1 : std::min<std::size_t>(k, n - 1);

  auto keyed = util::alloc_vec<std::pair<std::uint64_t, std::uint32_t>>(n, "validation keys");
  // Keys depend only on the seed and the row index, with round fixed at 0, so the split is the
  // same for every rerun with that seed.
  for (std::uint32_t i = 0; i < n; ++i) keyed[i] = {util::draw_key(seed, util::SALT_VALIDATION, 0, i), i};
  // (key, row) pairs are distinct, so a partial selection followed by the mask gives the full sort's set.
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), keyed.end());

  // Marking the chosen rows and then scanning 0..n-1 returns both lists in ascending row order,
  // whatever order nth_element left.
  auto mask = util::alloc_vec<std::uint8_t>(n, "validation mask", 0);
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint32_t row = keyed[j].second;
    util::check_index(row, mask.size(), "holdout row escaped mask");
    mask[row] = 1;
  }
  std::vector<std::uint32_t> validation;
  util::reserve_vec(validation, k, "validation rows");
  util::reserve_vec(out.train_rows, n - k, "training rows");
  for (std::uint32_t i = 0; i < n; ++i) {
    util::check_index(i, mask.size(), "holdout row escaped final mask");
    if (mask[i]) {
      validation.push_back(i);
    } else {
      out.train_rows.push_back(i);
    }
  }
  out.validation_rows = std::move(validation);
  return out;
}

std::vector<std::uint32_t> sample_rows(const std::optional<MvsSpec>& mvs, const loss::GradHess& gradients,
                                       std::uint64_t seed, std::uint32_t round,
                                       std::span<const std::uint32_t> train_rows) {
  auto copy_rows = [&] {
    return util::with_alloc("MVS rows", [&] { return std::vector<std::uint32_t>(train_rows.begin(), train_rows.end()); });
  };
  // Without MVS, or when the sample would cover every row, the training rows come back as a copy.
  if (!mvs) return copy_rows();
  const std::size_t m = train_rows.size();
  if (m == 0) return {};
  if (m > std::numeric_limits<std::uint32_t>::max()) {
    throw PbError::invalid_input("MVS sampling supports at most u32::MAX rows");
  }
  // E.g. m = 1000, rate 0.1 and min_rows 200: ceil(100) = 100, raised to 200, within m, so 200
  // rows are kept.
  std::size_t k = ceil_share(m, static_cast<double>(mvs->rate));
  k = std::max<std::size_t>(k, mvs->min_rows);
  k = std::min(k, m);
  if (k == 0) k = 1;
  if (k == m) return copy_rows();

  struct Keyed {
    double key;
    std::uint32_t row;
  };
  auto keyed = util::alloc_vec<Keyed>(m, "MVS keys");
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t row = train_rows[j];
    util::check_index(row, gradients.g.size(), "MVS row escaped gradients");
    util::check_index(row, gradients.h.size(), "MVS row escaped hessians");
    const double g = static_cast<double>(gradients.g[row]);
    const double h = static_cast<double>(gradients.h[row]);
    // A row's weight is the length of its (gradient, Hessian) pair.
    const double gg = g * g;
    const double hh = h * h;
    const double magnitude = std::sqrt(gg + hh);
    const double w = std::fmax(magnitude, 1e-12);  // a NaN magnitude counts as the floor
    // The draw is keyed by the row's position j in train_rows and by round, so each round draws
    // afresh; for u in (0, 1) log(u) is negative and a larger weight pulls the key toward zero,
    // ranking the row higher in the descending order.
    const double u = util::unit_from_mix(util::draw_key(seed, util::SALT_BOOST, round, j));
    keyed[j] = {std::log(u) / w, row};
  }
  // Key descending under the total order, ties by row ascending: a strict total order on the pairs.
  const auto before = [](const Keyed& a, const Keyed& b) {
    const auto ka = util::total_order_key(a.key);
    const auto kb = util::total_order_key(b.key);
    if (ka != kb) return ka > kb;
    return a.row < b.row;
  };
  // The top k under before are the k largest keys; they are then sorted by row id.
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), keyed.end(), before);
  std::vector<std::uint32_t> out;
  util::reserve_vec(out, k, "MVS rows");
  for (std::size_t j = 0; j < k; ++j) out.push_back(keyed[j].row);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> sample_axes(float colsample_bytree, std::span<const std::uint32_t> axes,
                                       std::uint64_t seed, std::uint32_t round) {
  // A rate of 1 or more, or no axes, keeps every axis in the given order.
  if (axes.empty() || colsample_bytree >= 1.0f) return {axes.begin(), axes.end()};
  std::size_t k = ceil_share(axes.size(), static_cast<double>(colsample_bytree));
  k = k == 0 ? 1 : std::min(k, axes.size());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(axes.size());
  // Each axis is keyed by its id and the round, so the subset changes per round; the full sort
  // orders by key with ties by axis id and the first k are kept, e.g. 10 axes at 0.35 keep
  // ceil(3.5) = 4.
  for (std::uint32_t x : axes) keyed.emplace_back(util::draw_key(seed, util::SALT_COLSAMPLE, round, x), x);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> out;
  out.reserve(k);
  for (std::size_t j = 0; j < k; ++j) out.push_back(keyed[j].second);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvarion::engine::boost
