#include "cat/leakage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <limits>
#include <utility>

#include "cat/fit.h"
#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::cat {

namespace {

constexpr std::size_t MAX_ROWS = std::numeric_limits<std::uint32_t>::max();

constexpr std::size_t ROW_CHUNK = std::size_t{1} << 16;

// Rows between cancellation checks in the ordered passes: a check costs a clock read, a million rows of a
// pass some milliseconds.
constexpr std::size_t ROWS_PER_CANCEL_CHECK = std::size_t{1} << 20;
using util::ITEMS_PER_CANCEL_CHECK;

float encode_or_base(double sum_a, double sum_b, float base, float m) {
  return sum_b > 0.0 ? shrunken_encoding(Fixed{m}, sum_a, sum_b, base) : base;
}

void check_terms(std::span<const std::uint32_t> level_of_row, const RowTerms& terms, const char* label) {
  if (terms.size() != level_of_row.size()) fail_internal(label);
}

// Per-level totals, summed in row order.
void level_totals(std::span<const std::uint32_t> level_of_row, const RowTerms& terms, std::size_t n_levels,
                  std::vector<double>& ta, std::vector<double>& tb, const char* escaped) {
  ta = util::alloc_vec<double>(n_levels, "categorical level totals", 0.0);
  tb = util::alloc_vec<double>(n_levels, "categorical level totals", 0.0);
  util::for_each_piece(level_of_row.size(), ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t l = level_of_row[i];
      util::check_index(l, n_levels, escaped);
      ta[l] += terms.a(i);
      tb[l] += terms.b(i);
    }
  });
}

}  // namespace

std::vector<float> loo_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                          std::size_t n_levels, float base, float m) {
  check_terms(level_of_row, terms, "loo categorical row escaped terms");
  std::vector<double> ta, tb;
  level_totals(level_of_row, terms, n_levels, ta, tb, "loo total level id escaped");
  return loo_training_encodings(level_of_row, terms, ta, tb, base, m);
}

std::vector<float> loo_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                          std::span<const double> ta, std::span<const double> tb, float base, float m) {
  check_terms(level_of_row, terms, "loo categorical row escaped terms");
  if (ta.size() != tb.size()) fail_internal("loo level totals of unequal lengths");
  auto out = util::alloc_vec<float>(level_of_row.size(), "categorical training encodings", 0.0f);
  util::for_each_piece(level_of_row.size(), ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t l = level_of_row[i];
      util::check_index(l, ta.size(), "loo total level id escaped");
      out[i] = encode_or_base(ta[l] - terms.a(i), tb[l] - terms.b(i), base, m);
    }
  });
  return out;
}

std::vector<float> kfold_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                            std::size_t n_levels, float base, float m, std::uint64_t seed,
                                            std::uint32_t k) {
  if (k < 2) throw PbError::invalid_config(util::str("KFold target statistics require k >= 2, got ", k));
  if (level_of_row.size() > MAX_ROWS) throw PbError::invalid_input("categorical fit supports at most u32::MAX rows");
  check_terms(level_of_row, terms, "kfold categorical row escaped folds");
  std::vector<double> ta, tb;
  level_totals(level_of_row, terms, n_levels, ta, tb, "kfold total level id escaped");
  return kfold_training_encodings(level_of_row, terms, ta, tb, base, m, seed, k);
}

std::vector<float> kfold_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                            std::span<const double> ta, std::span<const double> tb, float base, float m,
                                            std::uint64_t seed, std::uint32_t k) {
  if (k < 2) throw PbError::invalid_config(util::str("KFold target statistics require k >= 2, got ", k));
  const std::size_t n = level_of_row.size();
  if (n > MAX_ROWS) throw PbError::invalid_input("categorical fit supports at most u32::MAX rows");
  check_terms(level_of_row, terms, "kfold categorical row escaped folds");
  if (ta.size() != tb.size()) fail_internal("kfold level totals of unequal lengths");
  KFoldCells cells = kfold_cells(level_of_row, ta.size(), seed, k);
  util::for_each_piece(n, ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t c = cells.cell_of_row[i];
      util::check_index(c, cells.a.size(), "kfold by_fold cell escaped");
      cells.a[c] += terms.a(i);
      cells.b[c] += terms.b(i);
    }
  });
  return kfold_encodings_from_cells(cells, ta, tb, base, m);
}

namespace {

// A dense fold-major table of k × levels cells is used while it stays within a small multiple of rows plus
// levels (its cell ids fit in u32 then); beyond that only the cells that occur are kept. Either way a cell's
// sums are added in row order, so both give the same bits. The number of dense cells, or nothing.
std::optional<std::size_t> dense_cell_count(std::size_t n, std::size_t n_levels, std::uint32_t k) {
  std::size_t dense_cells = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(k), n_levels, &dense_cells) ||
      dense_cells > 4 * (n + n_levels) + 4096 || dense_cells > MAX_ROWS) {
    return std::nullopt;
  }
  return dense_cells;
}

