#include "engine/boost/dispatch.h"

#include <variant>

#include "engine/boost/greedy.h"
#include "engine/boost/outer_bag.h"
#include "engine/boost/run.h"
#include "engine/fit_spec.h"
#include "error.h"
#include "loss/loss.h"

namespace kelvarion::engine::boost {

namespace {

const char* const EXPOSURE_NEEDS_LOG_LINK =
    "exposure needs a log-link objective (poisson, gamma or tweedie) or logistic, where the ln(exposure) offset "
    "under the logit link is an approximation for rare events; squared_error has the identity link, where the "
    "ln(exposure) offset would shift every prediction: give rows their importance under squared_error through "
    "weight";

}  // namespace

Model fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
          const cat::CatEncoderStore& encoders) {
  // The exposure enters as a ln(exposure) offset on the raw score: under a log link predictions then scale
  // with exposure, under the logit link (logistic) that offset is the usual approximation for rare events,
  // under the identity link every prediction would be shifted by -ln(exposure).
  if (spec.exposure && spec.loss && spec.loss->link() == loss::Link::Identity) {
    throw PbError::invalid_input(EXPOSURE_NEEDS_LOG_LINK);
  }
  if (config.ensemble.is_single()) return fit_single(config, matrix, y, spec, encoders);
  if (const auto* bag = config.ensemble.outer_bag()) {
    return fit_outer_bag(config, matrix, y, spec, bag->n_bags, bag->cell_refit, bag->bag_subsample, encoders);
  }
  if (const auto* greedy = config.ensemble.greedy_select()) {
    return fit_greedy_select(config, matrix, y, spec, *greedy, encoders);
  }
  fail_internal("fit reached an ensemble kind it does not know");
}

}  // namespace kelvarion::engine::boost
