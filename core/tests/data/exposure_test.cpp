/*
 * Tests compute_offset, which turns an exposure column into a per-row offset equal to the f32
 * natural logarithm of each entry. The length is checked against n_rows before any value. Then
 * every entry must be finite and strictly positive, so zero and -0.0 both fail. Long columns run
 * in parallel chunks on a pool. The tests require the same offsets, and the same refusal of a bad
 * entry anywhere, on one thread and on eight.
 */
#include "data/exposure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"
#include "util/pool.h"

using namespace kelvarion;
using data::exposure::compute_offset;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Wraps the shared helper so that each case names only the column, the row count and the expected
// error.
void expect_error(const std::vector<float>& e, std::size_t n, ErrorKind kind, const std::string& display) {
  test_support::expect_error([&] { compute_offset(e, n); }, kind, display);
}

}  // namespace

TEST(ExposureOffset, LogOfEachExposure) {
  // Zero rows and an empty column give an empty offset, not an error.
  EXPECT_TRUE(compute_offset(std::vector<float>{}, 0).empty());

  const float e = std::numbers::e_v<float>;
  const float tiny = std::numeric_limits<float>::denorm_min();
  // denorm_min is the smallest positive float and 3.4e38 lies just below the float maximum, so
  // both ends of the range must give finite logarithms.
  const std::vector<float> exposures = {1.0f, e, 0.5f, 2.01f, tiny, 3.4e38f};
  const auto off = compute_offset(exposures, exposures.size());
  ASSERT_EQ(off.size(), exposures.size());
  // log(1) is exactly 0, so the check is an exact equality.
  EXPECT_EQ(off[0], 0.0f);
  EXPECT_NEAR(off[1], 1.0f, 1e-6f);
  EXPECT_NEAR(off[2], -std::numbers::ln2_v<float>, 1e-7f);
  // ln(2^-149) = -149 ln 2 = -103.2789...
  EXPECT_TRUE(std::isfinite(off[4]));
  EXPECT_NEAR(off[4], -103.27893f, 1e-4f);
  // ln(3.4e38) is about 88.72, within 0.01.
  EXPECT_NEAR(off[5], 88.72f, 0.01f);
  for (std::size_t i = 0; i < exposures.size(); ++i) {
    // Each offset must be bitwise equal to the float std::log of its entry, not just close to it.
    EXPECT_EQ(off[i], std::log(exposures[i])) << "row " << i << " is the f32 logarithm";
  }
}

TEST(ExposureOffset, Errors) {
  const std::string bad = "invalid input: exposure entries must be finite and > 0";
  struct Case {
    std::vector<float> exposures;
    std::size_t n_rows;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{0.0f}, 1, ErrorKind::InvalidInput, bad},
      {{-0.0f}, 1, ErrorKind::InvalidInput, bad},
      {{1.0f, -1.0f}, 2, ErrorKind::InvalidInput, bad},
      {{NaN}, 1, ErrorKind::InvalidInput, bad},
      {{1.0f, INF}, 2, ErrorKind::InvalidInput, bad},
      {{-INF}, 1, ErrorKind::InvalidInput, bad},
      // The length is checked before any value: the zero here is never reached.
      {{0.0f}, 2, ErrorKind::ShapeMismatch, "shape mismatch: exposure len 1 != n_rows 2"},
      {{}, 3, ErrorKind::ShapeMismatch, "shape mismatch: exposure len 0 != n_rows 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    expect_error(c.exposures, c.n_rows, c.kind, c.display);
  }
}

// Long columns are taken in parallel chunks: every pool size gives each row's f32 logarithm, and a refused
// entry anywhere is refused.
TEST(ExposureOffset, LongColumnsOnEveryPoolSize) {
  std::vector<float> exposures;
  // 300000 rows cycling through 977 values from 0.01 upward, all positive and finite, long enough
  // to be split into several chunks.
  for (std::size_t i = 0; i < 300000; ++i) exposures.push_back(0.01f + static_cast<float>(i % 977) / 97.0f);
  for (const std::size_t threads : {1u, 8u}) {
    std::vector<float> off;
    util::Pool(threads).run([&] { off = compute_offset(exposures, exposures.size()); });
    ASSERT_EQ(off.size(), exposures.size());
    for (std::size_t i = 0; i < exposures.size(); ++i) ASSERT_EQ(off[i], std::log(exposures[i])) << "row " << i;
    // A single -0.0 at the first, middle or last row must be refused on either pool size.
    for (const std::size_t row : {std::size_t{0}, std::size_t{150000}, exposures.size() - 1}) {
      std::vector<float> spoilt = exposures;
      spoilt[row] = -0.0f;
      util::Pool(threads).run([&] {
        expect_error(spoilt, spoilt.size(), ErrorKind::InvalidInput,
                     "invalid input: exposure entries must be finite and > 0");
      });
    }
  }
}
