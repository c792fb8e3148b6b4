#include "explain/check_points.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "error.h"
#include "explain/merged_grids.h"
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

constexpr const char* POINT_X_LABEL = "x_cells raw index escaped";
constexpr const char* POINT_REP_LABEL = "rep_bins axis index escaped";
// A cancellation check every 8 batches (512 points), so that its clock read is lost in the points' work.
constexpr std::size_t BATCHES_PER_CANCEL_CHECK = 8;

// Fills batches in walk order and hands each one, once full, to the visit; whatever the walk throws comes
// after the points already drawn have been visited.
class BatchWalk {
 public:
  BatchWalk(const MergedGrids& grids, const EnsembleAtPoint& ensemble, const BatchVisit& visit)
      : batch_(grids, ensemble), visit_(visit) {}

  void add(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple, const char* x_label,
           const char* rep_label) {
    batch_.add(feats, tuple, x_label, rep_label);
    if (batch_.size() == CHECK_VALUE_BATCH) flush();
  }

  // One batch of check points: its values, then its visit. The batch is emptied even when the visit throws,
  // so that the walk's unwinding never visits it again.
  void flush() {
    if (batch_.size() == 0) return;
    struct Emptied {
      CheckBatch& b;
      ~Emptied() { b.clear(); }
    } emptied{batch_};
    batch_.seal();
    visit_(batch_);
    if (++flushed_ % BATCHES_PER_CANCEL_CHECK == 0) util::check_cancel();
  }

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
  CheckBatch batch_;
  const BatchVisit& visit_;
  std::size_t flushed_ = 0;
};

// A point visit for each point of a batch, with its value.
BatchVisit point_by_point(const ValuedVisit& visit) {
  return [&visit](const CheckBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) visit(batch.point(i), batch.model_value(i));
  };
}

}  // namespace

CheckBatch::CheckBatch(const MergedGrids& grids, const EnsembleAtPoint& ensemble)
    : grids_(&grids), ensemble_(&ensemble), batched_(ensemble.batched(grids.size())) {
  util::with_alloc("check point batch", [&] {
    points_.reserve(CHECK_VALUE_BATCH);
    for (std::size_t i = 0; i < CHECK_VALUE_BATCH; ++i) points_.emplace_back(grids);
  });
  cells_ = util::alloc_vec<std::uint8_t>(grids.size() * STEP_LANES, "check point lanes", 0);
  bins_ = util::alloc_vec<std::uint8_t>(grids.size() * STEP_LANES, "check point lanes", 0);
  sums_ = util::alloc_vec<double>(STEP_LANES, "check point lanes", 0.0);
}

void CheckBatch::add(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple, const char* x_label,
                     const char* rep_label) {
  if (n_ >= CHECK_VALUE_BATCH) fail_internal("check point batch escaped its buffer");
  PointVectors& p = points_[n_];
  p.assign_labelled(feats, tuple, x_label, rep_label);
  // assign checked every feature and axis against the vectors, which are as long as the lane rows.
  for (const std::uint32_t f : feats) {
    const std::uint32_t cell = p.x_cells()[f];
    wide_cells_ = wide_cells_ || cell > 0xFF;
    cells_[f * STEP_LANES + n_] = static_cast<std::uint8_t>(cell);
    const std::size_t axis = grids_->axes[f].model_axis;
    bins_[axis * STEP_LANES + n_] = p.rep_bins()[axis];
  }
  ++n_;
}

void CheckBatch::seal() {
  if (batched_) ensemble_->tree_sums(bins_.data(), sums_);
}

double CheckBatch::model_value(std::size_t i) const {
  if (i >= n_) fail_internal("check point batch escaped its buffer");
  const std::span<const std::uint8_t> rep_bins = points_[i].rep_bins();
  return batched_ ? ensemble_->with_correction(sums_[i], rep_bins) : (*ensemble_)(rep_bins);
}

void for_each_check_batch(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                          const EnsembleAtPoint& ensemble, const BatchVisit& visit) {
  BatchWalk walk(grids, ensemble, visit);
  walk.run([&] {
    enumerate_check_points(feats, grids, [&](std::span<const std::uint64_t> tuple) {
      walk.add(feats, tuple, POINT_X_LABEL, POINT_REP_LABEL);
    });
  });
}

void for_each_valued_check_point(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                                 const EnsembleAtPoint& ensemble, const ValuedVisit& visit) {
  for_each_check_batch(feats, grids, ensemble, point_by_point(visit));
}

EnsembleAtPoint::EnsembleAtPoint(const engine::Model& model, std::size_t row_len, bool with_f0)
    : model_(&model), row_len_(row_len), start_(with_f0 ? static_cast<double>(model.f0) : 0.0) {
  if (row_len == 0) return;
  std::vector<StepCode> codes;
  util::reserve_vec(codes, model.trees.size(), "check point tree codes");
  for (const auto& [alpha, tree] : model.trees) {
    for (const engine::Split& s : tree.splits) {
      if (s.axis >= row_len) return;
    }
    const std::optional<StepCode> code = tree_step(alpha, tree);
    if (!code) return;
    codes.push_back(*code);
  }
  trees_ = std::move(codes);
  fast_ = true;
}

void EnsembleAtPoint::tree_sums(const std::uint8_t* bin_lanes, std::span<double> out) const {
  if (!fast_) fail_internal("check point batch escaped its buffer");
  if (out.size() < STEP_LANES) fail_internal("check point batch escaped its buffer");
  std::fill(out.begin(), out.begin() + STEP_LANES, start_);
  sum_steps(trees_, bin_lanes, out);
}

double EnsembleAtPoint::operator()(std::span<const std::uint8_t> rep_bins) const {
  if (!fast_ || rep_bins.size() != row_len_) {
    if (start_ == static_cast<double>(model_->f0)) return model_->ensemble_f64(rep_bins);
    // ensemble_f64's sum from another start, with its lookups and their errors.
    double v = start_;
    for (const auto& [alpha, tree] : model_->trees) {
      v += static_cast<double>(alpha) * static_cast<double>(tree.lookup(rep_bins));
    }
    return v + model_->correction_delta(rep_bins);
  }
  const std::uint8_t* row = rep_bins.data();
  double v = start_;
  for (const StepCode& t : trees_) v += t.values[t.index_at([row](std::uint32_t axis) { return row[axis]; })];
  return v + model_->correction_delta(rep_bins);
}

}  // namespace kelvarion::explain
