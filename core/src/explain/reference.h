// Reference weights: the measure every purification, variance and check averages under (a product of one
// weight vector per raw feature), and the per-feature weight vectors built from the serving rows.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "data/mod.h"
#include "explain/merged_grids.h"

namespace kelvarion::explain {

// Each feature's weights blend a uniform term with the serving rows' cell frequencies.
struct ProductMarginals {
  static constexpr std::string_view NAME = "ProductMarginals";
  float laplace = 1.0f;
  bool operator==(const ProductMarginals&) const = default;
};

// Every merged cell of a feature weighs the same.
struct Uniform {
  static constexpr std::string_view NAME = "Uniform";
  bool operator==(const Uniform&) const = default;
};

// Named in documents but refused by build_weights.
struct Joint {
  static constexpr std::string_view NAME = "Joint";
  bool operator==(const Joint&) const = default;
};

// Tags: ProductMarginals 0, Uniform 1, Joint 2. The default is ProductMarginals with laplace 1.0.
using RefMeasure = std::variant<ProductMarginals, Uniform, Joint>;

struct WeightCache {
  std::vector<std::vector<double>> axis_weights;  // per raw feature, one weight per merged cell, sum 1
  RefMeasure measure;

  // Internal "weight cache missing raw feature {raw}" when `raw` has no vector.
  const std::vector<double>& weights(std::uint32_t raw) const;
};

WeightCache build_weights(const data::BinnedMatrix& serve, const MergedGrids& grids, const RefMeasure& measure);

}  // namespace kelvarion::explain
