#include "engine/split.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/boost/profiler.h"
#include "engine/route.h"
#include "error.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/pool.h"

namespace kelvarion::engine::split {

// ---- scoring helpers ----

double TableBudgetPenalty::multiplier(std::span<const data::BorderGrid> grids, std::span<const std::uint32_t> used_axes,
                                      std::uint32_t axis) const {
  auto bins_of = [&](std::uint32_t a) -> std::uint64_t {
    if (a >= grids.size()) fail_internal("budget-prior axis grid");
    return grids[a].n_bins;
  };
  std::uint64_t cells = bins_of(axis);
  for (const std::uint32_t a : used_axes) {
    cells = util::checked_mul(cells, bins_of(a), "budget-prior projected cell count overflowed u64");
  }
  if (cells <= budget) return 1.0;
  return std::pow(static_cast<double>(budget) / static_cast<double>(cells), exponent);
}

double SplitNoise::adjustment(std::uint32_t axis, std::uint64_t bin_le, std::uint32_t missing_left) const noexcept {
  using util::GOLDEN_GAMMA;
  using util::MIX_MUL_1;
  using util::MIX_MUL_2;
  const std::uint64_t a = axis;
  const std::uint64_t z = (a * GOLDEN_GAMMA) ^ (bin_le * MIX_MUL_1) ^ ((a * MIX_MUL_2) ^ missing_left) ^
                          (stream * MIX_MUL_2) ^ (seed ^ (static_cast<std::uint64_t>(t) * GOLDEN_GAMMA)) ^
                          util::SALT_SPLIT_NOISE;
  const double u = static_cast<double>(util::mix(z) >> 11) * 0x1.0p-53;
  return strength * (2.0 * u - 1.0) / std::sqrt(static_cast<double>(t) + 1.0);
}

bool candidate_monotone_ok(std::span<const double> values, std::size_t depth, std::span<const std::uint8_t> dirs) {
  // depth >= 64 cannot describe a value list (and would make the shift undefined).
  if (depth >= 64 || values.size() != (std::size_t{1} << depth) || dirs.size() != depth) {
    fail_internal("monotone candidate shape mismatch");
  }
  for (std::size_t i = 0; i < depth; ++i) {
    const std::uint8_t code = dirs[i];
    if (code != MONO_NON_DECREASING && code != MONO_NON_INCREASING) continue;
    const std::size_t bit = std::size_t{1} << i;
    for (std::size_t j = 0; j < values.size(); ++j) {
      if (j & bit) continue;
      const double low = values[j + bit];
      const double high = values[j];
      // Written as the requirement, so a NaN fails it.
      const bool ok = code == MONO_NON_DECREASING ? low <= high : low >= high;
      if (!ok) return false;
    }
  }
  return true;
}

namespace {

constexpr std::size_t MAX_LEVEL_LEAVES = 4;  // a level of a three-level tree has at most four leaves

// S(G, H): the Newton gain of one leaf, G'^2 / (H + lambda) when the step is not clamped.
double leaf_score(double g, double h, const GrowParams& p) {
  const double hl = h + p.lambda;
  if (hl <= 0.0) return 0.0;
  const double gp = soft_threshold(g, p.l1_leaf);
  double w = -gp / hl;
  if (p.max_delta_step) {
    const double m = *p.max_delta_step;
    if (w < -m) {
      w = -m;
    } else if (w > m) {
      w = m;
    }
  }
  return std::fmax(-2.0 * gp * w - hl * w * w, 0.0);
}

struct Sums {
  double g = 0.0;
  double h = 0.0;
  double w = 0.0;
  std::uint64_t n = 0;
};

}  // namespace

namespace {

// A candidate's best split and its ranking score.
struct Ranked {
  SplitChoice choice;
  double rank = 0.0;
};

// Thresholds a split search task scores.
constexpr std::size_t SEARCH_PIECE = 32;

// The best split of the candidate at position `pos` among thresholds [t0, t1) by the level's rule: the first
// acceptable threshold, then any with a strictly greater ranking score; nothing when none is acceptable.
std::optional<Ranked> best_of_candidate(const Hist& hist, const LevelSearch& search, const GrowParams& p,
                                        std::size_t pos, std::size_t t0, std::size_t t1) {
  const std::size_t n_leaves = std::size_t{1} << search.level;
  const bool credibility =
      p.min_data_in_leaf != 0 || p.min_sum_hessian_in_leaf > 0.0f || p.min_weight_sum_in_leaf > 0.0f;
  const double min_hess = static_cast<double>(p.min_sum_hessian_in_leaf);
  const double min_weight = static_cast<double>(p.min_weight_sum_in_leaf);
  std::array<std::uint8_t, MAX_DEPTH> dirs{};
  std::copy(search.level_dirs.begin(), search.level_dirs.end(), dirs.begin());

  std::optional<SplitChoice> best;
  double best_rank = 0.0;
  if (pos >= search.n_data_bins.size()) fail_internal("n_data_bins index");
  const std::size_t n_data = search.n_data_bins[pos];
  if (n_data < 2) return std::nullopt;
  if (n_data + 1 > hist.n_bins) fail_internal("n_data_bins index");
  const std::uint32_t axis = search.candidates[pos];
  double mult = 1.0;
  if (!search.budget_multipliers.empty()) {
    if (pos >= search.budget_multipliers.size()) fail_internal("ranking penalty index");
    mult = search.budget_multipliers[pos];
  }
  if (p.monotone) {
    dirs[search.level] = axis < p.monotone->size() ? (*p.monotone)[axis] : MONO_NONE;
  }
  const SplitNoise noise{p.seed, search.level, p.random_strength, p.round};

  // Per leaf: totals over every bin of the axis (missing included), the missing cell, running prefix.
  std::array<Sums, MAX_LEVEL_LEAVES> total{};
  std::array<Sums, MAX_LEVEL_LEAVES> miss{};
  std::array<Sums, MAX_LEVEL_LEAVES> prefix{};
  double parent = 0.0;
  for (std::size_t l = 0; l < n_leaves; ++l) {
    const std::size_t o = hist.offset(l, pos);
    for (std::size_t b = 0; b <= n_data; ++b) {
      total[l].g += hist.g[o + b];
      total[l].h += hist.h[o + b];
      total[l].w += hist.wsum[o + b];
      total[l].n += hist.count[o + b];
    }
    miss[l] = {hist.g[o], hist.h[o], hist.wsum[o], hist.count[o]};
    parent += leaf_score(total[l].g, total[l].h, p);
  }
  // With an empty missing cell in every leaf, sending missing rows left changes no sum (at most the sign of a
  // zero), so that variant scores exactly as its twin and, without noise, can never rank strictly higher:
  // it is not scored.
  bool missing_empty = true;
  for (std::size_t l = 0; l < n_leaves; ++l) {
    missing_empty = missing_empty && miss[l].g == 0.0 && miss[l].h == 0.0 && miss[l].w == 0.0 && miss[l].n == 0;
  }
  const bool score_missing_left = p.random_strength > 0.0 || !missing_empty;

  t0 = std::max<std::size_t>(t0, 1);
  t1 = std::min(t1, n_data);
  for (std::size_t bin_le = 1; bin_le < t1; ++bin_le) {
    for (std::size_t l = 0; l < n_leaves; ++l) {
      const std::size_t c = hist.offset(l, pos) + bin_le;
      prefix[l].g += hist.g[c];
      prefix[l].h += hist.h[c];
      prefix[l].w += hist.wsum[c];
      prefix[l].n += hist.count[c];
    }
    // The prefix is added in bin order from the first bin on, as one pass over the bins adds it.
    if (bin_le < t0) continue;
    for (const bool missing_left : {false, true}) {
      if (missing_left && !score_missing_left) continue;
      std::array<Sums, MAX_LEVEL_LEAVES> left{};
      std::array<Sums, MAX_LEVEL_LEAVES> right{};
      double children = 0.0;
      for (std::size_t l = 0; l < n_leaves; ++l) {
        left[l] = prefix[l];
        if (missing_left) {
          left[l].g += miss[l].g;
          left[l].h += miss[l].h;
          left[l].w += miss[l].w;
          left[l].n += miss[l].n;
        }
        right[l].g = total[l].g - left[l].g;
        right[l].h = total[l].h - left[l].h;
        right[l].w = total[l].w - left[l].w;
        right[l].n = total[l].n > left[l].n ? total[l].n - left[l].n : 0;
        children += leaf_score(left[l].g, left[l].h, p) + leaf_score(right[l].g, right[l].h, p);
      }
      const double gain = 0.5 * (children - parent);
      if (!(std::isfinite(gain) && gain > p.min_split_gain)) continue;
      if (credibility) {
        bool ok = true;
        for (std::size_t l = 0; l < n_leaves && ok; ++l) {
          for (const Sums* s : {&left[l], &right[l]}) {
            if (s->n < p.min_data_in_leaf || !(s->h >= min_hess) || !(s->w >= min_weight)) ok = false;
          }
        }
        if (!ok) continue;
      }
      if (p.monotone) {
        std::array<double, 2 * MAX_LEVEL_LEAVES> values{};
        for (std::size_t l = 0; l < n_leaves; ++l) {
          values[l + n_leaves] = p.learning_rate * newton_step(left[l].g, left[l].h, p.lambda, p.l1_leaf,
                                                               p.max_delta_step);
          values[l] = p.learning_rate * newton_step(right[l].g, right[l].h, p.lambda, p.l1_leaf,
                                                    p.max_delta_step);
        }
        if (!candidate_monotone_ok(std::span<const double>(values.data(), 2 * n_leaves), search.level + 1,
                                   std::span<const std::uint8_t>(dirs.data(), search.level + 1))) {
          continue;
        }
      }
      double rank = std::fmax(gain, 0.0) * mult;
      if (p.random_strength > 0.0) rank += noise.adjustment(axis, bin_le, missing_left ? 1u : 0u);
      if (!best || rank > best_rank) {
        if (bin_le > std::numeric_limits<std::uint8_t>::max()) fail_internal("bin_le exceeded u8");
        best = SplitChoice{gain, axis, static_cast<std::uint8_t>(bin_le), missing_left};
        best_rank = rank;
      }
    }
  }
  if (!best) return std::nullopt;
  return Ranked{*best, best_rank};
}

}  // namespace

std::optional<SplitChoice> find_best_split(const Hist& hist, const LevelSearch& search, const GrowParams& p) {
  const std::size_t n_leaves = std::size_t{1} << search.level;
  if (search.level >= MAX_DEPTH || hist.n_leaves != n_leaves || n_leaves > MAX_LEVEL_LEAVES) {
    fail_internal("split search leaf count");
  }
  if (hist.n_axes != search.candidates.size()) fail_internal("axis index");
  if (search.level_dirs.size() != search.level) fail_internal("monotone candidate shape mismatch");
  // Pieces of at most SEARCH_PIECE thresholds of each candidate are scored on the pool; their bests, taken in
  // candidate and threshold order by the same rule, keep the first of equal scores as one pass over all
  // candidates would. (A piece's first acceptable threshold could block a later greater score only through a
  // NaN ranking score, which a finite ranking multiplier rules out; a candidate with another multiplier is
  // one piece.)
  struct Piece {
    std::size_t pos, t0, t1;
  };
  std::vector<Piece> pieces;
  for (std::size_t pos = 0; pos < search.candidates.size(); ++pos) {
    const std::size_t n_data = pos < search.n_data_bins.size() ? search.n_data_bins[pos] : 0;
    const bool finite_mult = search.budget_multipliers.empty() ||
                             (pos < search.budget_multipliers.size() && std::isfinite(search.budget_multipliers[pos]));
    const std::size_t step = finite_mult ? SEARCH_PIECE : std::max<std::size_t>(n_data, 1);
    std::size_t t0 = 1;
    do {
      pieces.push_back({pos, t0, t0 + step});
      t0 += step;
    } while (t0 < n_data);
  }
  std::vector<std::optional<Ranked>> each(pieces.size());
  util::parallel_tasks(pieces.size(), [&](std::size_t k) {
    each[k] = best_of_candidate(hist, search, p, pieces[k].pos, pieces[k].t0, pieces[k].t1);
  });
  std::optional<Ranked> best;
  for (const std::optional<Ranked>& b : each) {
    if (b && (!best || b->rank > best->rank)) best = b;
  }
  if (!best) return std::nullopt;
  return best->choice;
}

// ---- growth ----

namespace {

// The tree in progress: up to three entries each, held inline.
struct TreeState {
  std::vector<Split> splits;
  std::array<std::uint8_t, MAX_DEPTH> codes{};
  std::array<data::FeatureId, MAX_DEPTH> raws{};
  std::array<std::uint32_t, MAX_DEPTH> axes{};
  std::size_t n = 0;

