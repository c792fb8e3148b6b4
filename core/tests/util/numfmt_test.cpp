/*
 * Checks that format_float writes floats and doubles in their shortest positional form, never with
 * an exponent, with NaN unsigned but zeros and infinities signed, and that str joins the display
 * forms of mixed arguments into one message. The file ends with a check of total_less from
 * float_order.
 */
#include "util/numfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/mod.h"

using kelvarion::util::format_float;
using kelvarion::util::str;

TEST(NumberText, FloatsShortestPositional) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {std::nanf(""), "NaN"},
      {-std::nanf(""), "NaN"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {123.456f, "123.456"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
}

TEST(NumberText, DoublesShortestPositional) {
  EXPECT_EQ(format_float(0.1), "0.1");
  // Widening 0.1f gives a double other than 0.1, so the shortest digits that identify that double
  // run to seventeen significant figures.
  EXPECT_EQ(format_float(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_float(1e21), "1000000000000000000000");
  EXPECT_EQ(format_float(1.5e-5), "0.000015");
  // No exponent is used, so this is the minus sign, a 1 and 300 zeros: 1 + 1 + 300 = 302
  // characters.
  EXPECT_EQ(format_float(-1e300).size(), 302u);
}

TEST(NumberText, ConcatenatesDisplayForms) {
  using kelvarion::data::FeatureId;
  EXPECT_EQ(str("learning_rate must be finite and > 0, got ", -0.5f), "learning_rate must be finite and > 0, got -0.5");
  // A FeatureId prints by name with its number, a uint8_t as a number rather than a character, and
  // a bool as "true".
  EXPECT_EQ(str("raw ", FeatureId{2}, " len ", std::uint8_t{7}, " != ", 9u, " ", true), "raw FeatureId(2) len 7 != 9 true");
}

#include "util/float_order.h"

// In this order -0 comes before +0, NaN with the sign clear comes after +inf, and NaN with the
// sign set comes before -inf.
TEST(FloatOrder, TotalOrderSeparatesZerosAndPlacesNaN) {
  using kelvarion::util::total_less;
  const float nan = std::nanf("");
  EXPECT_TRUE(total_less(-0.0f, 0.0f));
  EXPECT_FALSE(total_less(0.0f, -0.0f));
  EXPECT_TRUE(total_less(-std::numeric_limits<float>::infinity(), -1.0f));
  EXPECT_TRUE(total_less(std::numeric_limits<float>::infinity(), nan));
  EXPECT_TRUE(total_less(-nan, -std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(total_less(-2.0, -1.0));
  EXPECT_TRUE(total_less(1.0, 2.0));
}
