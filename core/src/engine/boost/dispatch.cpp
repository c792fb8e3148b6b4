#include "engine/boost/dispatch.h"

#include <variant>

#include "engine/boost/run.h"
#include "error.h"

namespace kelvarion::engine::boost {

Model fit(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
          const cat::CatEncoderStore& encoders) {
  if (config.ensemble.is_single()) return fit_single(config, matrix, y, spec, encoders);
  // The ensemble fits are refused outright rather than quietly replaced by a single run.
  if (config.ensemble.outer_bag()) {
    throw PbError::invalid_config("OuterBag ensemble fits are not available in this build");
  }
  throw PbError::invalid_config("GreedySelect ensemble fits are not available in this build");
}

}  // namespace kelvarion::engine::boost
