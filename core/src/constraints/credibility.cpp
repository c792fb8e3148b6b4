/*
 * Checks the float leaf limits of a credibility floor in a fixed order and throws for the first
 * one that is NaN, infinite or negative.
 */
#include "constraints/credibility.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::constraints {

void CredibilityFloor::validate() const {
  const std::pair<std::string_view, float> fields[] = {
      {"min_sum_hessian_in_leaf", min_sum_hessian_in_leaf},
      {"min_weight_sum_in_leaf", min_weight_sum_in_leaf},
      {"path_smooth", path_smooth},
  };
  for (const auto& [name, value] : fields) {
    // -0.0 passes: it compares equal to 0.
    if (!(std::isfinite(value) && value >= 0.0f)) {
      throw PbError::invalid_config(util::str("CredibilityFloor.", name, " must be finite and >= 0, got ", value));
    }
  }
}

}  // namespace kelvarion::constraints
