// One boosting run: from a configuration, a binned matrix, targets and a fit specification to one model.
// Rounds of gradients, sampling, tree growth, leaf refinement and raw-score upkeep, with DART or momentum,
// periodic and final refits, early stopping on the validation deviance, truncation and reanchoring.
#pragma once

#include <span>
#include <vector>

#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"

namespace kelvarion::engine::boost {

// The model of a run and the run's final raw scores of every matrix row (f0 + offset + trees, as kept by the
// run; reanchoring moves f0 afterwards and leaves these scores as they were).
struct RunOutcome {
  Model model;
  std::vector<float> raw;
};

// Changes none of its inputs; the encoder store is copied into the model's schema.
RunOutcome fit_single_with_raw(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                               const FitSpec& spec, const cat::CatEncoderStore& encoders);

// fit_single_with_raw without the raw scores.
Model fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                 const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace kelvarion::engine::boost
