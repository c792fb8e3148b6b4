// The one error type of the core. Every fallible operation throws a PbError; the Python boundary maps its
// kind to an exception class in one place.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kelvarion {

// Tag order is fixed (0..8): dispatch over kinds relies on it.
enum class ErrorKind : std::uint8_t {
  InvalidInput = 0,
  DtypeMismatch = 1,
  ShapeMismatch = 2,
  InvalidConfig = 3,
  InvariantViolated = 4,
  Exactness = 5,
  TableBudgetExceeded = 6,
  Serialization = 7,
  Internal = 8,
};

enum class Invariant : std::uint8_t {
  FeatureBudget = 0,
  Decomposability = 1,
  MassConservation = 2,
  Reconstruction = 3,
  VarianceSum = 4,
  ThreeWayEqual = 5,
};

// The fixed display text of an invariant (UTF-8).
std::string_view invariant_text(Invariant inv);

class PbError : public std::exception {
 public:
  static PbError invalid_input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
  // `expected` names the required element type.
  static PbError dtype_mismatch(std::string expected) { return {ErrorKind::DtypeMismatch, std::move(expected)}; }
  static PbError shape_mismatch(std::string text) { return {ErrorKind::ShapeMismatch, std::move(text)}; }
  static PbError invalid_config(std::string text) { return {ErrorKind::InvalidConfig, std::move(text)}; }
  static PbError invariant_violated(Invariant inv);
  static PbError exactness(std::string text) { return {ErrorKind::Exactness, std::move(text)}; }
  static PbError table_budget_exceeded(std::string what, std::uint64_t cells, std::uint64_t budget);
  static PbError serialization(std::string text) { return {ErrorKind::Serialization, std::move(text)}; }
  static PbError internal(std::string text) { return {ErrorKind::Internal, std::move(text)}; }

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text: the owned text, the expected type, the invariant's text, or `what` for a budget error.
  const std::string& text() const noexcept { return text_; }
  Invariant invariant() const noexcept { return invariant_; }
  std::uint64_t cells() const noexcept { return cells_; }
  std::uint64_t budget() const noexcept { return budget_; }

  // The full display text, e.g. "invalid config: max_bin must be >= 2, got 1".
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  bool operator==(const PbError& o) const {
    return kind_ == o.kind_ && text_ == o.text_ && invariant_ == o.invariant_ && cells_ == o.cells_ &&
           budget_ == o.budget_;
  }

 private:
  PbError(ErrorKind kind, std::string text);
  void render();

  ErrorKind kind_;
  std::string text_;
  Invariant invariant_ = Invariant::FeatureBudget;
  std::uint64_t cells_ = 0;
  std::uint64_t budget_ = 0;
  std::string display_;
};

// Shorthand for the internal kind raised at a broken index or impossible state.
[[noreturn]] void fail_internal(std::string label);

}  // namespace kelvarion
