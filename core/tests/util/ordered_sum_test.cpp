/*
 * Tests adds_exactly, which takes a starting sum s, a Bound built from a segment's values, and the
 * segment's length, and tells whether adding those values one by one to s is free of rounding. The
 * first test pins chosen cases, including zeros, NaN, infinities and a negative-zero start. The
 * second test checks random segments: wherever the shortcut is allowed, summing the segment alone
 * in either order and then adding it to s must equal the one-by-one sum.
 */
#include "util/ordered_sum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace kelvarion::util::ordered_sum;

namespace {

// Feeds every value to one Bound. adds_exactly receives this bound together with the count.
Bound bound_of(const std::vector<float>& xs) {
  Bound b;
  for (float x : xs) b.add(x);
  return b;
}

double one_by_one(double s, const std::vector<float>& xs) {
  for (float x : xs) s += static_cast<double>(x);
  return s;
}

}  // namespace

TEST(OrderedSum, ShortcutOnlyWhereNoAdditionRounds) {
  struct Case {
    const char* name;
    double s;
    std::vector<float> xs;
    bool exact;
  };
  // The last bit of tiny is 2^-40 · 2^-23 = 2^-63, while a double near 2^20 has steps of 2^-32, so
  // adding tiny to that sum must round.
  const float tiny = 0x1.000002p-40f;  // a last bit at 2^-63
  const Case cases[] = {
      {"small values on a small sum", 3.25, {0.5f, 0.125f, -1.0f}, true},
      {"all zeros", 0.0, {0.0f, -0.0f}, true},
      {"a fine value on a coarse sum", 0x1.0p20, {tiny}, false},
      {"a sum whose last bit is too fine for the values' range", 0x1.0000000000001p0, {0x1.0p30f}, false},
      {"the same sum with room", 0x1.0000000000001p0, {0x1.0p-10f}, true},
      {"negative zero start", -0.0, {1.0f}, false},
      {"nan value", 1.0, {std::numeric_limits<float>::quiet_NaN()}, false},
      {"infinite value", 1.0, {std::numeric_limits<float>::infinity()}, false},
      {"nan start", std::nan(""), {1.0f}, false},
      {"subnormal values", 0.0, {0x1.0p-149f, 0x1.0p-140f}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adds_exactly(c.s, bound_of(c.xs), c.xs.size()), c.exact);
  }
}

TEST(OrderedSum, ShortcutAgreesWithOneByOneSums) {
  // Wherever the shortcut is taken, the segment's own sum, in either order, added to s gives the
  // one-by-one result.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> expo(-60.0, 40.0);
  std::uniform_int_distribution<int> len(1, 40);
  int taken = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<float> xs(static_cast<std::size_t>(len(rng)));
    // This sets a shared magnitude in [-15, 10] octaves. Each value then moves from it by expo/20,
    // within [-3, 2] octaves, with a random sign.
    const double spread = expo(rng) / 4.0;
    for (float& x : xs) x = static_cast<float>((rng() % 2 ? 1.0 : -1.0) * std::exp2(spread + expo(rng) / 20.0));
    // About a third of the trials start from zero. The others add 2^-30 to a float-sized value,
    // which gives the sum a fine last bit.
    const double s = (rng() % 3 == 0) ? 0.0 : static_cast<double>(static_cast<float>(std::exp2(expo(rng)))) + 0x1.0p-30;
    if (!adds_exactly(s, bound_of(xs), xs.size())) continue;
    ++taken;
    // The segment's own sum may be formed in any order.
    const std::vector<float> reversed(xs.rbegin(), xs.rend());
    EXPECT_EQ(s + one_by_one(0.0, xs), one_by_one(s, xs));
    EXPECT_EQ(s + one_by_one(0.0, reversed), one_by_one(s, xs));
  }
  // Requiring more than 1000 allowed trials out of 20000 keeps the agreement checks from passing
  // with nothing tested.
  EXPECT_GT(taken, 1000);
}
