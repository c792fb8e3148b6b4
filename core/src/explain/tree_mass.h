// The mass of each tree under the reference weights, for the MassConservation check: the sum over every cell
// of the tree's support, in row-major order, of the cell's joint weight times the leaf the tree gives it.
// Trees of one three-feature support are summed side by side, one cell after another for all of them, so that
// each tree's long chain of additions overlaps the others'.
#pragma once

#include <vector>

#include "engine/model.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/step_sums.h"

namespace kelvarion::explain {

// One mass per tree, in model order. A tree's cells are walked with the last position fastest; the joint
// weight of a cell is ((1.0 x w0) x w1) x w2, a position beyond the support counting as one cell of weight
// 1.0, and the tree's mass accumulates joint weight x leaf (the f32 leaf widened) from 0.0. The trees are laid
// out in model order first, so the first tree that cannot be read raises its error: internal "mass: oblivious
// leaf index escaped 0..8" for more than three levels, "mass cell escaped axis weights" for an axis longer
// than its weights, and the errors of tree_support, the merged grids and the weight cache.
std::vector<double> tree_masses(const engine::Model& model, const MergedGrids& grids, const WeightCache& weights);
// The same with the lanes summed by a given kernel (which must be available).
std::vector<double> tree_masses_with(LaneKernel kernel, const engine::Model& model, const MergedGrids& grids,
                                     const WeightCache& weights);

// The masses the MassConservation check compares: a tree whose support is large beside its cells per axis takes
// its mass from the weights of its splits' sides (see side_mass in the source), which rounds within the bound
// of the walk and costs the cells of its axes, not their product; any other tree's is tree_masses'. The errors
// are tree_masses'.
std::vector<double> check_masses(const engine::Model& model, const MergedGrids& grids, const WeightCache& weights);

}  // namespace kelvarion::explain
