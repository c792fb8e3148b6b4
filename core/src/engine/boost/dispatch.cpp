#include "engine/boost/dispatch.h"

#include <variant>

#include "engine/boost/greedy.h"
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
  if (const auto* greedy = config.ensemble.greedy_select()) {
    return fit_greedy_select(config, matrix, y, spec, *greedy, encoders);
  }
  fail_internal("fit reached an ensemble kind it does not know");
}

}  // namespace kelvarion::engine::boost
