// Chunked evaluation of the objectives' row work: three row kernels over one contiguous range of rows, the
// driver that runs a kernel once (below 8192 rows) or over fixed 8192-row chunks on the worker pool, combining
// chunk results in chunk order so every total is the same for any number of threads, and ChunkedLoss on top.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "error.h"
#include "loss/chunked_loss.h"
#include "loss/rows.h"
#include "util/cpu.h"
#include "util/exp_f32.h"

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
//   static constexpr std::string_view ALL_ZERO;                deviance text for a weight sum not above 0
//   std::pair<float, float> grad_hess(float y, float r, float w) const;   g and h before the floor
//   double deviance_term(float y, float r, float w) const;
//   RowEval eval(float y, float r, float w) const;             (fused objectives only)
//   void check_range(std::uint64_t row, float y) const;        throws for a target out of range
// Kernels name row start + i in every message and stop at the first failing row.

template <class Rows>
concept FusedRows = requires(const Rows& rows, float v) {
  { rows.eval(v, v, v) } -> std::same_as<RowEval>;
};

// An objective whose gradient and hessian come from one exponential of a clamped argument:
//   float exp_arg(float r) const;                                   the argument (clamped)
//   std::pair<float, float> grad_hess_from_exp(float y, float e, float w) const;   g and h before the floor
// Such rows take their exponentials a block at a time.
template <class Rows>
concept OneExpRows = requires(const Rows& rows, float v) {
  { rows.exp_arg(v) } -> std::same_as<float>;
  { rows.grad_hess_from_exp(v, v, v) } -> std::same_as<std::pair<float, float>>;
};

// Floors h, refuses the row when g or the floored h is not finite, and writes both.
template <class Rows>
void store_grad_hess(std::uint64_t row, float g, float h, float& g_out, float& h_out) {
  const float hs = floor_hessian(h);
  if (!std::isfinite(g) || !std::isfinite(hs)) fail_grad_hess_row(Rows::NAME, row, g, hs);
  g_out = g;
  h_out = hs;
}

template <class Rows>
void fill_grad_hess_parallel(const Rows& rows, std::uint64_t start, Slice y, Slice raw, Slice weight,
                             std::span<float> g, std::span<float> h) {
  const std::size_t n = std::min({y.size(), raw.size(), weight.size(), g.size(), h.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t row = start + i;
    check_row(Rows::NAME, row, y[i], raw[i], weight[i]);
    const auto [gi, hi] = rows.grad_hess(y[i], raw[i], weight[i]);
    store_grad_hess<Rows>(row, gi, hi, g[i], h[i]);
  }
}

// Bit tests the block loops use so that they vectorise: an f32 whose exponent bits are all set is not finite,
// and a finite weight below zero has its sign bit set without being -0.0.
[[gnu::always_inline]] inline std::uint32_t not_finite_bits(float v) {
  // All exponent bits set, and only then, carries into the top bit.
  return ((std::bit_cast<std::uint32_t>(v) & 0x7F800000u) + 0x00800000u) >> 31;
}
[[gnu::always_inline]] inline std::uint32_t refused_weight_bits(float w) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(w);
  return not_finite_bits(w) | static_cast<std::uint32_t>((b >> 31) != 0 && b != 0x80000000u);
}

// The loops of one block, with restrict-qualified parameters so that they vectorise (the outputs never
// overlap the inputs): the inputs' refusal bits, and the gradients and floored hessians from the
// exponentials with their non-finite bits.
[[gnu::always_inline]] inline std::uint32_t refused_inputs(const float* __restrict y, const float* __restrict raw,
                                                           const float* __restrict w, std::size_t n) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i)
    bad |= not_finite_bits(y[i]) | not_finite_bits(raw[i]) | refused_weight_bits(w[i]);
  return bad;
}

template <OneExpRows Rows>
[[gnu::always_inline]] inline std::uint32_t finish_block(const Rows& rows, const float* __restrict y,
                                                         const float* __restrict e, const float* __restrict w,
                                                         float* __restrict g, float* __restrict h, std::size_t n) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<float, float> gh = rows.grad_hess_from_exp(y[i], e[i], w[i]);
    const float hs = floor_hessian(gh.second);
    g[i] = gh.first;
    h[i] = hs;
    bad |= not_finite_bits(gh.first) | not_finite_bits(hs);
  }
  return bad;
}

// One block's gradients and hessians; nonzero when some row is refused (nothing of the block then counts).
template <OneExpRows Rows>
[[gnu::always_inline]] inline std::uint32_t grad_hess_block(const Rows& rows, const float* __restrict y,
                                                            const float* __restrict raw, const float* __restrict w,
                                                            float* __restrict e, float* __restrict g,
                                                            float* __restrict h, std::size_t len) {
  const std::uint32_t bad = refused_inputs(y, raw, w, len);
  if (bad != 0) return bad;
  for (std::size_t i = 0; i < len; ++i) e[i] = rows.exp_arg(raw[i]);
  util::exp_f32_block(e, e, len);
  return finish_block(rows, y, e, w, g, h, len);
}

#if defined(__x86_64__)
// The same loops in 256-bit vectors; the arithmetic is the same, operation for operation.
template <OneExpRows Rows>
__attribute__((target("avx2"))) std::uint32_t grad_hess_block_avx2(const Rows& rows, const float* y, const float* raw,
                                                                   const float* w, float* e, float* g, float* h,
                                                                   std::size_t len) {
  return grad_hess_block(rows, y, raw, w, e, g, h, len);
}
#endif

