/*
 * Fits a K-class softmax booster in which every class keeps its own raw-logit vector over all
 * rows. fit_multiclass first checks its inputs and turns `y` into class ids with class_ids. It
 * then starts each class at its log weight share from multiclass_init. Each round computes the
 * softmax once with multiclass_softmax, grows one tree per class from fill_grad_hess_from_probs,
 * and updates that class's raw scores. When a validation split exists,
 * multiclass_deviance_for_rows drives early stopping. Finally each class's tree list is cut to its
 * best-round count and wrapped in a Model.
 */
#include "engine/boost/multiclass.h"
#include "engine/boost/run.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "engine/boost/raw.h"
#include "engine/boost/sampling.h"
#include "engine/split.h"
#include "error.h"
#include "loss/rows.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/exp_f32.h"
#include "util/log_f64.h"
#include "util/numfmt.h"

namespace kelvarion::engine::boost {

namespace {

// The tag every class model carries: identity link and softmax loss, with its third field left
// empty.
const loss::ObjectiveTag SOFTMAX_TAG{loss::Link::Identity, loss::LossId::Softmax, std::nullopt};

// Largest raw score of a row (a later value wins only when strictly greater, so NaN never does), or 0 when
// that maximum is not finite.
float row_shift(std::span<const std::vector<float>> raw, std::size_t n_classes, std::size_t row,
                std::string_view class_label, std::string_view row_label) {
  // Starting at minus infinity lets any finite score replace it. Example: scores {NaN, 2, 5} give
  // 5; scores that are all NaN or minus infinity leave a non-finite maximum, so the row falls back
  // to a shift of 0.
  float mx = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < n_classes; ++k) {
    util::check_index(k, raw.size(), class_label);
    util::check_index(row, raw[k].size(), row_label);
    const float z = raw[k][row];
    if (z > mx) mx = z;
  }
  return std::isfinite(mx) ? mx : 0.0f;
}

// Class ids as u32: exact non-negative integers (-0.0 included), below K; the first bad row is reported.
std::vector<std::uint32_t> class_ids(std::span<const float> y, std::size_t n_classes) {
  std::vector<std::uint32_t> labels = util::alloc_vec<std::uint32_t>(y.size(), "multiclass labels");
  // Casting an f32 at or above 2^32 to u32 would overflow, so such labels become u32 max, which
  // the class check below then rejects unless K exceeds it.
  constexpr float U32_LIMIT = 4294967296.0f;  // 2^32: every f32 at or above saturates
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float v = y[i];
    // -0.0 passes all three tests and casts to class 0; 2.5, -1 and NaN are rejected here.
    if (!std::isfinite(v) || v < 0.0f || std::trunc(v) != v) {
      throw PbError::invalid_input(util::str("multiclass label[", i, "] must be a non-negative integer, got ", v));
    }
    const std::uint32_t id =
        v >= U32_LIMIT ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
    // With K = 3, a label of 3 fails here.
    if (id >= n_classes) {
      throw PbError::invalid_input(util::str("multiclass label[", i, "] = ", id, " >= n_classes ", n_classes));
    }
    labels[i] = id;
  }
  return labels;
}

}  // namespace

// Class masses and the total are summed in f64 over every row given. Example: labels {0, 0, 1},
// weights {1, 1, 2}, K = 3 give masses {2, 2, 0} and total 4, so init is {ln 0.5, ln 0.5, ln
// 1e-12}.
std::vector<double> multiclass_init(std::span<const std::uint32_t> labels, std::span<const float> weights,
                                    std::size_t n_classes) {
  std::vector<double> mass = util::alloc_vec<double>(n_classes, "multiclass init mass", 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    util::check_index(labels[i], n_classes, "multiclass init label escaped");
    util::check_index(i, weights.size(), "multiclass init weight row escaped");
    const double w = static_cast<double>(weights[i]);
    mass[labels[i]] += w;
    total += w;
  }
  // Placed after the loop, so a label beyond K is caught by the index check first.
  if (labels.empty() || total <= 0.0) throw PbError::invalid_input("multiclass init: non-positive total weight");
  std::vector<double> init = util::alloc_vec<double>(n_classes, "multiclass init scores", 0.0);
  for (std::size_t k = 0; k < n_classes; ++k) {
    const double share = mass[k] / total;
    // A negative mass, which needs negative weights, also gives a share below the floor and is
    // lifted to it.
    init[k] = util::log_f64(share < MULTICLASS_INIT_FLOOR ? MULTICLASS_INIT_FLOOR : share);  // NaN passes
  }
  return init;
}

