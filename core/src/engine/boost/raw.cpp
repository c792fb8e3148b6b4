/*
 * Adds an oblivious tree of at most three splits (eight leaves) to a vector of raw scores: each
 * row's leaf comes either from split columns or from a precomputed leaf map, and that leaf's value
 * is added to the row's score. Large updates are spread over the pool in fixed chunks, each row
 * written by exactly one task, so the result has the same bits as a single pass. An AVX2 path
 * looks up eight leaf values at a time when the CPU has it. Before a parallel update, the map or
 * row lists are checked first; wherever a fault may exist, the row-by-row path runs, so the
 * failure is reported at the same row with earlier rows already updated. Also gathers row subsets,
 * evaluates a deviance on listed rows and maps monotone directions to axes.
 */
#include "engine/boost/raw.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/split.h"
#include "error.h"
#include "util/checked.h"
#include "util/cpu.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::engine::boost {

namespace {

// Three binary levels give 2^3 leaves, so every leaf index must be below eight.
constexpr std::size_t LEAF_COUNT = 8;
// Rows per task when a leaf-map update is spread over the pool: enough tasks to keep every thread busy.
constexpr std::size_t UPDATE_CHUNK = 16384;

// Name "f" + optional '+' + digits fitting in 64 bits, as an unsigned decimal integer.
std::optional<std::size_t> parse_default_name(const std::string& name) {
  // "f" alone and "f+" are refused; "f12" gives 12, "f+3" gives 3, "f-1" gives nothing.
  if (name.size() < 2 || name[0] != 'f') return std::nullopt;
  std::size_t pos = 1;
  if (name[pos] == '+') ++pos;
  if (pos >= name.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; pos < name.size(); ++pos) {
    const char c = name[pos];
    if (c < '0' || c > '9') return std::nullopt;
    // A number past 2^64 - 1 gives nothing instead of wrapping.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return static_cast<std::size_t>(value);
}

#if defined(__x86_64__)
// out[i] += leaves[in[i]] over [b, e), every index below LEAF_COUNT: eight rows at a time, the leaf values
// picked from one register by their indices.
__attribute__((target("avx2"))) void add_leaf_values_avx2(float* out, const std::uint8_t* in,
                                                          const std::array<float, N_LEAVES>& leaves, std::size_t b,
                                                          std::size_t e) {
  static_assert(N_LEAVES == 8, "the leaf values fill one 256-bit register");
  const __m256 table = _mm256_loadu_ps(leaves.data());
  std::size_t i = b;
  for (; i + 8 <= e; i += 8) {
    // Eight byte indices are widened to 32-bit lanes, and the permute picks table[idx] per lane;
    // it reads only the low three bits of each index, so indices of eight or more must be rejected
    // before this call.
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    const __m256 add = _mm256_permutevar8x32_ps(table, idx);
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), add));
  }
  // The last rows, fewer than eight, are added one by one.
  for (; i < e; ++i) out[i] += leaves[in[i]];
}
#endif

// out[i] += leaves[in[i]] over [b, e), every index already checked to be below LEAF_COUNT.
void add_leaf_values(float* out, const std::uint8_t* in, const std::array<float, N_LEAVES>& leaves, std::size_t b,
                     std::size_t e) {
#if defined(__x86_64__)
  // The instruction set is chosen at run time, so one build runs on CPUs with or without AVX2.
  if (util::cpu_has_avx2()) {
    add_leaf_values_avx2(out, in, leaves, b, e);
    return;
  }
#endif
  for (std::size_t i = b; i < e; ++i) out[i] += leaves[in[i]];
}

}  // namespace

void tree_leaves_of_rows(const ObliviousTree& tree, const SplitColumns& columns, std::span<std::uint8_t> out) {
  const std::size_t n = out.size();
  // The bit-setting path needs at most three splits, one column per split and every column at
  // least n rows long; anything else takes the scorer row by row.
  bool fast = tree.splits.size() <= 3 && columns.size() == tree.splits.size();
  for (const auto& c : columns) fast = fast && c.size() >= n;
  if (!fast) {
    // Let the scorer report the fault at the row where it occurs.
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint32_t leaf = tree_leaf_index_for_row_with_columns(tree, columns, r);
      if (leaf >= LEAF_COUNT) fail_internal("tree scorer: leaf index escaped 0..8");
      out[r] = static_cast<std::uint8_t>(leaf);
    }
    return;
  }
  // Level l sets bit l when the row goes left: code 0 (missing) goes left only with missing_left,
  // any other code goes left when it is at most bin_le. Example: bin_le 3 and 5 with codes 2 and 7
  // give bit 0 only, so leaf 1.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (std::size_t level = 0; level < tree.splits.size(); ++level) {
    const Split s = tree.splits[level];
    const std::uint8_t* col = columns[level].data();
    const auto bit = static_cast<std::uint8_t>(1u << level);
    const std::uint8_t missing_bit = s.missing_left ? bit : 0;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint8_t code = col[r];
      out[r] |= code == 0 ? missing_bit : (code <= s.bin_le ? bit : 0);
    }
  }
}

