// A model's correction read at the checks' points with its tables folded per set of model axes first, so that a
// point costs the distinct sets, not the tables: thousands of one-cell tables over a few features read as a
// few lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model.h"

namespace kelvarion::explain {

class CorrectionGroups {
 public:
  // Every table of the model's correction joins the group of its axes (groups in the order of their first
  // table). A group's lookup has one cell per combination of bin classes, a class of an axis being the bins that
  // every table of the group sends to the same cell; each cell holds the group's tables' values added from 0.0
  // in table order. A group whose lookup would hold more cells than its tables' values together is split into
  // one group per table, so the lookups never hold more than the correction itself. Not usable (every read goes
  // to Model::correction_delta) without a correction, or when a table's layout does not hold together (shape,
  // maps or values of other lengths, a cell beyond its axis, an axis beyond `row_len`).
  CorrectionGroups(const engine::Model& model, std::size_t row_len);

  bool usable() const { return usable_; }

  // The correction at a row of model bins (Model::correction_delta's for a row of another length than row_len): the groups' values added from 0.0 in group order.
  // With one group, the bits of Model::correction_delta; else its tables' values in another order, within the
  // same rounding bound (each of the additions has its partial sum within the sum of the tables' largest
  // values). A bin beyond some table's map is read by Model::correction_delta, which raises its error.
  double operator()(std::span<const std::uint8_t> row) const;

 private:
  static constexpr std::uint32_t NO_CLASS = UINT32_MAX;

  struct Group {
    std::vector<std::uint32_t> axes;
    std::vector<std::uint32_t> classes;  // axis position j, bin b at j * 256 + b: the bin's class or NO_CLASS
    std::vector<std::uint32_t> extent;   // classes per axis position
    std::vector<double> values;          // row-major over the classes
  };

  const engine::Model* model_;
  std::size_t row_len_ = 0;
  std::vector<Group> groups_;
  bool usable_ = false;
};

}  // namespace kelvarion::explain
