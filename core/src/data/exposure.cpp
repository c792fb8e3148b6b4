#include "data/exposure.h"

#include <cmath>

#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::data::exposure {

std::vector<float> compute_offset(std::span<const float> exposures, std::size_t n_rows) {
  if (exposures.size() != n_rows) {
    throw PbError::shape_mismatch(util::str("exposure len ", exposures.size(), " != n_rows ", n_rows));
  }
  std::vector<float> offset = util::alloc_vec<float>(n_rows, "exposure offset", 0.0f);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const float e = exposures[i];
    // Rejects NaN, infinities, both zeros and negatives; positive subnormals pass.
    if (!(std::isfinite(e) && e > 0.0f)) throw PbError::invalid_input("exposure entries must be finite and > 0");
    offset[i] = std::log(e);  // float overload: the offset is computed in f32
  }
  return offset;
}

}  // namespace kelvarion::data::exposure
