// The booster: one validated training configuration and the single-output fit entry points through which the
// Python module trains. Every fit works on its own copies; the booster never changes.
#pragma once

#include <span>

#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"

namespace kelvarion::engine {

class Booster {
 public:
  // Throws InvalidConfig when the configuration breaks a rule (Config::validate).
  explicit Booster(Config config);

  const Config& config() const noexcept { return config_; }

  // Fits a single-output model on numeric-only data; the driver's result is returned unchanged (the caller
  // validates the model).
  Model fit(const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec) const;

  // Fits with the categorical encoders of the binning step (kept in the model's schema for serving), then
  // validates the model: a model that fails validation is dropped and the error thrown.
  Model fit_train(const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                  cat::CatEncoderStore encoders) const;

 private:
  Config config_;
};

}  // namespace kelvarion::engine
