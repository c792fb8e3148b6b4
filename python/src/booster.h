// The value behind _Booster: every training option converted, normalised and checked as far as that is
// possible without data, and the fit road that turns owned inputs into a validated model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cat/encoder.h"
#include "constraints/credibility.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"
#include "loss/loss.h"
#include "options.h"

namespace kelvarion::py {

// The objective a single-output fit trains under; rho is read only for Tweedie.
struct Objective {
  std::uint8_t choice = choice::OBJ_SQUARED_ERROR;
  float rho = 1.5f;

  std::shared_ptr<const loss::Loss> make_loss() const;
};

struct PyBooster {
  std::optional<std::size_t> n_jobs;  // absent: the process-wide pool
  engine::InteractionPolicy interaction;
  engine::Config config;
  cat::TsConfig ts_config;
  Objective objective;
  constraints::CredibilityFloor credibility;
  std::uint64_t seed = 0;
  data::BinConfig bin_config;

  // Assembles and checks the options in the fixed order; throws the first invalid-config error.
  static PyBooster from_options(const BoosterOptions& o);
};

// Everything one fit owns once the arguments have been copied out of Python objects.
struct FitInputs {
  PyBooster booster;
  std::vector<std::vector<float>> numeric;
  std::vector<float> y;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::string>> class_labels;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
};

// The monotone map keyed "f<i>" by feature position: 1 -> increasing (0), -1 -> decreasing (1), 0 -> no key.
std::map<std::string, std::uint8_t> build_monotone_map(const std::optional<std::vector<std::int8_t>>& monotone,
                                                       std::size_t n_features);

// The whole single-output fit on owned inputs; call without the interpreter lock. Throws PbError.
engine::Model fit_owned(FitInputs in);

}  // namespace kelvarion::py
