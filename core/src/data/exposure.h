// The exposure offset: per-row exposures become the per-row additive offset of the raw score, their natural
// logarithm in f32, so that under a log link predictions scale with exposure.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kelvarion::data::exposure {

// ln(exposure) per row, in f32. Throws ShapeMismatch "exposure len {} != n_rows {}" when the lengths differ,
// InvalidInput "exposure entries must be finite and > 0" at the first bad entry.
std::vector<float> compute_offset(std::span<const float> exposures, std::size_t n_rows);

}  // namespace kelvarion::data::exposure
