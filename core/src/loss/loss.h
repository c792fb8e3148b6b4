// The objective interface: how the boosting driver, leaf refinement, the refits and the ensembles see a
// training objective (gradients and hessians, deviance, initial score, link, stored tag, hessian floor,
// default maximum delta step). The driver holds it as std::shared_ptr<const Loss> and never asks which it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "loss/tag.h"

namespace kelvarion::loss {

// Floors every hessian the objectives compute.
inline constexpr float HESSIAN_FLOOR = 1e-16f;

// The identity of an objective's default metric; Tweedie carries its rho.
struct Metric {
  enum class Kind : std::uint8_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4 };
  Kind kind = Kind::SquaredError;
  std::optional<float> rho;  // present only for Tweedie

  bool operator==(const Metric&) const = default;
};

// Per-leaf sums over a tree of at most eight leaves (f64).
struct LeafSums {
  std::array<double, 8> g{};
  std::array<double, 8> h{};

  bool operator==(const LeafSums&) const = default;
};

using Slice = std::span<const float>;

// Work a caller attaches to every chunk of rows [begin, end) of a gradient pass (the chunks of the chunked
// row work: 8192 rows, or one range below that): `before` runs on the chunk just before its gradients are
// computed and may change its raw scores; `after` runs just after they are written. Either may be empty.
struct ChunkHooks {
  std::function<void(std::size_t, std::size_t)> before;
  std::function<void(std::size_t, std::size_t)> after;
};

// Every operation throws PbError on failure. Row slices `y`, `raw`, `weight` belong together row by row and
// are checked for equal length before any row is read. Buffers are owned by the caller; the objectives keep
// no state, so one objective may be used from several threads at once with distinct GradHess buffers.
class Loss {
 public:
  virtual ~Loss() = default;

  // Resizes both vectors of `out` to n, then writes per-row gradients and floored hessians.
  virtual void grad_hess(Slice y, Slice raw, Slice weight, GradHess& out) const = 0;
  // Initial raw score (f64); `offset` is the per-row exposure offset when given.
  virtual double init_score(Slice y, Slice weight, std::optional<Slice> offset) const = 0;
  virtual Link link() const = 0;
  // Inverse link in f32.
  virtual float pred_from_raw(float raw) const = 0;
  // Weighted deviance, summed in f64 and handed out as f32.
  virtual float deviance(Slice y, Slice raw, Slice weight) const = 0;
  // Gradients at `raw` and the deviance at `raw`. Default: grad_hess, then deviance.
  virtual float grad_hess_and_deviance(Slice y, Slice raw, Slice weight, GradHess& out) const;
  // Per-leaf gradient and hessian sums over `rows` (paired with `leaf`, up to the shorter).
  // Default: grad_hess over all rows into `scratch`, then sums in the order of `rows`.
  virtual LeafSums grad_hess_aggregate(Slice y, Slice raw, Slice weight, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf, GradHess& scratch) const;
  virtual bool hessian_depends_on_raw() const { return true; }
  // Default: grad_hess (both vectors recomputed).
  virtual void fill_grad_reusing_hessian(Slice y, Slice raw, Slice weight, GradHess& out) const;
  // grad_hess (fill_grad_reusing_hessian when `reuse_hessian`) with the hooks around every chunk; the results
  // and the errors are those of the plain call. Default: every chunk's `before`, the plain call, then every
  // chunk's `after`.
  virtual void grad_hess_with_hooks(Slice y, Slice raw, Slice weight, GradHess& out, const ChunkHooks& hooks,
                                    bool reuse_hessian) const;
  virtual Metric default_metric() const = 0;
  virtual ObjectiveTag objective_tag() const = 0;
  virtual float hessian_floor() const { return HESSIAN_FLOOR; }
  virtual std::optional<float> max_delta_step() const { return std::nullopt; }

 protected:
  Loss() = default;
  Loss(const Loss&) = default;
  Loss& operator=(const Loss&) = default;
};

}  // namespace kelvarion::loss
