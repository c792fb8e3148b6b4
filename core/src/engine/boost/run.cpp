/*
 * Runs one gradient-boosting fit and returns the model with the final raw scores. Set-up derives
 * the weights, exposure offsets, the initial score f0, raw = f0 + offset, the monotone directions
 * and the validation split. Each round forms working scores (momentum or a DART drop may shift
 * them), computes gradients, grows an oblivious tree on sampled rows and axes, refines its leaves
 * and folds it into raw; that last update may be deferred into the next gradient pass. The rounds
 * share raw, gradients, trees, the growth workspace and the pending tree, and any step that reads
 * raw must settle the pending tree first. After the rounds the run truncates to the best
 * validation count, refits, reanchors f0 and assembles the model.
 */
#include "engine/boost/run.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "data/exposure.h"
#include "engine/boost/profiler.h"
#include "engine/boost/raw.h"
#include "engine/boost/reanchor.h"
#include "engine/boost/refine.h"
#include "engine/boost/refit.h"
#include "engine/boost/sampling.h"
#include "engine/boost/tree_weights.h"
#include "engine/hist.h"
#include "engine/split.h"
#include "error.h"
#include "loss/loss.h"
#include "loss/rows.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::engine::boost {

// Copies the configuration's regularisation and the specification's interaction and credibility
// limits into one GrowParams. The table-budget penalty is set only when its beta is positive, and
// unit_weights holds exactly when the specification has no weights. learning_rate and round are
// left for the caller to fill each round.
split::GrowParams base_grow_params(const Config& config, const FitSpec& spec, std::optional<float> max_delta_step,
                                   const std::optional<std::vector<std::uint8_t>>& monotone) {
  split::GrowParams p;
  if (max_delta_step) p.max_delta_step = static_cast<double>(*max_delta_step);
  if (spec.interaction.table_budget_beta > 0.0f) {
    p.budget_penalty = split::TableBudgetPenalty{static_cast<double>(spec.interaction.table_budget_beta),
                                                 spec.interaction.table_budget_cells};
  }
  p.lambda = static_cast<double>(config.lambda);
  p.l1_leaf = static_cast<double>(config.l1_leaf);
  p.min_split_gain = static_cast<double>(config.min_split_gain);
  p.seed = spec.seed;
  p.random_strength = static_cast<double>(config.random_strength);
  p.groups = spec.interaction.groups;
  p.monotone = monotone;
  p.min_data_in_leaf = spec.credibility.min_data_in_leaf;
  p.min_sum_hessian_in_leaf = spec.credibility.min_sum_hessian_in_leaf;
  p.min_weight_sum_in_leaf = spec.credibility.min_weight_sum_in_leaf;
  p.path_smooth = spec.credibility.path_smooth;
  p.quantized = config.hist_precision == HistPrecision::Quantized;
  p.unit_weights = !spec.weight.has_value();
  p.allow_sibling_subtraction = true;
  p.max_order = spec.interaction.max_order;
  return p;
}

// Hyperbolic decay in the round index: with learning_rate 0.1, decay 0.5 and round 4, scaled is
// 2.0 and the result is 0.1 / 3 ≈ 0.0333; a decay of zero keeps the rate constant.
double round_learning_rate(const Config& config, std::uint32_t round) {
  const double scaled = static_cast<double>(config.learning_rate_decay) * static_cast<double>(round);
  return static_cast<double>(config.learning_rate) / (scaled + 1.0);
}

// Given weights are returned as a view after the length check; otherwise ones are written into
// unit_storage and the returned span points into it, so the caller must keep unit_storage alive
// while the span is used.
std::span<const float> fit_weights(const FitSpec& spec, std::size_t n_rows, std::vector<float>& unit_storage) {
  if (spec.weight) {
    if (spec.weight->size() != n_rows) {
      throw PbError::shape_mismatch(util::str("weight len ", spec.weight->size(), " != n_rows ", n_rows));
    }
    return *spec.weight;
  }
  unit_storage = util::alloc_vec<float>(n_rows, "unit weights", 1.0f);
  return unit_storage;
}

