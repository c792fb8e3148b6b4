// A model's trees read at the checks' points with the trees over one small set of model axes folded into one
// lookup first, so that a point costs the distinct sets, not the trees, wherever a set's cells are few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model.h"
#include "explain/step_sums.h"

namespace kelvarion::explain {

// Sets of at most this many cells (bin classes per axis multiplied) are folded, together at most
// TREE_GROUP_TOTAL_CELLS (1 MB of values): more cells than points would cost more to fill than the points
// save, and the lookups stay small beside the explanation's own tables.
inline constexpr std::uint64_t TREE_GROUP_CELLS = std::uint64_t{1} << 16;
inline constexpr std::uint64_t TREE_GROUP_TOTAL_CELLS = std::uint64_t{1} << 17;
// A lookup read for a batch of points costs about what a dozen trees' steps in lanes cost: fewer trees than
// this stay steps.
inline constexpr std::size_t TREE_GROUP_MIN_TREES = 16;

class TreeGroups {
 public:
  TreeGroups() = default;
  // `codes` holds every tree's step in model order (tree_step, levels reading the model axes). Sets of
  // TREE_GROUP_MIN_TREES trees or more whose classes fit the limits are folded, the sets with the most trees first: a class of an
  // axis is the bins on which every level of the set's trees reading that axis takes the same side, and each
  // cell of a set's lookup holds its trees' values at the cell's bins added from 0.0 in model order. The other
  // trees stay steps, in model order, those with the same tests merged into the first of them
  // (merge_identical_steps).
  TreeGroups(const engine::Model& model, std::span<const StepCode> codes);

  // The steps of the trees no lookup holds, in model order, twins merged into the first of them.
  std::span<const StepCode> rest() const { return rest_; }

  // acc[i] += each lookup's value at lane i, the lookups in order; `lanes` as sum_steps reads them.
  void add_lanes(const std::uint8_t* lanes, std::span<double> acc) const;
  // v += each lookup's value at a row of model bins, the lookups in order.
  double add_row(double v, const std::uint8_t* row) const;

 private:
  struct Group {
    std::vector<std::uint32_t> axes;
    std::vector<std::uint32_t> classes;  // axis position j, bin b at j * 256 + b
    std::vector<std::uint32_t> stride;   // per axis position, in the row-major values
    std::vector<double> values;
  };
  std::vector<Group> groups_;
  std::vector<StepCode> rest_;
};

}  // namespace kelvarion::explain
