// _Model: a fitted single-output model behind a shared handle, with serving binning of feature rows against
// the model's own grids, provenance and categorical encoders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/labels.h"
#include "data/mod.h"
#include "engine/model.h"
#include "pyapi.h"

namespace kelvarion::py {

// A new _Model owning `model`.
PyObject* wrap_model(engine::Model&& model);

// Codes serving rows against the model: numeric columns by position when `cat_x` is absent, otherwise numeric
// and categorical columns matched to the model's axes by feature id. Throws PbError.
data::BinnedMatrix serve_binned_for_model(const engine::Model& model, std::vector<std::vector<float>> numeric,
                                          std::optional<std::vector<data::LabelColumn>> cat_x);

}  // namespace kelvarion::py
