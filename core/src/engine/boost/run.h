// One boosting run: from a configuration, a binned matrix, targets and a fit specification to one model.
// Rounds of gradients, sampling, tree growth, leaf refinement and raw-score upkeep, with DART or momentum,
// periodic and final refits, early stopping on the validation deviance, truncation and reanchoring.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/boost/raw.h"
#include "engine/model.h"
#include "engine/split.h"
#include "loss/tag.h"

namespace kelvarion::engine::boost {

// The model of a run and the run's final raw scores of every matrix row (f0 + offset + trees, as kept by the
// run; reanchoring moves f0 afterwards and leaves these scores as they were).
struct RunOutcome {
  Model model;
  std::vector<float> raw;
};

// The growth parameters every tree of a fit shares (single run and multiclass driver); the round and its
// learning rate are set per round.
split::GrowParams base_grow_params(const Config& config, const FitSpec& spec, std::optional<float> max_delta_step,
                                   const std::optional<std::vector<std::uint8_t>>& monotone);

// learning_rate / (decay * round + 1) in f64: product, then sum, then quotient.
double round_learning_rate(const Config& config, std::uint32_t round);

// ---- Set-up and assembly that the single run and the multiclass driver share ----

// The fit specification's weights (shape mismatch unless one per row), or unit weights held in `unit_storage`.
std::span<const float> fit_weights(const FitSpec& spec, std::size_t n_rows, std::vector<float>& unit_storage);

// The resolved monotone directions, or none when no axis carries a direction.
std::optional<std::vector<std::uint8_t>> active_monotone(const FitSpec& spec, std::size_t n_axes);

// Axis ids 0..n_axes-1 (more than u32::MAX axes is an internal failure).
std::vector<std::uint32_t> all_axis_ids(std::size_t n_axes);

// An exact model over the matrix's grids and provenance, with features named "f<i>", a copy of `encoders`,
// no class labels and no correction; only the link and the objective tag differ between callers.
Model assemble_model(const data::BinnedMatrix& matrix, loss::Link link, const loss::ObjectiveTag& objective,
                     const cat::CatEncoderStore& encoders, float f0, Trees trees);

// Changes none of its inputs; the encoder store is copied into the model's schema.
RunOutcome fit_single_with_raw(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                               const FitSpec& spec, const cat::CatEncoderStore& encoders);

// fit_single_with_raw without the raw scores.
Model fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                 const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace kelvarion::engine::boost