void add_leaves_from_map(std::span<float> raw, const std::array<float, N_LEAVES>& leaves,
                         std::span<const std::uint8_t> map, std::size_t begin, std::size_t end) {
  // The range is checked against both spans before any score is written.
  if (end > std::min(raw.size(), map.size())) fail_internal("update_raw precomputed membership row escaped");
  // The OR of the entries is eight or more exactly when some entry is, since any such entry has a
  // bit at position three or higher.
  std::uint8_t any = 0;
  for (std::size_t i = begin; i < end; ++i) any |= map[i];
  if (any >= LEAF_COUNT) {
    // Rows before the first bad entry are updated before failing, as a row-by-row walk would leave
    // them; the loop must stop, since a bad entry lies in range.
    std::size_t good = begin;
    while (map[good] < LEAF_COUNT) raw[good] += leaves[map[good]], ++good;
    fail_internal("update_raw precomputed leaf escaped");
  }
  add_leaf_values(raw.data(), map.data(), leaves, begin, end);
}

void update_raw(std::span<float> raw, std::span<const std::vector<std::uint8_t>> columns, const ObliviousTree& tree,
                std::optional<std::span<const std::uint8_t>> leaf_map) {
  const auto& leaves = tree.leaves;
  if (leaf_map) {
    const auto map = *leaf_map;
    // Find the first broken entry up front so the update itself is a plain table lookup per row; rows
    // before a failure are still updated, as a row-by-row walk would leave them. The look runs on the pool
    // too, a chunk at a time.
    const std::size_t covered = std::min(raw.size(), map.size());
    const bool parallel = covered >= 2 * UPDATE_CHUNK;
    std::vector<std::uint8_t> any = util::alloc_vec<std::uint8_t>(util::n_chunks(covered, UPDATE_CHUNK), "raw update check");
    // Each chunk stores the OR of its own entries in its own slot, so the tasks never share a
    // write.
    util::for_each_chunk(covered, UPDATE_CHUNK, parallel, [&](std::size_t c, std::size_t begin, std::size_t end) {
      std::uint8_t a = 0;
      for (std::size_t i = begin; i < end; ++i) a |= map[i];
      any[c] = a;
    });
    // The first flagged chunk holds the first bad entry, which is then found within it. Example: a
    // bad entry at row 20000 flags chunk 1, and the scan goes from 16384 up to 20000.
    std::size_t good = covered;
    for (std::size_t c = 0; c < any.size(); ++c) {
      if (any[c] >= LEAF_COUNT) {
        good = c * UPDATE_CHUNK;
        while (map[good] < LEAF_COUNT) ++good;
        break;
      }
    }
    // Each row is touched once, so splitting the rows over the pool gives the same bits as one pass.
    util::for_each_chunk(good, UPDATE_CHUNK, good >= 2 * UPDATE_CHUNK,
                         [&](std::size_t, std::size_t begin, std::size_t end) {
                           add_leaf_values(raw.data(), map.data(), leaves, begin, end);
                         });
    // A bad leaf is reported ahead of a map shorter than raw, since rows past the map are never
    // reached.
    if (good < covered) fail_internal("update_raw precomputed leaf escaped");
    if (covered < raw.size()) fail_internal("update_raw precomputed membership row escaped");
    return;
  }
  // Without a map, each row's leaf comes from the tree scorer.
  const SplitColumns cols = tree_split_columns(tree, columns);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::uint32_t leaf = tree_leaf_index_for_row_with_columns(tree, cols, i);
    if (leaf >= LEAF_COUNT) fail_internal("tree scorer: leaf index escaped 0..8");
    raw[i] += leaves[leaf];
  }
}

