/*
 * Tests the dense helpers used by the refit: row-major accessors on a flat vector check the
 * coordinates against the dimension first, then the storage bounds, then offset overflow. They
 * also test that cholesky_solve solves positive definite systems and rejects ones that are not.
 */
#include "engine/boost/dense.h"

#include <gtest/gtest.h>

#include <cmath>

#include "error.h"
#include "test_support.h"

using namespace kelvarion;
using namespace kelvarion::engine::boost;

using kelvarion::test_support::error_of;

namespace {

}  // namespace

TEST(DenseMatrix, AccessorsGuardCoordinatesBeforeStorage) {
  std::vector<double> m = {1, 2, 3, 4};
  // The 2x2 matrix is row-major, so (1, 0) is offset 2, which holds 3.
  EXPECT_EQ(matrix_get(m, 2, 1, 0), 3.0);
  matrix_set(m, 2, 0, 1, 7.0);
  // Adds to the (0, 1) entry just set, giving 7 + 0.5 = 7.5 at offset 1.
  add_matrix(m, 2, 0, 1, 0.5);
  EXPECT_EQ(m[1], 7.5);
  // i = m is a coordinate error even though offset 4 would also escape the storage.
  EXPECT_EQ(error_of([&] { matrix_get(m, 2, 2, 0); }), "internal bug: matrix coordinate out of range");
  EXPECT_EQ(error_of([&] { add_matrix(m, 2, 0, 2, 1.0); }), "internal bug: matrix coordinate out of range");
  std::vector<double> short_storage = {1, 2, 3};
  // The coordinates are valid for n = 2, but offset 3 lies past the three stored values.
  EXPECT_EQ(error_of([&] { matrix_get(short_storage, 2, 1, 1); }), "internal bug: matrix lookup escaped");
  EXPECT_EQ(error_of([&] { matrix_set(short_storage, 2, 1, 1, 0); }), "internal bug: matrix write escaped");
  EXPECT_EQ(error_of([&] { add_matrix(short_storage, 2, 1, 1, 0); }), "internal bug: matrix add escaped");
  std::vector<double> none;
  const std::size_t big = std::size_t{1} << 33;
  // The offset (2^33)(2^33 - 1) exceeds 64 bits, so overflow is reported before storage is
  // consulted.
  EXPECT_EQ(error_of([&] { matrix_get(none, big, big - 1, 0); }), "internal bug: matrix offset overflow");
}

TEST(Cholesky, SolvesPositiveDefiniteSystem) {
  // A = [[4, 2, 0], [2, 5, 1], [0, 1, 3]], x = (1, -2, 0.5) gives b = A x.
  const std::vector<double> a = {4, 2, 0, 2, 5, 1, 0, 1, 3};
  const std::vector<double> x_true = {1, -2, 0.5};
  std::vector<double> b(3, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b[i] += a[i * 3 + j] * x_true[j];
  // Here b works out to (0, -7.5, -0.5).
  const auto x = cholesky_solve(a, b, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], x_true[i], 1e-14);
}

TEST(Cholesky, JitterRescuesAZeroPivotAndNegativeDefiniteFails) {
  // A lone zero diagonal with zero right-hand side (an unreached leaf with l2 = 0): the plain attempt fails,
  // the jittered one gives 0 there.
  const std::vector<double> a = {4, 0, 0, 0};
  const auto x = cholesky_solve(a, std::vector<double>{2, 0}, 2);
  // The expected value, about 0.5, is 2 divided through the jittered pivot twice.
  EXPECT_DOUBLE_EQ(x[0], 2.0 / std::sqrt(4.0 + 4e-12) / std::sqrt(4.0 + 4e-12));
  EXPECT_EQ(x[1], 0.0);
  const std::vector<double> negative = {-1, 0, 0, 1};
  EXPECT_EQ(error_of([&] { cholesky_solve(negative, std::vector<double>{1, 1}, 2); }),
            "invalid input: refit normal equations are not positive definite");
  // A NaN pivot is rejected with the same error as a negative one.
  const std::vector<double> nan_diag = {std::nan(""), 0, 0, 1};
  EXPECT_EQ(error_of([&] { cholesky_solve(nan_diag, std::vector<double>{1, 1}, 2); }),
            "invalid input: refit normal equations are not positive definite");
}
