// Outer bagging: independent boosting runs on resamples of the training rows (subagging below a bag
// subsample of 1, bootstrap from 1 on), run as parallel tasks and merged with equal weights by the model
// soup, then completed by the out-of-bag cell correction when asked; the bags' out-of-bag records and the
// "[mem] " / "[outer-bag] " profile lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boosters/config.h"
#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/boost/soup.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"

namespace kelvarion::engine::boost {

// What one bag leaves for an out-of-bag cell correction.
// `oob_raw` holds the bag model's raw score (f0 plus weighted leaves) WITHOUT the exposure offset, as
// Model::score_trees_rows gives it. Whoever turns these scores into a deviance, a gradient or a residual
// must first add each row's exposure offset (data::exposure::compute_offset of the fit's exposures), as
// every raw score of a run carries it; leaving it out would fit the correction to the exposure itself.
struct BagOob {
  std::vector<std::uint8_t> in_bag;  // per row of the full matrix: 1 if the bag drew it, else 0
  std::vector<float> oob_raw;        // per row: the bag model's raw score at out-of-bag rows, 0 at drawn rows
};

struct BagResult {
  WeightedModel member;
  std::optional<BagOob> oob;
};

// Everything a bag task reads; shared read-only by all bags of one fit.
struct BagPlan {
  const Config& run_config;  // the fit's configuration with a Single ensemble
  const data::BinnedMatrix& matrix;
  std::span<const float> y;
  const FitSpec& spec;
  const cat::CatEncoderStore& encoders;
  double bag_weight = 1.0;  // 1 / n_bags
  bool subagging = false;   // k distinct rows without replacement; otherwise n rows with replacement
  std::uint64_t k = 1;      // rows per subagged bag
  bool with_oob = false;    // make a BagOob
  // When set, the wall time of out-of-bag scoring is added here in nanoseconds.
  std::atomic<std::uint64_t>* oob_nanos = nullptr;
};

// Rows per subagged bag: bag_subsample * n rounded half away from zero, at least 1 and at most n (n >= 1).
std::uint64_t bag_size(float bag_subsample, std::uint64_t n);

// The seed of bag b's row draw, which is also its run's seed.
std::uint64_t bag_key(std::uint64_t seed, std::uint64_t b);

// Bag b's rows: subagging gives k distinct rows in ascending order; bootstrap gives n draws in draw order,
// repeats kept.
std::vector<std::uint32_t> draw_bag_rows(std::uint64_t seed, std::uint64_t b, std::uint64_t n, std::uint64_t k,
                                         bool subagging);

// The task of bag b: draw its rows, fit one run on them, and score its out-of-bag rows when asked.
BagResult fit_bag_member(const BagPlan& plan, std::uint64_t b);

// The outer-bagged fit. One bag is exactly the single run on all rows. Several bags run in parallel on the
// current pool, each isolated from the others; when several fail, the lowest-numbered bag's error is
// reported. A matrix without rows is refused before any bag starts. With a `cell_refit`, every bag also
// scores its out-of-bag rows and the soup model receives the out-of-bag cell correction.
Model fit_outer_bag(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                    const FitSpec& spec, std::uint16_t n_bags,
                    const std::optional<boosters::CellRefitSpec>& cell_refit, float bag_subsample,
                    const cat::CatEncoderStore& encoders);

// ---- Profile line texts (written to standard error when KELVARION_PROFILE is present) ----

// n rows, m axes, k rows per bag.
std::string format_structures_line(std::uint64_t n, std::uint64_t m, std::uint64_t k, std::uint16_t n_bags);
std::string format_closing_line(double bag_loop_secs, double soup_secs);
std::string format_closing_line_with_cell_refit(double bag_loop_secs, double oob_predict_secs, double soup_secs,
                                                double attach_secs);

}  // namespace kelvarion::engine::boost
