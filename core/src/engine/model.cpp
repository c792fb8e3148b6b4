/*
 * Builds a tree only after checking that it has one to MAX_DEPTH splits and that no two splits
 * test axes of the same raw feature.
 */
#include "engine/model.h"

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::engine {

ObliviousTree ObliviousTree::try_new(std::vector<Split> splits, const std::array<float, N_LEAVES>& leaves,
                                     std::span<const data::AxisProvenance> provenance) {
  if (splits.empty() || splits.size() > MAX_DEPTH) throw PbError::invariant_violated(Invariant::FeatureBudget);

  // At most three raw features: a fixed array is enough.
  std::array<data::FeatureId, MAX_DEPTH> seen{};
  std::size_t n_seen = 0;
  for (const Split& s : splits) {
    if (s.axis >= provenance.size()) {
      throw PbError::internal(util::str("split axis ", s.axis, " absent from provenance"));
    }
    const data::FeatureId raw = provenance[s.axis].raw;
    bool known = false;
    // A linear scan over at most MAX_DEPTH entries.
    for (std::size_t i = 0; i < n_seen; ++i) known = known || seen[i] == raw;
    if (!known) seen[n_seen++] = raw;
  }
  // Each repeat leaves n_seen one short: splits on raw features 4, 7, 4 give n_seen 2 against 3
  // splits.
  if (n_seen < splits.size()) throw PbError::invariant_violated(Invariant::FeatureBudget);

  ObliviousTree tree;
  // At most MAX_DEPTH here, so the byte cast cannot truncate.
  tree.depth = static_cast<std::uint8_t>(splits.size());
  tree.splits = std::move(splits);
  tree.leaves = leaves;
  return tree;
}

}  // namespace kelvarion::engine
