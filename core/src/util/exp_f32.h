// The f32 exponential of many values at once, bit for bit std::exp(float) of the C library: the objectives'
// gradients take one per row, and vectors take four or eight at a time.
#pragma once

#include <cstddef>

namespace kelvarion::util {

// out[i] = std::exp(in[i]) for i < n, the same bits as the C library gives. Values in [-30, 30] (where the
// objectives clamp every exponential argument) run through vectors when the processor has them and the
// vector form agreed with the library on a sample at first use; every other value, and every value where
// it did not agree, through std::exp itself. `in` and `out` may be the same array.
void exp_f32_block(const float* in, float* out, std::size_t n);

// True when exp_f32_block uses its vector form on this machine.
bool exp_f32_block_is_vectorised();

}  // namespace kelvarion::util