void update_raw_split(std::span<float> raw, std::span<const std::vector<std::uint8_t>> columns,
                      const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                      std::span<const std::uint32_t> covered, std::span<const std::uint32_t> walked) {
  const auto& leaves = tree.leaves;
  // The row-by-row form, which reports the first fault at its row (rows before it already updated).
  const auto serial = [&] {
    for (const std::uint32_t r : covered) {
      if (r >= leaf_map.size()) fail_internal("update_raw_split covered row escaped membership map");
      if (r >= raw.size()) fail_internal("update_raw_split covered row escaped raw");
      const std::uint8_t leaf = leaf_map[r];
      if (leaf >= LEAF_COUNT) fail_internal("update_raw_split leaf escaped");
      raw[r] += leaves[leaf];
    }
    if (walked.empty()) return;
    const SplitColumns cols = tree_split_columns(tree, columns);
    for (const std::uint32_t v : walked) {
      const std::uint32_t leaf = tree_leaf_index_for_row_with_columns(tree, cols, v);
      if (leaf >= LEAF_COUNT) fail_internal("tree scorer: leaf index escaped 0..8");
      if (v >= raw.size()) fail_internal("update_raw_split walk row escaped raw");
      raw[v] += leaves[leaf];
    }
  };
  // Distinct rows, each touched once, may be updated in parallel chunks with the same bits. The faults of
  // the row-by-row form are looked for first (in parallel chunks too); where one may exist, that form runs.
  const std::size_t n = raw.size();
  // Fewer than 32768 rows in all, or more than three splits, go row by row.
  if (covered.size() + walked.size() < 2 * UPDATE_CHUNK || tree.splits.size() > 3) {
    serial();
    return;
  }
  // A split whose axis has no column, or a column shorter than raw, sends the update row by row,
  // which then reports the fault at its row.
  for (const Split& sp : tree.splits) {
    if (sp.axis >= columns.size() || columns[sp.axis].size() < n) {
      serial();
      return;
    }
  }
  // Each list strictly ascending (so its rows are distinct) with every row below its bound, and (for covered
  // rows) every leaf below eight.
  const auto clean_list = [&](std::span<const std::uint32_t> rows, std::size_t bound, bool leaves_too) {
    if (rows.empty()) return true;
    const split::GrowWorkspace::RowsSeen seen = split::inspect_rows(rows);
    if (!seen.distinct || seen.max_row >= bound) return false;
    if (!leaves_too) return true;
    std::vector<std::uint8_t> any = util::alloc_vec<std::uint8_t>(util::n_chunks(rows.size(), UPDATE_CHUNK),
                                                                  "raw update check");
    util::for_each_chunk(rows.size(), UPDATE_CHUNK, true, [&](std::size_t c, std::size_t begin, std::size_t end) {
      std::uint8_t a = 0;
      for (std::size_t i = begin; i < end; ++i) a |= leaf_map[rows[i]];
      any[c] = a;
    });
    return std::all_of(any.begin(), any.end(), [](std::uint8_t v) { return v < LEAF_COUNT; });
  };
  // Covered rows index both raw and the leaf map, so they are bounded by the shorter of the two;
  // walked rows index raw only.
  if (!clean_list(covered, std::min(n, leaf_map.size()), true) || !clean_list(walked, n, false)) {
    serial();
    return;
  }
  float* const out = raw.data();
  // Rows are distinct, so no two tasks write the same score.
  util::for_each_chunk(covered.size(), UPDATE_CHUNK, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[covered[i]] += leaves[leaf_map[covered[i]]];
  });
  if (walked.empty()) return;
  const SplitColumns cols = tree_split_columns(tree, columns);
  util::for_each_chunk(walked.size(), UPDATE_CHUNK, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t v = walked[i];
      out[v] += leaves[tree_leaf_index_for_row_with_columns(tree, cols, v)];
    }
  });
}