void multiclass_softmax(std::span<const std::vector<float>> raw, std::size_t n_classes, std::size_t n_rows,
                        std::vector<float>& probs) {
  // n_rows * K is overflow-checked before the resize, because the product sizes the whole
  // probability buffer.
  const std::size_t total = util::checked_mul(n_rows, n_classes, "multiclass softmax size overflows usize");
  util::with_alloc("multiclass softmax probabilities", [&] { probs.resize(total); });
  const float uniform = 1.0f / static_cast<float>(n_classes);
  for (std::size_t i = 0; i < n_rows; ++i) {
    // Subtracting the row maximum keeps every exponent at or below 0, so the largest term is
    // exactly 1. Example: raw {1000, 999} becomes exponents {0, -1}, with exponentials {1, e^-1},
    // and no overflow.
    const float shift =
        row_shift(raw, n_classes, i, "multiclass softmax raw class escaped", "multiclass softmax raw row escaped");
    const std::size_t base = util::checked_mul(i, n_classes, "multiclass softmax base overflow");
    if (base > probs.size() || n_classes > probs.size() - base) fail_internal("multiclass softmax row slice escaped");
    float* row = probs.data() + base;
    float sum = 0.0f;
    for (std::size_t k = 0; k < n_classes; ++k) {
      const float e = util::exp_f32(loss::clamp_exp(raw[k][i] - shift));
      row[k] = e;
      sum = sum + e;
    }
    // A sum that is NaN, infinite or zero would spoil every division in the row, so such a row
    // takes 1/K in each class instead.
    if (std::isfinite(sum) && sum > 0.0f) {
      for (std::size_t k = 0; k < n_classes; ++k) row[k] = row[k] / sum;
    } else {
      for (std::size_t k = 0; k < n_classes; ++k) row[k] = uniform;
    }
  }
}

// Reads class k's probability at i * K + k in the row-major buffer. The gradient of -ln softmax
// with respect to z_k is p - [y == k], and its diagonal hessian is p(1 - p), both scaled by the
// row weight. Example: w = 2, p = 0.25, y == k give g = 2 * (0.25 - 1) = -1.5 and h = 0.75 * 0.5 =
// 0.375.
void fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                               std::span<const float> weights, std::size_t k, std::size_t n_classes,
                               loss::GradHess& out) {
  const std::size_t n = labels.size();
  util::resize_vec(out.g, n, "multiclass gradients");
  util::resize_vec(out.h, n, "multiclass gradients");
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t idx = 0;
    if (__builtin_mul_overflow(i, n_classes, &idx) || __builtin_add_overflow(idx, k, &idx)) {
      fail_internal("multiclass gh prob escaped");
    }
    util::check_index(idx, probs.size(), "multiclass gh prob escaped");
    util::check_index(i, weights.size(), "multiclass gh weight escaped");
    util::check_index(i, out.g.size(), "multiclass gh g escaped");
    util::check_index(i, out.h.size(), "multiclass gh h escaped");
    const float p = probs[idx];
    const float w = weights[i];
    const float target = labels[i] == k ? 1.0f : 0.0f;
    out.g[i] = w * (p - target);
    const float wp = w * p;
    // When p saturates at 0 or 1, (1 - p) * w * p reaches zero; the floor keeps the hessian above
    // it.
    out.h[i] = loss::floor_hessian((1.0f - p) * wp);
  }
}

