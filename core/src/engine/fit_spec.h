// The per-fit inputs beside the data (objective, weights, exposures, monotone map, interaction policy,
// credibility floor, seed) and the three checks the boosting driver runs before any numeric work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "constraints/credibility.h"
#include "data/mod.h"
#include "engine/config.h"

namespace kelvarion::loss {
class Loss;
}

namespace kelvarion::engine {

// Raw features that may share one tree.
using FeatureGroup = std::vector<data::FeatureId>;

struct InteractionPolicy {
  // When present, the features of one tree must fit inside one group.
  std::optional<std::vector<FeatureGroup>> groups;
  // Cell budget of the tables one tree may create; beyond it the growth penalty applies.
  std::uint64_t table_budget_cells = 2'000'000;
  float table_budget_beta = 0.5f;
  // Largest number of distinct features per tree (1..=3); tree depth is min(max_order, 3).
  std::uint8_t max_order = 3;
  bool operator==(const InteractionPolicy&) const = default;
};

// Monotone direction codes as the caller gives them: 0 increasing, 1 decreasing; any other code leaves an axis
// free (3 marks an unconstrained axis once the map is resolved to axes).
inline constexpr std::uint8_t MONOTONE_INCREASING = 0;
inline constexpr std::uint8_t MONOTONE_DECREASING = 1;

// Borrowed for one fit: the weight and exposure views must outlive it.
struct FitSpec {
  InteractionPolicy interaction;
  // The objective. Single-output fits read it; the multiclass fit carries one it does not use. The checks
  // below do not look at it: a driver that calls it must refuse a missing one.
  std::shared_ptr<const loss::Loss> loss;
  std::optional<std::span<const float>> weight;    // absent: 1.0 for every row
  std::optional<std::span<const float>> exposure;  // becomes a log offset
  // Keyed by default feature name ("f0", "f1", ...), iterated in byte order of the names.
  std::map<std::string, std::uint8_t> monotone;
  constraints::CredibilityFloor credibility;
  std::uint64_t seed = 0;
};

}  // namespace kelvarion::engine

namespace kelvarion::engine::boost {

// Throws InvalidConfig with the first broken rule of the interaction policy, then of the credibility floor.
void validate_fit_spec(const FitSpec& spec);

// Throws the first inconsistency of the matrix: lengths (shape kind), then column by column its length,
// its grid and its codes.
void validate_binned_matrix(const data::BinnedMatrix& matrix);

// The combined check of ensemble fits: configuration, fit specification, matrix, then the lengths of y,
// weights and exposures against the row count.
void validate_ensemble_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t y_len,
                                  const FitSpec& spec);

}  // namespace kelvarion::engine::boost
