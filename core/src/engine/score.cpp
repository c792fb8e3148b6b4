// Scoring of binned rows. Raw scores accumulate in f32 in a fixed order (intercept plus offset, trees in
// ensemble order, correction tables in table order), which fixes the results bit for bit.
#include "engine/score.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>  // util/checked.h names std::length_error

#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::engine {

namespace {

using util::str;

// Rows per block of the full-matrix scorer: the output block stays in cache while every tree adds to it.
// Each row still sees exactly the additions of the row-by-row order, so the block size never changes bits.
constexpr std::size_t SCORE_BLOCK_ROWS = 2048;

// cell * extent + add in u64; a validated model cannot overflow it.
std::uint64_t next_cell(std::uint64_t cell, std::uint64_t extent, std::uint64_t add) {
  std::uint64_t r;
  if (__builtin_mul_overflow(cell, extent, &r) || __builtin_add_overflow(r, add, &r)) {
    fail_internal("correction cell index overflow");
  }
  return r;
}

// Clamp of an exponential argument to [-30, 30] that lets NaN through.
float clamp_exp_arg(float x) { return x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x); }

float inverse_link(loss::Link link, float x) {
  switch (link) {
    case loss::Link::Identity: return x;
    case loss::Link::Log: return std::exp(clamp_exp_arg(x));
    case loss::Link::Logit:
      if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-std::min(x, 30.0f)));
      {
        // x < 0 or NaN: the branch that never overflows.
        const float e = std::exp(x < -30.0f ? -30.0f : x);
        return e / (e + 1.0f);
      }
  }
  return x;
}

// Leaf index of row r for a tree of at most three levels whose split columns hold at least r + 1 codes.
inline std::uint32_t leaf_index_shallow(const std::vector<Split>& splits, const SplitColumns& cols, std::size_t r) {
  std::uint32_t idx = 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    idx |= static_cast<std::uint32_t>(split_goes_left(splits[i], cols[i][r])) << i;
  }
  return idx;
}

}  // namespace

float ObliviousTree::lookup(std::span<const std::uint8_t> row) const {
  if (splits.empty()) return leaves[0];
  for (const Split& s : splits) {
    if (s.axis >= row.size()) throw PbError::shape_mismatch(str("row has no axis ", s.axis, " for tree lookup"));
  }
  std::uint64_t idx = 0;
  for (std::size_t i = 0; i < splits.size(); ++i) {
    if (!split_goes_left(splits[i], row[splits[i].axis])) continue;
    if (i >= MAX_DEPTH) fail_internal("oblivious leaf index escaped 0..8");
    idx |= std::uint64_t{1} << i;
  }
  return leaves[idx];
}

SplitColumns tree_split_columns(const ObliviousTree& tree, std::span<const std::vector<std::uint8_t>> columns) {
  SplitColumns cols;
  util::reserve_vec(cols, tree.splits.size(), "tree split columns");
  for (const Split& s : tree.splits) {
    if (s.axis >= columns.size()) fail_internal("tree scorer: split axis out of range");
    cols.emplace_back(columns[s.axis]);
  }
  return cols;
}

std::uint32_t tree_leaf_index_for_row_with_columns(const ObliviousTree& tree,
                                                   std::span<const std::span<const std::uint8_t>> split_columns,
                                                   std::size_t row) {
  if (split_columns.size() != tree.splits.size()) fail_internal("tree scorer: split column count mismatch");
  std::uint32_t idx = 0;
  for (std::size_t i = 0; i < split_columns.size(); ++i) {
    if (row >= split_columns[i].size()) fail_internal("tree scorer: row out of split column");
    if (!split_goes_left(tree.splits[i], split_columns[i][row])) continue;
    if (i >= MAX_DEPTH) fail_internal("tree scorer: leaf index escaped 0..8");
    idx |= std::uint32_t{1} << i;
  }
  return idx;
}

double Model::correction_delta(std::span<const std::uint8_t> row) const {
  if (!correction) return 0.0;
  double sum = 0.0;
  for (const CorrectionTable& table : correction->tables) {
    std::uint64_t cell = 0;
    for (std::size_t k = 0; k < table.axes.size(); ++k) {
      const std::uint32_t axis = table.axes[k];
      if (axis >= row.size()) throw PbError::shape_mismatch(str("row has no axis ", axis, " for correction lookup"));
      if (k >= table.bin_to_cell.size()) fail_internal("correction bin_to_cell shorter than axes");
      const std::uint8_t b = row[axis];
      const std::vector<std::uint32_t>& map = table.bin_to_cell[k];
      if (b >= map.size()) {
        throw PbError::invalid_input(str("correction: model bin ", b, " outside bin_to_cell for axis ", axis));
      }
      if (k >= table.shape.size()) fail_internal("correction shape shorter than axes");
      cell = next_cell(cell, table.shape[k], map[b]);
    }
    if (cell >= table.values.size()) fail_internal("correction flat index escaped values");
    sum += table.values[cell];
  }
  return sum;
}

