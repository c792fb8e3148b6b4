// Credibility floor: the leaf-size limits of tree growth, carried by the fit specification and checked by the
// booster constructor and at the start of every fit.
#pragma once

#include <cstdint>

namespace kelvarion::constraints {

struct CredibilityFloor {
  std::uint32_t min_data_in_leaf = 0;  // 0 = off
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;

  // Throws InvalidConfig naming the first float field that is not finite or negative; the count is not checked.
  void validate() const;
  bool operator==(const CredibilityFloor&) const = default;
};

}  // namespace kelvarion::constraints
