// Set-up the benchmarks share: positive integer arguments, timing of repeated runs, and the Poisson
// claim-frequency fit (numeric columns of freMTPL2freq, exposure, 0.05 learning rate, order-3 interactions).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/csv.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "loss/poisson.h"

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
