// One boosting run: from a configuration, a binned matrix, targets and a fit specification to one model.
// Rounds of gradients, sampling, tree growth, leaf refinement and raw-score upkeep, with DART or momentum,
// periodic and final refits, early stopping on the validation deviance, truncation and reanchoring.
#pragma once

#include <span>

#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"

namespace kelvarion::engine::boost {

// Changes none of its inputs; the encoder store is copied into the model's schema.
Model fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                 const FitSpec& spec, const cat::CatEncoderStore& encoders);

}  // namespace kelvarion::engine::boost
