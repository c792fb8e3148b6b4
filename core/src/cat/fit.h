// Fitting one categorical column's encoder: row terms, rare-label folding, the prior, automatic smoothing,
// shrunken full-data encodings and Fisher bins, together with the column's leak-free training encodings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cat/encoder.h"
#include "cat/leakage.h"
#include "cat/row_terms.h"
#include "data/labels.h"
#include "data/mod.h"

namespace kelvarion::cat {

// Rows grouped into (folded) levels. Level ids follow the first appearance of the folded label in the rows.
struct FoldedLevels {
  std::vector<std::string> labels;                // per level id, the folded label
  std::vector<std::vector<std::string>> members;  // per level id, the raw labels it stands for
  // Per row, its level id: the column's own codes when they already number the levels so (a column of
  // distinct labels without folding, coded in order of first appearance), else a table of their own.
  std::span<const std::uint32_t> level_of_row;
  std::vector<std::uint32_t> own_level_of_row;
  // Or, where a fit reads the levels through the column's codes (level_of_row then empty): row i's level is
  // level_of_code[codes[i]].
  std::span<const std::uint32_t> codes;
  std::vector<std::uint32_t> level_of_code;

  std::size_t n_rows() const { return level_of_code.empty() ? level_of_row.size() : codes.size(); }

  FoldedLevels() = default;
  FoldedLevels(FoldedLevels&&) = default;  // a moved vector keeps its storage, so the view stays valid
  FoldedLevels& operator=(FoldedLevels&&) = default;
  FoldedLevels(const FoldedLevels&) = delete;
  FoldedLevels& operator=(const FoldedLevels&) = delete;
};

// Per-level Σa and Σb over the rows, summed in row order.
struct LevelSums {
  std::vector<double> a;
  std::vector<double> b;
};
LevelSums level_sums(const FoldedLevels& levels, const RowTerms& terms);

// A level's encoding (Σa + base·m) ÷ (Σb + m) in f64, rounded to f32. Throws InvalidInput for non-finite or
// negative inputs, a denominator not above 0 or a non-finite result; InvalidConfig for Auto or a bad m.
float shrunken_encoding(const Smooth& smooth, double sum_a, double sum_b, float base);

// The Fixed strength: unchanged for Fixed, for Auto the ratio of within-level to between-level variance of
// the statistic (capped at 1e6), rounded to f32.
Fixed resolve_smooth(const FoldedLevels& levels, const RowTerms& terms, const Smooth& smooth, float base);
// The same with the level sums (level_sums of the same levels and terms) already at hand.
Fixed resolve_smooth(const FoldedLevels& levels, const RowTerms& terms, const LevelSums& sums, const Smooth& smooth,
                     float base);

// Ranks levels already sorted by encoding (equal encodings share a rank; -0.0 equals +0.0) and spreads the
// ranks over at most 254 bins running from 1. Throws InvalidInput for a non-finite encoding.
void assign_fisher_bins(std::vector<CatLevel>& sorted_levels);

// The encoder's levels: shrunken encodings, weights, sorted by encoding (total order, ties by label bytes)
// with Fisher bins.
std::vector<CatLevel> full_data_encoder(const FoldedLevels& levels, const RowTerms& terms, float m, float base);
// The same from the level sums of the levels.
std::vector<CatLevel> full_data_encoder(const FoldedLevels& levels, const LevelSums& sums, float m, float base);

// What a caller may share between the categorical columns of one fit, and how it wants the encodings.
struct CatFitShared {
  // The rows' terms for the column's target, checked (of_rows of the same rows); computed when null.
  const RowTerms* terms = nullptr;
  // Each row's fold for out-of-fold statistics with fold_k folds (kfold_folds of the fit's seed).
  std::span<const std::uint8_t> folds;
  std::uint32_t fold_k = 0;
  // Out-of-fold encodings by cell: each row's cell and each cell's encoding (the rows' own encodings are then
  // left out); a row's encoding is its cell's, and the cells are far fewer than the rows.
  bool by_cell = false;
};

struct CatFit {
  CatEncoder encoder;
  std::vector<float> training_encodings;  // one per row, leak-free under the configured scheme
  // Out-of-fold encodings when asked for by cell: the rows' cells and each cell's encoding. The cells may read
  // the column's codes and the shared folds, which must then outlive them; what else they read is held here.
  KFoldCells training_cells;
  std::vector<float> training_cell_encoding;
  std::vector<std::uint8_t> cells_own_folds;
  std::vector<std::uint32_t> cells_own_levels;
};

// Fits the encoder of one categorical column and its rows' training encodings. Without weights every weight
// is 1. `seed` is the fit's seed, the same for every column.
CatFit fit_cat_encoder(data::LabelView labels, std::span<const float> y, std::optional<std::span<const float>> weights,
                       std::optional<std::span<const float>> exposures, const TsConfig& config, std::uint64_t seed,
                       data::FeatureId raw, TsEncodingId id, const CatFitShared& shared = {});

}  // namespace kelvarion::cat