// K is taken from raw.size(). Each listed row uses the same max shift as the softmax. Example: raw
// {0, ln 3}, label 1, w = 1: the shifted exponentials are {1/3, 1}, s = 4/3, p = 0.75, and the
// row's loss is -ln 0.75, about 0.288.
double multiclass_deviance_for_rows(std::span<const std::vector<float>> raw, std::span<const std::uint32_t> labels,
                                    std::span<const float> weights, std::span<const std::uint32_t> rows) {
  const std::size_t n_classes = raw.size();
  double deviance = 0.0;
  double weight_sum = 0.0;
  for (const std::uint32_t r : rows) {
    const float shift = row_shift(raw, n_classes, r, "multiclass deviance raw row escaped",
                                  "multiclass deviance raw row escaped");
    util::check_index(r, weights.size(), "multiclass deviance weight escaped");
    util::check_index(r, labels.size(), "multiclass deviance label row escaped");
    const std::uint32_t y = labels[r];
    util::check_index(y, n_classes, "multiclass deviance label escaped");
    util::check_index(r, raw[y].size(), "multiclass deviance label class escaped");
    double s = 0.0;
    for (std::size_t k = 0; k < n_classes; ++k) {
      s += static_cast<double>(util::exp_f32(loss::clamp_exp(raw[k][r] - shift)));
    }
    // The p floor caps one row's loss at -ln 1e-30, about 69.08, so a hopeless row cannot make the
    // deviance infinite.
    if (s < MULTICLASS_DEVIANCE_FLOOR) s = MULTICLASS_DEVIANCE_FLOOR;
    double p = static_cast<double>(util::exp_f32(loss::clamp_exp(raw[y][r] - shift))) / s;
    if (p < MULTICLASS_DEVIANCE_FLOOR) p = MULTICLASS_DEVIANCE_FLOOR;
    const double w = static_cast<double>(weights[r]);
    deviance -= std::log(p) * w;
    weight_sum += w;
  }
  // The negated comparison also rejects a NaN weight sum.
  if (rows.empty() || !(weight_sum > 0.0)) {
    throw PbError::invalid_input("multiclass deviance: non-positive total weight over eval rows");
  }
  return deviance / weight_sum;
}

