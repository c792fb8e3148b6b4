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
#include "engine/model.h"
#include "engine/split.h"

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

// Changes none of its inputs; the encoder store is copied into the model's schema.
RunOutcome fit_single_with_raw(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                               const FitSpec& spec, const cat::CatEncoderStore& encoders);

// fit_single_with_raw without the raw scores.
Model fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                 const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace kelvarion::engine::boost