double Model::ensemble_f64(std::span<const std::uint8_t> row) const {
  double v = static_cast<double>(f0);
  for (const auto& [alpha, tree] : trees) v += static_cast<double>(alpha) * static_cast<double>(tree.lookup(row));
  return v + correction_delta(row);
}

void Model::validate_binned_matrix(const data::BinnedMatrix& m) const {
  const std::size_t n_cols = m.columns.size();
  if (n_cols != grids.size()) {
    throw PbError::shape_mismatch(str("matrix has ", n_cols, " columns, model has ", grids.size(), " features"));
  }
  // BorderGrid equality compares borders as f32, so a border -0.0 matches 0.0.
  if (m.grids.size() != n_cols || m.grids != grids) {
    throw PbError::shape_mismatch("matrix grids do not match model grids");
  }
  if (m.provenance != provenance) throw PbError::shape_mismatch("matrix provenance does not match model provenance");
  for (std::size_t c = 0; c < n_cols; ++c) {
    const std::vector<std::uint8_t>& col = m.columns[c];
    if (col.size() != m.n_rows) {
      throw PbError::shape_mismatch(str("column ", c, " len ", col.size(), " != n_rows ", m.n_rows));
    }
    if (c >= grids.size()) fail_internal("model grid disappeared during score validation");
    const std::uint16_t n_bins = grids[c].n_bins;
    for (std::size_t r = 0; r < col.size(); ++r) {
      if (col[r] >= n_bins) {
        throw PbError::invalid_input(
            str("column ", c, " row ", r, " bin ", col[r], " outside grid n_bins ", n_bins));
      }
    }
  }
}

void Model::score_trees_prevalidated(const data::BinnedMatrix& m, std::optional<std::span<const float>> offset,
                                     std::span<float> out) const {
  const std::size_t n = m.n_rows;
  if (out.size() != n) throw PbError::shape_mismatch(str("out len ", out.size(), " != n_rows ", n));
  if (offset && offset->size() != n) {
    throw PbError::shape_mismatch(str("offset len ", offset->size(), " != n_rows ", n));
  }

  std::vector<SplitColumns> tree_cols;
  util::reserve_vec(tree_cols, trees.size(), "tree split columns");
  for (const auto& entry : trees) tree_cols.push_back(tree_split_columns(entry.second, m.columns));

  // Correction cells, column by column, before the row loop.
  std::vector<std::vector<std::uint64_t>> cells;
  if (correction) {
    util::reserve_vec(cells, correction->tables.size(), "correction cells");
    for (const CorrectionTable& table : correction->tables) {
      std::vector<std::uint64_t> tc = util::alloc_vec<std::uint64_t>(n, "correction cells");
      for (std::size_t k = 0; k < table.axes.size(); ++k) {
        const std::uint32_t axis = table.axes[k];
        if (axis >= m.columns.size()) {
          throw PbError::shape_mismatch(str("matrix has no axis ", axis, " for correction"));
        }
        if (k >= table.bin_to_cell.size()) fail_internal("correction bin_to_cell shorter than axes");
        if (k >= table.shape.size()) fail_internal("correction shape shorter than axes");
        const std::vector<std::uint8_t>& col = m.columns[axis];
        const std::vector<std::uint32_t>& map = table.bin_to_cell[k];
        const std::uint64_t extent = table.shape[k];
        for (std::size_t r = 0; r < n; ++r) {
          if (r >= col.size()) fail_internal("correction column shorter than n_rows");
          const std::uint8_t b = col[r];
          if (b >= map.size()) {
            throw PbError::invalid_input(str("correction: model bin ", b, " outside bin_to_cell axis ", axis));
          }
          tc[r] = next_cell(tc[r], extent, map[b]);
        }
      }
      cells.push_back(std::move(tc));
    }
  }

  // Every split column must reach all rows before the unchecked reads of the row loop.
  for (const SplitColumns& cols : tree_cols) {
    for (const auto& col : cols) {
      if (col.size() < n) fail_internal("tree scorer: row out of split column");
    }
  }

  const float* off = offset ? offset->data() : nullptr;
  for (std::size_t start = 0; start < n; start += SCORE_BLOCK_ROWS) {
    const std::size_t end = std::min(n, start + SCORE_BLOCK_ROWS);
    for (std::size_t r = start; r < end; ++r) out[r] = f0 + (off ? off[r] : 0.0f);
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const float alpha = trees[t].first;
      const ObliviousTree& tree = trees[t].second;
      const SplitColumns& cols = tree_cols[t];
      if (cols.size() <= MAX_DEPTH) {
        for (std::size_t r = start; r < end; ++r) {
          const float leaf = tree.leaves[leaf_index_shallow(tree.splits, cols, r)];
          out[r] = out[r] + alpha * leaf;
        }
      } else {
        for (std::size_t r = start; r < end; ++r) {
          const float leaf = tree.leaves[tree_leaf_index_for_row_with_columns(tree, cols, r)];
          out[r] = out[r] + alpha * leaf;
        }
      }
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::vector<double>& values = correction->tables[c].values;
      const std::vector<std::uint64_t>& tc = cells[c];
      for (std::size_t r = start; r < end; ++r) {
        if (tc[r] >= values.size()) fail_internal("correction flat index escaped values");
        out[r] = out[r] + static_cast<float>(values[tc[r]]);
      }
    }
  }
}

