/*
 * Checks the error type's visible contract: each factory gives its expected kind and a fixed
 * display string, invariant texts match exact UTF-8 bytes, bin-config validation reports only the
 * first rule that fails, and identity types render fixed debug forms. Each test loops over a table
 * of cases, so a new kind or rule needs only a new row. Strings are compared whole, so any change
 * in wording, spacing or encoding fails.
 */
#include "error.h"

#include <gtest/gtest.h>

#include "data/mod.h"

using kelvarion::ErrorKind;
using kelvarion::Invariant;
using kelvarion::PbError;

TEST(PbError, DisplayTextsPerKind) {
  struct Case {
    PbError err;
    ErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {PbError::invalid_input("x"), ErrorKind::InvalidInput, "invalid input: x"},
      {PbError::dtype_mismatch("f32"), ErrorKind::DtypeMismatch, "dtype mismatch: expected f32"},
      {PbError::shape_mismatch("a != b"), ErrorKind::ShapeMismatch, "shape mismatch: a != b"},
      {PbError::invalid_config("c"), ErrorKind::InvalidConfig, "invalid config: c"},
      {PbError::invariant_violated(Invariant::Reconstruction), ErrorKind::InvariantViolated,
       "invariant violated: Reconstruction (ensemble == intercept + \u03a3 tables)"},
      {PbError::exactness("approx"), ErrorKind::Exactness, "exactness firewall: approx"},
      {PbError::table_budget_exceeded("pair table", 5000000, 4000000), ErrorKind::TableBudgetExceeded,
       "table budget exceeded: pair table would materialize 5000000 cells (budget 4000000)"},
      {PbError::serialization("bad doc"), ErrorKind::Serialization, "serialization: bad doc"},
      {PbError::internal("leaf id out of range"), ErrorKind::Internal, "internal bug: leaf id out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_STREQ(c.err.what(), c.display);
  }
  // Pins Internal at 8, so inserting or reordering kinds ahead of it fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::Internal), 8);
}

TEST(PbError, InvariantTextsByteForByte) {
  // The escape is closed and the literal split before the digit 3, because a hex escape would
  // otherwise swallow the following hex digit into one character.
  EXPECT_EQ(kelvarion::invariant_text(Invariant::FeatureBudget),
            "FeatureBudget (I1: depth-3, \xe2\x89\xa4" "3 distinct raw features)");
  EXPECT_EQ(kelvarion::invariant_text(Invariant::Decomposability),
            "Decomposability (purity: every table slice has w-mean zero)");
  EXPECT_EQ(kelvarion::invariant_text(Invariant::MassConservation), "MassConservation (signed w-mass conserved)");
  EXPECT_EQ(kelvarion::invariant_text(Invariant::VarianceSum),
            "VarianceSum (\xcf\x83\xc2\xb2(F) == \xce\xa3 \xcf\x83\xc2\xb2(f_u))");
  EXPECT_EQ(kelvarion::invariant_text(Invariant::ThreeWayEqual), "ThreeWayEqual (tree == table == Shapley sum)");
  // The error keeps the invariant it was built from, not just its text.
  EXPECT_EQ(PbError::invariant_violated(Invariant::VarianceSum).invariant(), Invariant::VarianceSum);
}

TEST(BinConfig, ValidationReportsFirstFailure) {
  using kelvarion::data::BinConfig;
  using kelvarion::data::BorderFamily;
  struct Case {
    BinConfig cfg;
    const char* error;  // nullptr: valid
  };
  // The second row has both max_bin and subsample at 0 yet reports only max_bin, so max_bin is
  // checked first. The fourth row sets max_bin to its upper limit of 254, so it passes that rule
  // and reaches the subsample rule.
  const Case cases[] = {
      {{200000, 0, 1, BorderFamily::EqualCount}, "invalid config: max_bin must be >= 2, got 1"},
      {{0, 0, 0, BorderFamily::EqualCount}, "invalid config: max_bin must be >= 2, got 0"},
      {{200000, 0, 255, BorderFamily::EqualCount}, "invalid config: max_bin must be <= 254, got 255"},
      {{0, 0, 254, BorderFamily::EqualCount}, "invalid config: subsample_for_binning must be > 0"},
      {{1, 0, 2, BorderFamily::HessianWeighted},
       "invalid config: BorderFamily::HessianWeighted is a v1.5 fork (\xc2\xa7" "03.11); v1 supports only EqualCount"},
      {{200000, 7, 2, BorderFamily::EqualCount}, nullptr},
      {{200000, 0, 254, BorderFamily::EqualCount}, nullptr},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_NO_THROW(c.cfg.validate());
      continue;
    }
    // If validate returns, ADD_FAILURE fires. Any exception other than PbError escapes the catch,
    // and gtest reports it as a failed test.
    try {
      c.cfg.validate();
      ADD_FAILURE() << "expected " << c.error;
    } catch (const PbError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Identities, DebugForms) {
  using namespace kelvarion;
  EXPECT_EQ(data::to_display(data::FeatureId{3}), "FeatureId(3)");
  EXPECT_EQ(cat::to_display(cat::TsEncodingId{0}), "TsEncodingId(0)");
  // The categorical kind nests its encoding's own display form inside its text.
  EXPECT_EQ(data::to_display(data::AxisKind::categorical({0})), "CategoricalTS { encoding: TsEncodingId(0) }");
  EXPECT_EQ(data::to_display(data::AxisKind::missing()), "Missing");
}
