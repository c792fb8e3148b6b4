// Ensemble-level training options: what one fit produces (single run, outer bag, greedy selection),
// fully corrective refits, DART, momentum, split-score noise and reanchoring, with their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kelvarion::boosters {

// Settings handed to the out-of-bag cell correction of an outer bag.
struct CellRefitSpec {
  double base = 1.0;
  double gamma = 2.0;
  bool operator==(const CellRefitSpec&) const = default;
};

// Candidate settings of a greedy-selection library. Member i takes its values by mixed-radix decomposition
// of i over the lists in this declaration order.
struct HpGrid {
  std::vector<std::uint16_t> max_bin;
  std::vector<float> lambda;
  std::vector<float> learning_rate;
  std::vector<std::uint32_t> n_trees;
  std::vector<std::uint8_t> max_interaction_order;
  std::vector<float> random_strength;
  bool operator==(const HpGrid&) const = default;
};

struct EnsembleSpec {
  // One boosting run.
  struct Single {
    bool operator==(const Single&) const = default;
  };
  // Bagged runs merged by a model soup, optionally corrected by out-of-bag cell tables.
  struct OuterBag {
    std::uint16_t n_bags = 1;
    float bag_subsample = 1.0f;
    std::optional<CellRefitSpec> cell_refit;
    bool operator==(const OuterBag&) const = default;
  };
  // A library of runs over a hyper-parameter grid, weighted by greedy forward selection.
  struct GreedySelect {
    HpGrid grid;
    std::uint16_t library_size = 1;
    std::uint16_t selection_bags = 1;
    std::uint8_t seed_top_n = 1;
    bool operator==(const GreedySelect&) const = default;
  };

  // Variant order is fixed: Single (0), OuterBag (1), GreedySelect (2).
  std::variant<Single, OuterBag, GreedySelect> value{Single{}};

  EnsembleSpec() = default;
  EnsembleSpec(Single s) : value(s) {}
  EnsembleSpec(OuterBag o) : value(std::move(o)) {}
  EnsembleSpec(GreedySelect g) : value(std::move(g)) {}

  bool is_single() const { return std::holds_alternative<Single>(value); }
  const OuterBag* outer_bag() const { return std::get_if<OuterBag>(&value); }
  const GreedySelect* greedy_select() const { return std::get_if<GreedySelect>(&value); }
  OuterBag* outer_bag() { return std::get_if<OuterBag>(&value); }
  GreedySelect* greedy_select() { return std::get_if<GreedySelect>(&value); }

  bool operator==(const EnsembleSpec&) const = default;
};

// Fully corrective refit of all leaf values: after every k-th tree when set, and once after the rounds.
struct RefitSpec {
  std::optional<std::uint32_t> every_k_trees;
  float l2 = 0.0f;
  std::uint8_t max_iter = 5;
  bool operator==(const RefitSpec&) const = default;
};

// Tree dropout.
struct DartSpec {
  float drop_rate = 0.0f;
  bool normalize = true;
  bool operator==(const DartSpec&) const = default;
};

// Momentum on tree weights; Agbm also grows a second tree per round. Order fixed: Nesterov (0), Agbm (1).
enum class Acceleration : std::uint8_t { Nesterov = 0, Agbm = 1 };

struct BoosterConfig {
  EnsembleSpec ensemble;
  std::optional<RefitSpec> refit;
  std::optional<DartSpec> dart;
  float random_strength = 0.0f;
  bool reanchor = false;
  std::optional<Acceleration> acceleration;

  // Throws InvalidConfig with the first broken rule; reads only.
  void validate() const;
  bool operator==(const BoosterConfig&) const = default;
};

}  // namespace kelvarion::boosters
