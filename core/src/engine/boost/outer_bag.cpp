/*
 * Fits an outer bagging ensemble. Each of n_bags single-booster runs trains on its own row sample:
 * a bootstrap of n rows drawn with replacement, or, when bag_subsample < 1, a subsample of k
 * distinct rows. The bags run as parallel tasks and share one read-only BagPlan. Each bag's rows
 * and run seed come from the spec seed and the bag index, so results do not depend on thread
 * scheduling. The members, each weighted 1/n_bags, are combined by soup_models. When a cell refit
 * is requested, every bag also scores its out-of-bag rows, and those records feed
 * attach_cell_correction.
 */
#include "engine/boost/outer_bag.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include "engine/boost/cell_correction.h"
#include "engine/boost/profiler.h"
#include "engine/boost/raw.h"
#include "engine/boost/run.h"
#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::engine::boost {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Out-of-bag rows are scored in blocks of this many, with a cancellation check between blocks: a large bag's
// out-of-bag rows take seconds to score.
constexpr std::size_t OOB_SCORE_BLOCK = std::size_t{1} << 16;

using prof::printf_str;
using prof::seconds_since;
using prof::write_stderr;

// Partial Fisher-Yates over 0..n-1 driven by a PCG64 stream seeded from the bag key; the first k places,
// sorted, are the bag's rows.
std::vector<std::uint32_t> subagging_rows(std::uint64_t key, std::uint64_t n, std::uint64_t k) {
  // Swap step i draws a place from i..n-1, so after k steps places 0..k-1 hold k distinct rows.
  // Example: n = 5, k = 2 draws u % 5, then u % 4.
  if (n > U32_MAX) throw PbError::invalid_input("subagging supports at most u32::MAX rows");
  if (k > n) fail_internal("subagging bag larger than the matrix");
  std::vector<std::uint32_t> rows = util::alloc_vec<std::uint32_t>(n, "subagging index");
  for (std::uint64_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  pcg64 rng = util::pcg64_from_seed(key);
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint64_t u = rng();
    std::swap(rows[i], rows[i + u % (n - i)]);
  }
  rows.resize(k);
  // Sorting gives the bag's rows in ascending order, whatever order they were drawn in.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// n draws with replacement, one keyed draw per slot j, so duplicates are kept and the order is
// unsorted. With n = 0 the loop never runs, so there is no modulo by zero.
std::vector<std::uint32_t> bootstrap_rows(std::uint64_t seed, std::uint64_t b, std::uint64_t n) {
  if (n > U32_MAX) throw PbError::invalid_input("bootstrap supports at most u32::MAX sampled rows");
  std::vector<std::uint32_t> rows;
  util::reserve_vec(rows, n, "bootstrap row");
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t r = util::draw_key(seed, util::SALT_BOOST, b, j) % n;
    if (r > U32_MAX) fail_internal("bootstrap row exceeded u32");
    rows.push_back(static_cast<std::uint32_t>(r));
  }
  return rows;
}

// Rows drawn several times simply set their flag again. Only never-drawn rows are scored; in-bag
// entries of oob_raw stay 0. Example: n = 4 and bag rows {0, 0, 2, 3} leave only row 1 out of bag.
BagOob out_of_bag(const BagPlan& plan, const Model& model, std::span<const std::uint32_t> rows) {
  const std::size_t n = plan.matrix.n_rows;
  BagOob oob;
  oob.in_bag = util::alloc_vec<std::uint8_t>(n, "in-bag flag", 0);
  for (const std::uint32_t r : rows) {
    util::check_index(r, n, "bag row escaped the matrix");
    oob.in_bag[r] = 1;
  }
  std::vector<std::uint32_t> oob_rows;
  util::reserve_vec(oob_rows, n, "out-of-bag row");
  for (std::size_t r = 0; r < n; ++r) {
    if (oob.in_bag[r] == 0) oob_rows.push_back(static_cast<std::uint32_t>(r));
  }
  oob.oob_raw = util::alloc_vec<float>(n, "out-of-bag raw score", 0.0f);
  const auto start = std::chrono::steady_clock::now();
  const std::span<const std::uint32_t> to_score(oob_rows);
  for (std::size_t b = 0; b < to_score.size(); b += OOB_SCORE_BLOCK) {
    util::check_cancel();
    model.score_trees_rows(plan.matrix, to_score.subspan(b, std::min(OOB_SCORE_BLOCK, to_score.size() - b)),
                           oob.oob_raw);
  }
  // Summed over all bags as CPU time. A relaxed add is enough, because the total is read only
  // after every task has finished.
  if (plan.oob_nanos != nullptr) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    plan.oob_nanos->fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns.count(), 0)),
                              std::memory_order_relaxed);
  }
  return oob;
}

}  // namespace

