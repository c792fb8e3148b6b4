// The raw accumulation check: before purification, intercept + raw tables + factored triples must reproduce
// the model (its correction included) at every check point.
#pragma once

#include <span>

#include "engine/model.h"
#include "explain/accumulate.h"
#include "explain/factored.h"
#include "explain/merged_grids.h"

namespace kelvarion::explain {

// Internal "raw accumulation does not reconstruct the ensemble" at the first point off by more than the
// exactness tolerance. Reads only the intercept and tables of `raw`.
void verify_raw_accumulation(const engine::Model& model, const RawAccumulation& raw,
                             std::span<const FactoredTriple> triples, const MergedGrids& grids);

}  // namespace kelvarion::explain