// Only the codes 0 and 1 count as a direction here; if no axis has one of them, or there are no
// axes (all_of on an empty range is true), no constraint is returned.
std::optional<std::vector<std::uint8_t>> active_monotone(const FitSpec& spec, std::size_t n_axes) {
  std::vector<std::uint8_t> directions = resolve_monotone(spec, n_axes);
  if (std::all_of(directions.begin(), directions.end(), [](std::uint8_t c) { return c != 0 && c != 1; })) {
    return std::nullopt;
  }
  return directions;
}

// The bound is checked before filling, so the narrowing cast in the loop never truncates.
std::vector<std::uint32_t> all_axis_ids(std::size_t n_axes) {
  if (n_axes > std::numeric_limits<std::uint32_t>::max()) fail_internal("more than u32::MAX features");
  std::vector<std::uint32_t> axes(n_axes);
  for (std::size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<std::uint32_t>(i);
  return axes;
}

// Feature names are built as f0, f1, … from the axis index and kinds are read from provenance by
// the same index, so provenance must hold at least n_axes entries; the trees are moved in, the
// grids and provenance copied.
Model assemble_model(const data::BinnedMatrix& matrix, loss::Link link, const loss::ObjectiveTag& objective,
                     const cat::CatEncoderStore& encoders, float f0, Trees trees) {
  Model m;
  m.f0 = f0;
  m.trees = std::move(trees);
  m.grids = matrix.grids;
  m.provenance = matrix.provenance;
  m.link = link;
  m.mode = Exact{};
  m.schema.feature_names.reserve(matrix.n_axes());
  m.schema.feature_kinds.reserve(matrix.n_axes());
  for (std::size_t i = 0; i < matrix.n_axes(); ++i) {
    m.schema.feature_names.push_back(util::str("f", i));
    m.schema.feature_kinds.push_back(matrix.provenance[i].kind);
  }
  m.schema.cat_encoders = encoders;
  m.schema.class_labels = std::nullopt;
  m.schema.objective = objective;
  m.schema_version = SCHEMA_VERSION;
  m.correction = std::nullopt;
  return m;
}

// The configuration, specification, matrix, objective and y's length are all checked before any
// row is touched, and cancellation is checked between the set-up passes.
RunOutcome fit_single_with_raw(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                               const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  // ---- Set-up ----
  config.validate();
  validate_fit_spec(spec);
  validate_binned_matrix(matrix);
  util::check_cancel();
  if (!spec.loss) throw PbError::invalid_config("fit specification has no objective");
  const loss::Loss& objective = *spec.loss;
  const std::size_t n = matrix.n_rows;
  if (y.size() != n) throw PbError::shape_mismatch(util::str("y len ", y.size(), " != n_rows ", n));

  // Each step of the set-up is a pass over the rows: on tens of millions of rows a check for cancellation
  // between them keeps Ctrl-C prompt.
  // The weights and the exposure offsets are independent passes: they run side by side, and a refusal of the
  // weights is still reported before one of the exposures.
  std::vector<float> unit_weights;
  std::span<const float> weights;
  std::optional<std::vector<float>> offset_storage;
  util::parallel_tasks(2, [&](std::size_t task) {
    if (task == 0) {
      weights = fit_weights(spec, n, unit_weights);
    } else if (spec.exposure) {
      offset_storage = data::exposure::compute_offset(*spec.exposure, n);
    }
  });
  // offset is a view into offset_storage, which lives until the function returns, so every later
  // reader sees the computed exposures.
  std::optional<std::span<const float>> offset;
  if (offset_storage) offset = std::span<const float>(*offset_storage);
  util::check_cancel();

  // Without a validation share every row trains and the first round's gradient buffers are needed whatever
  // comes: both are made while the initial score runs (whose refusals come first).
  const bool every_row_trains = !config.validation_fraction;
  double init = 0.0;
  ValidationSplit split;
  loss::GradHess gradients;
  // With a validation share only the initial score runs here; that split needs the fraction and is
  // carved after the other set-up passes.
  util::parallel_tasks(every_row_trains ? 3 : 1, [&](std::size_t task) {
    if (task == 0) {
      init = objective.init_score(y, weights, offset);
    } else if (task == 1) {
      split = carve_validation_rows(static_cast<std::uint32_t>(n), std::nullopt, spec.seed);
    } else {
      loss::resize_out(gradients, n);
    }
  });
  // f0 is the intercept narrowed to float; every raw score starts at f0 and the offset is added
  // per row, chunked in parallel once there are at least four chunks.
  float f0 = static_cast<float>(init);
  util::check_cancel();
  std::vector<float> raw = util::alloc_vec<float>(n, "raw scores", f0);
  if (offset) {
    util::for_each_chunk(n, loss::CHUNK_ROWS, n >= 4 * loss::CHUNK_ROWS,
                         [&](std::size_t, std::size_t b, std::size_t e) {
                           for (std::size_t i = b; i < e; ++i) raw[i] += (*offset)[i];
                         });
  }
  util::check_cancel();

  // monotone_storage owns the directions for the whole run; monotone is the borrowed view given to
  // refinement and refit.
  const std::optional<std::vector<std::uint8_t>> monotone_storage = active_monotone(spec, matrix.n_axes());
  std::optional<std::span<const std::uint8_t>> monotone;
  if (monotone_storage) monotone = std::span<const std::uint8_t>(*monotone_storage);

  const std::vector<std::uint32_t> all_axes = all_axis_ids(matrix.n_axes());

  if (!every_row_trains) {
    split = carve_validation_rows(static_cast<std::uint32_t>(n), config.validation_fraction, spec.seed);
  }
  const std::vector<std::uint32_t>& train_rows = split.train_rows;
  const bool has_validation = split.validation_rows.has_value();

  // A configured max_delta_step takes precedence; otherwise the objective may supply one or leave
  // it unset.
  const std::optional<float> max_delta_step =
      config.max_delta_step ? config.max_delta_step : objective.max_delta_step();

  // The starting best is the deviance with no trees, so a tree counts as progress only if it beats
  // the intercept-and-offset scores; if none does, best_count stays 0 and the run is truncated to
  // no trees.
  double best_deviance = 0.0;
  std::size_t best_count = 0;
  std::size_t last_refit_count = 0;
  if (has_validation) best_deviance = deviance_for_rows(objective, y, raw, weights, *split.validation_rows);

  prof::reset();

  // ---- Rounds ----
  split::GrowParams params = base_grow_params(config, spec, max_delta_step, monotone_storage);
  // DART is active only with a positive drop rate; a rate of 0 behaves like plain boosting.
  const bool dart_on = config.dart && config.dart->drop_rate > 0.0f;
  const bool agbm = config.acceleration == boosters::Acceleration::Agbm;
  // The refit context captures f0 from set-up; reanchoring changes the local f0 only after the
  // last refit, so every refit sees the intercept raw was built from.
  const FitContext refit_ctx{objective, matrix, y, weights, offset, monotone, f0};
  // With every_k_trees = 5 a refit is due after the 5th, 10th, 15th tree; the check follows each
  // appended tree, so an AGBM round that appends two trees checks both counts.
  const auto refit_due = [&](std::size_t count) {
    return config.refit && config.refit->every_k_trees && count % *config.refit->every_k_trees == 0;
  };

  Trees trees;
  std::vector<float> previous;
  // Growth buffers live for the whole run; the training rows never change during it.
  split::GrowWorkspace grow_ws;
  grow_ws.fixed_rows = train_rows;
  // The rows a tree grows on: an MVS sample of the training rows drawn from the current gradients, or
  // without row sampling the training rows themselves (no copy is made).
  const auto rows_to_grow = [&](std::uint32_t round, std::vector<std::uint32_t>& storage) {
    if (!config.mvs) return std::span<const std::uint32_t>(train_rows);
    storage = sample_rows(config.mvs, gradients, spec.seed, round, train_rows);
    return std::span<const std::uint32_t>(storage);
  };
  // A tree whose leaves are still to be added to the raw scores: without a validation split, DART or
  // momentum, the next round's gradient pass adds them chunk by chunk just before it reads those rows, which
  // saves a pass over the rows. Anything else that reads the raw scores settles them first.
  struct PendingTree {
    std::array<float, N_LEAVES> leaves;
    std::vector<std::uint8_t> leaf_map;
  };
  std::optional<PendingTree> pending;
  // Deferral is ruled out whenever raw is read or replaced between rounds: DART rebuilds it,
  // momentum shifts it, and validation reads it for the deviance.
  const bool can_defer = !dart_on && !config.acceleration && !has_validation;
  // Adds the pending tree's leaves to every row through its leaf map, chunked in parallel once
  // there are two chunks, then clears it; with nothing pending it does nothing.
  const auto settle = [&] {
    if (!pending) return;
    prof::timed(prof::UPDATE_RAW, [&] {
      util::for_each_chunk(n, hist::CHUNK_ROWS, n >= 2 * hist::CHUNK_ROWS, [&](std::size_t, std::size_t b, std::size_t e) {
        add_leaves_from_map(raw, pending->leaves, pending->leaf_map, b, e);
      });
    });
    pending.reset();
  };
  // Growth on every row (no validation split, no row sampling) of a chunked level takes its first level's
  // chunk cells from the gradient pass, which accumulates each chunk right after writing its gradients.
  const bool fuse_first_level = !has_validation && !config.mvs && !params.quantized && n >= hist::CHUNKED_MIN_ROWS;
  // The after-hook turns a gradient chunk start b into a histogram chunk index as b /
  // hist::CHUNK_ROWS, which holds only while both chunk sizes agree.
  static_assert(hist::CHUNK_ROWS == loss::CHUNK_ROWS, "gradient chunks are the first level's histogram chunks");
  // The refit reads and rewrites raw, so deferred leaves are added first or they would later land
  // on top of the refitted scores; last_refit_count lets the final refit be skipped when no tree
  // came after this one.
  const auto refit_if_due = [&] {
    if (!refit_due(trees.size())) return;
    settle();
    fully_corrective_refit(config.refit, refit_ctx, trees, raw);
    last_refit_count = trees.size();
  };
  for (std::uint32_t r = 0; r < config.n_trees; ++r) {
    util::check_cancel();
    // The tree weights before this round: restored if growth stops, and kept as previous for the
    // next round's momentum.
    const std::vector<float> cur = collect_tree_alphas(trees);
    // The working raw scores are `raw` itself unless momentum or a DART drop changes them.
    std::optional<std::vector<float>> shifted;
    std::vector<std::uint8_t> mask;
    if (config.acceleration) {
      // Momentum blends this round's alphas with the previous round's and rebuilds scores from
      // scratch into shifted; the trees keep the blended alphas, and raw takes shifted only once a
      // tree is grown.
      const float m = momentum_for_round(r);
      set_tree_alphas(trees, combine_alphas(cur, previous, m));
      shifted = raw_from_tree_alphas(offset, matrix, trees, f0);
    } else {
      // Without DART the mask has no drops, so working stays raw itself and no copy is made.
      mask = dart_drop_mask(dart_on ? std::optional<float>(config.dart->drop_rate) : std::nullopt, spec.seed, r,
                            trees.size());
      if (std::any_of(mask.begin(), mask.end(), [](std::uint8_t d) { return d != 0; })) {
        shifted = raw_minus_dropped(raw, matrix, trees, mask);
      }
    }
    const std::span<const float> working = shifted ? std::span<const float>(*shifted) : std::span<const float>(raw);
    const std::vector<std::uint32_t> axes = sample_axes(config.colsample_bytree, all_axes, spec.seed, r);

    std::optional<hist::LevelBuild> level0;
    // The first level is fused only when working is raw itself, since the gradient pass reads
    // working and the cells must match the gradients it writes.
    if (fuse_first_level && !shifted) {
      grow_ws.level0_candidates = split::level_zero_candidates(matrix, axes, params);
      const hist::RowBlock all_rows{nullptr, nullptr, n, 0};
      const std::array<std::uint8_t, 1> root{0};
      level0.emplace(matrix, gradients, std::span<const hist::RowBlock>(&all_rows, 1),
                     static_cast<std::uint32_t>(n - 1), hist::SlotSource::None, std::span<const std::uint8_t>(), root,
                     1, grow_ws.level0_candidates, params.unit_weights ? std::span<const float>() : weights,
                     grow_ws.hist);
    }
    // The phase holds the previous tree's raw-score update and this tree's first-level cells when the pass
    // carries them.
    prof::timed(prof::GRAD_HESS, [&] {
      // From the second round the Hessian is reused when it does not depend on the raw scores; the
      // first round always computes both.
      const bool reuse = r > 0 && !objective.hessian_depends_on_raw();
      if (pending || level0) {
        loss::ChunkHooks hooks;
        if (pending) {
          // A pending tree exists only when deferral is allowed, and then working is raw itself,
          // so this hook settles each chunk of raw right before the gradient pass reads it.
          hooks.before = [&](std::size_t b, std::size_t e) {
            add_leaves_from_map(raw, pending->leaves, pending->leaf_map, b, e);
          };
        }
        if (level0) hooks.after = [&](std::size_t b, std::size_t) { level0->accumulate_chunk(b / hist::CHUNK_ROWS); };
        objective.grad_hess_with_hooks(y, working, weights, gradients, hooks, reuse);
      } else if (reuse) {
        objective.fill_grad_reusing_hessian(y, working, weights, gradients);
      } else {
        objective.grad_hess(y, working, weights, gradients);
      }
    });
    // The pass has already added the pending leaves to raw, so its leaf-map buffer is recycled for
    // growth and the tree is dropped without a second update.
    if (pending) grow_ws.spare_leaf_map = std::move(pending->leaf_map);
    pending.reset();
    // Reassigned every round before growth, so the workspace never carries an earlier round's
    // first level into this one.
    grow_ws.level0 = level0 ? &*level0 : nullptr;
    std::vector<std::uint32_t> sampled_storage;
    const std::span<const std::uint32_t> sampled = rows_to_grow(r, sampled_storage);
    params.learning_rate = round_learning_rate(config, r);
    params.round = r;

    std::optional<split::GrownTree> grown = prof::timed(prof::GROW_TREE, [&] {
      return split::grow_oblivious_tree_with_leaf_map(matrix, gradients, sampled, axes, params, weights, grow_ws);
    });
    // When no tree can be grown the rounds end; under momentum raw was not yet replaced by
    // shifted, so restoring the pre-round alphas keeps trees and raw consistent.
    if (!grown) {
      if (config.acceleration) set_tree_alphas(trees, cur);
      break;
    }
    ObliviousTree& tree = grown->tree;
    const bool all_train = sampled.size() == train_rows.size();
    // A tree grown on an MVS sample has its leaves re-estimated from all training rows' gradients;
    // its leaf map covers only the sample, so refinement then gets none.
    if (!all_train) split::refit_tree_leaves(matrix, gradients, train_rows, tree, params);
    prof::timed(prof::LEAF_REFINE, [&] {
      refine_tree_leaves_after_grow(
          config.leaf_refine_steps, config.leaf_refine_backtracks, objective, y, weights, working, matrix, train_rows,
          monotone, tree, params,
          all_train ? std::optional<std::span<const std::uint8_t>>(grown->leaf_map) : std::nullopt);
    });

    // DART normalisation sets the new tree's weight and may rescale existing trees, so raw is
    // rebuilt from every tree's alpha rather than updated.
    if (dart_on) {
      const float alpha = apply_dart_normalization(trees, mask, config.dart->normalize);
      trees.emplace_back(alpha, std::move(tree));
      raw = raw_from_tree_alphas(offset, matrix, trees, f0);
    } else {
      if (shifted) raw = std::move(*shifted);
      // Deferral also needs the tree grown on all n rows, so its leaf map covers every row, and a
      // later round whose gradient pass applies it; the last round's tree is applied at once.
      if (can_defer && !agbm && sampled.size() == n && r + 1 < config.n_trees) {
        pending = PendingTree{tree.leaves, std::move(grown->leaf_map)};
      } else {
        prof::timed(prof::UPDATE_RAW, [&] {
          // With a validation split the leaf map goes together with both row lists; otherwise the
          // map is passed only when the tree grew on all n rows.
          if (has_validation && all_train) {
            update_raw_split(raw, matrix.columns, tree, grown->leaf_map, train_rows, *split.validation_rows);
          } else {
            update_raw(raw, matrix.columns, tree,
                       sampled.size() == n ? std::optional<std::span<const std::uint8_t>>(grown->leaf_map)
                                           : std::nullopt);
          }
        });
      }
      trees.emplace_back(1.0f, std::move(tree));
      // previous holds the alphas from before this round's momentum blend.
      previous = cur;
    }
    refit_if_due();

    // Accelerated rounds grow a second tree on fresh gradients of the updated raw, with the same
    // axes and round index; it is applied at once and appended with alpha 1.
    if (agbm) {
      objective.grad_hess(y, raw, weights, gradients);
      std::vector<std::uint32_t> sampled2_storage;
      const std::span<const std::uint32_t> sampled2 = rows_to_grow(r, sampled2_storage);
      std::optional<split::GrownTree> second =
          split::grow_oblivious_tree_with_leaf_map(matrix, gradients, sampled2, axes, params, weights, grow_ws);
      if (second) {
        ObliviousTree& tree2 = second->tree;
        const bool all_train2 = sampled2.size() == train_rows.size();
        if (!all_train2) split::refit_tree_leaves(matrix, gradients, train_rows, tree2, params);
        refine_tree_leaves_after_grow(
            config.leaf_refine_steps, config.leaf_refine_backtracks, objective, y, weights, raw, matrix, train_rows,
            monotone, tree2, params,
            all_train2 ? std::optional<std::span<const std::uint8_t>>(second->leaf_map) : std::nullopt);
        update_raw(raw, matrix.columns, tree2,
                   sampled2.size() == n ? std::optional<std::span<const std::uint8_t>>(second->leaf_map)
                                        : std::nullopt);
        trees.emplace_back(1.0f, std::move(tree2));
        refit_if_due();
      }
    }

    if (has_validation) {
      // Only a strict improvement moves the best; with the best at 10 trees and
      // early_stopping_rounds 5 the run stops once 15 trees exist, and an AGBM round can cross the
      // limit by two trees.
      const double dev = prof::timed(prof::EARLYSTOP_EVAL, [&] {
        return deviance_for_rows(objective, y, raw, weights, *split.validation_rows);
      });
      if (dev < best_deviance) {
        best_deviance = dev;
        best_count = trees.size();
      } else {
        const std::size_t since = trees.size() > best_count ? trees.size() - best_count : 0;
        if (since >= config.early_stopping_rounds) break;
      }
    }
  }

  // ---- After the rounds ----
  settle();
  // The removed trees' leaves are still in raw, so it is rebuilt from the kept trees;
  // last_refit_count is clamped so it never exceeds the kept count.
  if (has_validation && best_count < trees.size()) {
    trees.resize(best_count);
    last_refit_count = std::min(last_refit_count, best_count);
    raw = raw_from_tree_alphas(offset, matrix, trees, f0);
  }
  // The final refit runs only when trees exist and some were appended after the last refit, or
  // none ran yet.
  if (config.refit && !trees.empty() && last_refit_count != trees.size()) {
    fully_corrective_refit(config.refit, refit_ctx, trees, raw);
  }
  // Reanchoring moves only f0, by a delta computed from y, the weights and the final raw; raw
  // itself is returned unchanged.
  if (config.reanchor) {
    const double delta = reanchor_delta(objective.link(), y, weights, raw);
    f0 = reanchored_intercept(f0, delta);
  }
  prof::report();
  return {assemble_model(matrix, objective.link(), objective.objective_tag(), encoders, f0, std::move(trees)),
          std::move(raw)};
}

// Same run, with the raw scores dropped.
Model fit_single(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                 const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  return fit_single_with_raw(config, matrix, y, spec, encoders).model;
}

}  // namespace kelvarion::engine::boost
