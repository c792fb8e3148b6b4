// Which rows the objectives refuse, in which order, and in which exact words; length mismatches; empty and
// weightless data.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "loss/fixtures.h"
#include "util/numfmt.h"

using namespace kelvarion;
using namespace kelvarion::loss;
using kelvarion::loss::test_support::all_objectives;
using kelvarion::loss::test_support::error_of;
using kelvarion::loss::test_support::objective;

namespace {

// Both are used to build non-finite rows; the expected texts print them as "NaN", "inf" and
// "-inf".
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// Selects which of the four Loss entry points run calls, so one set of inputs can be refused by
// one entry point and accepted by another, as the range checks below are.
enum class Op { GradHess, Deviance, Fused, Reuse };

// Only labels the SCOPED_TRACE; the return after the switch covers a value outside the four
// enumerators.
std::string op_name(Op op) {
  switch (op) {
    case Op::GradHess: return "grad_hess";
    case Op::Deviance: return "deviance";
    case Op::Fused: return "grad_hess_and_deviance";
    case Op::Reuse: return "fill_grad_reusing_hessian";
  }
  return "";
}

// Results are thrown away: the deviance value is dropped and out is a local, so a case observes
// only whether the call throws and what it throws.
void run(const Loss& loss, Op op, const std::vector<float>& y, const std::vector<float>& r,
         const std::vector<float>& w) {
  GradHess out;
  switch (op) {
    case Op::GradHess: loss.grad_hess(y, r, w, out); break;
    case Op::Deviance: loss.deviance(y, r, w); break;
    case Op::Fused: loss.grad_hess_and_deviance(y, r, w, out); break;
    case Op::Reuse: loss.fill_grad_reusing_hessian(y, r, w, out); break;
  }
}

// One row of a table: objective name, entry point, the three input slices and the exact expected
// error text.
struct Case {
  std::string name;
  Op op;
  std::vector<float> y, r, w;
  std::string text;  // empty: accepted
};

// For each case the objective is looked up by name; an empty text expects no throw, otherwise the
// caught PbError must match both the given kind and the text character for character. Each table
// passes one kind because all its refused cases share it.
void check_cases(const std::vector<Case>& cases, ErrorKind kind) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + op_name(c.op) + " -> " + c.text);
    const auto loss = objective(c.name);
    if (c.text.empty()) {
      EXPECT_NO_THROW(run(*loss, c.op, c.y, c.r, c.w));
    } else {
      // error_of runs the lambda and hands back the PbError it raised.
      const PbError e = error_of([&] { run(*loss, c.op, c.y, c.r, c.w); });
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

}  // namespace

