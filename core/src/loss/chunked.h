// Chunked evaluation of the objectives' row work: three row kernels over one contiguous range of rows, and
// the driver that runs a kernel once (below 8192 rows) or over fixed 8192-row chunks on the worker pool,
// combining chunk results in chunk order so every total is the same for any number of threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>

#include "loss/rows.h"

namespace kelvarion::loss {

// Weight sum and deviance sum of a range of rows (f64).
struct DevianceFold {
  double weight = 0.0;
  double deviance = 0.0;
};

// Gradient, hessian (before the floor) and deviance term of one row, from the same intermediates.
struct RowEval {
  float g;
  float h;
  double term;
};

// A row policy `Rows` supplies, for one objective bound to its constants:
//   static constexpr std::string_view NAME;                    message name
//   std::pair<float, float> grad_hess(float y, float r, float w) const;   g and h before the floor
//   double deviance_term(float y, float r, float w) const;
//   RowEval eval(float y, float r, float w) const;             (fused objectives only)
//   void check_range(std::uint64_t row, float y) const;        throws for a target out of range
// Kernels name row start + i in every message and stop at the first failing row.

template <class Rows>
void fill_grad_hess_parallel(const Rows& rows, std::uint64_t start, Slice y, Slice raw, Slice weight,
                             std::span<float> g, std::span<float> h) {
  const std::size_t n = std::min({y.size(), raw.size(), weight.size(), g.size(), h.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t row = start + i;
    check_row(Rows::NAME, row, y[i], raw[i], weight[i]);
    const auto [gi, hi] = rows.grad_hess(y[i], raw[i], weight[i]);
    const float hs = floor_hessian(hi);
    if (!std::isfinite(gi) || !std::isfinite(hs)) fail_grad_hess_row(Rows::NAME, row, gi, hs);
    g[i] = gi;
    h[i] = hs;
  }
}

template <class Rows>
DevianceFold parallel_deviance_fold(const Rows& rows, std::uint64_t start, Slice y, Slice raw, Slice weight) {
  const std::size_t n = std::min({y.size(), raw.size(), weight.size()});
  DevianceFold acc;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t row = start + i;
    check_row(Rows::NAME, row, y[i], raw[i], weight[i]);
    rows.check_range(row, y[i]);
    acc.weight += static_cast<double>(weight[i]);
    acc.deviance += rows.deviance_term(y[i], raw[i], weight[i]);
  }
  return acc;
}

template <class Rows>
DevianceFold fill_grad_hess_and_fold_deviance(const Rows& rows, std::uint64_t start, Slice y, Slice raw,
                                              Slice weight, std::span<float> g, std::span<float> h) {
  const std::size_t n = std::min({y.size(), raw.size(), weight.size(), g.size(), h.size()});
  DevianceFold acc;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t row = start + i;
    check_row(Rows::NAME, row, y[i], raw[i], weight[i]);
    rows.check_range(row, y[i]);
    const RowEval ev = rows.eval(y[i], raw[i], weight[i]);
    const float hs = floor_hessian(ev.h);
    if (!std::isfinite(ev.g) || !std::isfinite(hs)) fail_grad_hess_row(Rows::NAME, row, ev.g, hs);
    g[i] = ev.g;
    h[i] = hs;
    acc.weight += static_cast<double>(weight[i]);
    acc.deviance += ev.term;
  }
  return acc;
}

// A range task: (start row, begin, end) with start == begin, the range's rows [begin, end).
using RangeTask = std::function<void(std::uint64_t, std::size_t, std::size_t)>;
using RangeFold = std::function<DevianceFold(std::uint64_t, std::size_t, std::size_t)>;

// Below 8192 rows: f(0, 0, n) once on the calling thread (also for n = 0). From 8192 rows on: one task per
// chunk on the current worker pool; no chunk after a failed one (in row order) is started, and the error of
// the first failing chunk in row order is rethrown.
void for_each_row_chunk(std::size_t n, const RangeTask& f);

// As for_each_row_chunk, and the chunk results are added in chunk order starting from (0, 0).
DevianceFold fold_row_chunks(std::size_t n, const RangeFold& f);

// The three chunked operations over whole slices, after the lengths have been checked.
template <class Rows>
void chunked_grad_hess(const Rows& rows, Slice y, Slice raw, Slice weight, GradHess& out) {
  const std::size_t n = y.size();
  resize_out(out, n);
  const std::span<float> g(out.g);
  const std::span<float> h(out.h);
  for_each_row_chunk(n, [&](std::uint64_t start, std::size_t b, std::size_t e) {
    fill_grad_hess_parallel(rows, start, y.subspan(b, e - b), raw.subspan(b, e - b), weight.subspan(b, e - b),
                            g.subspan(b, e - b), h.subspan(b, e - b));
  });
}

template <class Rows>
DevianceFold chunked_deviance(const Rows& rows, Slice y, Slice raw, Slice weight) {
  return fold_row_chunks(y.size(), [&](std::uint64_t start, std::size_t b, std::size_t e) {
    return parallel_deviance_fold(rows, start, y.subspan(b, e - b), raw.subspan(b, e - b),
                                  weight.subspan(b, e - b));
  });
}

template <class Rows>
DevianceFold chunked_grad_hess_and_deviance(const Rows& rows, Slice y, Slice raw, Slice weight, GradHess& out) {
  const std::size_t n = y.size();
  resize_out(out, n);
  const std::span<float> g(out.g);
  const std::span<float> h(out.h);
  return fold_row_chunks(n, [&](std::uint64_t start, std::size_t b, std::size_t e) {
    return fill_grad_hess_and_fold_deviance(rows, start, y.subspan(b, e - b), raw.subspan(b, e - b),
                                            weight.subspan(b, e - b), g.subspan(b, e - b), h.subspan(b, e - b));
  });
}

}  // namespace kelvarion::loss