MultiClassModel fit_multiclass(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                               std::size_t n_classes, std::span<const std::string> class_labels,
                               const FitSpec& spec, const cat::CatEncoderStore& encoders) {
  // ---- Checks, in their fixed order ----
  config.validate();
  validate_fit_spec(spec);
  validate_binned_matrix(matrix);
  const std::size_t n = matrix.n_rows;
  if (y.size() != n) throw PbError::shape_mismatch(util::str("y len ", y.size(), " != n_rows ", n));
  if (n_classes < 2) throw PbError::invalid_input(util::str("multiclass requires >= 2 classes, got ", n_classes));
  if (class_labels.size() != n_classes) {
    throw PbError::shape_mismatch(
        util::str("class_labels len ", class_labels.size(), " != n_classes ", n_classes));
  }
  if (const auto label = repeated_class_label(class_labels)) {
    throw PbError::invalid_input(util::str("class label `", *label, "` appears more than once; each class needs a "
                                           "label of its own"));
  }
  // Labels are converted only after the shape checks above, so a y of the wrong length is reported
  // as a shape mismatch first.
  const std::vector<std::uint32_t> labels = class_ids(y, n_classes);

  std::vector<float> unit_weights;
  // unit_weights is passed as storage for fit_weights and stays in scope as long as the returned
  // span is used.
  const std::span<const float> weights = fit_weights(spec, n, unit_weights);
  const std::optional<std::vector<std::uint8_t>> monotone = active_monotone(spec, matrix.n_axes());
  const std::vector<std::uint32_t> all_axes = all_axis_ids(matrix.n_axes());

  // The split is drawn once from spec.seed: training rows grow the trees, and validation rows only
  // feed the deviance.
  const ValidationSplit split = carve_validation_rows(matrix.n_rows, config.validation_fraction, spec.seed);
  const std::vector<std::uint32_t>& train_rows = split.train_rows;
  const bool has_validation = split.validation_rows.has_value();

  // ---- Initial scores ----
  const std::vector<double> init = multiclass_init(labels, weights, n_classes);
  std::vector<std::vector<float>> raw;
  util::reserve_vec(raw, n_classes, "multiclass raw scores");
  for (std::size_t k = 0; k < n_classes; ++k) {
    raw.push_back(util::alloc_vec<float>(n, "multiclass raw scores", static_cast<float>(init[k])));
  }

  std::vector<Trees> trees(n_classes);
  // Per-class tree counts at the best round. They can differ between classes, because a class
  // whose tree fails to grow adds nothing in that round.
  std::vector<std::uint64_t> best_counts(n_classes, 0);
  double best = 0.0;
  std::uint32_t best_round = 0;
  // The deviance at the initial scores is the baseline. If no round ever beats it, every best
  // count stays 0 and each class keeps no trees.
  if (has_validation) best = multiclass_deviance_for_rows(raw, labels, weights, *split.validation_rows);

  // ---- Rounds ----
  // There is no objective here, so no default maximum delta step either.
  split::GrowParams params = base_grow_params(config, spec, config.max_delta_step, monotone);
  std::vector<float> probs;
  loss::GradHess gradients;
  split::GrowWorkspace grow_ws;
  grow_ws.fixed_rows = train_rows;
  for (std::uint32_t r = 0; r < config.n_trees; ++r) {
    util::check_cancel();
    params.learning_rate = round_learning_rate(config, r);
    params.round = r;
    // One axis sample per round, shared by every class in the round.
    const std::vector<std::uint32_t> axes = sample_axes(config.colsample_bytree, all_axes, spec.seed, r);
    // Every class of the round reads the probabilities of the round's start, even after earlier classes
    // of the round have moved their raw scores.
    multiclass_softmax(raw, n_classes, n, probs);

    bool grew_any = false;
    for (std::size_t k = 0; k < n_classes; ++k) {
      fill_grad_hess_from_probs(probs, labels, weights, k, n_classes, gradients);
      std::optional<split::GrownTree> grown =
          split::grow_oblivious_tree_with_leaf_map(matrix, gradients, train_rows, axes, params, weights, grow_ws);
      // Only this class is skipped; the other classes of the round still grow.
      if (!grown) continue;
      util::check_index(k, raw.size(), "multiclass raw class escaped");
      util::check_index(k, trees.size(), "multiclass trees class escaped");
      if (has_validation) {
        // With a validation split, the new tree is applied to both row sets, so the deviance below
        // sees it.
        update_raw_split(raw[k], matrix.columns, grown->tree, grown->leaf_map, train_rows, *split.validation_rows);
      } else {
        update_raw(raw[k], matrix.columns, grown->tree, std::span<const std::uint8_t>(grown->leaf_map));
      }
      trees[k].emplace_back(1.0f, std::move(grown->tree));
      grew_any = true;
    }
    // A round in which no class grew anything ends boosting, because later rounds would start from
    // the same probabilities.
    if (!grew_any) break;

    if (has_validation) {
      const double dev = multiclass_deviance_for_rows(raw, labels, weights, *split.validation_rows);
      if (dev < best) {  // strictly; NaN never improves
        best = dev;
        best_round = r;
        for (std::size_t k = 0; k < n_classes; ++k) {
          util::check_index(k, best_counts.size(), "multiclass best_counts class escaped");
          best_counts[k] = trees[k].size();
        }
      } else if (r - best_round >= config.early_stopping_rounds) {
        break;
      }
    }
  }

  // ---- Class models ----
  MultiClassModel result;
  util::reserve_vec(result.classes, n_classes, "multiclass class models");
  for (std::size_t k = 0; k < n_classes; ++k) {
    util::check_index(k, trees.size(), "multiclass trees class escaped");
    if (has_validation) {
      util::check_index(k, best_counts.size(), "multiclass best_counts read escaped");
      // Trees grown after the best round are dropped, so each class ends at the state it had when
      // the validation deviance was lowest.
      if (best_counts[k] < trees[k].size()) trees[k].resize(static_cast<std::size_t>(best_counts[k]));
    }
    util::check_index(k, init.size(), "multiclass f0 class escaped");
    // Each class model's base score is its own initial log share, and it uses the identity link,
    // so its output stays a raw logit.
    Model m = assemble_model(matrix, loss::Link::Identity, SOFTMAX_TAG, encoders, static_cast<float>(init[k]),
                             std::move(trees[k]));
    m.validate();
    result.classes.push_back(std::move(m));
  }
  result.class_labels.assign(class_labels.begin(), class_labels.end());
  result.schema_version = SCHEMA_VERSION;
  result.validate();
  return result;
}

}  // namespace kelvarion::engine::boost