  bool uses_raw(data::FeatureId f) const {
    return std::find(raws.begin(), raws.begin() + static_cast<std::ptrdiff_t>(n), f) !=
           raws.begin() + static_cast<std::ptrdiff_t>(n);
  }
};

bool group_contains(const FeatureGroup& g, data::FeatureId f) { return std::find(g.begin(), g.end(), f) != g.end(); }

bool admissible(const data::BinnedMatrix& x, std::uint32_t axis, const TreeState& st, const GrowParams& p) {
  if (axis >= x.provenance.size() || axis >= x.grids.size()) return false;
  if (x.grids[axis].n_bins < 3) return false;
  const data::FeatureId raw = x.provenance[axis].raw;
  if (st.uses_raw(raw)) return false;
  if (!p.groups) return true;
  for (const FeatureGroup& g : *p.groups) {
    if (!group_contains(g, raw)) continue;
    bool all = true;
    for (std::size_t i = 0; i < st.n && all; ++i) all = group_contains(g, st.raws[i]);
    if (all) return true;
  }
  return false;
}

struct ParentLevel {
  Hist hist;
  std::vector<std::uint32_t> candidates;
};

Hist build_direct(const data::BinnedMatrix& x, const loss::GradHess& gh, const std::optional<hist::QuantGradHess>& q,
                  std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map, std::size_t n_leaves,
                  std::span<const std::uint32_t> cands, std::span<const float> weight, const GrowParams& p) {
  if (p.quantized) {
    if (!q) fail_internal("QHIST qgh missing");
    return hist::build_quantized_histogram(x, *q, rows, leaf_map, n_leaves, cands, weight, p.unit_weights);
  }
  return hist::build_histogram(x, gh, rows, leaf_map, n_leaves, cands, weight, p.unit_weights);
}

// The grown rows, looked at once per tree. Strictly ascending rows are distinct, so chunks of them touch
// disjoint leaf-map bytes and are routed in parallel; any other order is routed on the calling thread.
struct GrownRows {
  std::span<const std::uint32_t> rows;
  bool distinct = true;
  std::uint32_t max_row = 0;
  bool consecutive = false;  // rows[i] is i: every pass reads its rows' data in order, without the list