// Examples with n = 10: 0.8 gives 8; 0.04 rounds 0.4 to 0 and gives 1; 1.5 gives 15, which is
// capped at 10.
std::uint64_t bag_size(float bag_subsample, std::uint64_t n) {
  const double rounded = std::round(static_cast<double>(bag_subsample) * static_cast<double>(n));
  // Compared before converting, as a saturating conversion would: NaN, zero and negative products give the
  // floor of one row, a product beyond the integer range saturates at n; neither is converted out of range.
  if (!(rounded >= 1.0)) return 1;
  if (!(rounded < static_cast<double>(n))) return std::max<std::uint64_t>(n, 1);
  return static_cast<std::uint64_t>(rounded);
}

// Uses draw index 0 under the bag's stream.
std::uint64_t bag_key(std::uint64_t seed, std::uint64_t b) { return util::draw_key(seed, util::SALT_BOOST, b, 0); }

std::vector<std::uint32_t> draw_bag_rows(std::uint64_t seed, std::uint64_t b, std::uint64_t n, std::uint64_t k,
                                         bool subagging) {
  // Subagging seeds a PCG64 stream from the bag key. The bootstrap uses keyed draws directly and
  // ignores k, always drawing n rows.
  if (subagging) return subagging_rows(bag_key(seed, b), n, k);
  return bootstrap_rows(seed, b, n);
}

BagResult fit_bag_member(const BagPlan& plan, std::uint64_t b) {
  if (b > U32_MAX) fail_internal("OuterBag bag index exceeded u32");
  const std::uint64_t key = bag_key(plan.spec.seed, b);
  const std::vector<std::uint32_t> rows = draw_bag_rows(plan.spec.seed, b, plan.matrix.n_rows, plan.k, plan.subagging);

  // The subset holds the bag's rows in draw order, so bootstrap duplicates appear as repeated
  // rows.
  const OwnedFitData data = row_subset(plan.matrix, plan.y, plan.spec.weight, plan.spec.exposure, rows);
  FitSpec bag_spec = plan.spec;
  // The caller's weights and exposures have one entry per full-matrix row. They are cleared and
  // replaced by the subset's copies, so the bag's run sees lengths that match its rows.
  bag_spec.weight.reset();
  bag_spec.exposure.reset();
  if (data.weight) bag_spec.weight = std::span<const float>(*data.weight);
  if (data.exposure) bag_spec.exposure = std::span<const float>(*data.exposure);
  // The bag key becomes the run's seed, so each bag's own sampling streams differ.
  bag_spec.seed = key;

  BagResult result{WeightedModel{fit_single(plan.run_config, data.matrix, data.y, bag_spec, plan.encoders),
                                 plan.bag_weight},
                   std::nullopt};
  // Out-of-bag scoring runs only when a cell refit will use it.
  if (plan.with_oob) result.oob = out_of_bag(plan, result.member.model, rows);
  return result;
}

