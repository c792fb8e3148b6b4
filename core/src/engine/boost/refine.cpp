/*
 * Refines the leaves of one freshly grown tree by damped Newton steps on the training deviance of
 * chosen rows. Each row's leaf is found once, either from a precomputed map or by walking the
 * tree. newton_frame drives both paths: it asks for per-leaf gradient and hessian sums, turns them
 * into deltas, and tries halving scales until a trial strictly lowers the deviance. It then hands
 * the accepted leaves back so the path can update its working raw scores. Squared error scores
 * trials in closed form on a full-length working copy; every other objective works on gathered
 * copies of the chosen rows.
 */
#include "engine/boost/refine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/boost/profiler.h"
#include "engine/boost/raw.h"
#include "engine/score.h"
#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::engine::boost {

namespace {

constexpr double F32_MAX = 3.4028234663852886e38;

bool representable(double v) { return std::isfinite(v) && std::fabs(v) <= F32_MAX; }

float leaf_raw(float base, float leaf) {
  const double v = static_cast<double>(base) + static_cast<double>(leaf);
  if (!representable(v)) throw PbError::invalid_input("leaf refinement raw is not finite/representable");
  return static_cast<float>(v);
}

std::vector<std::uint8_t> memberships_of(const ObliviousTree& tree, const data::BinnedMatrix& matrix,
                                         std::span<const std::uint32_t> rows, std::size_t n_leaves,
                                         std::optional<std::span<const std::uint8_t>> leaf_map) {
  prof::ScopedTimer timer(prof::REFINE_MEMBERS);
  // One leaf index per listed row, in the order of `rows`.
  auto out = util::alloc_vec<std::uint8_t>(rows.size(), "leaf refinement membership", 0);
  if (leaf_map) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The map is indexed by row id, so it must cover every listed row.
      if (rows[i] >= leaf_map->size()) fail_internal("leaf refinement precomputed membership row escaped");
      const std::uint8_t leaf = (*leaf_map)[rows[i]];
      if (leaf >= n_leaves) fail_internal("leaf refinement precomputed membership escaped depth");
      out[i] = leaf;
    }
    return out;
  }
  const SplitColumns cols = tree_split_columns(tree, matrix.columns);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t leaf = tree_leaf_index_for_row_with_columns(tree, cols, rows[i]);
    if (leaf >= n_leaves) fail_internal("leaf refinement membership escaped depth");
    if (leaf > 255) fail_internal("leaf refinement membership exceeded u8");
    out[i] = static_cast<std::uint8_t>(leaf);
  }
  return out;
}

// The shared frame of both paths: per-leaf sums, deltas, backtracking trials, acceptance.
template <class Sums, class TrialDeviance, class Accept>
void newton_frame(std::uint8_t steps, std::uint8_t backtracks, ObliviousTree& tree, std::size_t n_leaves,
                  const split::GrowParams& params, std::optional<std::span<const std::uint8_t>> monotone,
                  double best, const char* lookup_label, Sums&& sums, TrialDeviance&& trial_deviance,
                  Accept&& accept) {
  unsigned counted = 0;
  while (true) {
    // On the first pass, `true` tells the sums callback that gradients at the current working raw
    // are already computed; the squared-error callback ignores it.
    const loss::LeafSums gh = sums(counted == 0);
    // A leaf count above eight, which stands for a depth past three, is refused here, after the
    // sums, because deltas and leaves hold eight entries.
    if (n_leaves > 8) fail_internal(lookup_label);
    std::array<float, 8> deltas{};
    for (std::size_t j = 0; j < n_leaves; ++j) {
      deltas[j] = incremental_leaf_delta(gh.g[j], gh.h[j], params.lambda, params.l1_leaf, params.max_delta_step,
                                         params.learning_rate);
    }
    bool moves = false;
    // Entries at and past n_leaves stay zero, so only real leaves can signal movement; a step
    // needs some delta above 1e-7 in magnitude.
    for (float d : deltas) moves = moves || std::fabs(d) > 1e-7f;
    if (!moves || backtracks == 0) return;
    ++counted;
    float scale = 1.0f;
    bool accepted = false;
    // Trials use scales 1, 0.5, 0.25 and so on, up to `backtracks` of them; with steps 2 and
    // backtracks 3, at most two steps are accepted, each after at most three deviance evaluations.
    for (unsigned trial = 0; trial < backtracks; ++trial) {
      std::array<float, 8> leaves{};
      for (std::size_t j = 0; j < 8; ++j) {
        const float scaled = scale * deltas[j];
        const double v = static_cast<double>(tree.leaves[j]) + static_cast<double>(scaled);
        if (!representable(v)) throw PbError::invalid_input("leaf refinement value is not finite/representable");
        leaves[j] = static_cast<float>(v);
      }
      // Clamping runs on every trial, so any accepted set of leaves satisfies the monotone
      // constraints.
      split::clamp_monotone(leaves, tree.splits, tree.depth, monotone);
      double dev;
      {
        prof::ScopedTimer timer(prof::REFINE_BACKTRACK_EVAL);
        dev = trial_deviance(leaves);
      }
      // Acceptance is strict: a trial equal to the best deviance is rejected.
      if (dev < best) {
        tree.leaves = leaves;
        best = dev;
        accept(leaves);
        accepted = true;
        break;
      }
      scale *= 0.5f;
    }
    // A step with no accepted trial, or reaching the step count, ends refinement; tree.leaves then
    // holds the last accepted values.
    if (!accepted || counted >= steps) return;
  }
}

}  // namespace

