#include "engine/boost/dispatch.h"

#include <variant>

#include "engine/boost/outer_bag.h"
#include "engine/boost/run.h"
#include "engine/fit_spec.h"
#include "error.h"

namespace kelvarion::engine::boost {

Model fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
          const cat::CatEncoderStore& encoders) {
  if (config.ensemble.is_single()) return fit_single(config, matrix, y, spec, encoders);
  if (const auto* bag = config.ensemble.outer_bag()) {
    return fit_outer_bag(config, matrix, y, spec, bag->n_bags, bag->cell_refit, bag->bag_subsample, encoders);
  }
  // Greedy selection is refused outright rather than quietly replaced by a single run, after the input checks
  // that open it, so that a broken configuration or input is still reported as such.
  validate_ensemble_fit_inputs(config, matrix, y.size(), spec);
  throw PbError::invalid_config("GreedySelect ensemble fits are not available in this build");
}

}  // namespace kelvarion::engine::boost
