/*
 * Checks a training configuration field by field and throws InvalidConfig naming the first broken
 * rule. Each helper tests isfinite first, so NaN and infinity fail every range. The base
 * BoosterConfig's ensemble-level rules run last, only after every run option has passed.
 */
#include "engine/config.h"

#include <cmath>

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::engine {

namespace {

[[noreturn]] void refuse(std::string text) { throw PbError::invalid_config(std::move(text)); }

bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }
// -0.0 passes: it compares equal to 0.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }
// Excludes 0 and includes 1.
bool finite_unit_closed(float v) { return std::isfinite(v) && v > 0.0f && v <= 1.0f; }

}  // namespace

void Config::validate() const {
  if (n_trees == 0) refuse("n_trees must be > 0");
  if (!finite_positive(learning_rate)) refuse(util::str("learning_rate must be finite and > 0, got ", learning_rate));
  if (!finite_non_negative(lambda)) refuse(util::str("lambda must be finite and >= 0, got ", lambda));
  if (!finite_non_negative(l1_leaf)) refuse(util::str("l1_leaf must be finite and >= 0, got ", l1_leaf));
  if (!finite_non_negative(min_split_gain)) {
    refuse(util::str("min_split_gain must be finite and >= 0, got ", min_split_gain));
  }
  // Checked only when set; absent leaves the choice to the run.
  if (max_delta_step && !finite_positive(*max_delta_step)) {
    refuse(util::str("max_delta_step must be finite and > 0 when set, got ", *max_delta_step));
  }
  if (mvs) {
    if (!finite_unit_closed(mvs->rate)) refuse(util::str("MVS rate must be finite and in (0, 1], got ", mvs->rate));
    if (mvs->min_rows == 0) refuse("MVS min_rows must be > 0");
  }
  if (!finite_unit_closed(colsample_bytree)) {
    refuse(util::str("colsample_bytree must be finite and in (0, 1], got ", colsample_bytree));
  }
  if (!finite_non_negative(learning_rate_decay)) {
    refuse(util::str("learning_rate_decay must be finite and >= 0, got ", learning_rate_decay));
  }
  if (validation_fraction) {
    const float f = *validation_fraction;
    // Both ends are excluded, unlike colsample_bytree and the MVS rate, which accept 1.
    if (!(std::isfinite(f) && f > 0.0f && f < 1.0f)) {
      refuse(util::str("validation_fraction must be finite and in (0, 1), got ", f));
    }
    // early_stopping_rounds is checked only when a validation fraction is set.
    if (early_stopping_rounds == 0) refuse("early_stopping_rounds must be > 0 when validation_fraction is set");
  }
  // Backtracks matter only when refine steps are enabled, so a zero is refused just then.
  if (leaf_refine_steps > 0 && leaf_refine_backtracks == 0) {
    refuse("leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled");
  }
  booster().validate();
}

}  // namespace kelvarion::engine
