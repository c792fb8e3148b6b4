/*
 * Greedy ensemble selection over a grid of single boosting runs. Rows are split once into a
 * training part and a held-out part by seeded keys. Library member i takes its settings from i
 * read as a mixed-radix number over the grid lists, is fitted on the training rows, and is scored
 * on the held-out rows. For each selection bag, a bootstrap of held-out positions drives a forward
 * selection with replacement, and the pick counts, averaged over the bags, become the soup weights
 * of the members.
 */
#include "engine/boost/greedy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "data/exposure.h"
#include "engine/boost/run.h"
#include "engine/boost/soup.h"
#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/float_order.h"

namespace kelvarion::engine::boost {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();

// The digit of one list; r moves on to the next list.
template <class T>
T take_digit(const std::vector<T>& list, std::uint64_t& r) {
  // Reads i as a mixed-radix number, with list sizes as the radices. For example, sizes 2 and 3
  // with i = 5 give index 1 (r becomes 2), then index 2 (r becomes 0).
  if (list.empty()) throw PbError::invalid_config("HpGrid candidate lists must be non-empty");
  const std::uint64_t len = list.size();
  // The modulo also wraps an i past the grid's size back onto earlier settings.
  const T value = list[r % len];
  r /= len;
  return value;
}

bool any_list_empty(const boosters::HpGrid& g) {
  return g.max_bin.empty() || g.lambda.empty() || g.learning_rate.empty() || g.n_trees.empty() ||
         g.max_interaction_order.empty() || g.random_strength.empty();
}

// (current * s + raw) / (s + 1) per holdout position, each step rounded to f32.
std::vector<float> mix_raw(std::span<const float> current, std::span<const float> raw, std::uint32_t s) {
  if (raw.size() != current.size()) throw PbError::shape_mismatch("GreedySelect raw vectors have different lengths");
  std::vector<float> out;
  util::reserve_vec(out, current.size(), "GreedySelect raw mix");
  const float steps = static_cast<float>(s);
  // s + 1 is formed in u64, so s at the u32 maximum does not wrap to 0.
  const float steps_next = static_cast<float>(static_cast<std::uint64_t>(s) + 1);
  for (std::size_t j = 0; j < current.size(); ++j) {
    // Turns the mean of s picks into the mean of s + 1. For example, current 0.4 with s = 3 and
    // raw 0.8 gives (1.2 + 0.8) / 4 = 0.5.
    const float scaled = current[j] * steps;
    const float sum = scaled + raw[j];
    const float mixed = sum / steps_next;
    if (!std::isfinite(mixed)) throw PbError::invalid_input("GreedySelect mixed raw score is not finite");
    out.push_back(mixed);
  }
  return out;
}

// Positions in the holdout drawn with replacement for selection bag b, in draw order.
std::vector<std::uint32_t> selection_bootstrap(std::uint64_t seed, std::uint64_t b, std::size_t n_hold) {
  // The bound keeps each drawn position within the u32 range of the stored values.
  if (n_hold > U32_MAX) throw PbError::invalid_input("GreedySelect bootstrap supports at most u32::MAX rows");
  std::vector<std::uint32_t> rows;
  util::reserve_vec(rows, n_hold, "GreedySelect bootstrap");
  for (std::uint64_t j = 0; j < n_hold; ++j) {
    // The values are positions in the holdout vectors, not row numbers of the full matrix, and a
    // position may appear more than once.
    rows.push_back(static_cast<std::uint32_t>(util::draw_key(seed, util::SALT_BOOST, b, j) % n_hold));
  }
  return rows;
}

void count_pick(std::vector<std::uint32_t>& counts, std::size_t c) {
  // A count at the u32 maximum stops the run instead of wrapping to 0.
  if (counts[c] == std::numeric_limits<std::uint32_t>::max()) fail_internal("GreedySelect count overflow");
  ++counts[c];
}

}  // namespace

// max_bin is the fastest-varying digit and random_strength the slowest.
MemberSettings member_settings(const boosters::HpGrid& grid, std::uint64_t i) {
  std::uint64_t r = i;
  MemberSettings m;
  m.max_bin = take_digit(grid.max_bin, r);
  m.lambda = take_digit(grid.lambda, r);
  m.learning_rate = take_digit(grid.learning_rate, r);
  m.n_trees = take_digit(grid.n_trees, r);
  m.max_interaction_order = take_digit(grid.max_interaction_order, r);
  m.random_strength = take_digit(grid.random_strength, r);
  return m;
}

std::uint64_t member_seed(std::uint64_t seed, std::uint64_t i, std::uint16_t max_bin) {
  return util::draw_key(seed, util::SALT_BOOST, i, i + max_bin);
}

