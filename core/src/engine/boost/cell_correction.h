// The cell-correction step of an outer-bagged fit: out-of-bag raw scores and Newton residuals from the bags'
// records, the held-out rows, the supports from the soup model's trees, the correction fit, and the guard
// that shrinks or drops the fitted tables by their held-out deviance; with its "[cell_refit] " lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boosters/config.h"
#include "cell_refit/cell_refit.h"
#include "data/mod.h"
#include "engine/boost/outer_bag.h"
#include "engine/fit_spec.h"
#include "engine/model.h"
#include "loss/loss.h"

namespace kelvarion::engine::boost {

// Rows whose hash bucket (row * GOLDEN_GAMMA mod 2^64) >> 57 falls below this are held out of the fit.
inline constexpr std::uint64_t HOLDOUT_BUCKETS = 19;
// Shrink factors the guard tries, in order.
inline constexpr std::array<float, 5> GUARD_SCALES = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

// A number from 0 to 127, fixed by the row number alone.
std::uint64_t holdout_bucket(std::uint64_t row);

// Per row, the mean of the bags' out-of-bag raw scores and the number of bags that left the row out.
struct OobMean {
  std::vector<float> raw;             // f32(sum / count) plus the row's offset; f0 plus offset when count is 0
  std::vector<std::uint32_t> count;
};

// The bags' records carry raw scores without the exposure offset; `offset` (the fit's log exposures, when
// it has them) is added here, so that gradients and deviances measure the model and not the exposure.
OobMean oob_mean_raw(std::span<const BagOob> bags, std::size_t n_rows, float f0,
                     std::optional<std::span<const float>> offset);

// Single axes of the trees, ascending, then every pair of distinct axes sharing a tree, ascending.
std::vector<std::vector<std::uint32_t>> correction_supports(const Model& model);

// The correction fit's settings for a cell-refit base and gamma.
cell_refit::CellRefitConfig cell_refit_config(const boosters::CellRefitSpec& spec);

// The guard's choice over the held-out rows: `base` are their out-of-bag raw scores (offset included),
// `delta` their correction values. `deviances` holds the deviance at each scale of GUARD_SCALES (empty with
// no held-out rows, when the scale is 1).
struct GuardChoice {
  float scale = 1.0f;
  std::vector<float> deviances;
};
GuardChoice choose_guard_scale(const loss::Loss& loss, std::span<const float> y, std::span<const float> base,
                               std::span<const float> delta, std::span<const float> weight);

// Completes the soup model in place with its correction (or none when the guard drops it) and validates it.
// `bags` are the bags' records in bag order.
void attach_cell_correction(Model& soup, std::span<const BagOob> bags, const data::BinnedMatrix& matrix,
                            std::span<const float> y, const FitSpec& spec, const boosters::CellRefitSpec& cell_refit);

// ---- Profile line texts ----
std::string format_design_line(std::uint64_t n_supports, std::uint64_t active_rows);
std::string format_solve_line(double solve_secs, float scale, double guard_secs, std::uint64_t n_supports);

}  // namespace kelvarion::engine::boost
