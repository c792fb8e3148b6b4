// Dense square f64 matrices of the fully corrective refit: guarded element access on row-major storage and
// the Cholesky solve with its jitter schedule.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kelvarion::engine::boost {

// Element (i, j) of an order-m row-major matrix. Coordinates are checked before the offset is formed.
double matrix_get(std::span<const double> storage, std::size_t m, std::size_t i, std::size_t j);
void matrix_set(std::span<double> storage, std::size_t m, std::size_t i, std::size_t j, double value);
void add_matrix(std::span<double> storage, std::size_t m, std::size_t i, std::size_t j, double value);

// Solves a * x = b for a symmetric order-p matrix by Cholesky, retrying with diagonal jitter
// scale * {0, 1e-12, 1e-10, 1e-8} (scale = max(1, largest |diagonal|)). Throws invalid input when every
// attempt meets a non-positive or non-finite pivot.
std::vector<double> cholesky_solve(std::span<const double> a, std::span<const double> b, std::size_t p);

}  // namespace kelvarion::engine::boost
