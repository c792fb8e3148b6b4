// Checks of the credibility floor: the three float fields in order, exact texts, the count unchecked.
#include "constraints/credibility.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "error.h"

using kelvarion::ErrorKind;
using kelvarion::PbError;
using kelvarion::constraints::CredibilityFloor;

namespace {

// Non-finite inputs for the table below; the expected texts show how validate prints each one:
// NaN, inf and -inf.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Turns validate's outcome into a value the table can compare: nullopt when it returns, the error
// text when it throws PbError. A PbError of any kind other than InvalidConfig still returns its
// text but fails the test, with the full display attached. Exceptions of other types are not
// caught here.
std::optional<std::string> failure(const CredibilityFloor& floor) {
  try {
    floor.validate();
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidConfig) << e.display();
    return e.text();
  }
  return std::nullopt;
}

}  // namespace

TEST(CredibilityFloor, DefaultsAreOffAndPass) {
  const CredibilityFloor floor;
  // A default floor is all zeros, so no leaf limit and no smoothing is in force.
  EXPECT_EQ(floor, (CredibilityFloor{0, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(failure(floor), std::nullopt);
}

// The last two cases set two bad fields at once, and the text names only one of them. So validate
// checks the hessian floor, then the weight floor, then path_smooth, and stops at the first
// failure.
TEST(CredibilityFloor, Rules) {
  struct Case {
    const char* name;
    std::function<void(CredibilityFloor&)> edit;
    std::optional<std::string> expected;
  };
  // -0.0f passes because -0 >= 0 compares true. The largest uint32_t count passes because
  // min_data_in_leaf is never checked.
  const Case cases[] = {
      {"positive values pass", [](CredibilityFloor& f) { f = {20, 1.5f, 10.0f, 0.25f}; }, std::nullopt},
      {"-0 in every field passes", [](CredibilityFloor& f) { f = {0, -0.0f, -0.0f, -0.0f}; }, std::nullopt},
      {"any count passes", [](CredibilityFloor& f) { f.min_data_in_leaf = std::numeric_limits<std::uint32_t>::max(); },
       std::nullopt},
      {"hessian floor negative", [](CredibilityFloor& f) { f.min_sum_hessian_in_leaf = -1.0f; },
       "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"},
      {"weight floor inf", [](CredibilityFloor& f) { f.min_weight_sum_in_leaf = INF; },
       "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got inf"},
      {"path_smooth NaN", [](CredibilityFloor& f) { f.path_smooth = NaN; },
       "CredibilityFloor.path_smooth must be finite and >= 0, got NaN"},
      {"path_smooth -inf", [](CredibilityFloor& f) { f.path_smooth = -INF; },
       "CredibilityFloor.path_smooth must be finite and >= 0, got -inf"},
      {"hessian before weight", [](CredibilityFloor& f) { f.min_weight_sum_in_leaf = NaN; f.min_sum_hessian_in_leaf = -0.5f; },
       "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -0.5"},
      {"weight before path_smooth", [](CredibilityFloor& f) { f.path_smooth = -1.0f; f.min_weight_sum_in_leaf = -0.1f; },
       "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got -0.1"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh default floor, so one case's edits never carry into the next.
    CredibilityFloor floor;
    c.edit(floor);
    EXPECT_EQ(failure(floor), c.expected) << c.name;
  }
}