float incremental_leaf_delta(double g, double h, double lambda, double l1, std::optional<double> max_delta_step,
                             double learning_rate) {
  double numerator = g;
  if (l1 > 0.0) {
    // Soft thresholding: g 5 with l1 2 gives a numerator of 3, while g -1 with l1 2 gives 0, so
    // small gradients produce no step.
    const double sign = g > 0.0 ? 1.0 : (g < 0.0 ? -1.0 : g);
    numerator = sign * std::fmax(std::fabs(g) - l1, 0.0);
  }
  const double denom = h + lambda;
  // A non-positive denominator gives a zero step instead of a division.
  double d = denom > 0.0 ? -numerator / denom : 0.0;
  if (max_delta_step) {
    const double m = *max_delta_step;
    d = d < -m ? -m : (d > m ? m : d);
  }
  // With numerator 3, h 4 and lambda 1, d is -0.6; a maximum delta step of 0.5 clamps it to -0.5,
  // and a learning rate of 0.1 then gives -0.05.
  const double step = learning_rate * d;
  if (!representable(step)) throw PbError::invalid_input("leaf refinement step is not finite/representable");
  return static_cast<float>(step);
}

void fill_leaf_raw_contiguous(std::span<float> out, std::span<const float> base,
                              std::span<const std::uint8_t> memberships, const std::array<float, 8>& leaves) {
  if (out.size() != base.size() || base.size() != memberships.size()) {
    fail_internal("leaf refinement contiguous fill length mismatch");
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t m = memberships[i];
    if (m >= 8) fail_internal("leaf refinement membership leaf escaped");
    // leaf_raw throws invalid_input when base plus leaf leaves the f32 range.
    out[i] = leaf_raw(base[i], leaves[m]);
  }
}

void apply_membership_leaves(std::span<float> out, std::span<const float> base, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> memberships, const std::array<float, 8>& leaves) {
  // Only as many entries as both rows and memberships hold are written.
  const std::size_t n = std::min(rows.size(), memberships.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= base.size()) fail_internal("leaf refinement base_raw row escaped");
    const std::uint8_t m = memberships[i];
    if (m >= 8) fail_internal("leaf refinement membership leaf escaped");
    if (r >= out.size()) fail_internal("leaf refinement out row escaped");
    out[r] = leaf_raw(base[r], leaves[m]);
  }
}