// A key's first slot in a table of `slots`: the key's bits spread (util::mix) and mapped onto the slots by a
// multiplication.
std::size_t slot_of(std::uint64_t key, std::size_t slots) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(util::mix(key)) * slots) >> 64);
}

std::vector<std::uint32_t> dense_levels_of_cells(std::size_t dense_cells, std::size_t n_levels) {
  auto level_of_cell = util::alloc_vec<std::uint32_t>(dense_cells, "kfold cell levels", 0);
  for (std::size_t c = 0; c < dense_cells; ++c) level_of_cell[c] = static_cast<std::uint32_t>(c % n_levels);
  return level_of_cell;
}

}  // namespace

std::vector<std::uint8_t> kfold_folds(std::size_t n, std::uint64_t seed, std::uint32_t k) {
  if (k < 2 || k > 256) fail_internal("kfold folds of unchecked inputs");
  auto folds = util::alloc_vec<std::uint8_t>(n, "kfold folds", 0);
  util::for_each_chunk(n, ROW_CHUNK, n >= 2 * ROW_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      folds[i] = static_cast<std::uint8_t>(util::draw_key(seed, util::SALT_CAT, 0, i) % k);
    }
  });
  return folds;
}

std::optional<KFoldCells> kfold_cells_of_folds(std::span<const std::uint8_t> folds, std::span<const std::uint32_t> ids,
                                               std::span<const std::uint32_t> table, std::size_t n_levels,
                                               std::uint32_t k) {
  const std::size_t n = folds.size();
  if (k < 2 || k > 256 || n > MAX_ROWS || ids.size() != n) fail_internal("kfold cells of unchecked inputs");
  const std::optional<std::size_t> dense_cells = dense_cell_count(n, n_levels, k);
  if (!dense_cells) return std::nullopt;
  // Each row's cell is read where it is needed (and checked there a chunk at a time), never held per row.
  KFoldCells cells;
  cells.by_fold = {ids, table, *dense_cells, "kfold by_fold cell escaped", false, folds, n_levels};
  cells.level_of_cell = dense_levels_of_cells(*dense_cells, n_levels);
  cells.a = util::alloc_vec<double>(*dense_cells, "kfold fold sums", 0.0);
  cells.b = util::alloc_vec<double>(*dense_cells, "kfold fold sums", 0.0);
  return cells;
}

KFoldCells kfold_cells(std::span<const std::uint32_t> level_of_row, std::size_t n_levels, std::uint64_t seed,
                       std::uint32_t k) {
  const std::size_t n = level_of_row.size();
  if (k < 2 || n > MAX_ROWS) fail_internal("kfold cells of unchecked inputs");
  util::check_cancel();  // before the per-row and per-cell tables are made
  // The dense table's cells are drawn in parallel; the cells that occur are found once through a hash table.
  const bool dense = dense_cell_count(n, n_levels, k).has_value();
  std::size_t dense_cells = 0;
  const bool past_u64 = __builtin_mul_overflow(static_cast<std::size_t>(k), n_levels, &dense_cells);
  const auto fold_of = [&](std::size_t i) {
    return static_cast<std::size_t>(util::draw_key(seed, util::SALT_CAT, 0, i) % k);
  };
  KFoldCells cells;
  cells.cell_of_row = util::alloc_vec_in_pieces<std::uint32_t>(n, "kfold cell index", 0);
  if (dense) {
    util::for_each_chunk(n, ROW_CHUNK, n >= 2 * ROW_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        util::check_index(level_of_row[i], n_levels, "kfold total level id escaped");
        cells.cell_of_row[i] = static_cast<std::uint32_t>(fold_of(i) * n_levels + level_of_row[i]);
      }
    });
    cells.level_of_cell = dense_levels_of_cells(dense_cells, n_levels);
  } else {
    // The (level, fold) keys seen so far in an open-addressing table, linearly probed and at most three quarters
    // full, each with its cell: cells are numbered by their first row. A level below u32::MAX never makes the
    // empty key. At most one cell per row, and rows fit in u32.
    constexpr std::uint64_t EMPTY = std::numeric_limits<std::uint64_t>::max();
    const std::size_t most = past_u64 ? n : std::min(n, dense_cells);
    const std::size_t slots = most + most / 3 + 1;
    auto keys = util::alloc_vec_in_pieces<std::uint64_t>(slots, "kfold sparse cells", EMPTY);
    auto cell_of_slot = util::alloc_vec_in_pieces<std::uint32_t>(slots, "kfold sparse cells", 0);
    util::reserve_vec(cells.level_of_cell, most, "kfold sparse cells");
    util::for_each_piece(n, ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t level = level_of_row[i];
        util::check_index(level, n_levels, "kfold total level id escaped");
        const std::uint64_t key = (static_cast<std::uint64_t>(level) << 32) | fold_of(i);
        std::size_t at = slot_of(key, slots);
        while (keys[at] != key && keys[at] != EMPTY) at = at + 1 == slots ? 0 : at + 1;
        if (keys[at] == EMPTY) {
          keys[at] = key;
          cell_of_slot[at] = static_cast<std::uint32_t>(cells.level_of_cell.size());
          cells.level_of_cell.push_back(level);
        }
        cells.cell_of_row[i] = cell_of_slot[at];
      }
    });
  }
  cells.a = util::alloc_vec_in_pieces<double>(cells.level_of_cell.size(), "kfold fold sums", 0.0);
  cells.b = util::alloc_vec_in_pieces<double>(cells.level_of_cell.size(), "kfold fold sums", 0.0);
  return cells;
}

