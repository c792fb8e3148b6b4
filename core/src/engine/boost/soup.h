// The model soup: merges exact models over the same grids into one model whose raw score is the weighted
// average of theirs (intercepts averaged, trees concatenated with scaled tree weights). Used by the outer
// bag with equal weights and by greedy selection with its selection weights.
#pragma once

#include <span>

#include "engine/model.h"

namespace kelvarion::engine::boost {

// One soup member: a fitted model and its weight (its "alpha" in messages).
struct WeightedModel {
  Model model;
  double weight = 0.0;
};

// Members are read in order and left untouched; member 0 supplies grids, provenance and schema. Throws the
// first failure: per member its alpha, exactness, agreement with member 0 and validity, then the alpha sum,
// the merged intercept and the validity of the result. The result is Exact and carries no corrections.
Model soup_models(std::span<const WeightedModel> members);

}  // namespace kelvarion::engine::boost
