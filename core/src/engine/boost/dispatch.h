// The training entry of the boosting driver for single-output objectives: chooses, by the configuration's
// ensemble, between one boosting run, an outer bag and a greedy selection.
#pragma once

#include <span>

#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"

namespace kelvarion::engine::boost {

// Single: the result of fit_single, unchanged. OuterBag and GreedySelect: their ensemble fits. Exposures
// under an identity-link objective (squared error) are refused first, for every kind of fit.
Model fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
          const cat::CatEncoderStore& encoders);

}  // namespace kelvarion::engine::boost
