// The training configuration of one booster: the ensemble-level part (boosters::BoosterConfig) followed by
// the options of one boosting run, and the one check every booster and every fit runs on it.
#pragma once

#include <cstdint>
#include <optional>

#include "boosters/config.h"

namespace kelvarion::engine {

// Minimum-variance row sampling per round.
struct MvsSpec {
  float rate = 1.0f;
  std::uint32_t min_rows = 1;
  bool operator==(const MvsSpec&) const = default;
};

// Order fixed: Full (0), Quantized (1).
enum class HistPrecision : std::uint8_t { Full = 0, Quantized = 1 };

// Plain value type: copying is a deep copy (grid lists included), so a fit may change its own copy freely.
// The configuration holds no seed; seeds travel in the fit specification.
struct Config : boosters::BoosterConfig {
  std::uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  float lambda = 1.0f;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  // Absent: a single-output run uses the objective's own default, a multiclass run none.
  std::optional<float> max_delta_step;
  std::optional<MvsSpec> mvs;
  float colsample_bytree = 1.0f;
  // Round r uses learning_rate / (1 + learning_rate_decay * r).
  float learning_rate_decay = 0.0f;
  std::optional<float> validation_fraction;
  std::uint32_t early_stopping_rounds = 50;
  HistPrecision hist_precision = HistPrecision::Full;
  std::uint8_t leaf_refine_steps = 0;
  std::uint8_t leaf_refine_backtracks = 4;

  const boosters::BoosterConfig& booster() const { return *this; }
  boosters::BoosterConfig& booster() { return *this; }

  // Throws InvalidConfig with the first broken rule, the ensemble-level rules last; reads only.
  void validate() const;
  bool operator==(const Config&) const = default;
};

}  // namespace kelvarion::engine