// Each refused case changes one row so that exactly one check fails, except the ordering cases,
// which break y, raw and weight at once and then repair them one by one. A weight of -0 passes the
// weight check, so poisson's deviance then fails on the weight total, while logistic grad_hess
// accepts it. The range is checked only where a deviance is computed: the same bad target passes
// grad_hess, and passes fill_grad_reusing_hessian for tweedie.
TEST(LossChecks, RefusedRowsAndTheirTexts) {
  const std::vector<Case> cases = {
      // Check 1: the target.
      {"poisson", Op::GradHess, {1, 2, NaN}, {0, 0, 0}, {1, 1, 1}, "poisson y[2] must be finite, got NaN"},
      {"squared-error", Op::Deviance, {INF}, {0}, {1}, "squared-error y[0] must be finite, got inf"},
      {"squared-error", Op::Reuse, {0, -INF}, {0, 0}, {1, 1}, "squared-error y[1] must be finite, got -inf"},
      // Check 2: the raw score.
      {"logistic", Op::Deviance, {0, 1}, {0, INF}, {1, 1}, "logistic raw[1] must be finite, got inf"},
      {"tweedie", Op::Fused, {1}, {NaN}, {1}, "tweedie raw[0] must be finite, got NaN"},
      // Check 3: the weight; -0 passes, tiny negatives print positionally.
      {"gamma", Op::Fused, {1}, {0}, {-1}, "gamma weight[0] must be finite and >= 0, got -1"},
      {"tweedie", Op::GradHess, {1}, {0}, {NaN}, "tweedie weight[0] must be finite and >= 0, got NaN"},
      {"squared-error", Op::GradHess, {1}, {0}, {INF}, "squared-error weight[0] must be finite and >= 0, got inf"},
      {"poisson", Op::Deviance, {1}, {0}, {-1e-7f}, "poisson weight[0] must be finite and >= 0, got -0.0000001"},
      {"poisson", Op::Deviance, {1}, {0}, {-0.0f}, "poisson deviance: all-zero weights"},
      {"logistic", Op::GradHess, {1}, {0}, {-0.0f}, ""},
      // Checks run in order within a row: y, raw, weight, then the range.
      {"poisson", Op::Deviance, {NaN}, {NaN}, {-1}, "poisson y[0] must be finite, got NaN"},
      {"poisson", Op::Deviance, {-1}, {NaN}, {-1}, "poisson raw[0] must be finite, got NaN"},
      {"poisson", Op::Deviance, {-1}, {0}, {-1}, "poisson weight[0] must be finite and >= 0, got -1"},
      // The first bad row in row order wins.
      {"gamma", Op::GradHess, {1, 1, 1, NaN}, {0, 0, 0, 0}, {1, -2, 1, 1}, "gamma weight[1] must be finite and >= 0, got -2"},
      // Check 5: the target range, only where the deviance is involved.
      {"logistic", Op::Deviance, {0, 1.5f}, {0, 0}, {1, 1}, "logistic: y[1] must be in [0, 1], got 1.5"},
      {"logistic", Op::Fused, {-0.25f}, {0}, {1}, "logistic: y[0] must be in [0, 1], got -0.25"},
      {"logistic", Op::GradHess, {1.5f}, {0}, {1}, ""},
      {"logistic", Op::Deviance, {0.5f, -0.0f}, {0.3f, 0}, {1, 1}, ""},
      {"poisson", Op::Deviance, {-1}, {0}, {1}, "poisson: y[0] must be >= 0, got -1"},
      {"poisson", Op::GradHess, {-1}, {0}, {1}, ""},
      {"gamma", Op::Deviance, {0}, {0}, {1}, "gamma: y[0] must be > 0, got 0"},
      {"gamma", Op::Fused, {1, -0.0f}, {0, 0}, {1, 1}, "gamma: y[1] must be > 0, got -0"},
      {"gamma", Op::GradHess, {0}, {0}, {1}, ""},
      {"tweedie", Op::Fused, {-0.5f}, {0}, {1}, "tweedie: y[0] must be >= 0, got -0.5"},
      {"tweedie", Op::Reuse, {-0.5f}, {0}, {1}, ""},
      {"squared-error", Op::Deviance, {-1e10f}, {0}, {1}, ""},
  };
  // The all-zero weights text also arrives as InvalidInput, not as a separate kind.
  check_cases(cases, ErrorKind::InvalidInput);
}

// Lengths are compared before any row is read, so the NaN targets here are never reached. The
// operation named in the text is not always the one called: gamma's fused call and poisson's reuse
// call both report "grad_hess".
TEST(LossChecks, LengthMismatchNamesTheFirstDisagreeingSlice) {
  const std::vector<Case> cases = {
      {"poisson", Op::Deviance, {1, 1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1, 1}, "poisson deviance: y=5, raw=4"},
      {"logistic", Op::GradHess, {1, 1, 1}, {0, 0, 0}, {1, 1}, "logistic grad_hess: y=3, weight=2"},
      // raw is compared first; rows are not read before the lengths agree.
      {"gamma", Op::Fused, {NaN, 1}, {0}, {1}, "gamma grad_hess: y=2, raw=1"},
      {"tweedie", Op::Fused, {NaN, 1}, {0}, {1}, "tweedie grad_hess_and_deviance: y=2, raw=1"},
      {"poisson", Op::Reuse, {1}, {0}, {}, "poisson grad_hess: y=1, weight=0"},
      // Squared error names all three lengths in one text.
      {"squared-error", Op::GradHess, {1, 1}, {0, 0}, {1}, "grad_hess: y=2, raw=2, weight=1"},
      {"squared-error", Op::Deviance, {NaN, 1}, {0}, {1, 1}, "deviance: y=2, raw=1, weight=2"},
      {"squared-error", Op::Reuse, {1}, {0, 0}, {1}, "grad(reuse-h): y=1, raw=2, weight=1"},
      {"squared-error", Op::Fused, {1}, {0, 0}, {1}, "grad_hess: y=1, raw=2, weight=1"},
  };
  // Every case in this table is a ShapeMismatch.
  check_cases(cases, ErrorKind::ShapeMismatch);
}

