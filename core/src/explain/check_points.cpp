#include "explain/check_points.h"

#include <algorithm>
#include <cmath>

#include "error.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

namespace {

void sort_unique(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Walks every joint cell in row-major order, last position fastest.
void walk_exhaustive(std::span<const std::uint64_t> extents, const TupleVisit& visit) {
  std::vector<std::uint64_t> tuple = util::alloc_vec<std::uint64_t>(extents.size(), "check tuple");
  if (std::any_of(extents.begin(), extents.end(), [](std::uint64_t e) { return e == 0; })) return;
  while (true) {
    visit(tuple);
    std::size_t pos = tuple.size();
    while (pos > 0) {
      --pos;
      if (++tuple[pos] < extents[pos]) break;
      tuple[pos] = 0;
      if (pos == 0) return;
    }
    if (tuple.empty()) return;
  }
}

}  // namespace

std::vector<std::uint32_t> model_features(const engine::Model& model) {
  std::vector<std::uint32_t> feats;
  for (const auto& [alpha, tree] : model.trees) {
    for (const engine::Split& s : tree.splits) {
      if (s.axis >= model.provenance.size()) fail_internal(str("split axis ", s.axis, " absent from provenance"));
      feats.push_back(model.provenance[s.axis].raw.value);
    }
  }
  sort_unique(feats);
  return feats;
}

std::vector<std::uint32_t> gate_features(const engine::Model& model, const TableBank& bank) {
  std::vector<std::uint32_t> feats = model_features(model);
  for (const EffectTable& t : bank.tables) feats.insert(feats.end(), t.feature_set.begin(), t.feature_set.end());
  sort_unique(feats);
  return feats;
}

CheckExtents check_extents(std::span<const std::uint32_t> feats, const MergedGrids& grids) {
  CheckExtents out;
  out.extents.reserve(feats.size());
  for (const std::uint32_t f : feats) {
    if (f >= grids.size()) fail_internal(str("merged grid missing raw feature ", f));
    const std::uint64_t e = grids.axes[f].n_cells();
    out.extents.push_back(e);
    std::uint64_t product;
    out.joint = __builtin_mul_overflow(out.joint, e, &product) ? UINT64_MAX : product;
  }
  return out;
}

void enumerate_check_points(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                            const TupleVisit& visit) {
  const CheckExtents ext = check_extents(feats, grids);
  if (ext.exhaustive()) {
    walk_exhaustive(ext.extents, visit);
    return;
  }
  std::vector<std::uint64_t> tuple = util::alloc_vec<std::uint64_t>(feats.size(), "check tuple");
  for (std::uint64_t i = 0; i < CHECK_SAMPLE_COUNT; ++i) {
    for (std::size_t j = 0; j < tuple.size(); ++j) {
      if (j >= ext.extents.size()) fail_internal("sample tuple position escaped");
      tuple[j] = check_sample_hash(i, j) % ext.extents[j];
    }
    visit(tuple);
  }
}

PointVectors::PointVectors(const MergedGrids& grids)
    : grids_(&grids),
      x_cells_(util::alloc_vec<std::uint32_t>(grids.size(), "check point x_cells")),
      rep_bins_(util::alloc_vec<std::uint8_t>(grids.size(), "check point rep_bins")) {}

void PointVectors::assign(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple) {
  assign_labelled(feats, tuple, "x_cells raw index escaped", "rep_bins axis index escaped");
}

void PointVectors::assign_labelled(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple,
                                   const char* x_label, const char* rep_label) {
  std::fill(x_cells_.begin(), x_cells_.end(), 0u);
  std::fill(rep_bins_.begin(), rep_bins_.end(), std::uint8_t{0});
  if (tuple.size() < feats.size()) fail_internal("check tuple shorter than feats");
  for (std::size_t j = 0; j < feats.size(); ++j) {
    const std::uint32_t f = feats[j];
    if (f >= grids_->size()) fail_internal(str("merged grid missing raw feature ", f));
    if (f >= x_cells_.size()) fail_internal(x_label);
    const std::uint64_t q = tuple[j];
    x_cells_[f] = util::checked_cast<std::uint32_t>(q, "merged cell id exceeded u32");
    const MergedAxis& axis = grids_->axes[f];
    const std::uint8_t rep = axis.rep_model_bin(q);
    if (axis.model_axis >= rep_bins_.size()) fail_internal(rep_label);
    rep_bins_[axis.model_axis] = rep;
  }
}

void for_each_check_point(std::span<const std::uint32_t> feats, const MergedGrids& grids, const PointVisit& visit) {
  PointVectors point(grids);
  enumerate_check_points(feats, grids, [&](std::span<const std::uint64_t> tuple) {
    point.assign(feats, tuple);
    visit(point);
  });
}

void for_each_weighted_sample(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                              const WeightCache& weights, const PointVisit& visit) {
  // Running sums of the clamped weights; a NaN weight counts as 0. All features are prepared first.
  std::vector<std::vector<double>> cdfs;
  std::vector<double> totals;
  cdfs.reserve(feats.size());
  totals.reserve(feats.size());
  for (const std::uint32_t f : feats) {
    const std::vector<double>& w = weights.weights(f);
    std::vector<double> cdf = util::alloc_vec<double>(w.size(), "variance sampler cdf");
    double run = 0.0;
    for (std::size_t q = 0; q < w.size(); ++q) {
      run += w[q] > 0.0 ? w[q] : 0.0;
      cdf[q] = run;
    }
    const double total = cdf.empty() ? 0.0 : cdf.back();
    if (!(std::isfinite(total) && total > 0.0)) fail_internal("variance sampler: axis has non-positive total weight");
    cdfs.push_back(std::move(cdf));
    totals.push_back(total);
  }

  PointVectors point(grids);
  std::vector<std::uint64_t> tuple = util::alloc_vec<std::uint64_t>(feats.size(), "check tuple");
  for (std::uint64_t i = 0; i < CHECK_SAMPLE_COUNT; ++i) {
    for (std::size_t j = 0; j < tuple.size(); ++j) {
      const double u = static_cast<double>(check_sample_hash(i, j) >> 11) * 0x1p-53;
      const double t = u * totals[j];
      const std::vector<double>& cdf = cdfs[j];
      const auto below = static_cast<std::uint64_t>(std::upper_bound(cdf.begin(), cdf.end(), t) - cdf.begin());
      tuple[j] = std::min<std::uint64_t>(cdf.size() - 1, below);
    }
    point.assign_labelled(feats, tuple, "variance sample x_cells index escaped", "variance sample rep_bins index escaped");
    visit(point);
  }
}

EnsembleAtPoint::EnsembleAtPoint(const engine::Model& model, std::size_t row_len)
    : model_(&model), row_len_(row_len) {
  if (row_len == 0) return;
  std::vector<TreeCode> codes;
  util::reserve_vec(codes, model.trees.size(), "check point tree codes");
  for (const auto& [alpha, tree] : model.trees) {
    if (tree.splits.size() > engine::MAX_DEPTH) return;
    TreeCode code;
    for (std::size_t d = 0; d < tree.splits.size(); ++d) {
      const engine::Split& s = tree.splits[d];
      if (s.axis >= row_len) return;
      code.axis[d] = s.axis;
      code.bin_le[d] = s.bin_le;
      code.missing_left[d] = s.missing_left ? 1 : 0;
    }
    for (std::size_t l = 0; l < engine::N_LEAVES; ++l) {
      code.scaled[l] = static_cast<double>(alpha) * static_cast<double>(tree.leaves[l]);
    }
    codes.push_back(code);
  }
  trees_ = std::move(codes);
  fast_ = true;
}

double EnsembleAtPoint::operator()(std::span<const std::uint8_t> rep_bins) const {
  if (!fast_ || rep_bins.size() != row_len_) return model_->ensemble_f64(rep_bins);
  const std::uint8_t* row = rep_bins.data();
  double v = static_cast<double>(model_->f0);
  for (const TreeCode& t : trees_) {
    unsigned idx = 0;
    for (unsigned d = 0; d < 3; ++d) {
      const unsigned c = row[t.axis[d]];
      // The split's test without a branch: a code in 1..=bin_le, or the missing code sent low.
      const unsigned low = static_cast<unsigned>(c - 1u < t.bin_le[d]) | (static_cast<unsigned>(c == 0) & t.missing_left[d]);
      idx |= low << d;
    }
    v += t.scaled[idx];
  }
  return v + model_->correction_delta(rep_bins);
}

}  // namespace kelvarion::explain