RowGroups KFoldCells::rows(std::string_view escaped) const {
  if (!by_fold.folds.empty()) {
    RowGroups g = by_fold;
    g.escaped = escaped;
    return g;
  }
  return {cell_of_row, {}, level_of_cell.size(), escaped};
}

std::vector<float> kfold_cell_encodings(const KFoldCells& cells, std::span<const double> ta, std::span<const double> tb,
                                       float base, float m) {
  const std::size_t n = cells.n_rows();
  const std::size_t n_cells = cells.level_of_cell.size();
  if (ta.size() != tb.size() || cells.a.size() != n_cells || cells.b.size() != n_cells) {
    fail_internal("kfold cells of unequal lengths");
  }
  util::check_cancel();  // before the per-cell tables are made
  // A row's encoding depends on its cell alone: each cell is encoded once. A cell whose encoding fails is
  // marked, and the rows are then encoded one by one in row order so that the first failing row reports.
  const auto encode_cell = [&](std::size_t c) {
    const std::size_t l = cells.level_of_cell[c];
    util::check_index(l, ta.size(), "kfold total level id escaped");
    return encode_or_base(ta[l] - cells.a[c], tb[l] - cells.b[c], base, m);
  };
  auto cell_encoding = util::alloc_vec_in_pieces<float>(n_cells, "kfold cell encodings", 0.0f);
  auto cell_failed = util::alloc_vec_in_pieces<std::uint8_t>(n_cells, "kfold cell encodings", 0);
  bool any_failed = false;
  util::for_each_piece(n_cells, ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      try {
        cell_encoding[c] = encode_cell(c);
      } catch (const PbError&) {
        cell_failed[c] = 1;
        any_failed = true;
      }
    }
  });
  const RowGroups rows = cells.rows("kfold by_fold read escaped");
  const bool table_in_range = rows.table_in_range();
  const std::size_t n_row_chunks = util::n_chunks(n, ROW_CHUNK);
  auto chunk_failed = util::alloc_vec<std::uint8_t>(n_row_chunks, "kfold cell encodings", 0);
  util::for_each_chunk(n, ROW_CHUNK, n >= 2 * ROW_CHUNK, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    rows.check_rows(table_in_range, begin, end);
    if (!any_failed) return;
    std::uint8_t failed = 0;
    rows.visit([&](auto cell_of) {
      for (std::size_t i = begin; i < end; ++i) failed |= cell_failed[cell_of(i)];
    });
    chunk_failed[chunk] = failed;
  });
  for (std::size_t chunk = 0; chunk < n_row_chunks; ++chunk) {
    if (chunk_failed[chunk] == 0) continue;
    for (std::size_t i = chunk * ROW_CHUNK; i < n; ++i) encode_cell(rows.at(i));
    fail_internal("kfold cell encoding failed on no row");
  }
  return cell_encoding;
}

std::vector<float> kfold_encodings_from_cells(const KFoldCells& cells, std::span<const double> ta,
                                              std::span<const double> tb, float base, float m) {
  const std::vector<float> cell_encoding = kfold_cell_encodings(cells, ta, tb, base, m);
  const std::size_t n = cells.n_rows();
  const RowGroups rows = cells.rows("kfold by_fold read escaped");
  auto out = util::alloc_vec<float>(n, "categorical training encodings", 0.0f);
  // kfold_cell_encodings has checked every row's cell.
  util::for_each_chunk(n, ROW_CHUNK, n >= 2 * ROW_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
    rows.visit([&](auto cell_of) {
      for (std::size_t i = begin; i < end; ++i) out[i] = cell_encoding[cell_of(i)];
    });
  });
  return out;
}

