/*
 * Implements the Booster fit entry points by forwarding the stored configuration to the boost
 * drivers. The plain fits pass an empty encoder store and return the driver's model as is, while
 * the _train variants take the encoder store by value, keep it alive for the driver call, and
 * validate the resulting model before returning it. The constructor validates the configuration
 * once, so every fit starts from a configuration that passed Config::validate.
 */
#include "engine/booster.h"

#include <utility>

#include "engine/boost/dispatch.h"
#include "engine/boost/multiclass.h"

namespace kelvarion::engine {

// The check reads the moved-in copy; if it throws, no Booster exists.
Booster::Booster(Config config) : config_(std::move(config)) { config_.validate(); }

Model Booster::fit(const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec) const {
  // Numeric-only fits give the driver an empty encoder store.
  const cat::CatEncoderStore no_encoders;
  return boost::fit(config_, matrix, y, spec, no_encoders);
}

Model Booster::fit_train(const data::BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                         cat::CatEncoderStore encoders) const {
  // The encoders are released when this call returns, in success and failure alike.
  const cat::CatEncoderStore owned = std::move(encoders);
  Model model = boost::fit(config_, matrix, y, spec, owned);
  model.validate();
  return model;
}

MultiClassModel Booster::fit_multiclass(const data::BinnedMatrix& matrix, std::span<const float> y,
                                        std::size_t n_classes, std::span<const std::string> class_labels,
                                        const FitSpec& spec) const {
  const cat::CatEncoderStore no_encoders;
  return boost::fit_multiclass(config_, matrix, y, n_classes, class_labels, spec, no_encoders);
}

MultiClassModel Booster::fit_multiclass_train(const data::BinnedMatrix& matrix, std::span<const float> y,
                                              std::size_t n_classes, std::span<const std::string> class_labels,
                                              const FitSpec& spec, cat::CatEncoderStore encoders) const {
  // The encoders are released when this call returns, in success and failure alike.
  const cat::CatEncoderStore owned = std::move(encoders);
  MultiClassModel model = boost::fit_multiclass(config_, matrix, y, n_classes, class_labels, spec, owned);
  model.validate();
  return model;
}

}  // namespace kelvarion::engine