double deviance_for_rows(const loss::Loss& objective, std::span<const float> y, std::span<const float> raw,
                         std::span<const float> weight, std::span<const std::uint32_t> rows) {
  std::vector<float> ys;
  std::vector<float> ws;
  std::vector<float> rs;
  const std::size_t n = rows.size();
  // Empty rows give top 0 and n 0, so they take the serial path with empty inputs.
  const std::uint32_t top = n == 0 ? 0 : *std::max_element(rows.begin(), rows.end());
  // Only when every listed row is in range may the parallel gather skip per-row checks; otherwise
  // the checked loop fails at the first bad row.
  if (n >= 2 * UPDATE_CHUNK && top < std::min({y.size(), raw.size(), weight.size()})) {
    // Every listed row is in range: the gathers run on the pool, each position written once.
    ys = util::alloc_vec<float>(n, "GreedySelect y eval");
    ws = util::alloc_vec<float>(n, "GreedySelect weight eval");
    rs = util::alloc_vec<float>(n, "GreedySelect raw eval");
    util::for_each_chunk(n, UPDATE_CHUNK, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t r = rows[i];
        ys[i] = y[r];
        rs[i] = raw[r];
        ws[i] = weight[r];
      }
    });
    // Both paths hand the deviance the same values in the same list order.
    return static_cast<double>(objective.deviance(ys, rs, ws));
  }
  util::reserve_vec(ys, n, "GreedySelect y eval");
  util::reserve_vec(ws, n, "GreedySelect weight eval");
  util::reserve_vec(rs, n, "GreedySelect raw eval");
  for (const std::uint32_t r : rows) {
    if (r >= y.size()) fail_internal("GreedySelect y eval row escaped");
    if (r >= raw.size()) fail_internal("GreedySelect raw eval row escaped");
    if (r >= weight.size()) fail_internal("GreedySelect weight eval row escaped");
    ys.push_back(y[r]);
    rs.push_back(raw[r]);
    ws.push_back(weight[r]);
  }
  return static_cast<double>(objective.deviance(ys, rs, ws));
}

std::vector<float> gather_f32(std::string_view label, std::span<const float> values,
                              std::span<const std::uint32_t> rows) {
  // Rows are read in listed order, repeats kept, failing at the first row out of range.
  std::vector<float> out;
  util::reserve_vec(out, rows.size(), util::str(label, " subset"));
  for (const std::uint32_t r : rows) {
    if (r >= values.size()) fail_internal(util::str(label, " subset escaped source rows"));
    out.push_back(values[r]);
  }
  return out;
}

std::vector<float> gather_rows(std::span<const float> values, std::span<const std::uint32_t> rows) {
  std::vector<float> out;
  util::reserve_vec(out, rows.size(), "leaf refinement subset gather");
  // Same gather as gather_f32, with a fixed label for its errors.
  for (const std::uint32_t r : rows) {
    if (r >= values.size()) fail_internal("leaf refinement subset gather row escaped");
    out.push_back(values[r]);
  }
  return out;
}

OwnedFitData row_subset(const data::BinnedMatrix& matrix, std::span<const float> y,
                        std::optional<std::span<const float>> weight, std::optional<std::span<const float>> exposure,
                        std::span<const std::uint32_t> rows) {
  // The subset's row count must fit the matrix's 32-bit n_rows.
  if (rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw PbError::invalid_input("row subset has more than u32::MAX rows");
  }
  OwnedFitData out;
  util::reserve_vec(out.matrix.columns, matrix.columns.size(), "row subset column");
  // Each column is gathered in listed row order; grids and provenance are copied unchanged, and
  // weight and exposure are gathered only when given.
  for (const auto& column : matrix.columns) {
    std::vector<std::uint8_t> codes;
    util::reserve_vec(codes, rows.size(), "row subset data");
    for (const std::uint32_t r : rows) {
      if (r >= column.size()) fail_internal("row subset escaped binned column");
      codes.push_back(column[r]);
    }
    out.matrix.columns.push_back(std::move(codes));
  }
  out.matrix.grids = matrix.grids;
  out.matrix.provenance = matrix.provenance;
  out.matrix.n_rows = static_cast<std::uint32_t>(rows.size());
  out.y = gather_f32("y", y, rows);
  if (weight) out.weight = gather_f32("weight", *weight, rows);
  if (exposure) out.exposure = gather_f32("exposure", *exposure, rows);
  return out;
}

std::vector<std::uint8_t> resolve_monotone(const FitSpec& spec, std::size_t n_axes) {
  // Every axis starts free; only named axes may change.
  auto codes = util::alloc_vec<std::uint8_t>(n_axes, "monotone directions", MONOTONE_FREE);
  // std::map orders its keys by unsigned byte comparison (char_traits<char>), the order the names are visited.
  for (const auto& [name, direction] : spec.monotone) {
    const auto axis = parse_default_name(name);
    if (!axis) {
      throw PbError::invalid_config(
          util::str("unknown monotone feature `", name, "`; expected default name f{axis}"));
    }
    // Example: with 5 axes, "f5" is refused.
    if (*axis >= n_axes) {
      throw PbError::invalid_config(util::str("monotone feature `", name, "` is outside ", n_axes, " model axes"));
    }
    // Only directions 0 and 1 are stored; any other value still has its name checked but leaves
    // the axis free.
    if (direction == 0 || direction == 1) codes[*axis] = direction;
  }
  return codes;
}

}  // namespace kelvarion::engine::boost
