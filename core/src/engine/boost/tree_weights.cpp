/*
 * Reads and writes the per-tree alphas held in Trees, combines alpha vectors for momentum, draws
 * and applies DART drop masks, and rebuilds raw scores from the trees. Raw scores are summed per
 * row in f64 by add_tree, which maps each row to one of 8 leaves and adds or subtracts alpha times
 * that leaf's value; rows are narrowed to f32 only after a range check. One drop mask feeds both
 * raw_minus_dropped and apply_dart_normalization, and each refuses a mask whose length differs
 * from the tree count. Non-finite results are thrown as invalid input instead of being stored.
 */
#include "engine/boost/tree_weights.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "error.h"
#include "util/checked.h"
#include "util/draws.h"

namespace kelvarion::engine::boost {

namespace {

// The largest finite float, written as a double.
constexpr double F32_MAX = 3.4028234663852886e38;

bool finite_f32(float v) { return std::isfinite(v); }
bool representable(double v) { return std::isfinite(v) && std::fabs(v) <= F32_MAX; }

// Adds alpha * leaf of each row for one tree into the f64 accumulators (rows in order within the tree).
void add_tree(std::span<double> acc, const ObliviousTree& tree, const SplitColumns& cols, float alpha,
              std::span<std::uint8_t> leaf_scratch, double sign) {
  // Fills one leaf index per row; the scratch must hold at least acc.size() entries, and each
  // index selects one of the 8 precomputed contributions below.
  tree_leaves_of_rows(tree, cols, leaf_scratch);
  const double a = static_cast<double>(alpha);
  double contribution[8];
  // The 8 products are formed once per tree, so each row costs one lookup and one add.
  for (std::size_t j = 0; j < 8; ++j) contribution[j] = a * static_cast<double>(tree.leaves[j]);
  // Only the sign of `sign` is used, never its magnitude.
  if (sign < 0) {
    for (std::size_t r = 0; r < acc.size(); ++r) acc[r] -= contribution[leaf_scratch[r]];
  } else {
    for (std::size_t r = 0; r < acc.size(); ++r) acc[r] += contribution[leaf_scratch[r]];
  }
}

}  // namespace

std::vector<float> collect_tree_alphas(const Trees& trees) {
  std::vector<float> out;
  util::reserve_vec(out, trees.size(), "AGBM alpha");
  for (const auto& [alpha, tree] : trees) {
    if (!finite_f32(alpha)) throw PbError::invalid_input("AGBM tree alpha must be finite");
    out.push_back(alpha);
  }
  return out;
}

void set_tree_alphas(Trees& trees, std::span<const float> alphas) {
  if (alphas.size() != trees.size()) {
    throw PbError::shape_mismatch("AGBM alpha vector length does not match tree count");
  }
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (!finite_f32(alphas[i])) throw PbError::invalid_input("AGBM alpha must be finite");
    trees[i].first = alphas[i];
  }
}

std::vector<float> combine_alphas(std::span<const float> current, std::span<const float> previous, float m) {
  // A shorter previous vector is allowed (its missing entries count as 0); a longer one is treated
  // as an internal fault.
  if (previous.size() > current.size()) fail_internal("AGBM previous alpha vector longer than current");
  std::vector<float> out;
  util::reserve_vec(out, current.size(), "AGBM combined alpha");
  const float m_plus_one = m + 1.0f;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const float p = i < previous.size() ? previous[i] : 0.0f;
    // Example: m = 0.5, current 1.2, previous 1.0 give 1.5 * 1.2 - 0.5 * 1.0 = 1.3, computed in
    // f32 in this order.
    const float lead = m_plus_one * current[i];
    const float lag = m * p;
    const float v = lead - lag;
    if (!finite_f32(v)) throw PbError::invalid_input("AGBM combined alpha is not finite");
    out.push_back(v);
  }
  return out;
}

float momentum_for_round(std::uint32_t round) {
  const float r = static_cast<float>(round);
  // Example: round 0 gives 0, round 2 gives 1 - 0.5 = 0.5, round 8 gives 0.8; the momentum rises
  // toward 1 as rounds grow.
  const float denom = r + 2.0f;
  const float step = 2.0f / denom;
  return 1.0f - step;
}

std::vector<std::uint8_t> dart_drop_mask(std::optional<float> drop_rate, std::uint64_t seed, std::uint32_t round,
                                         std::size_t n_trees) {
  if (!drop_rate) return {};
  // The tree index goes into the draw key, so counts above the u32 range are refused up front.
  if (n_trees > std::numeric_limits<std::uint32_t>::max()) {
    throw PbError::invalid_input("DART supports at most u32::MAX trees");
  }
  auto mask = util::alloc_vec<std::uint8_t>(n_trees, "DART mask", 0);
  const double rate = static_cast<double>(*drop_rate);
  for (std::size_t t = 0; t < n_trees; ++t) {
    // Each tree's draw depends only on seed, round and tree index, so the mask does not depend on
    // the order in which trees are visited.
    const double u = util::unit_from_mix(util::draw_key(seed, util::SALT_DART, round, t));
    mask[t] = u < rate ? 1 : 0;
  }
  return mask;
}