// Every row gets a seeded key, and the rows with the n_hold smallest keys are held out; the stable
// sort keeps row order among equal keys. n_hold = min(n − 1, max(n / 5, 1)), so n = 2 gives 1 and
// 1, and n = 10 gives 2 held out and 8 for training. Both lists come back in ascending row order.
HoldoutSplit carve_holdout(std::uint64_t seed, std::uint32_t n) {
  if (n < 2) throw PbError::invalid_input("GreedySelect requires at least two rows for a held-out deviance split");
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  util::reserve_vec(keyed, n, "GreedySelect holdout key");
  for (std::uint32_t i = 0; i < n; ++i) {
    keyed.emplace_back(util::draw_key(seed, util::SALT_BOOST, 0, i), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint32_t n_hold = std::min(n - 1, std::max<std::uint32_t>(n / 5, 1));

  HoldoutSplit split;
  util::reserve_vec(split.holdout, n_hold, "GreedySelect holdout row");
  util::reserve_vec(split.train, n - n_hold, "GreedySelect training row");
  for (std::uint32_t k = 0; k < n; ++k) (k < n_hold ? split.holdout : split.train).push_back(keyed[k].second);
  std::sort(split.holdout.begin(), split.holdout.end());
  std::sort(split.train.begin(), split.train.end());
  return split;
}

LibraryMember fit_library_member(const LibraryPlan& plan, std::uint64_t i) {
  const MemberSettings s = member_settings(plan.grid, i);

  // The config is copied per member, so the overrides never reach the base, and validate checks
  // each grid combination.
  Config config = plan.base_config;
  config.lambda = s.lambda;
  config.learning_rate = s.learning_rate;
  config.n_trees = s.n_trees;
  config.random_strength = s.random_strength;
  config.validate();

  FitSpec spec = plan.spec;
  spec.interaction.max_order = s.max_interaction_order;
  // The spec's weight and exposure span the full rows, so they are cleared and pointed at the
  // training subset's own copies.
  spec.weight.reset();
  spec.exposure.reset();
  if (plan.train.weight) spec.weight = std::span<const float>(*plan.train.weight);
  if (plan.train.exposure) spec.exposure = std::span<const float>(*plan.train.exposure);
  spec.seed = member_seed(plan.spec.seed, i, s.max_bin);

  LibraryMember member;
  member.model = fit_single(config, plan.train.matrix, plan.train.y, spec, plan.encoders);
  // The objective is checked only after the member has been fitted.
  if (!plan.spec.loss) throw PbError::invalid_config("fit specification has no objective");

  // The holdout targets are outcomes at their own exposures, as the training targets were: the raw scores
  // that are judged against them carry the same offset the runs fitted with.
  member.raw = util::alloc_vec<float>(plan.holdout.matrix.n_rows, "GreedySelect holdout raw", 0.0f);
  // The member's raw scores on the held-out rows are written in place, with the held-out offset
  // when there is one.
  member.model.score_trees(plan.holdout.matrix, plan.holdout_offset, member.raw);
  member.deviance =
      static_cast<double>(plan.spec.loss->deviance(plan.holdout.y, member.raw, plan.holdout_weight));
  return member;
}

// Each bag's counts sum to n_lib: the seed counts 1 and each of the n_lib − 1 steps adds one pick.
// So every bag adds weights summing to 1, and after averaging over the bags the weights sum to 1
// up to rounding. For example, with four members, seed 2 and picks 2, 0, 2, a bag adds 0.25, 0,
// 0.75, 0.
std::vector<double> greedy_selection_weights(std::span<const LibraryMember> library, std::span<const float> y_hold,
                                             std::span<const float> w_hold, const loss::Loss& objective,
                                             std::uint64_t seed, std::uint16_t selection_bags,
                                             std::uint8_t seed_top_n) {
  const std::size_t n_lib = library.size();
  if (n_lib == 0) throw PbError::invalid_config("GreedySelect requires at least one library member");
  // seed_top_n may not exceed the library, since the seed pick reads the first seed_top_n entries
  // of the rank.
  if (selection_bags == 0 || seed_top_n == 0 || seed_top_n > n_lib) {
    throw PbError::invalid_config("GreedySelect selection_bags and seed_top_n are inconsistent");
  }

  std::vector<std::size_t> rank = util::alloc_vec<std::size_t>(n_lib, "GreedySelect rank");
  for (std::size_t c = 0; c < n_lib; ++c) rank[c] = c;
  // Members are ranked by holdout deviance in util::total_less order, and the stable sort keeps
  // index order among equal deviances.
  std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
    return util::total_less(library[a].deviance, library[b].deviance);
  });

  const std::size_t n_hold = y_hold.size();
  if (n_hold == 0) throw PbError::invalid_input("GreedySelect holdout set must be non-empty");

  std::vector<double> weights = util::alloc_vec<double>(n_lib, "GreedySelect weight", 0.0);
  std::vector<std::uint32_t> counts;
  for (std::uint64_t b = 0; b < selection_bags; ++b) {
    const std::vector<std::uint32_t> boot = selection_bootstrap(seed, b, n_hold);
    // Counts restart for every bag; only the weights carry over.
    counts = util::alloc_vec<std::uint32_t>(n_lib, "GreedySelect count", 0);

    // Seed pick: the best of the top-ranked members on this bootstrap.
    std::size_t seed_member = rank[0];
    double seed_dev = INF;
    for (std::size_t k = 0; k < seed_top_n; ++k) {
      const std::size_t c = rank[k];
      const double dev = deviance_for_rows(objective, y_hold, library[c].raw, w_hold, boot);
      // A tie in bootstrap deviance goes to the lower member index.
      if (dev < seed_dev || (dev == seed_dev && c < seed_member)) {
        seed_member = c;
        seed_dev = dev;
      }
    }
    counts[seed_member] = 1;
    // The mixture starts as a copy of the seed member's raw scores, so the library entry stays
    // intact.
    std::vector<float> current = util::with_alloc("GreedySelect raw mix", [&] { return library[seed_member].raw; });

    // s is the number of picks already in the mixture, which makes mix_raw give each pick equal
    // weight.
    for (std::uint32_t s = 1; s < n_lib; ++s) {
      std::size_t best = 0;
      double best_dev = INF;
      std::vector<float> best_mix;
      // When no candidate scores below +inf (all infinite or NaN), member 0 is picked, as the running best
      // starts with it; the step still makes its pick and the mixture never goes empty.
      std::vector<float> fallback_mix;
      for (std::size_t c = 0; c < n_lib; ++c) {
        util::check_cancel();
        // Every member is a candidate at every step, so the same member can be picked many times.
        std::vector<float> candidate = mix_raw(current, library[c].raw, s);
        const double dev = deviance_for_rows(objective, y_hold, candidate, w_hold, boot);
        // Only a strictly lower deviance replaces the best, so ties keep the earlier member.
        if (dev < best_dev) {
          best = c;
          best_dev = dev;
          best_mix = std::move(candidate);
        } else if (c == 0) {
          fallback_mix = std::move(candidate);
        }
      }
      if (!(best_dev < INF)) best_mix = std::move(fallback_mix);
      count_pick(counts, best);
      current = std::move(best_mix);
    }

    for (std::size_t c = 0; c < n_lib; ++c) {
      // Counts are divided by n_lib here and by the number of bags after the loop.
      weights[c] += static_cast<double>(counts[c]) / static_cast<double>(n_lib);
    }
  }
  for (double& w : weights) w /= static_cast<double>(selection_bags);
  return weights;
}

