// Small hand-built models for the explanation tests: grids, numeric provenance and trees written out in full.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "data/mod.h"
#include "engine/model.h"
#include "explain/accumulate.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/step_sums.h"
#include "explain/tensor.h"

namespace kelvarion::explain::testing {

inline data::BorderGrid grid(std::vector<float> borders) {
  data::BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

// Numeric axes whose raw id equals the axis number.
inline std::vector<data::AxisProvenance> numeric_provenance(std::size_t n) {
  std::vector<data::AxisProvenance> p;
  for (std::size_t a = 0; a < n; ++a) p.push_back({data::FeatureId{static_cast<std::uint32_t>(a)}, data::AxisKind::numeric()});
  return p;
}

inline engine::ObliviousTree tree(std::vector<engine::Split> splits, std::array<float, 8> leaves) {
  engine::ObliviousTree t;
  t.depth = static_cast<std::uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

inline engine::Model model(std::vector<data::BorderGrid> grids, float f0,
                           std::vector<std::pair<float, engine::ObliviousTree>> trees) {
  engine::Model m;
  m.f0 = f0;
  m.provenance = numeric_provenance(grids.size());
  m.grids = std::move(grids);
  m.trees = std::move(trees);
  return m;
}

// Every model bin of every axis, enumerated row-major over the model grids (one code per axis).
template <class F>
void for_each_model_row(const engine::Model& m, F&& f) {
  std::vector<std::uint8_t> row(m.grids.size(), 0);
  while (true) {
    f(std::as_const(row));
    std::size_t k = row.size();
    while (k > 0) {
      --k;
      if (row[k] + 1 < m.grids[k].n_bins) {
        ++row[k];
        break;
      }
      row[k] = 0;
      if (k == 0) return;
    }
    if (row.empty()) return;
  }
}

// A tree's mass under product weights written out as the odometer walk over its support, one tuple at a
// time: the joint weight multiplied from 1.0 in position order, the leaf from leaf_index_for_tuple.
inline double reference_tree_mass(const engine::Model& m, const engine::ObliviousTree& t, const WeightCache& w) {
  const MergedGrids grids = MergedGrids::from_model(m);
  const FeatureSet support = tree_support(m.provenance, t.splits);
  std::vector<std::uint64_t> cells(support.size(), 0);
  std::vector<std::uint32_t> extents;
  for (const std::uint32_t f : support) extents.push_back(static_cast<std::uint32_t>(grids.axes[f].n_cells()));
  double mass = 0.0;
  do {
    double joint = 1.0;
    for (std::size_t k = 0; k < cells.size(); ++k) joint *= w.axis_weights.at(support[k]).at(cells[k]);
    const std::size_t leaf = leaf_index_for_tuple(m.provenance, t.splits, grids, support, cells);
    mass += joint * static_cast<double>(t.leaves[leaf]);
  } while (next_coord(cells, extents));
  return mass;
}

// Every lane kernel with its name, for tests that hold each (where the processor has it) to the plain loop.
inline constexpr std::pair<LaneKernel, const char*> LANE_KERNELS[] = {
    {LaneKernel::Portable, "portable"}, {LaneKernel::Avx2, "avx2"}, {LaneKernel::Avx512, "avx512"}};

}  // namespace kelvarion::explain::testing
