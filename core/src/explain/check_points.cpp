#include "explain/check_points.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "error.h"
#include "explain/merged_grids.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "util/cancel.h"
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

namespace {

// The weighted sampler's walk: `on_tuple` receives each drawn tuple in turn.
template <class F>
void weighted_walk(std::span<const std::uint32_t> feats, const WeightCache& weights, F&& on_tuple) {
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

  std::vector<std::uint64_t> tuple = util::alloc_vec<std::uint64_t>(feats.size(), "check tuple");
  for (std::uint64_t i = 0; i < CHECK_SAMPLE_COUNT; ++i) {
    for (std::size_t j = 0; j < tuple.size(); ++j) {
      const double u = static_cast<double>(check_sample_hash(i, j) >> 11) * 0x1p-53;
      const double t = u * totals[j];
      const std::vector<double>& cdf = cdfs[j];
      const auto below = static_cast<std::uint64_t>(std::upper_bound(cdf.begin(), cdf.end(), t) - cdf.begin());
      tuple[j] = std::min<std::uint64_t>(cdf.size() - 1, below);
    }
    on_tuple(std::span<const std::uint64_t>(tuple));
  }
}

constexpr const char* SAMPLE_X_LABEL = "variance sample x_cells index escaped";
constexpr const char* SAMPLE_REP_LABEL = "variance sample rep_bins index escaped";
// A cancellation check every 64 batches (512 points), so that its clock read is lost in the points' work.
constexpr std::size_t BATCHES_PER_CANCEL_CHECK = 64;

// Points waiting for their visit: filled in walk order, valued together, visited in order.
class ValuedBatch {
 public:
  ValuedBatch(const MergedGrids& grids, const EnsembleAtPoint& ensemble, const ValuedVisit& visit)
      : ensemble_(ensemble), visit_(visit) {
    util::with_alloc("check point batch", [&] {
      points_.reserve(CHECK_VALUE_BATCH);
      for (std::size_t i = 0; i < CHECK_VALUE_BATCH; ++i) points_.emplace_back(grids);
    });
  }

  PointVectors& next() { return points_[n_]; }
  void commit() {
    if (++n_ == CHECK_VALUE_BATCH) flush();
  }

  // Visits the waiting points in order; a visit's error leaves the rest unvisited.
  void flush() {
    const std::size_t n = n_;
    n_ = 0;
    if (n == 0) return;
    std::array<double, CHECK_VALUE_BATCH> sums{};
    const bool batched = ensemble_.batched(points_[0].rep_bins().size());
    if (batched) ensemble_.tree_sums(std::span<const PointVectors>(points_.data(), n), sums);
    for (std::size_t i = 0; i < n; ++i) {
      const PointVectors& p = points_[i];
      const double value = batched ? ensemble_.with_correction(sums[i], p.rep_bins()) : ensemble_(p.rep_bins());
      visit_(p, value);
    }
    if (++flushed_ % BATCHES_PER_CANCEL_CHECK == 0) util::check_cancel();
  }

  // Runs `walk`; whatever it throws comes after the points already drawn have been visited.
  template <class W>
  void run(W&& walk) {
    try {
      walk();
    } catch (...) {
      flush();
      throw;
    }
    flush();
  }

 private:
  const EnsembleAtPoint& ensemble_;
  const ValuedVisit& visit_;
  std::vector<PointVectors> points_;
  std::size_t n_ = 0;
  std::size_t flushed_ = 0;
};

}  // namespace

void for_each_weighted_sample(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                              const WeightCache& weights, const PointVisit& visit) {
  PointVectors point(grids);
  weighted_walk(feats, weights, [&](std::span<const std::uint64_t> tuple) {
    point.assign_labelled(feats, tuple, SAMPLE_X_LABEL, SAMPLE_REP_LABEL);
    visit(point);
  });
}

void for_each_valued_check_point(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                                 const EnsembleAtPoint& ensemble, const ValuedVisit& visit) {
  ValuedBatch batch(grids, ensemble, visit);
  batch.run([&] {
    enumerate_check_points(feats, grids, [&](std::span<const std::uint64_t> tuple) {
      batch.next().assign(feats, tuple);
      batch.commit();
    });
  });
}

void for_each_valued_weighted_sample(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                                     const WeightCache& weights, const EnsembleAtPoint& ensemble,
                                     const ValuedVisit& visit) {
  ValuedBatch batch(grids, ensemble, visit);
  batch.run([&] {
    weighted_walk(feats, weights, [&](std::span<const std::uint64_t> tuple) {
      batch.next().assign_labelled(feats, tuple, SAMPLE_X_LABEL, SAMPLE_REP_LABEL);
      batch.commit();
    });
  });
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
      code.shift[d] = s.missing_left ? 0u : 1u;
      code.limit[d] = s.missing_left ? std::uint32_t{s.bin_le} + 1u : std::uint32_t{s.bin_le};
    }
    for (std::size_t l = 0; l < engine::N_LEAVES; ++l) {
      code.scaled[l] = static_cast<double>(alpha) * static_cast<double>(tree.leaves[l]);
    }
    codes.push_back(code);
  }
  trees_ = std::move(codes);
  fast_ = true;
}

void EnsembleAtPoint::tree_sums(std::span<const PointVectors> points, std::span<double> out) const {
  const std::size_t n = points.size();
  if (!fast_ || n > CHECK_VALUE_BATCH || out.size() < n) fail_internal("check point batch escaped its buffer");
  std::array<const std::uint8_t*, CHECK_VALUE_BATCH> rows{};
  std::array<double, CHECK_VALUE_BATCH> v{};
  for (std::size_t p = 0; p < n; ++p) {
    if (points[p].rep_bins().size() != row_len_) fail_internal("check point batch row length changed");
    rows[p] = points[p].rep_bins().data();
    v[p] = static_cast<double>(model_->f0);
  }
  // Per point the additions come in model order, exactly as in operator(); the points' chains interleave.
  for (const TreeCode& t : trees_) {
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint8_t* row = rows[p];
      std::uint32_t idx = 0;
      for (std::uint32_t d = 0; d < 3; ++d) {
        const std::uint32_t c = row[t.axis[d]];
        idx |= static_cast<std::uint32_t>(c - t.shift[d] < t.limit[d]) << d;
      }
      v[p] += t.scaled[idx];
    }
  }
  for (std::size_t p = 0; p < n; ++p) out[p] = v[p];
}

double EnsembleAtPoint::operator()(std::span<const std::uint8_t> rep_bins) const {
  if (!fast_ || rep_bins.size() != row_len_) return model_->ensemble_f64(rep_bins);
  const std::uint8_t* row = rep_bins.data();
  double v = static_cast<double>(model_->f0);
  for (const TreeCode& t : trees_) {
    std::uint32_t idx = 0;
    for (std::uint32_t d = 0; d < 3; ++d) {
      const std::uint32_t c = row[t.axis[d]];
      idx |= static_cast<std::uint32_t>(c - t.shift[d] < t.limit[d]) << d;
    }
    v += t.scaled[idx];
  }
  return v + model_->correction_delta(rep_bins);
}

}  // namespace kelvarion::explain