void Model::score_trees(const data::BinnedMatrix& m, std::optional<std::span<const float>> offset,
                        std::span<float> out) const {
  validate_binned_matrix(m);
  score_trees_prevalidated(m, offset, out);
}

void Model::score_trees_rows(const data::BinnedMatrix& m, std::span<const std::uint32_t> rows,
                             std::span<float> out) const {
  validate_binned_matrix(m);
  if (out.size() != m.n_rows) throw PbError::shape_mismatch(str("out len ", out.size(), " != n_rows ", m.n_rows));
  std::vector<SplitColumns> tree_cols;
  util::reserve_vec(tree_cols, trees.size(), "tree split columns");
  for (const auto& entry : trees) tree_cols.push_back(tree_split_columns(entry.second, m.columns));

  std::vector<std::uint8_t> scratch;
  if (correction) scratch = util::alloc_vec<std::uint8_t>(m.columns.size(), "score_trees_rows scratch row");
  for (const std::uint32_t r : rows) {
    float acc = f0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const auto& [alpha, tree] = trees[t];
      acc = acc + alpha * tree.leaves[tree_leaf_index_for_row_with_columns(tree, tree_cols[t], r)];
    }
    if (correction) {
      for (std::size_t c = 0; c < m.columns.size(); ++c) {
        if (r >= m.columns[c].size()) fail_internal("score_trees_rows column shorter than n_rows");
        scratch[c] = m.columns[c][r];
      }
      // Unlike the full-matrix form, the tables' f64 sum is rounded to f32 once.
      acc = acc + static_cast<float>(correction_delta(scratch));
    }
    if (r >= out.size()) fail_internal("score_trees_rows row escaped out");
    out[r] = acc;
  }
}

std::vector<float> Model::predict_binned(const data::BinnedMatrix& m,
                                         std::optional<std::span<const float>> offset) const {
  std::vector<float> out = util::alloc_vec<float>(m.n_rows, "predictions");
  validate_binned_matrix(m);
  score_trees_prevalidated(m, offset, out);
  if (link != loss::Link::Identity) {
    for (float& v : out) v = inverse_link(link, v);
  }
  return out;
}

std::vector<float> MultiClassModel::predict_raw(const data::BinnedMatrix& m) const {
  const std::size_t k_classes = classes.size();
  if (k_classes == 0) throw PbError::invalid_input("multiclass model must have >= 2 classes, got 0");
  const std::size_t n = m.n_rows;
  std::size_t total;
  if (__builtin_mul_overflow(n, k_classes, &total)) fail_internal("multiclass raw score size overflows usize");
  std::vector<float> raw = util::alloc_vec<float>(total, "multiclass raw scores");
  std::vector<float> scratch = util::alloc_vec<float>(n, "multiclass class scores");
  classes[0].validate_binned_matrix(m);
  for (std::size_t k = 0; k < k_classes; ++k) {
    classes[k].score_trees_prevalidated(m, std::nullopt, scratch);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t idx;
      if (__builtin_mul_overflow(i, k_classes, &idx) || __builtin_add_overflow(idx, k, &idx)) {
        fail_internal("multiclass raw flat index overflow");
      }
      if (idx >= raw.size()) fail_internal("multiclass raw flat index escaped");
      raw[idx] = scratch[i];
    }
  }
  return raw;
}

std::vector<float> MultiClassModel::predict_proba(const data::BinnedMatrix& m) const {
  std::vector<float> p = predict_raw(m);
  const std::size_t k_classes = classes.size();
  const std::size_t n = m.n_rows;
  const float uniform = 1.0f / static_cast<float>(k_classes);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t base;
    std::size_t end;
    if (__builtin_mul_overflow(i, k_classes, &base)) fail_internal("multiclass proba base overflow");
    if (__builtin_add_overflow(base, k_classes, &end)) fail_internal("multiclass proba end overflow");
    if (end > p.size()) fail_internal("multiclass proba row escaped");
    const std::span<float> row(p.data() + base, k_classes);

    float mx = -std::numeric_limits<float>::infinity();
    for (const float x : row) {
      if (x > mx) mx = x;  // a NaN never replaces the maximum
    }
    if (!std::isfinite(mx)) mx = 0.0f;
    float s = 0.0f;
    for (float& x : row) {
      x = std::exp(clamp_exp_arg(x - mx));
      s = s + x;
    }
    if (std::isfinite(s) && s > 0.0f) {
      for (float& x : row) x = x / s;
    } else {
      for (float& x : row) x = uniform;
    }
  }
  return p;
}

}  // namespace kelvarion::engine
