// Greedy selection over a hyper-parameter grid: a holdout carved from the rows, a library of single runs
// under candidate settings, selection weights from greedy forward selection with replacement over bootstrap
// resamples of the holdout, and the model soup of the selected members.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosters/config.h"
#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/boost/raw.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"
#include "loss/loss.h"

namespace kelvarion::engine::boost {

// One fitted library member: its model, its raw scores on the holdout rows (holdout order, exposure offset
// included) and its holdout deviance.
struct LibraryMember {
  Model model;
  std::vector<float> raw;
  double deviance = 0.0;
};

// The settings member i takes from the grid.
struct MemberSettings {
  std::uint16_t max_bin = 0;
  float lambda = 0.0f;
  float learning_rate = 0.0f;
  std::uint32_t n_trees = 0;
  std::uint8_t max_interaction_order = 0;
  float random_strength = 0.0f;
  bool operator==(const MemberSettings&) const = default;
};

// Mixed-radix digits of i over the grid's lists in declaration order (the first list varies fastest); the last
// digit is taken modulo its list's length, so indices past the grid wrap round. Every list must be non-empty.
MemberSettings member_settings(const boosters::HpGrid& grid, std::uint64_t i);

// Member i's run seed; max_bin enters only here (the data are not rebinned).
std::uint64_t member_seed(std::uint64_t seed, std::uint64_t i, std::uint16_t max_bin);

// Training and holdout rows, each ascending.
struct HoldoutSplit {
  std::vector<std::uint32_t> train;
  std::vector<std::uint32_t> holdout;
};

// Rows ranked by their SALT_BOOST key (stream 0, ties to the lower row); the first min(n - 1, max(n / 5, 1))
// form the holdout. Requires n >= 2 (invalid input otherwise).
HoldoutSplit carve_holdout(std::uint64_t seed, std::uint32_t n);

// Everything a library member is fitted and scored against; shared read-only by all members.
struct LibraryPlan {
  const Config& base_config;  // the fit's configuration with a Single ensemble
  const boosters::HpGrid& grid;
  const FitSpec& spec;  // the caller's; weights and exposures are replaced by the training subset's
  const OwnedFitData& train;
  const OwnedFitData& holdout;
  std::span<const float> holdout_weight;                // one per holdout row
  std::optional<std::span<const float>> holdout_offset;  // ln(exposure) of the holdout rows, when exposed
  const cat::CatEncoderStore& encoders;
};

// Member i: its configuration (validated), its run on the training rows, its holdout raw scores and deviance.
LibraryMember fit_library_member(const LibraryPlan& plan, std::uint64_t i);

// One weight per member, in library order: the mean over `selection_bags` bootstraps of the holdout of the
// member's share of the picks of greedy forward selection with replacement (one seed pick among the
// `seed_top_n` best-ranked members, then library size - 1 greedy picks). The weights sum to 1 up to rounding.
std::vector<double> greedy_selection_weights(std::span<const LibraryMember> library, std::span<const float> y_hold,
                                             std::span<const float> w_hold, const loss::Loss& objective,
                                             std::uint64_t seed, std::uint16_t selection_bags,
                                             std::uint8_t seed_top_n);

// The greedy-selection fit: input checks, holdout, library, weights, soup of the members with weight > 0.
Model fit_greedy_select(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                        const FitSpec& spec, const boosters::EnsembleSpec::GreedySelect& greedy,
                        const cat::CatEncoderStore& encoders);

}  // namespace kelvarion::engine::boost
