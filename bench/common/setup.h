// Set-up the benchmarks share: positive integer arguments, timing of repeated runs, and the Poisson
// claim-frequency fit (numeric columns of freMTPL2freq, exposure, 0.05 learning rate, order-3 interactions).
#pragma once

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cat/encoder.h"
#include "common/csv.h"
#include "data/bin.h"
#include "data/bin_cat.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"
#include "loss/poisson.h"
#include "util/pool.h"

namespace kelvarion::bench {

// argv[i] read as an integer of at least 1, or `fallback` when there are not that many arguments.
inline int positive_arg(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::max(1, std::atoi(argv[i])) : fallback;
}

// Seconds of each of `reps` runs of f, ascending.
inline std::vector<double> sorted_seconds(int reps, const std::function<void()>& f) {
  std::vector<double> secs;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    secs.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(secs.begin(), secs.end());
  return secs;
}

// Median seconds of `reps` runs of f.
inline double median_seconds(int reps, const std::function<void()>& f) {
  const std::vector<double> secs = sorted_seconds(reps, f);
  return secs[secs.size() / 2];
}

// The numeric rating columns of freMTPL2freq, with the claim counts and exposures beside them.
struct FrequencyData {
  CsvTable table;
  std::vector<std::string> names = {"VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"};
  std::vector<std::vector<float>> columns;

  const std::vector<float>& y() const { return table.float_column("ClaimNb"); }
  const std::vector<float>& exposure() const { return table.float_column("Exposure"); }
};

// Throws std::runtime_error when the file cannot be read or lacks a column.
inline FrequencyData load_frequency(const std::string& path) {
  FrequencyData d;
  d.table = load_csv_gz(path);
  for (const auto& n : d.names) d.columns.push_back(d.table.float_column(n));
  return d;
}

// The categorical rating columns of freMTPL2freq, encoded by target statistics when a case asks for them.
inline const std::vector<std::string> CATEGORICAL_COLUMNS = {"Area", "VehBrand", "VehGas", "Region"};

// A binned training matrix and the categorical encoders serving would need.
struct FitData {
  data::BinnedMatrix matrix;
  cat::CatEncoderStore encoders;
};

// The numeric columns binned with the default options, on a pool of `threads`.
inline FitData numeric_fit_data(const FrequencyData& d, std::size_t threads) {
  FitData out;
  util::Pool(threads).run([&] { out.matrix = data::bin::bin_columns(d.columns, std::nullopt, data::BinConfig{}, 0); });
  return out;
}

// The numeric columns, then the categorical ones through k-fold target statistics (the default encoding
// options), fitted against the claim counts with the exposures, on a pool of `threads`.
inline FitData categorical_fit_data(const FrequencyData& d, std::span<const float> y, const engine::FitSpec& spec,
                                    std::size_t threads) {
  std::vector<data::bin::NumericColumn> numeric;
  for (std::size_t j = 0; j < d.columns.size(); ++j) {
    numeric.push_back({d.columns[j], data::FeatureId{static_cast<std::uint32_t>(j)}});
  }
  static const cat::TsConfig ts;
  std::vector<data::LabelColumn> labels;
  for (const auto& name : CATEGORICAL_COLUMNS) {
    labels.push_back(data::LabelColumn::from_labels(d.table.string_column(name)));
  }
  std::vector<data::bin::CatTrainColumn> categorical;
  for (std::size_t j = 0; j < labels.size(); ++j) {
    categorical.push_back({labels[j], std::cref(ts), data::FeatureId{static_cast<std::uint32_t>(d.columns.size() + j)},
                           cat::TsEncodingId{0}});
  }
  FitData out;
  util::Pool(threads).run([&] {
    data::bin::TrainBinning binned =
        data::bin::bin_train_columns(numeric, categorical, y, std::nullopt, spec.exposure, data::BinConfig{}, 0);
    out.matrix = std::move(binned.train);
    out.encoders = cat::CatEncoderStore{std::move(binned.encoders)};
  });
  return out;
}

// The training deviance of a fitted model: its raw scores on the training codes with the exposure offset.
inline double training_deviance(const engine::Model& model, const data::BinnedMatrix& matrix, std::span<const float> y,
                                const engine::FitSpec& spec) {
  std::vector<float> offset;
  if (spec.exposure) {
    for (const float e : *spec.exposure) offset.push_back(std::log(e));
  }
  std::vector<float> raw(matrix.n_rows);
  if (spec.exposure) {
    model.score_trees(matrix, std::span<const float>(offset), raw);
  } else {
    model.score_trees(matrix, std::nullopt, raw);
  }
  const std::vector<float> ones(matrix.n_rows, 1.0f);
  return static_cast<double>(spec.loss->deviance(y, raw, ones));
}

// `n_trees` trees (depth 3 by default) at learning rate 0.05.
inline engine::Config frequency_config(int n_trees) {
  engine::Config config;
  config.n_trees = static_cast<std::uint32_t>(n_trees);
  config.learning_rate = 0.05f;
  return config;
}

// Poisson claim counts with the exposure, interactions up to order 3.
inline engine::FitSpec frequency_spec(std::span<const float> exposure) {
  engine::FitSpec spec;
  spec.loss = std::make_shared<loss::Poisson>();
  spec.exposure = exposure;
  spec.interaction.max_order = 3;
  return spec;
}

}  // namespace kelvarion::bench
