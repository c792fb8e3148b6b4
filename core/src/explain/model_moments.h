// The model's mean and variance under the reference weights, computed from its trees and corrections alone,
// without visiting the joint cells. The terms of one feature set form one function of at most three features;
// the measure is a product over features, so two such functions meet only through their conditional means
// over the features they share, and the variance needs no more than each function's cells.
#pragma once

#include "engine/model.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"

namespace kelvarion::explain {

struct ModelMoments {
  double mean = 0.0;
  double variance = 0.0;
};

// f0 plus every tree's weight x leaf and the corrections, as the model scores a point, averaged over the
// merged cells of every feature. Internal errors for a tree the merged grids cannot read (more than three
// features or levels, a split axis outside the provenance), a correction whose shape is not its features'
// merged cells, or weights shorter than an axis.
ModelMoments model_moments(const engine::Model& model, const MergedGrids& grids, const WeightCache& weights);

}  // namespace kelvarion::explain