std::vector<float> raw_minus_dropped(std::span<const float> raw, const data::BinnedMatrix& matrix,
                                     const Trees& trees, std::span<const std::uint8_t> mask) {
  if (mask.size() != trees.size()) {
    throw PbError::shape_mismatch("DART drop mask length does not match tree count");
  }
  auto out = util::with_alloc("DART raw", [&] { return std::vector<float>(raw.begin(), raw.end()); });
  // Split columns are built only for dropped trees; the others stay default and are never read.
  std::vector<SplitColumns> cols(trees.size());
  bool any = false;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (!mask[t]) continue;
    cols[t] = tree_split_columns(trees[t].second, matrix.columns);
    any = true;
  }
  auto refuse = [] { throw PbError::invalid_input("DART dropout raw is not finite/representable as f32"); };
  // With nothing dropped the copy of raw is returned, still checked so it meets the same range
  // rule as the dropped path.
  if (!any) {
    for (float v : out) {
      if (!representable(static_cast<double>(v))) refuse();
    }
    return out;
  }
  // Summing in f64 and narrowing once avoids rounding each subtraction to f32.
  auto acc = util::alloc_vec<double>(raw.size(), "DART raw");
  for (std::size_t r = 0; r < raw.size(); ++r) acc[r] = static_cast<double>(raw[r]);
  auto leaves = util::alloc_vec<std::uint8_t>(raw.size(), "DART raw");
  // Tree-major accumulation keeps each row's subtraction order (dropped trees in tree order).
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (mask[t]) add_tree(acc, trees[t].second, cols[t], trees[t].first, leaves, -1.0);
  }
  for (std::size_t r = 0; r < raw.size(); ++r) {
    if (!representable(acc[r])) refuse();
    out[r] = static_cast<float>(acc[r]);
  }
  return out;
}

float apply_dart_normalization(Trees& trees, std::span<const std::uint8_t> mask, bool normalize) {
  if (mask.size() != trees.size()) {
    throw PbError::shape_mismatch("DART normalization mask length does not match tree count");
  }
  std::size_t k = 0;
  // k counts the dropped trees.
  for (auto d : mask) k += d ? 1 : 0;
  // Without normalisation or with nothing dropped no alpha changes and the new tree gets full
  // weight 1.
  if (!normalize || k == 0) return 1.0f;
  const float kf = static_cast<float>(k);
  const float k1 = static_cast<float>(k + 1);
  // Example: k = 3 gives factor 0.75 for each dropped tree and a new-tree alpha of 0.25.
  const float factor = kf / k1;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (!mask[t]) continue;
    const float v = trees[t].first * factor;
    if (!finite_f32(v)) throw PbError::invalid_input("DART normalized alpha is not finite");
    trees[t].first = v;
  }
  return 1.0f / k1;
}

std::vector<float> raw_from_tree_alphas(std::optional<std::span<const float>> offset,
                                        const data::BinnedMatrix& matrix, const Trees& trees, float f0) {
  const std::size_t n = matrix.n_rows;
  auto out = util::alloc_vec<float>(n, "AGBM raw");
  std::vector<SplitColumns> cols;
  cols.reserve(trees.size());
  // Split columns are built for every tree, in tree order, so cols[t] matches trees[t].
  for (const auto& [alpha, tree] : trees) cols.push_back(tree_split_columns(tree, matrix.columns));
  auto acc = util::alloc_vec<double>(n, "AGBM raw");
  const double base = static_cast<double>(f0);
  // Rows past the end of the offsets are reported in the final pass, in row order with the range check,
  // so that the first failing row decides the error as a row-by-row pass would.
  const std::size_t with_offset = offset ? std::min(n, offset->size()) : n;
  for (std::size_t r = 0; r < n; ++r) acc[r] = base;
  if (offset) {
    for (std::size_t r = 0; r < with_offset; ++r) acc[r] += static_cast<double>((*offset)[r]);
  }
  if (!trees.empty()) {
    auto leaves = util::alloc_vec<std::uint8_t>(n, "AGBM raw");
    for (std::size_t t = 0; t < trees.size(); ++t) add_tree(acc, trees[t].second, cols[t], trees[t].first, leaves, 1.0);
  }
  for (std::size_t r = 0; r < n; ++r) {
    // Fires only when the offset is shorter than n, and only after every earlier row passed the
    // range check; with no offset with_offset equals n.
    if (r >= with_offset) fail_internal("refit offset row escaped");
    if (!representable(acc[r])) {
      throw PbError::invalid_input("AGBM raw score is not finite/representable as f32");
    }
    out[r] = static_cast<float>(acc[r]);
  }
  return out;
}

}  // namespace kelvarion::engine::boost
