/*
 * Checks a BoosterConfig against the ranges its options need and throws PbError::invalid_config
 * with a message naming the first broken rule. validate() looks at refit first, then only the
 * ensemble variant that is active, then DART and random_strength. That order fixes which error is
 * reported when a config breaks several rules.
 */
#include "boosters/config.h"

#include <cmath>

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::boosters {

namespace {

// Marked noreturn so each check can call it from a bare if with no following return.
[[noreturn]] void refuse(std::string text) { throw PbError::invalid_config(std::move(text)); }

// -0.0 passes: it compares equal to 0.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
// NaN fails both helpers because isfinite rejects it before any comparison.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

void validate_outer_bag(const EnsembleSpec::OuterBag& bag) {
  if (bag.n_bags == 0) refuse("OuterBag n_bags must be > 0");
  // No upper bound: a subsample above 1 draws more rows than the data holds.
  if (!finite_positive(bag.bag_subsample)) refuse("OuterBag bag_subsample must be finite and > 0");
  if (bag.cell_refit) {
    if (!finite_positive(bag.cell_refit->base)) refuse("OuterBag cell_refit base must be finite and > 0");
    if (!finite_non_negative(bag.cell_refit->gamma)) refuse("OuterBag cell_refit gamma must be finite and >= 0");
    // One bag leaves no rows out, so there is no out-of-bag residual for the cell correction.
    if (bag.n_bags == 1) refuse("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
  }
}

void validate_greedy_select(const EnsembleSpec::GreedySelect& g) {
  if (g.library_size == 0) refuse("GreedySelect library_size must be > 0");
  if (g.selection_bags == 0) refuse("GreedySelect selection_bags must be > 0");
  // Seeding cannot pick more runs than the library holds: with library_size 4, seed_top_n may be 1
  // to 4.
  if (g.seed_top_n == 0 || g.seed_top_n > g.library_size) refuse("GreedySelect seed_top_n must be in 1..=library_size");
  const HpGrid& grid = g.grid;
  // Every candidate list needs at least one value, since each library member takes one entry from
  // each list.
  if (grid.max_bin.empty() || grid.lambda.empty() || grid.learning_rate.empty() || grid.n_trees.empty() ||
      grid.max_interaction_order.empty() || grid.random_strength.empty()) {
    refuse("HpGrid candidate lists must be non-empty");
  }
  for (std::uint16_t v : grid.max_bin) {
    if (v < 2 || v > 254) refuse(util::str("HpGrid max_bin must be in 2..=254, got ", v));
  }
  for (float v : grid.lambda) {
    if (!finite_non_negative(v)) refuse(util::str("HpGrid lambda must be finite and >= 0, got ", v));
  }
  for (float v : grid.learning_rate) {
    if (!finite_positive(v)) refuse(util::str("HpGrid learning_rate must be finite and > 0, got ", v));
  }
  for (std::uint32_t v : grid.n_trees) {
    if (v == 0) refuse("HpGrid n_trees must be > 0");
  }
  for (std::uint8_t v : grid.max_interaction_order) {
    if (v < 1 || v > 3) refuse(util::str("HpGrid max_interaction_order must be in 1..=3, got ", v));
  }
  for (float v : grid.random_strength) {
    if (!finite_non_negative(v)) refuse(util::str("HpGrid random_strength must be finite and >= 0, got ", v));
  }
}

}  // namespace

void BoosterConfig::validate() const {
  if (refit) {
    if (!finite_non_negative(refit->l2)) refuse(util::str("refit l2 must be finite and >= 0, got ", refit->l2));
    if (refit->max_iter == 0) refuse("refit max_iter must be > 0");
    if (refit->every_k_trees && *refit->every_k_trees == 0) refuse("refit every_k_trees must be > 0 when set");
  }
  if (const auto* bag = ensemble.outer_bag()) validate_outer_bag(*bag);
  if (const auto* g = ensemble.greedy_select()) validate_greedy_select(*g);
  if (dart) {
    const float rate = dart->drop_rate;
    // Written as a negated conjunction so NaN is refused: 0.0 and 0.999 pass, while 1.0 and -0.1
    // do not.
    if (!(std::isfinite(rate) && rate >= 0.0f && rate < 1.0f)) {
      refuse(util::str("DART drop_rate must be finite and in [0, 1), got ", rate));
    }
    // DART combined with either kind of acceleration is rejected whatever the drop rate.
    if (acceleration) refuse("DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline");
  }
  if (!finite_non_negative(random_strength)) {
    refuse(util::str("random_strength must be finite and >= 0, got ", random_strength));
  }
}

}  // namespace kelvarion::boosters
