// The explained model: an intercept plus purified effect tables over merged grids, the factored three-way
// effects, and the reference measure everything is centred under. An explanation builds it once; afterwards
// it is only read (queries, checks, export).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "data/mod.h"
#include "explain/factored.h"
#include "explain/feature_set.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/tensor.h"

namespace kelvarion::explain {

struct EffectTable {
  Tensor values;                 // purified effect per merged cell (dense, or sparse as accumulated)
  Tensor support;                // serving rows per cell (f64 counts), same shape as values
  std::optional<Tensor> se_band;  // never filled by this system
  std::vector<AxisId> axes;      // one per member of feature_set, ascending raw id
  FeatureSet feature_set;
  double variance = 0.0;         // variance of the table under the reference weights
};

struct TableBank {
  std::vector<EffectTable> tables;        // ascending FeatureSet
  std::vector<data::BorderGrid> grids;    // merged grid per raw feature
  std::vector<FactoredTriple> factored;   // ascending FeatureSet
  RefMeasure reference_measure;
  double intercept = 0.0;                 // exposed as f0

  std::size_t n_tables() const { return tables.size() + factored.size(); }
};

}  // namespace kelvarion::explain
