/*
 * Builds and attaches the cell correction of an outer-bagged soup model. Each row's out-of-bag raw
 * scores are averaged from the bags' records. The objective's gradients and Hessians at those
 * scores give Newton residuals on the rows that are out of bag and not held out, and correction
 * tables are fitted over the single axes and axis pairs that the soup's trees split on. The
 * held-out rows then choose a factor from GUARD_SCALES by deviance, which keeps, shrinks or drops
 * the tables. With KELVARION_PROFILE set, a design line and a timing line go to standard error.
 */
#include "engine/boost/cell_correction.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "data/exposure.h"
#include "engine/boost/profiler.h"
#include "error.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/numfmt.h"

namespace kelvarion::engine::boost {

namespace {

// At most this many rows enter the correction fit (the design line's estimate).
constexpr std::uint64_t MAX_FIT_ROWS = 1'000'000;

using prof::printf_str;
using prof::seconds_since;
using prof::write_stderr;

// A row that no bag left out has count 0; it takes part in neither the fit nor the guard.
bool out_of_bag_row(const OobMean& oob, std::size_t i) { return oob.count[i] > 0; }
// Held-out rows are a subset of the out-of-bag rows, so a row every bag drew is never held out.
bool held_out_row(const OobMean& oob, std::size_t i) {
  return out_of_bag_row(oob, i) && holdout_bucket(i) < HOLDOUT_BUCKETS;
}

}  // namespace

// The product wraps modulo 2^64 and the shift keeps its top 7 bits, giving 0 to 127; buckets below
// 19 hold out about 19/128, near 15%, of the rows.
std::uint64_t holdout_bucket(std::uint64_t row) { return (row * util::GOLDEN_GAMMA) >> 57; }

// Sums are kept in f64 and divided once per row. For example, a row left out by two bags with raw
// scores 0.2 and 0.4 has sum 0.6, count 2 and mean 0.3, to which its offset is added.
OobMean oob_mean_raw(std::span<const BagOob> bags, std::size_t n_rows, float f0,
                     std::optional<std::span<const float>> offset) {
  if (offset && offset->size() != n_rows) fail_internal("out-of-bag offset length differs from the rows");
  std::vector<double> sum = util::alloc_vec<double>(n_rows, "out-of-bag sum", 0.0);
  OobMean out;
  out.count = util::alloc_vec<std::uint32_t>(n_rows, "out-of-bag count", 0);
  for (const BagOob& bag : bags) {
    if (bag.in_bag.size() != n_rows || bag.oob_raw.size() != n_rows) {
      fail_internal("out-of-bag record length differs from the rows");
    }
    for (std::size_t i = 0; i < n_rows; ++i) {
      // A zero in_bag entry means this bag left the row out, so its out-of-bag score counts toward
      // the mean.
      if (bag.in_bag[i] == 0) {
        sum[i] += static_cast<double>(bag.oob_raw[i]);
        out.count[i] += 1;
      }
    }
  }
  out.raw = util::alloc_vec<float>(n_rows, "out-of-bag raw score", 0.0f);
  for (std::size_t i = 0; i < n_rows; ++i) {
    // Rows with count 0 fall back to f0, so every row gets a defined raw score.
    const float mean = out.count[i] > 0 ? static_cast<float>(sum[i] / static_cast<double>(out.count[i])) : f0;
    // Every raw score of a run carries the row's exposure offset; the bags' records do not.
    out.raw[i] = offset ? mean + (*offset)[i] : mean;
  }
  return out;
}

// For each tree, the distinct split axes are listed in order of first use, and each axis and each
// unordered pair of them goes into an ordered set, which removes repeats across trees. For
// example, splits on axes 3, 1, 3 give the singles {1, 3} and the pair (1, 3). All singles come
// before all pairs in the result.
std::vector<std::vector<std::uint32_t>> correction_supports(const Model& model) {
  std::set<std::uint32_t> singles;
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint32_t> listed;
  for (const auto& [alpha, tree] : model.trees) {
    listed.clear();
    for (const Split& s : tree.splits) {
      if (std::find(listed.begin(), listed.end(), s.axis) == listed.end()) listed.push_back(s.axis);
    }
    for (std::size_t a = 0; a < listed.size(); ++a) {
      singles.insert(listed[a]);
      for (std::size_t b = a + 1; b < listed.size(); ++b) {
        // Each pair is stored smaller axis first, so (3, 1) and (1, 3) are one support.
        pairs.emplace(std::min(listed[a], listed[b]), std::max(listed[a], listed[b]));
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> supports;
  util::reserve_vec(supports, singles.size() + pairs.size(), "cell-refit support");
  for (const std::uint32_t a : singles) supports.push_back({a});
  for (const auto& [a, b] : pairs) supports.push_back({a, b});
  return supports;
}

// Base and gamma come from the spec; the sweep counts, tolerance and width are fixed here, and the
// row cap is MAX_FIT_ROWS.
cell_refit::CellRefitConfig cell_refit_config(const boosters::CellRefitSpec& spec) {
  cell_refit::CellRefitConfig c;
  c.lambda = spec.base;
  c.adaptive = spec.gamma;
  c.sweeps_first = 30;
  c.sweeps_second = 100;
  c.tolerance = 1e-4;
  c.max_fit_rows = MAX_FIT_ROWS;
  c.coarse_width = 24;
  return c;
}

// With no rows, the default scale of 1 and empty deviances are returned. Otherwise the scale
// starts at 0, and the deviance at scale 0 is the bar when it is finite. For example, deviances
// 10, 9.5, 9.2, 9.2, 9.4 choose 0.5: the tie at 0.75 is not strictly better. If scale 0 gives NaN
// or +inf, the bar stays +inf and the first later finite deviance wins.
GuardChoice choose_guard_scale(const loss::Loss& loss, std::span<const float> y, std::span<const float> base,
                               std::span<const float> delta, std::span<const float> weight) {
  const std::size_t n = y.size();
  if (base.size() != n || delta.size() != n || weight.size() != n) {
    fail_internal("cell-refit guard rows differ in length");
  }
  GuardChoice choice;
  if (n == 0) return choice;
  choice.scale = 0.0f;
  double best = std::numeric_limits<double>::infinity();
  // One trial buffer is reused for every scale, since each pass overwrites all n entries.
  std::vector<float> trial = util::alloc_vec<float>(n, "cell-refit guard trial", 0.0f);
  for (const float s : GUARD_SCALES) {
    for (std::size_t j = 0; j < n; ++j) trial[j] = base[j] + delta[j] * s;
    const float d = loss.deviance(y, trial, weight);
    choice.deviances.push_back(d);
    // Deviances are compared widened to f64; a later scale must be strictly better, and NaN never is.
    const double dd = static_cast<double>(d);
    if (s == 0.0f) {
      if (!std::isnan(dd) && dd != std::numeric_limits<double>::infinity()) best = dd;
    } else if (dd < best) {
      choice.scale = s;
      best = dd;
    }
  }
  return choice;
}

// The steps run in a fixed order. The offset comes first, because the out-of-bag raw scores must
// include it. Gradients come from those raw scores, residuals from the gradients, and the guard
// runs on the fitted tables, which must already be attached for correction_delta to read them.
void attach_cell_correction(Model& soup, std::span<const BagOob> bags, const data::BinnedMatrix& matrix,
                            std::span<const float> y, const FitSpec& spec, const boosters::CellRefitSpec& cell_refit) {
  if (!spec.loss) throw PbError::invalid_config("fit specification has no objective");
  const loss::Loss& objective = *spec.loss;
  const std::size_t n = matrix.n_rows;
  if (y.size() != n) fail_internal("cell-refit targets differ from the matrix rows");

  std::optional<std::vector<float>> offset_storage;
  // Without an exposure there is no offset, and raw scores are the bags' means alone.
  if (spec.exposure) offset_storage = data::exposure::compute_offset(*spec.exposure, n);
  std::optional<std::span<const float>> offset;
  if (offset_storage) offset = std::span<const float>(*offset_storage);
  const OobMean oob = oob_mean_raw(bags, n, soup.f0, offset);

  // Rows default to weight 1; given weights are copied over them after a length check.
  std::vector<float> weights = util::alloc_vec<float>(n, "cell-refit row weight", 1.0f);
  if (spec.weight) {
    if (spec.weight->size() != n) fail_internal("cell-refit weights differ from the matrix rows");
    std::copy(spec.weight->begin(), spec.weight->end(), weights.begin());
  }

  loss::GradHess gh;
  objective.grad_hess(y, oob.raw, weights, gh);
  if (gh.g.size() != n || gh.h.size() != n) fail_internal("cell-refit gradients differ from the matrix rows");

  std::vector<double> residual = util::alloc_vec<double>(n, "cell-refit residual", 0.0);
  std::vector<double> fit_weight = util::alloc_vec<double>(n, "cell-refit fit weight", 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows skipped here keep residual 0 and fit weight 0, so the fit ignores them.
    if (!out_of_bag_row(oob, i) || held_out_row(oob, i)) continue;
    const double h = static_cast<double>(gh.h[i]);
    // The Hessian is floored at 1e-12 before dividing. For example, h = 0 and g = 2e-12 give
    // residual -2 with fit weight 1e-12.
    const double floored = h > 1e-12 ? h : 1e-12;  // NaN takes the floor
    residual[i] = -static_cast<double>(gh.g[i]) / floored;
    fit_weight[i] = floored;
  }

  const std::vector<std::vector<std::uint32_t>> supports = correction_supports(soup);
  // With no split axes there is nothing to fit: the soup keeps its correction as it was, and
  // validate is not reached.
  if (supports.empty()) return;
  const cell_refit::CellRefitConfig settings = cell_refit_config(cell_refit);

  const bool profiling = std::getenv("KELVARION_PROFILE") != nullptr;
  if (profiling) {
    std::uint64_t active = 0;
    for (const double w : fit_weight) active += w > 0.0 ? 1 : 0;
    // The active row count is capped at MAX_FIT_ROWS to match what the fit takes.
    write_stderr(format_design_line(supports.size(), std::min(active, MAX_FIT_ROWS)));
  }

  const auto solve_start = std::chrono::steady_clock::now();
  std::vector<CorrectionTable> tables =
      cell_refit::fit_cell_correction(soup, matrix.columns, residual, fit_weight, supports, settings);
  const double solve_secs = seconds_since(solve_start);
  // The tables go in at full strength before the guard, because correction_delta below reads them
  // from the soup.
  soup.correction = CorrectionBank{std::move(tables)};

  // Guard: how much of the correction the held-out rows support.
  const auto guard_start = std::chrono::steady_clock::now();
  std::vector<float> held_y;
  std::vector<float> held_base;
  std::vector<float> held_weight;
  std::vector<float> held_delta;
  // Holds one row's bin code on every axis and is refilled for each held-out row.
  std::vector<std::uint8_t> row(matrix.columns.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!held_out_row(oob, i)) continue;
    for (std::size_t c = 0; c < matrix.columns.size(); ++c) {
      if (i >= matrix.columns[c].size()) fail_internal("cell-refit guard row escaped a column");
      row[c] = matrix.columns[c][i];
    }
    held_y.push_back(y[i]);
    held_base.push_back(oob.raw[i]);
    held_weight.push_back(weights[i]);
    // Each delta is the full-strength correction for the row, which the guard then scales.
    held_delta.push_back(static_cast<float>(soup.correction_delta(row)));
  }
  const GuardChoice guard = choose_guard_scale(objective, held_y, held_base, held_delta, held_weight);
  // Scale 0 removes the bank. A scale strictly between 0 and 1 multiplies every table value. Scale
  // 1, which includes the case with no held-out rows, leaves the tables as fitted.
  if (guard.scale <= 0.0f) {
    soup.correction.reset();
  } else if (guard.scale < 1.0f) {
    for (CorrectionTable& t : soup.correction->tables) {
      for (double& v : t.values) v *= static_cast<double>(guard.scale);
    }
  }
  const double guard_secs = seconds_since(guard_start);

  if (profiling) write_stderr(format_solve_line(solve_secs, guard.scale, guard_secs, supports.size()));
  // The soup is validated only on this path, after the correction is settled.
  soup.validate();
}

std::string format_design_line(std::uint64_t n_supports, std::uint64_t active_rows) {
  // The estimate assumes two bytes (u16) per support per fit row. For example, 300 supports times
  // 1,000,000 rows gives 600 MB.
  const double mb = static_cast<double>(n_supports) * static_cast<double>(active_rows) * 2.0 / 1e6;
  return printf_str("[mem] cell_refit design: active ~%.0f MB (%llu supports x %llu fit rows, u16)\n", mb,
                    static_cast<unsigned long long>(n_supports), static_cast<unsigned long long>(active_rows));
}

std::string format_solve_line(double solve_secs, float scale, double guard_secs, std::uint64_t n_supports) {
  // The scale is formatted by util::str, so it reads as the code prints floats elsewhere.
  const std::string scale_text = util::str(scale);
  return printf_str("[cell_refit] solve(design+CG) %.2fs | guard(held-out \xce\xbb=%s) %.2fs | %llu supports\n",
                    solve_secs, scale_text.c_str(), guard_secs, static_cast<unsigned long long>(n_supports));
}

}  // namespace kelvarion::engine::boost
