#include "engine/boost/run.h"

#include "error.h"

namespace kelvarion::engine::boost {

Model fit_single(const Config&, const data::BinnedMatrix&, std::span<const float>, const FitSpec&,
                 const cat::CatEncoderStore&) {
  // Placeholder while the run is assembled; replaced by the full run.
  throw PbError::internal("single boosting run not assembled yet");
}

}  // namespace kelvarion::engine::boost