void refine_tree_leaves_after_grow(std::uint8_t steps, std::uint8_t backtracks, const loss::Loss& objective,
                                   std::span<const float> y, std::span<const float> weights,
                                   std::span<const float> base_raw, const data::BinnedMatrix& matrix,
                                   std::span<const std::uint32_t> rows,
                                   std::optional<std::span<const std::uint8_t>> monotone, ObliviousTree& tree,
                                   const split::GrowParams& params,
                                   std::optional<std::span<const std::uint8_t>> leaf_map) {
  // With no steps or no rows, the tree keeps the leaves it was grown with.
  if (steps == 0 || rows.empty()) return;
  // base_raw is indexed by row id, so it must cover every matrix row.
  if (base_raw.size() != matrix.n_rows) {
    throw PbError::shape_mismatch(
        util::str("leaf refinement base_raw len ", base_raw.size(), " != n_rows ", matrix.n_rows));
  }
  // 2^depth; a depth past three levels is refused by the per-leaf sums below ("... g lookup escaped"), so any
  // count above eight stands for it and the shift never leaves the integer's width.
  const std::size_t n_leaves = tree.depth <= 3 ? std::size_t{1} << tree.depth : 16;
  const std::vector<std::uint8_t> members = memberships_of(tree, matrix, rows, n_leaves, leaf_map);
  loss::GradHess scratch;

  if (objective.objective_tag().loss == loss::LossId::SquaredError) {
    // Closed form: the squared-error deviance of any leaf values follows from per-leaf sums P, Q, R.
    std::array<double, 8> p{}, q{}, r2{};
    const std::size_t m = std::min(members.size(), rows.size());
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t row = rows[i];
      const std::uint8_t l = members[i];
      if (row >= weights.size()) fail_internal("se refine weight row escaped");
      if (row >= base_raw.size()) fail_internal("se refine base row escaped");
      if (row >= y.size()) fail_internal("se refine y row escaped");
      if (l >= 8) fail_internal("se refine B leaf escaped");
      const double w = static_cast<double>(weights[row]);
      // With res = base - y, a leaf's deviance at value x is the sum of w (res + x)^2 / 2, which
      // equals r2 + p x + q x^2 / 2; quadratic evaluates exactly this.
      const double res = static_cast<double>(base_raw[row]) - static_cast<double>(y[row]);
      p[l] += res * w;
      q[l] += w;
      r2[l] += res * (w * 0.5 * res);
    }
    // The working raw is full length, with refined rows set to base plus their current leaf,
    // because the gradient aggregation reads it by row id.
    auto working = util::with_alloc("leaf refinement working raw",
                                    [&] { return std::vector<float>(base_raw.begin(), base_raw.end()); });
    apply_membership_leaves(working, base_raw, rows, members, tree.leaves);
    const auto quadratic = [&](const std::array<float, 8>& v) {
      double total = 0.0;
      for (std::size_t j = 0; j < std::min<std::size_t>(n_leaves, 8); ++j) {
        const double x = static_cast<double>(v[j]);
        total += r2[j] + p[j] * x + 0.5 * x * x * q[j];
      }
      // The total is rounded through f32 before comparison, so gains below f32 precision do not
      // count as lower deviance.
      return static_cast<double>(static_cast<float>(total));
    };
    double best;
    {
      prof::ScopedTimer timer(prof::REFINE_INIT_DEV);
      best = quadratic(tree.leaves);
    }
    newton_frame(
        steps, backtracks, tree, n_leaves, params, monotone, best, "se refine g lookup escaped",
        [&](bool) {
          prof::ScopedTimer timer(prof::REFINE_GRAD_HESS);
          return objective.grad_hess_aggregate(y, working, weights, rows, members, scratch);
        },
        quadratic, [&](const std::array<float, 8>& leaves) { apply_membership_leaves(working, base_raw, rows, members, leaves); });
    return;
  }

  // These are gathered in list order, so position i of ys, ws, base, working and members all
  // describe the same row.
  const std::vector<float> ys = gather_rows(y, rows);
  const std::vector<float> ws = gather_rows(weights, rows);
  const std::vector<float> base = gather_rows(base_raw, rows);
  auto working = util::alloc_vec<float>(rows.size(), "leaf refinement working raw");
  fill_leaf_raw_contiguous(working, base, members, tree.leaves);
  double best;
  {
    prof::ScopedTimer timer(prof::REFINE_INIT_DEV);
    // This call also fills scratch with gradients at the initial leaves, which is why the first
    // sums call skips grad_hess.
    best = static_cast<double>(objective.grad_hess_and_deviance(ys, working, ws, scratch));
  }
  newton_frame(
      steps, backtracks, tree, n_leaves, params, monotone, best, "leaf refinement g lookup escaped",
      [&](bool first) {
        if (!first) {
          prof::ScopedTimer timer(prof::REFINE_GRAD_HESS);
          objective.grad_hess(ys, working, ws, scratch);
        }
        prof::ScopedTimer timer(prof::REFINE_AGGREGATE);
        loss::LeafSums sums;
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i >= scratch.g.size()) fail_internal("leaf refinement gradient row escaped");
          const std::uint8_t l = members[i];
          if (l >= 8) fail_internal("leaf refinement g leaf escaped");
          sums.g[l] += static_cast<double>(scratch.g[i]);
          if (i >= scratch.h.size()) fail_internal("leaf refinement hessian row escaped");
          sums.h[l] += static_cast<double>(scratch.h[i]);
        }
        return sums;
      },
      [&](const std::array<float, 8>& leaves) {
        // Each trial overwrites working, and an accepted trial is always the last one written, so
        // working already matches tree.leaves and the accept callback has nothing to do.
        fill_leaf_raw_contiguous(working, base, members, leaves);
        return static_cast<double>(objective.deviance(ys, working, ws));
      },
      [](const std::array<float, 8>&) {});
}

}  // namespace kelvarion::engine::boost