  GrownRows(std::span<const std::uint32_t> r, const GrowWorkspace::RowsSeen& seen)
      : rows(r),
        distinct(seen.distinct),
        max_row(seen.max_row),
        // Distinct ascending rows whose largest is n - 1 are 0 .. n - 1.
        consecutive(!r.empty() && seen.distinct && seen.max_row == r.size() - 1) {}
};


// The histogram's row count of each child of a level's split: children of leaf pl are pl (right) and
// pl + 2^level (left).
std::array<std::uint64_t, N_LEAVES> child_counts(const Hist& h, std::size_t pos, const Split& split,
                                                 std::size_t level) {
  const std::size_t n_leaves = std::size_t{1} << level;
  std::array<std::uint64_t, N_LEAVES> out{};
  for (std::size_t pl = 0; pl < n_leaves; ++pl) {
    const std::size_t o = h.offset(pl, pos);
    std::uint64_t total = 0;
    std::uint64_t left = split.missing_left ? h.count[o] : 0;
    for (std::size_t b = 0; b < h.n_bins; ++b) {
      total += h.count[o + b];
      if (b >= 1 && b <= split.bin_le) left += h.count[o + b];
    }
    out[pl] = total - left;
    out[pl + n_leaves] = left;
  }
  return out;
}

// What routing one level hands to the next: the small children's rows as one block per chunk of `rows`,
// each row with its slot (its parent leaf), and the slots' leaves.
struct NextLevel {
  std::vector<hist::RowBlock> blocks;
  std::array<std::uint8_t, MAX_LEVEL_LEAVES> slot_leaf{};
  std::size_t n_slots = 0;
  std::vector<hist::SiblingTriple> triples;
};

// Routes a level's split: sets bit `level` of every grown row that goes left. When `next` is given, also
// gathers, in the order of `rows`, the rows of each parent's smaller child (decided beforehand from the level
// histogram's counts); when `segments` is given (the last level), also forms the leaf sums' segments. With
// `clear_first` (consecutive rows only) each chunk's part of the leaf map is cleared just before it is routed.
void route_level(const Split& split, std::size_t level, const GrownRows& grown, std::span<const std::uint8_t> col,
                 std::vector<std::uint8_t>& leaf_map, const loss::GradHess& gh, NextLevel* next,
                 GrowWorkspace& ws, std::vector<LeafSumSegment>* segments, bool clear_first) {
  static_assert(hist::CHUNK_ROWS % SUM_SEGMENT == 0, "a chunk holds whole segments");
  const std::span<const std::uint32_t> rows = grown.rows;
  const std::size_t n = rows.size();
  if (n > 0) {
    if (grown.max_row >= col.size()) fail_internal("split bin");
    if (grown.max_row >= leaf_map.size()) fail_internal("leaf set");
  }
  const LevelRoute route(col.data(), split, level);
  // Slot of each leaf of the next level: its parent's for a small child, NO_SLOT for a large one.
  std::array<std::uint8_t, N_LEAVES> slot_of{};
  slot_of.fill(NO_SLOT);
  const std::size_t n_ch = util::n_chunks(n, hist::CHUNK_ROWS);
  if (next) {
    for (std::size_t s = 0; s < next->n_slots; ++s) slot_of[next->slot_leaf[s]] = static_cast<std::uint8_t>(s);
    util::resize_vec(ws.level_rows, n, "subtraction small_rows");
    util::resize_vec(ws.level_slots, n, "subtraction small_rows");
    next->blocks.assign(n_ch, hist::RowBlock{});
  }
  if (segments) {
    util::with_alloc("leaf sum segments", [&] { segments->resize(util::n_chunks(n, SUM_SEGMENT)); });
  }
  util::for_each_chunk(n, hist::CHUNK_ROWS, grown.distinct && n >= hist::CHUNKED_MIN_ROWS,
                       [&](std::size_t c, std::size_t b, std::size_t e) {
    if (clear_first) std::fill(leaf_map.begin() + static_cast<std::ptrdiff_t>(b),
                               leaf_map.begin() + static_cast<std::ptrdiff_t>(e), std::uint8_t{0});
    if (next) {
      std::uint32_t* const out_rows = ws.level_rows.data() + b;
      std::uint8_t* const out_slots = ws.level_slots.data() + b;
      const std::size_t k = route_and_gather(grown.consecutive ? nullptr : rows.data(), b, e, leaf_map.data(),
                                             route, slot_of, out_rows, out_slots);
      next->blocks[c] = hist::RowBlock{out_rows, out_slots, k, 0};
    } else if (segments) {
      route_into_leaf_segments(rows, b, e, leaf_map, route, gh, segments->data() + b / SUM_SEGMENT,
                               grown.consecutive);
    } else {
      route_only(grown.consecutive ? nullptr : rows.data(), b, e, leaf_map.data(), route);
    }
  });
}

// The next level's small children (one per parent leaf, in parent order) and subtraction triples, from the
// level histogram's counts of the split's children.
NextLevel plan_next_level(const Hist& level_hist, std::size_t pos, const Split& split, std::size_t level) {
  const std::array<std::uint64_t, N_LEAVES> counts = child_counts(level_hist, pos, split, level);
  NextLevel next;
  const std::size_t half = std::size_t{1} << level;
  for (std::size_t pl = 0; pl < half; ++pl) {
    const std::size_t right = pl;
    const std::size_t left = pl + half;
    const bool right_small = counts[right] <= counts[left];
    const std::size_t small = right_small ? right : left;
    const std::size_t large = right_small ? left : right;
    next.slot_leaf[pl] = static_cast<std::uint8_t>(small);
    next.triples.emplace_back(pl, small, large);
  }
  next.n_slots = half;
  return next;
}

std::vector<std::size_t> parent_axis_map(std::span<const std::uint32_t> cands, const ParentLevel& parent) {
  std::vector<std::size_t> axis_map;
  axis_map.reserve(cands.size());
  for (const std::uint32_t a : cands) {
    const auto it = std::find(parent.candidates.begin(), parent.candidates.end(), a);
    if (it == parent.candidates.end()) fail_internal("subtraction axis absent from parent admissible");
    axis_map.push_back(static_cast<std::size_t>(it - parent.candidates.begin()));
  }
  return axis_map;
}

// The histogram of a level built from its small children's rows, and the large children by subtraction.
Hist build_by_subtraction(const data::BinnedMatrix& x, const loss::GradHess& gh,
                          const std::optional<hist::QuantGradHess>& q, const GrownRows& grown,
                          std::span<const std::uint8_t> leaf_map, const NextLevel& level, std::size_t n_leaves,
                          std::span<const std::uint32_t> cands, std::span<const float> weight, const GrowParams& p,
                          const ParentLevel& parent, GrowWorkspace& ws) {
  Hist child;
  if (p.quantized) {
    std::vector<std::uint32_t> small_rows;
    std::size_t total = 0;
    for (const auto& blk : level.blocks) total += blk.len;
    small_rows = util::alloc_vec<std::uint32_t>(total, "subtraction small_rows");
    std::size_t at = 0;
    for (const auto& blk : level.blocks) {
      std::copy(blk.rows, blk.rows + blk.len, small_rows.begin() + static_cast<std::ptrdiff_t>(at));
      at += blk.len;
    }
    child = build_direct(x, gh, q, small_rows, leaf_map, n_leaves, cands, weight, p);
  } else {
    child = hist::build_level(x, gh, level.blocks, grown.max_row, hist::SlotSource::Blocks, leaf_map,
                              std::span<const std::uint8_t>(level.slot_leaf.data(), level.n_slots), n_leaves, cands,
                              p.unit_weights ? std::span<const float>() : weight, ws.hist);
  }
  hist::subtract_sibling_into(child, parent.hist, level.triples, parent_axis_map(cands, parent));
  return child;
}

}  // namespace

GrowWorkspace::RowsSeen inspect_rows(std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  const std::size_t n_ch = util::n_chunks(n, hist::CHUNK_ROWS);
  std::vector<std::uint8_t> ok = util::alloc_vec<std::uint8_t>(n_ch, "leaf assignment", std::uint8_t{1});
  std::vector<std::uint32_t> mx = util::alloc_vec<std::uint32_t>(n_ch, "leaf assignment");
  util::for_each_chunk(n, hist::CHUNK_ROWS, n >= hist::CHUNKED_MIN_ROWS, [&](std::size_t c, std::size_t b, std::size_t e) {
    // rows[i] - rows[i - 1] - 1, widened, is negative exactly when a pair is not ascending; or-ing the
    // differences keeps the sign bit of any such pair (a loop the compiler vectorises).
    const std::uint32_t* const rw = rows.data();
    std::uint64_t neg = 0;
    std::uint32_t m = 0;
    for (std::size_t i = b; i < e; ++i) m = std::max(m, rw[i]);
    for (std::size_t i = std::max<std::size_t>(b, 1); i < e; ++i) {
      neg |= static_cast<std::uint64_t>(std::int64_t{rw[i]} - std::int64_t{rw[i - 1]} - 1);
    }
    ok[c] = (neg >> 63) == 0 ? 1 : 0;
    mx[c] = m;
  });
  GrowWorkspace::RowsSeen out;
  for (std::size_t c = 0; c < n_ch; ++c) {
    out.distinct = out.distinct && ok[c] != 0;
    out.max_row = std::max(out.max_row, mx[c]);
  }
  return out;
}

std::vector<std::uint32_t> level_zero_candidates(const data::BinnedMatrix& x, std::span<const std::uint32_t> axes,
                                                 const GrowParams& params) {
  const TreeState empty;
  std::vector<std::uint32_t> cands;
  for (const std::uint32_t a : axes) {
    if (admissible(x, a, empty, params)) cands.push_back(a);
  }
  return cands;
}

std::optional<GrownTree> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& x, const loss::GradHess& gh,
                                                           std::span<const std::uint32_t> rows,
                                                           std::span<const std::uint32_t> axes,
                                                           const GrowParams& p, std::span<const float> weight) {
  GrowWorkspace ws;
  return grow_oblivious_tree_with_leaf_map(x, gh, rows, axes, p, weight, ws);
}

