// The coding kernels behind data::bin::bin_values: the value-by-value binary search of `bin`, a branch-free
// search, and an eight-lane count of the borders below each value. They give the same codes; bin_values
// picks the fastest the grid and the processor allow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/mod.h"

namespace kelvarion::data::bin {

enum class BinKernel : std::uint8_t { Reference, Portable, Avx2 };

bool bin_kernel_available(BinKernel kernel);

// bin_values through a chosen kernel; an unavailable kernel is an internal error. A grid whose borders are not
// strictly ascending, or that has more than 254 borders, is always coded by the reference search.
std::vector<std::uint8_t> bin_values_with(BinKernel kernel, std::span<const float> values, const BorderGrid& grid);

}  // namespace kelvarion::data::bin
