// A synthetic motor book for large-fit benchmarks: Poisson claim counts with exposure, five numeric rating
// factors and four categorical ones of 5, 11, 22 and 200 levels. Row i depends on i alone (a counter-based
// generator), so any row count gives the same first rows and the same book on every run and machine.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data/labels.h"

namespace kelvarion::bench {

struct SyntheticBook {
  std::vector<std::string> numeric_names = {"DriverAge", "VehicleAge", "VehiclePower", "BonusMalus", "Density"};
  std::vector<std::vector<float>> numeric;
  std::vector<std::string> categorical_names = {"Area", "Fuel", "Region", "Brand"};
  std::vector<data::LabelColumn> categorical;  // codes into each column's table of distinct labels
  std::vector<float> y;
  std::vector<float> exposure;
};

inline constexpr std::uint32_t SYNTHETIC_LEVELS[4] = {5, 11, 22, 200};

namespace synthetic_detail {

inline std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Uniform in [0, 1) from draw `k` of row `i`.
inline double unit(std::uint64_t i, std::uint64_t k) {
  return static_cast<double>(splitmix(i * 16 + k) >> 11) * 0x1.0p-53;
}

// Poisson draw of mean `lambda` by inversion of one uniform (means here are well below 1).
inline float poisson(double lambda, double u) {
  double p = std::exp(-lambda);
  double cdf = p;
  int k = 0;
  while (u > cdf && k < 50) {
    ++k;
    p *= lambda / k;
    cdf += p;
  }
  return static_cast<float>(k);
}

}  // namespace synthetic_detail

inline SyntheticBook make_synthetic_book(std::size_t rows) {
  using synthetic_detail::unit;
  SyntheticBook b;
  b.numeric.assign(5, std::vector<float>(rows));
  b.y.resize(rows);
  b.exposure.resize(rows);
  b.categorical.resize(4);
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::uint32_t l = 0; l < SYNTHETIC_LEVELS[c]; ++l) {
      b.categorical[c].labels.push_back(b.categorical_names[c] + "_" + std::to_string(l));
    }
    b.categorical[c].codes.resize(rows);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const double driver_age = std::floor(18.0 + 72.0 * unit(i, 0));
    const double vehicle_age = std::floor(25.0 * unit(i, 1) * unit(i, 1));
    const double power = std::floor(4.0 + 11.0 * unit(i, 2));
    const double bonus = std::floor(50.0 + 180.0 * std::pow(unit(i, 3), 4.0));
    // Continuous, as a density or a sum insured is: nearly every row has a value of its own.
    const double density = std::exp(1.0 + 9.0 * unit(i, 4));
    b.numeric[0][i] = static_cast<float>(driver_age);
    b.numeric[1][i] = static_cast<float>(vehicle_age);
    b.numeric[2][i] = static_cast<float>(power);
    b.numeric[3][i] = static_cast<float>(bonus);
    b.numeric[4][i] = static_cast<float>(density);
    double eta = -2.6 + 0.9 * std::exp(-(driver_age - 18.0) / 8.0) + 0.01 * (bonus - 50.0) +
                 0.08 * std::log(density) - 0.02 * vehicle_age + 0.03 * (power - 4.0);
    for (std::size_t c = 0; c < 4; ++c) {
      // Skewed level frequencies, as real books have: low codes are common, high ones rare.
      const double u = unit(i, 5 + c);
      const auto level = static_cast<std::uint32_t>(u * u * SYNTHETIC_LEVELS[c]);
      b.categorical[c].codes[i] = level;
      eta += 0.25 * std::sin(1.7 * level + static_cast<double>(c));
    }
    const double exposure = 0.05 + 0.95 * unit(i, 9);
    b.exposure[i] = static_cast<float>(exposure);
    b.y[i] = synthetic_detail::poisson(exposure * std::exp(eta), unit(i, 10));
  }
  return b;
}

}  // namespace kelvarion::bench