Model fit_outer_bag(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                    const FitSpec& spec, std::uint16_t n_bags,
                    const std::optional<boosters::CellRefitSpec>& cell_refit, float bag_subsample,
                    const cat::CatEncoderStore& encoders) {
  validate_ensemble_fit_inputs(config, matrix, y.size(), spec);

  Config run_config = config;
  run_config.ensemble = boosters::EnsembleSpec::Single{};
  // A single bag is a plain single fit on all rows; no out-of-bag records are made, and cell_refit
  // is not applied.
  if (n_bags == 1) return fit_single(run_config, matrix, y, spec, encoders);

  const std::uint64_t n = matrix.n_rows;
  // Every bag would be empty; refused here instead of failing somewhere inside each bag's run.
  if (n == 0) {
    throw PbError::invalid_input(util::str("OuterBag with ", n_bags, " bags requires at least one training row"));
  }
  const std::uint64_t m = matrix.n_axes();
  BagPlan plan{.run_config = run_config,
               .matrix = matrix,
               .y = y,
               .spec = spec,
               .encoders = encoders,
               .bag_weight = 1.0 / static_cast<double>(n_bags),
               .subagging = bag_subsample < 1.0f,
               .k = bag_size(bag_subsample, n),
               .with_oob = cell_refit.has_value()};

  // Profiling turns on when the variable is set, whatever its value.
  const bool profiling = std::getenv("KELVARION_PROFILE") != nullptr;
  std::atomic<std::uint64_t> oob_nanos{0};
  if (profiling) {
    plan.oob_nanos = &oob_nanos;
    write_stderr(format_structures_line(n, m, plan.k, n_bags));
    prof::mem(prof::MEM_FIT_START);
  }

  const auto loop_start = std::chrono::steady_clock::now();
  // Indexed by bag, so member order follows the bag index, not the order in which tasks finish.
  std::vector<std::optional<BagResult>> results(n_bags);
  util::parallel_long_tasks(n_bags, [&](std::size_t b) {
    util::check_cancel();
    // Isolated, so that a thread waiting inside this bag never runs another bag's work and mixes the two
    // runs' per-thread profiles.
    std::exception_ptr failure;
    // Any exception from the bag's fit is captured inside the isolated region and rethrown by the
    // task once that region has returned.
    util::isolated([&] {
      try {
        results[b] = fit_bag_member(plan, b);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  });
  // Picks up a cancellation that arrived while the last bags were running, before any souping work
  // starts.
  util::check_cancel();
  const double bag_loop_secs = seconds_since(loop_start);
  prof::mem(prof::MEM_AFTER_BAG_LOOP);

  std::vector<WeightedModel> members;
  std::vector<BagOob> oobs;
  util::reserve_vec(members, results.size(), "outer bag member");
  util::reserve_vec(oobs, cell_refit ? results.size() : 0, "outer bag out-of-bag record");
  for (auto& r : results) {
    if (!r) fail_internal("outer bag result missing");
    members.push_back(std::move(r->member));
    if (r->oob) oobs.push_back(std::move(*r->oob));
  }
  // Frees what the moved-from results still hold before the soup builds the combined model.
  results.clear();

  const auto soup_start = std::chrono::steady_clock::now();
  Model model = soup_models(members);
  const double soup_secs = seconds_since(soup_start);
  members.clear();
  if (!cell_refit) {
    if (profiling) write_stderr(format_closing_line(bag_loop_secs, soup_secs));
    return model;
  }

  // with_oob was set for every bag, so each must have returned a record.
  if (oobs.size() != n_bags) fail_internal("outer bag out-of-bag record missing");
  const auto attach_start = std::chrono::steady_clock::now();
  // The correction sees the full rows, targets and caller's spec alongside the per-bag out-of-bag
  // scores.
  attach_cell_correction(model, oobs, matrix, y, spec, *cell_refit);
  prof::mem(prof::MEM_AFTER_CELL_REFIT);
  const double attach_secs = seconds_since(attach_start);
  if (profiling) {
    const double oob_secs = static_cast<double>(oob_nanos.load(std::memory_order_relaxed)) / 1e9;
    write_stderr(format_closing_line_with_cell_refit(bag_loop_secs, oob_secs, soup_secs, attach_secs));
  }
  return model;
}

std::string format_structures_line(std::uint64_t n, std::uint64_t m, std::uint64_t k, std::uint16_t n_bags) {
  // Estimates one byte per matrix cell. Example: 1,000,000 rows x 100 features gives 100 MB.
  const double shared_mb = static_cast<double>(n) * static_cast<double>(m) / 1e6;
  const double per_bag_mb = static_cast<double>(k) * static_cast<double>(m) / 1e6;
  return printf_str("[mem] structures: shared X %.0f MB (%llu rows x %llu feats, u8) | per-bag X ~%.0f MB x %u bags "
                    "run concurrently\n",
                    shared_mb, static_cast<unsigned long long>(n), static_cast<unsigned long long>(m), per_bag_mb,
                    static_cast<unsigned>(n_bags));
}

std::string format_closing_line(double bag_loop_secs, double soup_secs) {
  return printf_str("[outer-bag] bag_loop %.2fs | soup %.2fs | no cell_refit\n", bag_loop_secs, soup_secs);
}

std::string format_closing_line_with_cell_refit(double bag_loop_secs, double oob_predict_secs, double soup_secs,
                                                double attach_secs) {
  return printf_str(
      "[outer-bag] bag_loop %.2fs (OOB-predict cpu-sum %.2fs, overlaps fit) | soup %.2fs | cell_refit attach %.2fs\n",
      bag_loop_secs, oob_predict_secs, soup_secs, attach_secs);
}

}  // namespace kelvarion::engine::boost