Model fit_greedy_select(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                        const FitSpec& spec, const boosters::EnsembleSpec::GreedySelect& greedy,
                        const cat::CatEncoderStore& encoders) {
  validate_ensemble_fit_inputs(config, matrix, y.size(), spec);
  Config base = config;
  // The members must be single runs, so the ensemble kind of the copied config is set to Single.
  base.ensemble.value = boosters::EnsembleSpec::Single{};

  // The split depends only on the seed and the row count, so all members share the same training
  // and held-out rows.
  const HoldoutSplit split = carve_holdout(spec.seed, matrix.n_rows);
  const OwnedFitData train = row_subset(matrix, y, spec.weight, spec.exposure, split.train);
  const OwnedFitData holdout = row_subset(matrix, y, spec.weight, spec.exposure, split.holdout);
  const std::size_t n_hold = split.holdout.size();
  // Without weights, held-out rows weigh 1 each.
  const std::vector<float> holdout_weight =
      holdout.weight ? *holdout.weight : util::alloc_vec<float>(n_hold, "GreedySelect holdout weight", 1.0f);
  std::optional<std::vector<float>> offset;
  if (holdout.exposure) offset = data::exposure::compute_offset(*holdout.exposure, n_hold);

  std::vector<LibraryMember> library;
  util::reserve_vec(library, greedy.library_size, "GreedySelect library");
  // Checked only when members will be fitted; with library_size 0, greedy_selection_weights
  // refuses the empty library.
  if (greedy.library_size > 0 && any_list_empty(greedy.grid)) {
    throw PbError::invalid_config("HpGrid candidate lists must be non-empty");
  }
  const LibraryPlan plan{.base_config = base,
                         .grid = greedy.grid,
                         .spec = spec,
                         .train = train,
                         .holdout = holdout,
                         .holdout_weight = holdout_weight,
                         .holdout_offset = offset ? std::optional<std::span<const float>>(*offset) : std::nullopt,
                         .encoders = encoders};
  // Members are fitted one after another in grid index order, each with its own seed.
  for (std::uint64_t i = 0; i < greedy.library_size; ++i) library.push_back(fit_library_member(plan, i));

  if (!spec.loss) throw PbError::invalid_config("fit specification has no objective");
  const std::vector<double> weights = greedy_selection_weights(library, holdout.y, holdout_weight, *spec.loss,
                                                               spec.seed, greedy.selection_bags, greedy.seed_top_n);

  std::vector<WeightedModel> members;
  util::reserve_vec(members, library.size(), "GreedySelect soup");
  for (std::size_t c = 0; c < library.size(); ++c) {
    // Members with weight 0 never enter the soup. Models are moved out, so the library is cleared
    // right after.
    if (weights[c] > 0.0) members.push_back(WeightedModel{std::move(library[c].model), weights[c]});
  }
  library.clear();
  return soup_models(members);
}

}  // namespace kelvarion::engine::boost
