// Binning with categorical columns: training binning that fits one target-statistic encoder per categorical
// column (leak-free training codes beside the codes serving would give), and serving binning of numeric and
// categorical columns against a model's own grids, provenance and encoders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cat/encoder.h"
#include "data/labels.h"
#include "data/mod.h"

namespace kelvarion::data::bin {

// A numeric column and the raw feature it is. Training binning releases `owner`, the storage behind the
// values when the caller hands it over, as soon as the column is coded.
struct NumericColumn {
  std::span<const float> values;
  FeatureId raw;
  std::vector<float>* owner = nullptr;
};

// A categorical column for training: one label code per row, its encoding options, raw feature and encoding
// id. Training binning releases `owner`, the column behind the labels when the caller hands it over, as soon
// as its encoder is fitted and its codes are made.
struct CatTrainColumn {
  LabelView labels;
  std::reference_wrapper<const cat::TsConfig> config;
  FeatureId raw;
  cat::TsEncodingId id;
  LabelColumn* owner = nullptr;
};

// A categorical column for serving.
struct CatServeColumn {
  LabelView labels;
  FeatureId raw;
  cat::TsEncodingId id;
};

// The two matrices share axes, grids, provenance, row count and numeric codes; on categorical axes `train`
// holds leak-free training codes and `full` the codes serving gives the same rows. One encoder per
// categorical column, in column order.
struct TrainBinning {
  BinnedMatrix train;
  BinnedMatrix full;
  std::vector<cat::CatEncoder> encoders;
};

// Training binning with categorical columns. Numeric axes come first (in column order), then categorical
// axes. Numeric columns are binned one parallel task each, then categorical columns one task each. Without
// `with_full` the full-data matrix is not made (it stays empty): a fit reads only the training matrix.
TrainBinning bin_train_columns(std::span<const NumericColumn> numeric, std::span<const CatTrainColumn> categorical,
                               std::span<const float> y, std::optional<std::span<const float>> weights,
                               std::optional<std::span<const float>> exposures, const BinConfig& config,
                               std::uint64_t seed, bool with_full = true);

// Serving binning against a model's grids, provenance and encoders: each axis finds its column by raw feature
// (and encoding id); an unseen label takes its encoder's `base`. Columns no axis names are ignored. A label is
// encoded and coded once per entry of its column's table, and each row takes its entry's code.
BinnedMatrix bin_serve_columns(std::span<const NumericColumn> numeric, std::span<const CatServeColumn> categorical,
                               std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                               const cat::CatEncoderStore& store);

}  // namespace kelvarion::data::bin