TEST(LossChecks, EmptyAndWeightlessData) {
  // Indexed in step with all_objectives(), so this list must keep that order; squared error's text
  // differs from the others.
  const std::vector<std::string> all_zero = {
      "squared-error deviance: all-zero (or non-positive) weights", "logistic deviance: all-zero weights",
      "poisson deviance: all-zero weights", "gamma deviance: all-zero weights", "tweedie deviance: all-zero weights"};
  const auto objs = all_objectives();
  for (std::size_t i = 0; i < objs.size(); ++i) {
    SCOPED_TRACE(objs[i].name);
    const Loss& loss = *objs[i].loss;
    const std::vector<float> none;
    // zero holds +0 and -0, so a signed zero also counts as no weight.
    const std::vector<float> y{0.5f, 1.0f}, r{0.1f, -0.2f}, zero{0.0f, -0.0f};
    // Only the entry points that compute a deviance refuse empty or weightless data; grad_hess on
    // no rows succeeds below.
    for (Op op : {Op::Deviance, Op::Fused}) {
      EXPECT_EQ(error_of([&] { run(loss, op, none, none, none); }).text(), all_zero[i]);
      EXPECT_EQ(error_of([&] { run(loss, op, y, r, zero); }).text(), all_zero[i]);
    }
    // No rows: gradients succeed and leave empty vectors, even in a buffer that held rows.
    GradHess out{{1.0f, 2.0f}, {3.0f, 4.0f}};
    // out starts with two stale rows, so the test shows that they are dropped, not just that
    // nothing is appended.
    loss.grad_hess(none, none, none, out);
    EXPECT_TRUE(out.g.empty());
    EXPECT_TRUE(out.h.empty());
  }
}

// The same inputs are run into a fresh buffer and into one that is too long.
TEST(LossChecks, OutputIsResizedToTheRowCount) {
  const std::vector<float> y{0.0f, 1.0f, 2.0f}, r{0.1f, 0.2f, 0.3f}, w{1.0f, 1.0f, 1.0f};
  for (const auto& [name, loss] : all_objectives()) {
    SCOPED_TRACE(name);
    GradHess fresh;
    loss->grad_hess(y, r, w, fresh);
    // g and h have different stale lengths, 10 and 7, filled with 9.0; equality with fresh shows
    // that both are cut to the row count and every entry is overwritten.
    GradHess longer{std::vector<float>(10, 9.0f), std::vector<float>(7, 9.0f)};
    loss->grad_hess(y, r, w, longer);
    EXPECT_EQ(longer, fresh);
    EXPECT_EQ(fresh.g.size(), 3u);
    EXPECT_EQ(fresh.h.size(), 3u);
  }
}

// Row 1 holds a negative Poisson target, which passes the finiteness checks and fails only the
// range check.
TEST(LossChecks, FusedChecksTheTargetBeforeWritingGradients) {
  // grad_hess accepts a negative count; the fused form refuses it with the range text.
  const std::vector<float> y{1.0f, -1.0f}, r{0.0f, 0.0f}, w{1.0f, 1.0f};
  GradHess out;
  // grad_hess does no range check, so this call fills out with two rows.
  EXPECT_NO_THROW(objective("poisson")->grad_hess(y, r, w, out));
  const PbError e = error_of([&] { objective("poisson")->grad_hess_and_deviance(y, r, w, out); });
  EXPECT_EQ(e.text(), "poisson: y[1] must be >= 0, got -1");
  // After a failure the buffer still has one entry per row.
  EXPECT_EQ(out.g.size(), 2u);
  EXPECT_EQ(out.h.size(), 2u);
}
