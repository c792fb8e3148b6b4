// The booster: one validated training configuration and the fit entry points (single-output and multiclass)
// through which the Python module trains. Every fit works on its own copies; the booster never changes.
#pragma once

#include <cstddef>
#include <span>
#include <string>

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

  // Fits a native softmax model over `n_classes` classes (y holds class ids as floats) on numeric-only data;
  // the driver's result is returned unchanged.
  MultiClassModel fit_multiclass(const data::BinnedMatrix& matrix, std::span<const float> y, std::size_t n_classes,
                                 std::span<const std::string> class_labels, const FitSpec& spec) const;

  // fit_multiclass with the categorical encoders of the binning step (every class model keeps them), then
  // validates the multiclass model: a model that fails validation is dropped and the error thrown.
  MultiClassModel fit_multiclass_train(const data::BinnedMatrix& matrix, std::span<const float> y,
                                       std::size_t n_classes, std::span<const std::string> class_labels,
                                       const FitSpec& spec, cat::CatEncoderStore encoders) const;

 private:
  Config config_;
};

}  // namespace kelvarion::engine
