/*
 * Row-major dense matrices for the refit's normal equations, with bounds-checked element access
 * and a Cholesky solve. cholesky_solve copies the system, adds a growing diagonal jitter on each
 * retry, and hands each copy to try_solve. try_solve factors the matrix as L·Lᵀ, then runs a
 * forward and a back substitution, and gives up on the first pivot that is not finite and
 * positive.
 */
#include "engine/boost/dense.h"

#include <cmath>
#include <optional>

#include <stdexcept>

#include "error.h"
#include "util/checked.h"

namespace kelvarion::engine::boost {

namespace {

// Both coordinates are checked against the order before i·m + j is formed with overflow checks;
// whether the storage is long enough is checked by each caller.
std::size_t matrix_offset(std::size_t m, std::size_t i, std::size_t j) {
  if (i >= m || j >= m) fail_internal("matrix coordinate out of range");
  const std::size_t row = util::checked_mul(i, m, "matrix offset overflow");
  return util::checked_add(row, j, "matrix offset overflow");
}

// Rejects zero, negatives, NaN and infinities alike, since each would break a square root or a
// division.
bool good_pivot(double v) { return std::isfinite(v) && v > 0.0; }

// One factor-and-solve attempt on `m` (already jittered); nullopt on a failed pivot or divisor.
std::optional<std::vector<double>> try_solve(std::span<const double> m, std::span<const double> b, std::size_t p) {
  // L is a full p×p buffer of which only the lower triangle is written. Entry (i, j) is m(i, j)
  // minus the dot product of rows i and j over the first j columns, and that dot product reads
  // only entries already computed.
  auto l = util::alloc_vec<double>(p * p, "Cholesky factor", 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    const double* li = l.data() + i * p;
    for (std::size_t j = 0; j <= i; ++j) {
      const double* lj = l.data() + j * p;
      double sum = 0.0;
      for (std::size_t k = 0; k < j; ++k) sum += li[k] * lj[k];
      const double s = m[i * p + j] - sum;
      if (i == j) {
        if (!good_pivot(s)) return std::nullopt;
        l[i * p + i] = std::sqrt(s);
      } else {
        // L(j, j) was set when row j was done, and j < i here, so the divisor already exists.
        const double d = lj[j];
        if (!good_pivot(d)) return std::nullopt;
        l[i * p + j] = s / d;
      }
    }
  }
  // Forward substitution solves L·y = b, one entry at a time from the top.
  auto y = util::alloc_vec<double>(p, "Cholesky forward solve", 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    const double* li = l.data() + i * p;
    double sum = 0.0;
    for (std::size_t k = 0; k < i; ++k) sum += li[k] * y[k];
    const double d = li[i];
    if (!good_pivot(d)) return std::nullopt;
    util::check_index(i, y.size(), "Cholesky y write escaped");
    y[i] = (b[i] - sum) / d;
  }
  // Back substitution solves Lᵀ·x = y. Column ii of L is read as l[k·p + ii], so no transpose is
  // stored.
  auto x = util::alloc_vec<double>(p, "Cholesky back solve", 0.0);
  // ii runs from p − 1 down to 0; with p = 0 the loop does not run and an empty x is returned.
  for (std::size_t ii = p; ii-- > 0;) {
    double sum = 0.0;
    for (std::size_t k = ii + 1; k < p; ++k) sum += l[k * p + ii] * x[k];
    const double d = l[ii * p + ii];
    if (!good_pivot(d)) return std::nullopt;
    util::check_index(ii, y.size(), "Cholesky y back lookup escaped");
    util::check_index(ii, x.size(), "Cholesky x write escaped");
    x[ii] = (y[ii] - sum) / d;
  }
  return x;
}

}  // namespace

double matrix_get(std::span<const double> storage, std::size_t m, std::size_t i, std::size_t j) {
  const std::size_t off = matrix_offset(m, i, j);
  util::check_index(off, storage.size(), "matrix lookup escaped");
  return storage[off];
}

void matrix_set(std::span<double> storage, std::size_t m, std::size_t i, std::size_t j, double value) {
  const std::size_t off = matrix_offset(m, i, j);
  util::check_index(off, storage.size(), "matrix write escaped");
  storage[off] = value;
}

void add_matrix(std::span<double> storage, std::size_t m, std::size_t i, std::size_t j, double value) {
  const std::size_t off = matrix_offset(m, i, j);
  util::check_index(off, storage.size(), "matrix add escaped");
  storage[off] += value;
}

std::vector<double> cholesky_solve(std::span<const double> a, std::span<const double> b, std::size_t p) {
  const std::size_t cells = util::checked_mul(p, p, "refit normal matrix shape overflow");
  if (a.size() != cells || b.size() != p) fail_internal("Cholesky system shape mismatch");
  // The scale is at least 1, so a matrix with a tiny diagonal still gets usable jitter.
  double scale = 1.0;
  for (std::size_t i = 0; i < p; ++i) {
    const double d = std::fabs(matrix_get(a, p, i, i));
    if (d > scale) scale = d;  // NaN diagonals never win the comparison
  }
  // Each attempt starts from a fresh copy of a, so the jitters do not add up. For example, a
  // largest diagonal of 5e4 gives jitters of 5e-8, 5e-6 and 5e-4 after the plain attempt.
  for (double jitter : {0.0, 1e-12, 1e-10, 1e-8}) {
    auto m = util::with_alloc("refit solve matrix", [&] { return std::vector<double>(a.begin(), a.end()); });
    if (jitter > 0.0) {
      for (std::size_t i = 0; i < p; ++i) add_matrix(m, p, i, i, scale * jitter);
    }
    if (auto x = try_solve(m, b, p)) return std::move(*x);
  }
  // Reached only after all four attempts have failed.
  throw PbError::invalid_input("refit normal equations are not positive definite");
}

}  // namespace kelvarion::engine::boost
