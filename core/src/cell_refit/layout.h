// Layout of the cell correction: the zero tables over merged cells that the fit fills, the choice of the
// fitted rows, the grouping of merged cells into coarse cells, and the design that maps every fitted row to
// one coarse cell per table with the coefficient layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model.h"

namespace kelvarion::cell_refit {

// One zero table per support, over the merged cells of its axes' raw features, in support order.
std::vector<engine::CorrectionTable> correction_scaffold(const engine::Model& model,
                                                         std::span<const std::vector<std::uint32_t>> supports);

// The selection key of fit row i: the SplitMix64 finaliser of i + 0x9e3779b97f4a7c15.
std::uint64_t fit_row_key(std::uint64_t i);

// Rows with sample weight > 0 (NaN is not), ascending. Beyond `max_fit_rows` of them, the `max_fit_rows`
// rows with the smallest keys are kept, back in ascending order.
std::vector<std::uint64_t> select_fit_rows(std::span<const double> sample_weight, std::uint64_t max_fit_rows);

// How one table axis groups its merged cells: `map[i]` is the coarse cell of merged cell i, below `width`.
struct CoarseAxis {
  std::uint32_t width = 1;
  std::vector<std::uint32_t> map;

  bool operator==(const CoarseAxis&) const = default;
};

// Coarse axes of one table: a one-axis table keeps every merged cell; otherwise `coarse_width` consecutive
// groups per axis (fewer when the axis has fewer cells).
std::vector<CoarseAxis> coarse_axes(const engine::CorrectionTable& table, std::uint32_t coarse_width);

// One coarse cell per fitted row and support, and the coefficients laid out support after support. Built
// once per correction fit; the solver only reads it.
class Design {
 public:
  // `coarse[s]` are the coarse axes of `tables[s]`; `columns` one code column per model axis; `fit_rows`
  // ascending row numbers.
  static Design build(std::span<const engine::CorrectionTable> tables,
                      std::span<const std::vector<CoarseAxis>> coarse,
                      std::span<const std::vector<std::uint8_t>> columns, std::span<const std::uint64_t> fit_rows);

  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_supports() const { return offsets_.size(); }
  std::size_t n_coefs() const { return support_of_.size(); }
  std::uint32_t offset(std::size_t s) const { return offsets_[s]; }
  std::uint32_t count(std::size_t s) const { return counts_[s]; }
  std::uint32_t support_of(std::size_t coef) const { return support_of_[coef]; }
  // The coarse cell of every fitted row in support s (below count(s)).
  std::span<const std::uint16_t> cells(std::size_t s) const { return cells_[s]; }
  // Largest coefficient count of one support.
  std::uint32_t max_count() const;

  // Per coefficient, the sum of `v` over the fitted rows in its coarse cell (one task per support).
  std::vector<double> rmatvec(std::span<const double> v) const;
  // Per fitted row, the sum over supports of the coefficient of its coarse cell (chunks of 4096 rows).
  std::vector<double> matvec(std::span<const double> beta) const;

 private:
  std::size_t n_rows_ = 0;
  std::vector<std::vector<std::uint16_t>> cells_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint32_t> support_of_;
};

// Rows per task of Design::matvec.
inline constexpr std::size_t MATVEC_CHUNK = 4096;

}  // namespace kelvarion::cell_refit
