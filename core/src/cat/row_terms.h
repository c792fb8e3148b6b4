// The per-row numerator a and denominator b (f64) of a categorical target statistic. Mean terms are products
// of the f32 inputs, recomputed where they are read (the same f64 every time), so they take no memory of
// their own; LogMean keeps a, whose logarithm is dear to recompute; terms given outright are read as given.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "cat/encoder.h"
#include "util/ordered_sum.h"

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

  // Rows are known in chunks of this many: for each chunk, the reach of its a terms and of its b terms, with
  // which sums of the terms in row order can be formed a chunk at a time (util/ordered_sum).
  static constexpr std::size_t REACH_CHUNK = std::size_t{1} << 16;
  util::ordered_sum::Reach reach_a(std::size_t chunk) const { return reach_of(reach_a_, chunk); }
  util::ordered_sum::Reach reach_b(std::size_t chunk) const { return reach_of(reach_b_, chunk); }

  // Calls f(a, b) with two functions of a row that give the same terms as a(i) and b(i), each specialised to
  // these rows' kind of terms, so that a loop over rows inside f tests no kind per row.
  template <class F>
  decltype(auto) visit(F&& f) const {
    const float* y = y_;
    const float* w = w_;
    const float* e = e_;
    const double* la = log_a_.data();
    // A factor of 1.0 leaves a product exact: y·1.0 is y widened.
    const auto one = [](std::size_t) { return 1.0; };
    switch (kind_) {
      case Kind::Mean: {
        const auto ya = [y](std::size_t i) { return static_cast<double>(y[i]); };
        const auto ea = [e](std::size_t i) { return static_cast<double>(e[i]); };
        if (w == nullptr) return e == nullptr ? f(ya, one) : f(ya, ea);
        const auto yw = [y, w](std::size_t i) { return static_cast<double>(y[i]) * static_cast<double>(w[i]); };
        const auto ew = [e, w](std::size_t i) { return static_cast<double>(e[i]) * static_cast<double>(w[i]); };
        const auto wa = [w](std::size_t i) { return static_cast<double>(w[i]); };
        return e == nullptr ? f(yw, wa) : f(yw, ew);
      }
      case Kind::LogMean: {
        const auto lg = [la](std::size_t i) { return la[i]; };
        const auto wa = [w](std::size_t i) { return static_cast<double>(w[i]); };
        return w == nullptr ? f(lg, one) : f(lg, wa);
      }
      case Kind::Given:
        break;
    }
    const double* ga = given_a_;
    const double* gb = given_b_;
    return f([ga](std::size_t i) { return ga[i]; }, [gb](std::size_t i) { return gb[i]; });
  }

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
  // Unknown where no reach was worked out (logarithms, terms given outright).
  static util::ordered_sum::Reach reach_of(const std::vector<util::ordered_sum::Reach>& r, std::size_t chunk) {
    return chunk < r.size() ? r[chunk] : util::ordered_sum::UNKNOWN_REACH;
  }

  Kind kind_ = Kind::Given;
  std::size_t n_ = 0;
  const float* y_ = nullptr;
  const float* w_ = nullptr;
  const float* e_ = nullptr;
  std::vector<double> log_a_;
  std::vector<util::ordered_sum::Reach> reach_a_;
  std::vector<util::ordered_sum::Reach> reach_b_;
  const double* given_a_ = nullptr;
  const double* given_b_ = nullptr;
};

}  // namespace kelvarion::cat