namespace {

// A row's draw key in one permutation, and the row.
using RowKey = std::pair<std::uint64_t, std::uint32_t>;

// Bits of the draw key that bucket the rows of one permutation: about 32 rows a bucket, at most 2^20 buckets.
unsigned order_bucket_bits(std::size_t n) {
  unsigned bits = 0;
  while (bits < 20 && (std::size_t{32} << bits) < n) ++bits;
  return bits;
}

// Fills `order` with the rows of permutation p in (key, row) order. The rows go to buckets by the top `bits`
// bits of their key, rows ascending within a bucket, and each bucket is then sorted by (key, row): the same
// order a sort of all rows gives, in passes short enough to check for cancellation between pieces. The keys
// are drawn twice (counting, then placing) rather than kept.
void rows_in_key_order(std::uint64_t seed, std::uint32_t p, unsigned bits, std::vector<std::uint32_t>& bucket_start,
                       std::vector<RowKey>& order) {
  const std::size_t n = order.size();
  const auto bucket_of = [bits](std::uint64_t key) {
    return bits == 0 ? std::size_t{0} : static_cast<std::size_t>(key >> (64 - bits));
  };
  const auto key_of = [&](std::size_t i) { return util::draw_key(seed, util::SALT_CAT, p, i); };
  const std::size_t n_buckets = std::size_t{1} << bits;
  std::fill(bucket_start.begin(), bucket_start.end(), 0u);
  for (std::size_t begin = 0; begin < n; begin += ROWS_PER_CANCEL_CHECK) {
    util::check_cancel();
    const std::size_t end = std::min(n, begin + ROWS_PER_CANCEL_CHECK);
    for (std::size_t i = begin; i < end; ++i) ++bucket_start[bucket_of(key_of(i)) + 1];
  }
  for (std::size_t b = 0; b < n_buckets; ++b) bucket_start[b + 1] += bucket_start[b];
  // bucket_start[b] serves as bucket b's next free place while placing; afterwards it is bucket b + 1's
  // start, and bucket b starts where bucket b - 1 ended.
  for (std::size_t begin = 0; begin < n; begin += ROWS_PER_CANCEL_CHECK) {
    util::check_cancel();
    const std::size_t end = std::min(n, begin + ROWS_PER_CANCEL_CHECK);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t key = key_of(i);
      order[bucket_start[bucket_of(key)]++] = {key, static_cast<std::uint32_t>(i)};
    }
  }
  std::size_t since_check = 0;
  std::uint32_t begin = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const std::uint32_t end = bucket_start[b];
    std::sort(order.begin() + begin, order.begin() + end);  // key ascending, ties by row ascending
    since_check += end - begin;
    if (since_check >= ROWS_PER_CANCEL_CHECK) {
      util::check_cancel();
      since_check = 0;
    }
    begin = end;
  }
}

}  // namespace

std::vector<float> ordered_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                              std::size_t n_levels, float base, float m, std::uint64_t seed,
                                              std::uint32_t n_perms) {
  if (n_perms == 0) throw PbError::invalid_config("Ordered target statistics require n_perms > 0");
  const std::size_t n = level_of_row.size();
  if (n > MAX_ROWS) throw PbError::invalid_input("categorical fit supports at most u32::MAX rows");
  check_terms(level_of_row, terms, "ordered categorical row escaped terms");
  for (const std::uint32_t l : level_of_row) util::check_index(l, n_levels, "ordered categorical row escaped levels");

  auto acc = util::alloc_vec<double>(n, "ordered accumulator", 0.0);
  auto order = util::alloc_vec<RowKey>(n, "ordered row keys");
  const unsigned bits = order_bucket_bits(n);
  auto bucket_start = util::alloc_vec<std::uint32_t>((std::size_t{1} << bits) + 1, "ordered row buckets", 0);
  std::vector<double> pa, pb;
  for (std::uint32_t p = 0; p < n_perms; ++p) {
    rows_in_key_order(seed, p, bits, bucket_start, order);
    pa = util::alloc_vec<double>(n_levels, "ordered prefix sums", 0.0);
    pb = util::alloc_vec<double>(n_levels, "ordered prefix sums", 0.0);
    for (std::size_t begin = 0; begin < n; begin += ROWS_PER_CANCEL_CHECK) {
      util::check_cancel();
      const std::size_t end = std::min(n, begin + ROWS_PER_CANCEL_CHECK);
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint32_t row = order[k].second;
        const std::uint32_t l = level_of_row[row];
        acc[row] += static_cast<double>(encode_or_base(pa[l], pb[l], base, m));
        pa[l] += terms.a(row);
        pb[l] += terms.b(row);
      }
    }
  }

  const double scale = 1.0 / static_cast<double>(n_perms);
  auto out = util::alloc_vec<float>(n, "categorical training encodings", 0.0f);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(acc[i] * scale);
  return out;
}

}  // namespace kelvarion::cat