// fill_grad_hess_parallel for rows of one exponential, a block of rows at a time: the block's inputs are
// checked, its exponentials taken together (util::exp_f32_block, the same bits on every machine), its gradients and
// floored hessians written and checked. A block with a refused input or a non-finite result goes through the
// row-by-row form from its start, which names the first such row.
template <OneExpRows Rows>
void fill_grad_hess_blocks(const Rows& rows, std::uint64_t start, Slice y, Slice raw, Slice weight, std::span<float> g,
                           std::span<float> h) {
  const std::size_t n = std::min({y.size(), raw.size(), weight.size(), g.size(), h.size()});
  constexpr std::size_t BLOCK = 512;
  alignas(64) float e[BLOCK];
  [[maybe_unused]] const bool avx2 = util::cpu_has_avx2();
  for (std::size_t b0 = 0; b0 < n; b0 += BLOCK) {
    const std::size_t len = std::min(n - b0, BLOCK);
    const float* const yb = y.data() + b0;
    const float* const rb = raw.data() + b0;
    const float* const wb = weight.data() + b0;
#if defined(__x86_64__)
    const std::uint32_t bad = avx2 ? grad_hess_block_avx2(rows, yb, rb, wb, e, g.data() + b0, h.data() + b0, len)
                                   : grad_hess_block(rows, yb, rb, wb, e, g.data() + b0, h.data() + b0, len);
#else
    const std::uint32_t bad = grad_hess_block(rows, yb, rb, wb, e, g.data() + b0, h.data() + b0, len);
#endif
    if (bad != 0) {
      const auto from = [b0](auto s) { return s.subspan(b0); };
      fill_grad_hess_parallel(rows, start + b0, from(y), from(raw), from(weight), from(g), from(h));
      fail_internal("grad_hess block refused no row");  // not reached: the row-by-row form throws
    }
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
DevianceFold fill_grad_hess_and_fold_deviance(const Rows& rows, std::uint64_t start, Slice y, Slice raw, Slice weight,
                                              std::span<float> g, std::span<float> h) {
  const std::size_t n = std::min({y.size(), raw.size(), weight.size(), g.size(), h.size()});
  DevianceFold acc;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t row = start + i;
    check_row(Rows::NAME, row, y[i], raw[i], weight[i]);
    rows.check_range(row, y[i]);
    const RowEval ev = rows.eval(y[i], raw[i], weight[i]);
    store_grad_hess<Rows>(row, ev.g, ev.h, g[i], h[i]);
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

// The gradient buffers of an operation, resized to its rows.
struct GradSpans {
  std::span<float> g;
  std::span<float> h;
};

inline GradSpans resized_spans(GradHess& out, std::size_t n) {
  resize_out(out, n);
  return {out.g, out.h};
}

// ChunkedLoss members: lengths first, then the kernel bound once, then the driver over the whole slices; each
// chunk task cuts every slice to its range [b, e) and names rows from start = b.

template <class Rows>
void ChunkedLoss<Rows>::grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const {
  grad_hess_with_hooks(y, raw, weight, out, ChunkHooks{}, false);
}

template <class Rows>
void ChunkedLoss<Rows>::grad_hess_with_hooks(Slice y, Slice raw, Slice weight, GradHess& out, const ChunkHooks& hooks,
                                             bool /*reuse_hessian*/) const {
  check_lengths(Rows::NAME, "grad_hess", y, raw, weight);
  const Rows rows = this->rows();
  const GradSpans gh = resized_spans(out, y.size());
  for_each_row_chunk(y.size(), [&](std::uint64_t start, std::size_t b, std::size_t e) {
    if (hooks.before) hooks.before(b, e);
    const auto cut = [b, e](auto s) { return s.subspan(b, e - b); };
    if constexpr (OneExpRows<Rows>) {
      fill_grad_hess_blocks(rows, start, cut(y), cut(raw), cut(weight), cut(gh.g), cut(gh.h));
    } else {
      fill_grad_hess_parallel(rows, start, cut(y), cut(raw), cut(weight), cut(gh.g), cut(gh.h));
    }
    if (hooks.after) hooks.after(b, e);
  });
}

template <class Rows>
float ChunkedLoss<Rows>::deviance(Slice y, Slice raw, Slice weight) const {
  check_lengths(Rows::NAME, "deviance", y, raw, weight);
  const Rows rows = this->rows();
  const DevianceFold f = fold_row_chunks(y.size(), [&](std::uint64_t start, std::size_t b, std::size_t e) {
    const auto cut = [b, e](auto s) { return s.subspan(b, e - b); };
    return parallel_deviance_fold(rows, start, cut(y), cut(raw), cut(weight));
  });
  return finish_deviance(Rows::NAME, Rows::ALL_ZERO, f.weight, f.deviance);
}

template <class Rows>
float ChunkedLoss<Rows>::grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const {
  if constexpr (!FusedRows<Rows>) {
    return Loss::grad_hess_and_deviance(y, raw, weight, out);
  } else {
    check_lengths(Rows::NAME, "grad_hess_and_deviance", y, raw, weight);
    const Rows rows = this->rows();
    const GradSpans gh = resized_spans(out, y.size());
    const DevianceFold f = fold_row_chunks(y.size(), [&](std::uint64_t start, std::size_t b, std::size_t e) {
      const auto cut = [b, e](auto s) { return s.subspan(b, e - b); };
      return fill_grad_hess_and_fold_deviance(rows, start, cut(y), cut(raw), cut(weight), cut(gh.g), cut(gh.h));
    });
    return finish_deviance(Rows::NAME, Rows::ALL_ZERO, f.weight, f.deviance);
  }
}

}  // namespace kelvarion::loss
