// Leak-free training encodings of a categorical column: every training row gets an encoding computed without
// its own target, by leave-one-out, out-of-fold (k-fold) or ordered prefix statistics over hashed row orders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cat/group_sums.h"
#include "cat/row_terms.h"

namespace kelvarion::cat {

// Shared inputs: each row's level id (below n_levels), the row terms (one a and one b per row), the prior
// `base` and the resolved smoothing strength m. Each result is one f32 per row: the shrunken encoding of the
// sums the row may see, or `base` when their denominator is not above 0.

// Leave-one-out: the level's totals minus the row's own terms.
std::vector<float> loo_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                          std::size_t n_levels, float base, float m);
// The same with the level totals (per level Σa and Σb in row order, one entry per level) already at hand.
std::vector<float> loo_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                          std::span<const double> ta, std::span<const double> tb, float base, float m);

// Out-of-fold: row i's fold is draw_key(seed, SALT_CAT, 0, i) mod k; the level's totals minus the row's fold
// sums. Memory stays proportional to rows plus levels whatever k is (one cell id per row). Throws
// InvalidConfig for k < 2.
std::vector<float> kfold_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                            std::size_t n_levels, float base, float m, std::uint64_t seed,
                                            std::uint32_t k);
// The same with the level totals already at hand (as for loo_training_encodings).
std::vector<float> kfold_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                            std::span<const double> ta, std::span<const double> tb, float base, float m,
                                            std::uint64_t seed, std::uint32_t k);

// The out-of-fold statistics in steps, so that a caller can add the cells' sums in a pass of its own: each
// row's (fold, level) cell, each cell's level, and each cell's Σa and Σb (zero until added, in row order).
// A row's cell is held per row where only the cells that occur are kept; the dense table of cells reads it from
// the rows' folds and levels instead (folds[i] · levels + level), views that must outlive the cells.
struct KFoldCells {
  std::vector<std::uint32_t> cell_of_row;  // empty when `by_fold` gives the cells
  RowGroups by_fold;
  std::vector<std::uint32_t> level_of_cell;
  std::vector<double> a;
  std::vector<double> b;

  std::size_t n_rows() const { return by_fold.folds.empty() ? cell_of_row.size() : by_fold.n_rows(); }
  // The cells as a grouping of the rows; a row outside them is the internal error `escaped`.
  RowGroups rows(std::string_view escaped) const;
};

// The cells of rows whose levels are below n_levels, with zero sums. k >= 2 and at most u32::MAX rows (the
// caller checks them; Internal otherwise).
KFoldCells kfold_cells(std::span<const std::uint32_t> level_of_row, std::size_t n_levels, std::uint64_t seed,
                       std::uint32_t k);

// Each row's fold, draw_key(seed, SALT_CAT, 0, i) mod k, for n rows: the same for every column of a fit. k from 2
// to 256 (Internal otherwise).
std::vector<std::uint8_t> kfold_folds(std::size_t n, std::uint64_t seed, std::uint32_t k);

// kfold_cells from the rows' folds (kfold_folds) and levels given as table[ids[i]] (ids[i] without a table),
// when the dense table of cells applies: the cells then read the three views, which must outlive them. Nothing
// where kfold_cells keeps only the cells that occur.
std::optional<KFoldCells> kfold_cells_of_folds(std::span<const std::uint8_t> folds, std::span<const std::uint32_t> ids,
                                               std::span<const std::uint32_t> table, std::size_t n_levels,
                                               std::uint32_t k);

// Each row's encoding from its level's totals less its cell's sums, as kfold_training_encodings gives it.
std::vector<float> kfold_encodings_from_cells(const KFoldCells& cells, std::span<const double> ta,
                                              std::span<const double> tb, float base, float m);

// The same by cell: each cell's encoding, row i's being that of its cell. A cell no row is in may hold anything;
// when a row's cell cannot be encoded, the first such row in row order reports its error.
std::vector<float> kfold_cell_encodings(const KFoldCells& cells, std::span<const double> ta, std::span<const double> tb,
                                       float base, float m);

// Ordered: for each permutation p, rows ordered by draw_key(seed, SALT_CAT, p, row) (ties by row) and coded
// from the prefix sums of their level; the n_perms encodings are averaged in f64 and rounded once. Throws
// InvalidConfig for n_perms 0.
std::vector<float> ordered_training_encodings(std::span<const std::uint32_t> level_of_row, const RowTerms& terms,
                                              std::size_t n_levels, float base, float m, std::uint64_t seed,
                                              std::uint32_t n_perms);

}  // namespace kelvarion::cat