std::optional<GrownTree> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& x, const loss::GradHess& gh,
                                                           std::span<const std::uint32_t> rows,
                                                           std::span<const std::uint32_t> axes,
                                                           const GrowParams& p, std::span<const float> weight,
                                                           GrowWorkspace& ws) {
  const hist::LevelBuild* const level0 = std::exchange(ws.level0, nullptr);
  const std::size_t max_depth = std::min<std::size_t>(p.max_order, MAX_DEPTH);
  std::optional<hist::QuantGradHess> q;
  if (p.quantized) q = hist::quantize_grad_hess(gh, p.seed, p.round);

  const bool fixed = rows.data() == ws.fixed_rows.data() && rows.size() == ws.fixed_rows.size();
  if (fixed && !ws.fixed_rows_seen) ws.fixed_rows_seen = inspect_rows(rows);
  const GrownRows grown(rows, fixed ? *ws.fixed_rows_seen : inspect_rows(rows));
  // Every row starts at leaf 0. On consecutive rows whose first level does not read the leaf map, that
  // level's routing clears the rows it routes.
  const bool route_clears = grown.consecutive && !p.quantized;
  std::vector<std::uint8_t> leaf_map;
  if (ws.spare_leaf_map.size() == x.n_rows) {
    leaf_map = std::move(ws.spare_leaf_map);
    const std::size_t cleared_by_route = route_clears ? rows.size() : 0;
    std::fill(leaf_map.begin() + static_cast<std::ptrdiff_t>(cleared_by_route), leaf_map.end(), std::uint8_t{0});
  } else {
    leaf_map = util::alloc_vec<std::uint8_t>(x.n_rows, "leaf assignment");
  }
  if (!rows.empty() && !p.quantized) {
    // Every row is bounded once here; the passes below read through them unchecked.
    if (grown.max_row >= leaf_map.size()) fail_internal("row out of leaf map");
    if (grown.max_row >= std::min(gh.g.size(), gh.h.size())) fail_internal("row out of gradients");
    if (!p.unit_weights && grown.max_row >= weight.size()) fail_internal("row out of weights");
  }
  const std::span<const float> hist_weight = p.unit_weights ? std::span<const float>() : weight;
  TreeState st;
  std::optional<ParentLevel> parent;
  std::optional<NextLevel> next;
  bool sums_gathered = false;
  for (std::size_t level = 0; level < max_depth; ++level) {
    std::vector<std::uint32_t> cands;
    for (const std::uint32_t a : axes) {
      if (admissible(x, a, st, p)) cands.push_back(a);
    }
    if (cands.empty()) break;
    std::vector<std::size_t> n_data(cands.size());
    for (std::size_t i = 0; i < cands.size(); ++i) {
      n_data[i] = cands[i] < x.grids.size() ? std::size_t{x.grids[cands[i]].n_bins} - 1 : 0;
    }
    std::vector<double> mults;
    if (p.budget_penalty) {
      mults.reserve(cands.size());
      const std::span<const std::uint32_t> used(st.axes.data(), st.n);
      for (const std::uint32_t a : cands) mults.push_back(p.budget_penalty->multiplier(x.grids, used, a));
    }
    const std::size_t n_leaves = std::size_t{1} << level;
    Hist level_hist = [&] {
      boost::prof::ScopedTimer timer(boost::prof::GROW_HIST_BUILD);
      if (parent && next) {
        return build_by_subtraction(x, gh, q, grown, leaf_map, *next, n_leaves, cands, weight, p, *parent, ws);
      }
      if (p.quantized || level > 0) return build_direct(x, gh, q, rows, leaf_map, n_leaves, cands, weight, p);
      if (level0 != nullptr && grown.consecutive && cands == ws.level0_candidates) return level0->fold();
      // Level 0: every row in the one leaf, the leaf map not read.
      const std::array<std::uint8_t, 1> root{0};
      const hist::RowBlock block{grown.consecutive ? nullptr : rows.data(), nullptr, rows.size(), 0};
      return hist::build_level(x, gh, std::span<const hist::RowBlock>(&block, 1), grown.max_row,
                               hist::SlotSource::None, leaf_map, root, 1, cands, hist_weight, ws.hist);
    }();
    const std::optional<SplitChoice> choice = [&] {
      boost::prof::ScopedTimer timer(boost::prof::GROW_SPLIT_FIND);
      const LevelSearch search{cands, n_data, mults, std::span<const std::uint8_t>(st.codes.data(), st.n), level};
      return find_best_split(level_hist, search, p);
    }();
    if (!choice) break;

    const Split split{choice->axis, choice->bin_le, choice->missing_left};
    if (split.axis >= x.provenance.size()) fail_internal("split axis provenance");
    st.codes[st.n] = p.monotone && split.axis < p.monotone->size() ? (*p.monotone)[split.axis] : MONO_NONE;
    st.raws[st.n] = x.provenance[split.axis].raw;
    st.axes[st.n] = split.axis;
    ++st.n;
    st.splits.push_back(split);

    if (split.axis >= x.columns.size()) fail_internal("split col");
    const bool last = level + 1 == max_depth;
    // The next level's smaller children come from this level's histogram counts, so routing gathers
    // their rows on its way; the last level's routing adds up the leaf sums instead.
    if (!last && p.allow_sibling_subtraction) {
      const std::size_t pos = static_cast<std::size_t>(std::find(cands.begin(), cands.end(), split.axis) - cands.begin());
      next = plan_next_level(level_hist, pos, split, level);
    } else {
      next.reset();
    }
    route_level(split, level, grown, x.columns[split.axis], leaf_map, gh, next ? &*next : nullptr, ws,
                last && !p.quantized ? &ws.segments : nullptr, level == 0 && route_clears);
    sums_gathered = last && !p.quantized;
    if (!last) {
      parent = ParentLevel{std::move(level_hist), std::move(cands)};
    } else {
      parent.reset();
    }
  }
  if (st.splits.empty()) return std::nullopt;

  const std::size_t depth = st.splits.size();
  const std::size_t n_leaves = std::size_t{1} << depth;
  const LeafAggregates sums = sums_gathered ? combine_leaf_segments(ws.segments, gh, rows, leaf_map, n_leaves)
                                            : leaf_aggregates(gh, rows, leaf_map, depth);
  auto leaves = leaf_values_from_sums(p.lambda, p.l1_leaf, p.learning_rate, p.max_delta_step, sums, n_leaves);
  const auto mono = monotone_view(p.monotone);
  clamp_monotone(leaves, st.splits, depth, mono);
  if (p.path_smooth > 0.0f) {
    apply_path_smooth(leaves, sums, depth, p.lambda, p.l1_leaf, p.learning_rate, p.max_delta_step,
                      static_cast<double>(p.path_smooth));
    clamp_monotone(leaves, st.splits, depth, mono);
  }
  ObliviousTree tree = ObliviousTree::try_new(std::move(st.splits), leaves, x.provenance);
  return GrownTree{std::move(tree), std::move(leaf_map)};
}

}  // namespace kelvarion::engine::split
