/*
 * Builds the core's error values: every construction stores a kind and payload text, then renders
 * the display text that what() returns. Factories that set extra fields after construction render
 * again when those fields appear in the display, and fail_internal throws the internal kind
 * directly.
 */
#include "error.h"

namespace kelvarion {

std::string_view invariant_text(Invariant inv) {
  switch (inv) {
    case Invariant::FeatureBudget:
      return "FeatureBudget (I1: depth-3, \u2264" "3 distinct raw features)";
    case Invariant::Decomposability:
      return "Decomposability (purity: every table slice has w-mean zero)";
    case Invariant::MassConservation:
      return "MassConservation (signed w-mass conserved)";
    case Invariant::Reconstruction:
      return "Reconstruction (ensemble == intercept + \u03a3 tables)";
    case Invariant::VarianceSum:
      return "VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))";
    case Invariant::ThreeWayEqual:
      return "ThreeWayEqual (tree == table == Shapley sum)";
  }
  // Reached only by a value outside the six enumerators, such as one cast from an integer; the
  // payload text is then empty.
  return "";
}

PbError::PbError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) { render(); }

PbError PbError::invariant_violated(Invariant inv) {
  PbError e(ErrorKind::InvariantViolated, std::string(invariant_text(inv)));
  // No second render is needed: this kind's display reads only the text, which already holds the
  // invariant's text.
  e.invariant_ = inv;
  return e;
}

PbError PbError::table_budget_exceeded(std::string what, std::uint64_t cells, std::uint64_t budget) {
  PbError e(ErrorKind::TableBudgetExceeded, std::move(what));
  e.cells_ = cells;
  e.budget_ = budget;
  // The constructor rendered with both counts still 0; rendering again puts them in, e.g. cells 10
  // and budget 5 give "table budget exceeded: bank would materialize 10 cells (budget 5)".
  e.render();
  return e;
}

void PbError::render() {
  switch (kind_) {
    case ErrorKind::InvalidInput: display_ = "invalid input: " + text_; break;
    case ErrorKind::DtypeMismatch: display_ = "dtype mismatch: expected " + text_; break;
    case ErrorKind::ShapeMismatch: display_ = "shape mismatch: " + text_; break;
    case ErrorKind::InvalidConfig: display_ = "invalid config: " + text_; break;
    case ErrorKind::InvariantViolated: display_ = "invariant violated: " + text_; break;
    case ErrorKind::Exactness: display_ = "exactness firewall: " + text_; break;
    case ErrorKind::TableBudgetExceeded:
      display_ = "table budget exceeded: " + text_ + " would materialize " + std::to_string(cells_) +
                 " cells (budget " + std::to_string(budget_) + ")";
      break;
    case ErrorKind::Serialization: display_ = "serialization: " + text_; break;
    case ErrorKind::Internal: display_ = "internal bug: " + text_; break;
  }
}

void fail_internal(std::string label) { throw PbError::internal(std::move(label)); }

}  // namespace kelvarion
