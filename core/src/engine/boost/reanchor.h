// Reanchoring: the intercept shift that makes the weighted predicted total equal the weighted observed
// total on the link scale. Only the intercept moves; leaves and tree weights stay.
#pragma once

#include <span>

#include "loss/tag.h"

namespace kelvarion::engine::boost {

// The shift of the intercept for `link` over the given rows (raw includes offset and intercept).
// Identity and log have closed forms; logit is solved by 96 bisection passes on [-60, 60].
double reanchor_delta(loss::Link link, std::span<const float> y, std::span<const float> weights,
                      std::span<const float> raw);

// f0 + delta narrowed to f32, refusing a shift that leaves the f32 range.
float reanchored_intercept(float f0, double delta);

}  // namespace kelvarion::engine::boost
