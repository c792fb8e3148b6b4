// The per-row numerator a and denominator b (f64) of a categorical target statistic. Mean terms are products
// of the f32 inputs, recomputed where they are read (the same f64 every time), so they take no memory of
// their own; LogMean keeps a, whose logarithm is dear to recompute; terms given outright are read as given.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "cat/encoder.h"

namespace kelvarion::cat {

class RowTerms {
 public:
  // The terms of the rows of y, checked row by row in row order (first failure reported, all InvalidInput):
  // y and weight finite and weight not negative, then the exposure finite and > 0, then for LogMean y > 0.
  // Mean: a = y·w, b = e·w (or w without exposures); LogMean: a = ln(y)·w, b = w. Without weights w = 1.
  // The views must outlive the terms.
  static RowTerms of_rows(std::span<const float> y, std::optional<std::span<const float>> weights,
                          std::optional<std::span<const float>> exposures, CatTarget target);

  // Terms read from two arrays of one value per row (views that must outlive the terms); Internal when their
  // lengths differ.
  static RowTerms given(std::span<const double> a, std::span<const double> b);

  std::size_t size() const noexcept { return n_; }

  double a(std::size_t i) const {
    switch (kind_) {
      case Kind::Mean:
        return static_cast<double>(y_[i]) * w(i);
      case Kind::LogMean:
        return log_a_[i];
      case Kind::Given:
        break;
    }
    return given_a_[i];
  }

  double b(std::size_t i) const {
    switch (kind_) {
      case Kind::Mean:
        return e_ != nullptr ? static_cast<double>(e_[i]) * w(i) : w(i);
      case Kind::LogMean:
        return w(i);
      case Kind::Given:
        break;
    }
    return given_b_[i];
  }

 private:
  enum class Kind { Mean, LogMean, Given };

  double w(std::size_t i) const { return w_ != nullptr ? static_cast<double>(w_[i]) : 1.0; }

  Kind kind_ = Kind::Given;
  std::size_t n_ = 0;
  const float* y_ = nullptr;
  const float* w_ = nullptr;
  const float* e_ = nullptr;
  std::vector<double> log_a_;
  const double* given_a_ = nullptr;
  const double* given_b_ = nullptr;
};

}  // namespace kelvarion::cat
