// Shared pieces of the objectives' row work: the exponent clamp, the stable sigmoid, the hessian floor, the
// per-row input checks with their messages, the length checks and the finishing of a deviance total.
// Failure paths are out of line so the row loops stay small.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "loss/loss.h"
#include "util/checked.h"
#include "util/exp_f32.h"
#include "util/log_f64.h"
#include "util/pool.h"

namespace kelvarion::loss {

// Bound of every exponential argument.
inline constexpr float EXP_CLAMP = 30.0f;
// Rows per chunk of the parallel row operations.
inline constexpr std::size_t CHUNK_ROWS = 8192;

// Clamp to [-30, 30]; NaN passes through unchanged.
inline float clamp_exp(float x) {
  if (x < -EXP_CLAMP) return -EXP_CLAMP;
  if (x > EXP_CLAMP) return EXP_CLAMP;
  return x;
}

// NaN-propagating max(x, -30).
inline float at_least_minus_clamp(float x) { return x < -EXP_CLAMP ? -EXP_CLAMP : x; }

// Stable sigmoid in f32: never reaches exactly 0 from the clamp alone, saturates at 1; NaN gives NaN.
inline float sigmoid(float r) {
  if (r >= 0.0f) {
    const float e = util::exp_f32(at_least_minus_clamp(-r));
    return 1.0f / (1.0f + e);
  }
  const float e = util::exp_f32(at_least_minus_clamp(r));
  return e / (1.0f + e);
}

// max(h, floor) where a NaN h yields the floor: fmax's result, written as a comparison so that it inlines.
inline float floor_hessian(float h) { return h >= HESSIAN_FLOOR ? h : HESSIAN_FLOOR; }

[[noreturn]] void fail_not_finite(std::string_view name, std::string_view what, std::uint64_t row, float v);
[[noreturn]] void fail_weight(std::string_view name, std::uint64_t row, float w);
[[noreturn]] void fail_grad_hess_row(std::string_view name, std::uint64_t row, float g, float h);

// Check 1 (and 2, 4 with another `what`): the value is finite.
inline void check_finite(std::string_view name, std::string_view what, std::uint64_t row, float v) {
  if (!std::isfinite(v)) fail_not_finite(name, what, row, v);
}
// Check 3: weight finite and >= 0 (negative zero passes).
inline void check_weight(std::string_view name, std::uint64_t row, float w) {
  if (!(std::isfinite(w) && w >= 0.0f)) fail_weight(name, row, w);
}
// Checks 1 to 3 of a row.
inline void check_row(std::string_view name, std::uint64_t row, float y, float r, float w) {
  check_finite(name, "y", row, y);
  check_finite(name, "raw", row, r);
  check_weight(name, row, w);
}

// "{name} {op}: y={}, raw={}" then the same with "weight" (ShapeMismatch).
void check_lengths(std::string_view name, std::string_view op, Slice y, Slice raw, Slice weight);
// "{name} init_score: y={}, weight={}" then "offset" when given (ShapeMismatch).
void check_init_lengths(std::string_view name, Slice y, Slice weight, std::optional<Slice> offset);

// Resizes both vectors of `out` to n rows (truncating, or appending zeros).
void resize_out(GradHess& out, std::size_t n);

// Turns the summed weight and deviance into the handed-out f32: fails with `all_zero_text` when the weight
// sum is not above 0, multiplies by `scale`, and fails when the total or its f32 rounding is not finite.
float finish_deviance(std::string_view name, std::string_view all_zero_text, double weight_sum,
                      double deviance_sum, double scale = 1.0);

[[noreturn]] void fail_log_init_weights(std::string_view name);

// Adds w·y to sum_y and w·e (w without exponentials) to sum_e row by row, in row order: the sequential part
// of the log-link initial score, kept out of line so that the sums stay in registers.
void add_init_terms(Slice y, Slice weight, const float* exp_offset, double& sum_y, double& sum_e);

// The initial score of the log-link objectives: ln(max(Σ w·y / Σ w·exp(clamp(o)), 1e-12)), one sequential
// pass in f64, with the row kernel's message name and target range check (loss/chunked.h).
template <class Rows>
double log_link_init_score(const Rows& rows, Slice y, Slice weight, std::optional<Slice> offset) {
  constexpr std::string_view name = Rows::NAME;
  check_init_lengths(name, y, weight, offset);
  // A row's checks and the exponential of its offset depend on its row alone: those of a block of rows are
  // done in parallel chunks (the lowest failing chunk reports, which is the first failing row). The block's
  // terms are then added in row order, the one sequential step, while the next block is checked.
  constexpr std::size_t BLOCK = 32 * CHUNK_ROWS;
  const std::size_t n = y.size();
  const std::size_t n_blocks = util::n_chunks(n, BLOCK);
  std::array<std::vector<float>, 2> exp_offset;  // of blocks k % 2
  if (offset) {
    for (std::vector<float>& e : exp_offset) e = util::alloc_vec<float>(std::min(n, BLOCK), "offset exponentials");
  }
  const auto check_block = [&](std::size_t k) {
    const std::size_t b0 = k * BLOCK;
    float* const exps = offset ? exp_offset[k % 2].data() : nullptr;
    const std::size_t len = std::min(n, b0 + BLOCK) - b0;
    util::for_each_chunk(len, CHUNK_ROWS, len >= 4 * CHUNK_ROWS, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b0 + b; i < b0 + e; ++i) {
        check_finite(name, "y", i, y[i]);
        check_weight(name, i, weight[i]);
        if (offset) {
          check_finite(name, "offset", i, (*offset)[i]);
          exps[i - b0] = clamp_exp((*offset)[i]);
        }
        rows.check_range(i, y[i]);
      }
      if (offset) util::exp_f32_block(exps + b, exps + b, e - b);
    });
  };
  double sum_y = 0.0;
  double sum_e = 0.0;
  const auto add_block = [&](std::size_t k) {
    const std::size_t b0 = k * BLOCK;
    const std::size_t len = std::min(n, b0 + BLOCK) - b0;
    add_init_terms(y.subspan(b0, len), weight.subspan(b0, len), offset ? exp_offset[k % 2].data() : nullptr, sum_y,
                   sum_e);
  };
  if (n_blocks > 0) check_block(0);
  for (std::size_t k = 1; k < n_blocks; ++k) {
    util::parallel_tasks(2, [&](std::size_t t) { t == 0 ? add_block(k - 1) : check_block(k); });
  }
  if (n_blocks > 0) add_block(n_blocks - 1);
  if (!(sum_e > 0.0)) fail_log_init_weights(name);
  return util::log_f64(std::max(sum_y / sum_e, 1e-12));
}

}  // namespace kelvarion::loss
