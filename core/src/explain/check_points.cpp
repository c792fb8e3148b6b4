#include "explain/check_points.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// A walk's features prepared once, so that each point costs a few reads per participating feature: per
// position, the raw id, the model axis and the representative model bin of every cell. Only for a sorted
// list of distinct features whose every point converts without error; any other list is walked with
// PointVectors::assign, which raises the errors at the point that meets them.
class PointLayout {
 public:
  static std::optional<PointLayout> of(std::span<const std::uint32_t> feats, const MergedGrids& grids) {
    PointLayout out;
    const std::size_t n = feats.size();
    util::with_alloc("check point layout", [&] { out.raw.assign(feats.begin(), feats.end()); });
    out.axis = util::alloc_vec<std::uint32_t>(n, "check point layout");
    out.extents = util::alloc_vec<std::uint64_t>(n, "check point layout");
    out.rep_start = util::alloc_vec<std::size_t>(n, "check point layout");
    util::reserve_vec(out.mods, n, "check point layout");
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t f = feats[j];
      if ((j > 0 && f <= feats[j - 1]) || f >= grids.size()) return std::nullopt;
      const MergedAxis& a = grids.axes[f];
      const std::uint64_t extent = a.n_cells();
      // Every cell needs a u32 id and a representative bin, and the rep_bins slot must exist.
      if (a.model_axis >= grids.size() || extent > std::uint64_t{1} << 32) return std::nullopt;
      if (a.model_border_index.size() < extent - 2) return std::nullopt;
      for (std::uint64_t q = 2; q < extent; ++q) {
        if (a.model_border_index[static_cast<std::size_t>(q - 2)] > 253) return std::nullopt;
      }
      out.axis[j] = static_cast<std::uint32_t>(a.model_axis);
      out.extents[j] = extent;
      out.rep_start[j] = out.rep.size();
      out.mods.emplace_back(extent);
      util::with_alloc("check point layout", [&] {
        for (std::uint64_t q = 0; q < extent; ++q) out.rep.push_back(a.rep_model_bin(q));
      });
    }
    return out;
  }

  std::size_t size() const { return raw.size(); }
  // Whether every cell fits a byte, so that a batch's cell lanes hold its points' cells whole.
  bool cells_fit_a_byte() const {
    return std::all_of(extents.begin(), extents.end(), [](std::uint64_t e) { return e <= 0x100; });
  }

  std::vector<std::uint32_t> raw;
  std::vector<std::uint32_t> axis;
  std::vector<std::uint64_t> extents;
  std::vector<ExactMod> mods;          // reduction by each extent
  std::vector<std::size_t> rep_start;  // position j's bins start at rep[rep_start[j]]
  std::vector<std::uint8_t> rep;
};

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

void PointVectors::start_write(std::span<const std::uint32_t> feats) {
  // A write sets only the slots of its own features (a failed one some of them), so the next write with the
  // same features overwrites every slot the last one set.
  if (std::equal(feats.begin(), feats.end(), written_feats_.begin(), written_feats_.end())) return;
  std::fill(x_cells_.begin(), x_cells_.end(), 0u);
  std::fill(rep_bins_.begin(), rep_bins_.end(), std::uint8_t{0});
  util::with_alloc("check point features", [&] { written_feats_.assign(feats.begin(), feats.end()); });
}

void PointVectors::assign_labelled(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple,
                                   const char* x_label, const char* rep_label) {
  start_write(feats);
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

void PointVectors::assign_laid(const PointLayout& layout, const std::uint32_t* cells, std::size_t stride) {
  start_write(layout.raw);
  // The layout holds only features and axes within the vectors, and a bin for every cell.
  for (std::size_t j = 0; j < layout.size(); ++j) {
    const std::uint32_t q = cells[j * stride];
    x_cells_[layout.raw[j]] = q;
    rep_bins_[layout.axis[j]] = layout.rep[layout.rep_start[j] + q];
  }
}

void PointVectors::assign_lanes(const PointLayout& layout, const std::uint8_t* lanes) {
  start_write(layout.raw);
  for (std::size_t j = 0; j < layout.size(); ++j) {
    const std::uint32_t q = lanes[static_cast<std::size_t>(layout.raw[j]) * STEP_LANES];
    x_cells_[layout.raw[j]] = q;
    rep_bins_[layout.axis[j]] = layout.rep[layout.rep_start[j] + q];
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

#if defined(__x86_64__) && defined(__GNUC__)
// g++ 12 takes the undefined source of its own shift intrinsics for an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // clang has no such warning and warns of the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The vector forms of the draw: 64-bit products kept to their low half as the portable form's wrapping ones
// are, and the high half of the remainder's product built from four 32-bit products, exactly. Each returns the
// cells it drew, whole groups of its width; the portable loop draws the rest.
__attribute__((target("avx512f,avx512dq"))) std::size_t draw_cells_avx512(std::uint64_t s, const ExactMod& mod,
                                                                          std::size_t n, std::uint32_t* out) {
  const __m512i golden = _mm512_set1_epi64(static_cast<long long>(0x9e3779b97f4a7c15ULL));
  const __m512i mixer = _mm512_set1_epi64(static_cast<long long>(0xbf58476d1ce4e5b9ULL));
  const __m512i mult = _mm512_set1_epi64(static_cast<long long>(mod.multiplier()));
  const __m512i mult_hi = _mm512_srli_epi64(mult, 32);
  const __m512i divisor = _mm512_set1_epi64(static_cast<long long>(mod.divisor()));
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(mod.mask()));
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFFLL);
  const __m128i shift = _mm_cvtsi32_si128(mod.shift());
  const __m512i step = _mm512_mullo_epi64(_mm512_set1_epi64(8), golden);
  __m512i sv = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(s)),
                                _mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7), golden));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m512i z = _mm512_mullo_epi64(_mm512_xor_si512(sv, _mm512_srli_epi64(sv, 30)), mixer);
    z = _mm512_xor_si512(z, _mm512_srli_epi64(z, 27));
    const __m512i z_hi = _mm512_srli_epi64(z, 32);
    const __m512i ll = _mm512_mul_epu32(z, mult);
    const __m512i hl = _mm512_mul_epu32(z_hi, mult);
    const __m512i lh = _mm512_mul_epu32(z, mult_hi);
    const __m512i hh = _mm512_mul_epu32(z_hi, mult_hi);
    const __m512i cross = _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(hl, low32)),
                                           _mm512_and_si512(lh, low32));
    const __m512i t = _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(hl, 32)),
                                       _mm512_add_epi64(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(cross, 32)));
    const __m512i q = _mm512_srl_epi64(_mm512_add_epi64(t, _mm512_srli_epi64(_mm512_sub_epi64(z, t), 1)), shift);
    const __m512i r = _mm512_and_si512(_mm512_sub_epi64(z, _mm512_mullo_epi64(q, divisor)), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi64_epi32(r));
    sv = _mm512_add_epi64(sv, step);
  }
  _mm256_zeroupper();
  return i;
}

// AVX2 has no 64-bit product: its low half from three 32-bit products.
__attribute__((target("avx2"))) inline __m256i mullo64_avx2(__m256i a, __m256i b) {
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                         _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"))) std::size_t draw_cells_avx2(std::uint64_t s, const ExactMod& mod, std::size_t n,
                                                            std::uint32_t* out) {
  const __m256i golden = _mm256_set1_epi64x(static_cast<long long>(0x9e3779b97f4a7c15ULL));
  const __m256i mixer = _mm256_set1_epi64x(static_cast<long long>(0xbf58476d1ce4e5b9ULL));
  const __m256i mult = _mm256_set1_epi64x(static_cast<long long>(mod.multiplier()));
  const __m256i mult_hi = _mm256_srli_epi64(mult, 32);
  const __m256i divisor = _mm256_set1_epi64x(static_cast<long long>(mod.divisor()));
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(mod.mask()));
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFFLL);
  const __m128i shift = _mm_cvtsi32_si128(mod.shift());
  const __m256i step = mullo64_avx2(_mm256_set1_epi64x(4), golden);
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  __m256i sv = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(s)),
                                mullo64_avx2(_mm256_setr_epi64x(0, 1, 2, 3), golden));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256i z = mullo64_avx2(_mm256_xor_si256(sv, _mm256_srli_epi64(sv, 30)), mixer);
    z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
    const __m256i z_hi = _mm256_srli_epi64(z, 32);
    const __m256i ll = _mm256_mul_epu32(z, mult);
    const __m256i hl = _mm256_mul_epu32(z_hi, mult);
    const __m256i lh = _mm256_mul_epu32(z, mult_hi);
    const __m256i hh = _mm256_mul_epu32(z_hi, mult_hi);
    const __m256i cross = _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(hl, low32)),
                                           _mm256_and_si256(lh, low32));
    const __m256i t = _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(hl, 32)),
                                       _mm256_add_epi64(_mm256_srli_epi64(lh, 32), _mm256_srli_epi64(cross, 32)));
    const __m256i q = _mm256_srl_epi64(_mm256_add_epi64(t, _mm256_srli_epi64(_mm256_sub_epi64(z, t), 1)), shift);
    const __m256i r = _mm256_and_si256(_mm256_sub_epi64(z, mullo64_avx2(q, divisor)), mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(r, pick)));
    sv = _mm256_add_epi64(sv, step);
  }
  _mm256_zeroupper();
  return i;
}
#pragma GCC diagnostic pop
#endif

constexpr const char* POINT_X_LABEL = "x_cells raw index escaped";
constexpr const char* POINT_REP_LABEL = "rep_bins axis index escaped";
// A cancellation check every 8 batches (512 points), so that its clock read is lost in the points' work.
constexpr std::size_t BATCHES_PER_CANCEL_CHECK = 8;

// Fills batches in walk order and hands them, a block of up to `block` full batches at a time, to the visit;
// whatever the walk throws comes after the points already drawn have been visited.
class BatchWalk {
 public:
  BatchWalk(const MergedGrids& grids, const EnsembleAtPoint& ensemble, const BlockVisit& visit, std::size_t block)
      : visit_(visit) {
    const std::size_t n = std::max<std::size_t>(block, 1);
    const std::size_t row = grids.size() * STEP_LANES;
    // One buffer for all the lanes, cut into each batch's rows and the shared bin rows.
    lanes_ = util::alloc_vec<std::uint8_t>((n + 1) * row, "check point lanes", 0);
    const std::span<std::uint8_t> lanes(lanes_);
    util::reserve_vec(batches_, n, "check point batch");
    util::with_alloc("check point batch", [&] {
      for (std::size_t b = 0; b < n; ++b) {
        batches_.emplace_back(grids, ensemble, lanes.subspan(b * row, row), lanes.subspan(n * row, row));
      }
    });
  }

  void add(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple, const char* x_label,
           const char* rep_label) {
    current().add(feats, tuple, x_label, rep_label);
    if (current().size() == CHECK_VALUE_BATCH) next();
  }

  void prepare(const PointLayout& layout) {
    for (CheckBatch& b : batches_) b.prepare(layout);
  }
  void add_laid(std::span<const std::uint64_t> tuple) {
    current().add_laid(tuple);
    if (current().size() == CHECK_VALUE_BATCH) next();
  }
  // One batch of samples from `first` on.
  void add_samples(std::uint64_t first, std::uint64_t end) {
    current().add_samples(first, end);
    next();
  }

  // The current batch's values, and the block's visit once it is full.
  void next() {
    if (current().size() == 0) return;
    current().seal();
    if (++filled_ == batches_.size()) flush();
  }

  // The batches filled so far: their visit. They are emptied even when the visit throws, so that the walk's
  // unwinding never visits them again.
  void flush() {
    if (filled_ == 0) return;
    struct Emptied {
      BatchWalk& w;
      ~Emptied() {
        for (std::size_t b = 0; b < w.filled_; ++b) w.batches_[b].clear();
        w.filled_ = 0;
      }
    } emptied{*this};
    visit_(std::span<const CheckBatch>(batches_.data(), filled_));
    // The poll every few batches' worth of points, whatever the block.
    const std::size_t before = visited_ / BATCHES_PER_CANCEL_CHECK;
    visited_ += filled_;
    if (visited_ / BATCHES_PER_CANCEL_CHECK != before) util::check_cancel();
  }

  template <class W>
  void run(W&& walk) {
    try {
      walk();
    } catch (...) {
      next();
      flush();
      throw;
    }
    next();
    flush();
  }

 private:
  CheckBatch& current() { return batches_[filled_]; }

  // Each batch's cell lanes, then the bin lanes the batches fill in turn: a batch reads those when it is
  // sealed, before the next is filled.
  std::vector<std::uint8_t> lanes_;
  std::vector<CheckBatch> batches_;
  std::size_t filled_ = 0;  // batches_[0, filled_) are full and sealed
  const BlockVisit& visit_;
  std::size_t visited_ = 0;
};

// The walk of for_each_check_block, `block` batches at a time.
void walk_blocks(std::span<const std::uint32_t> feats, const MergedGrids& grids, const EnsembleAtPoint& ensemble,
                 const std::optional<PointLayout>& layout, std::size_t block, const BlockVisit& visit) {
  BatchWalk walk(grids, ensemble, visit, block);
  if (layout) {
    // The points of enumerate_check_points, which cannot fail to convert here.
    walk.prepare(*layout);
    walk.run([&] {
      if (check_extents(feats, grids).exhaustive()) {
        walk_exhaustive(layout->extents, [&](std::span<const std::uint64_t> tuple) { walk.add_laid(tuple); });
        return;
      }
      for (std::uint64_t i = 0; i < CHECK_SAMPLE_COUNT; i += CHECK_VALUE_BATCH) walk.add_samples(i, CHECK_SAMPLE_COUNT);
    });
    return;
  }
  walk.run([&] {
    enumerate_check_points(feats, grids, [&](std::span<const std::uint64_t> tuple) {
      walk.add(feats, tuple, POINT_X_LABEL, POINT_REP_LABEL);
    });
  });
}

// A point visit for each point of a batch, with its value.
BatchVisit point_by_point(const ValuedVisit& visit) {
  return [&visit](const CheckBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) visit(batch.point(i), batch.model_value(i));
  };
}

}  // namespace

void draw_sample_cells(LaneKernel kernel, std::uint64_t first, std::uint64_t j, const ExactMod& mod, std::size_t n,
                       std::uint32_t* out) {
  // check_sample_hash with its sum stepped from sample to sample.
  const std::uint64_t s = first * 0x9e3779b97f4a7c15ULL + j * 0xbf58476d1ce4e5b9ULL;
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernel == LaneKernel::Avx512) i = draw_cells_avx512(s, mod, n, out);
  if (kernel == LaneKernel::Avx2) i = draw_cells_avx2(s, mod, n, out);
#else
  (void)kernel;
#endif
  for (std::uint64_t si = s + i * 0x9e3779b97f4a7c15ULL; i < n; ++i, si += 0x9e3779b97f4a7c15ULL) {
    std::uint64_t z = (si ^ (si >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    out[i] = static_cast<std::uint32_t>(mod(z));
  }
}

CheckBatch::CheckBatch(const MergedGrids& grids, const EnsembleAtPoint& ensemble, std::span<std::uint8_t> cell_lanes,
                       std::span<std::uint8_t> bin_lanes)
    : grids_(&grids),
      ensemble_(&ensemble),
      batched_(ensemble.batched(grids.size())),
      kernel_(fastest_lane_kernel()),
      cells_(cell_lanes),
      bins_(bin_lanes) {
  if (cells_.size() != grids.size() * STEP_LANES || bins_.size() != cells_.size()) {
    fail_internal("check point batch escaped its buffer");
  }
  util::with_alloc("check point batch", [&] {
    // Room for every point, made when first asked for: a batch of a block whose points are all read in lanes
    // keeps no vectors. Reserved whole, so that no point moves once made.
    points_.reserve(CHECK_VALUE_BATCH);
  });
  sums_ = util::alloc_vec<double>(STEP_LANES, "check point lanes", 0.0);
}

void CheckBatch::add(std::span<const std::uint32_t> feats, std::span<const std::uint64_t> tuple, const char* x_label,
                     const char* rep_label) {
  if (n_ >= CHECK_VALUE_BATCH) fail_internal("check point batch escaped its buffer");
  PointVectors& p = point_slot(n_);
  p.assign_labelled(feats, tuple, x_label, rep_label);
  // assign checked every feature and axis against the vectors, which are as long as the lane rows.
  for (const std::uint32_t f : feats) {
    const std::uint32_t cell = p.x_cells()[f];
    wide_cells_ = wide_cells_ || cell > 0xFF;
    cells_[f * STEP_LANES + n_] = static_cast<std::uint8_t>(cell);
    const std::size_t axis = grids_->axes[f].model_axis;
    bins_[axis * STEP_LANES + n_] = p.rep_bins()[axis];
  }
  written_[n_] = true;
  ++n_;
}

void CheckBatch::prepare(const PointLayout& layout) {
  layout_ = &layout;
  // Where every cell fits a byte, the cell lanes hold the laid cells.
  if (!layout.cells_fit_a_byte()) {
    laid_cells_ = util::alloc_vec<std::uint32_t>(layout.size() * CHECK_VALUE_BATCH, "check point lanes", 0u);
  }
}

void CheckBatch::add_laid(std::span<const std::uint64_t> tuple) {
  if (layout_ == nullptr || n_ >= CHECK_VALUE_BATCH || tuple.size() < layout_->size()) {
    fail_internal("check point batch escaped its buffer");
  }
  const PointLayout& l = *layout_;
  // The layout's cells fit u32 and its features and axes the lane rows.
  for (std::size_t j = 0; j < l.size(); ++j) {
    const auto q = static_cast<std::uint32_t>(tuple[j]);
    if (!laid_cells_.empty()) laid_cells_[j * CHECK_VALUE_BATCH + n_] = q;
    wide_cells_ = wide_cells_ || q > 0xFF;
    cells_[l.raw[j] * STEP_LANES + n_] = static_cast<std::uint8_t>(q);
    bins_[l.axis[j] * STEP_LANES + n_] = l.rep[l.rep_start[j] + q];
  }
  written_[n_] = false;
  ++n_;
}

void CheckBatch::add_samples(std::uint64_t first, std::uint64_t end) {
  if (layout_ == nullptr || n_ != 0 || end < first) fail_internal("check point batch escaped its buffer");
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(end - first, CHECK_VALUE_BATCH));
  const PointLayout& l = *layout_;
  // Position by position, so that each pass writes one lane row of each kind; check_sample_hash(i, j) with
  // its sum stepped from sample to sample.
  bool wide = false;
  std::array<std::uint32_t, CHECK_VALUE_BATCH> drawn;
  for (std::size_t j = 0; j < l.size(); ++j) {
    std::uint32_t* laid = laid_cells_.empty() ? drawn.data() : laid_cells_.data() + j * CHECK_VALUE_BATCH;
    std::uint8_t* cells = cells_.data() + static_cast<std::size_t>(l.raw[j]) * STEP_LANES;
    std::uint8_t* bins = bins_.data() + static_cast<std::size_t>(l.axis[j]) * STEP_LANES;
    const std::uint8_t* rep = l.rep.data() + l.rep_start[j];
    draw_sample_cells(kernel_, first, j, l.mods[j], m, laid);
    std::uint32_t any_wide = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t q = laid[i];
      any_wide |= q >> 8;
      cells[i] = static_cast<std::uint8_t>(q);
      bins[i] = rep[q];
    }
    wide = wide || any_wide != 0;
  }
  wide_cells_ = wide;
  std::fill(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(m), false);
  n_ = m;
}

PointVectors& CheckBatch::point_slot(std::size_t i) const {
  util::with_alloc("check point batch", [&] {
    while (points_.size() <= i) points_.emplace_back(*grids_);
  });
  return points_[i];
}

const PointVectors& CheckBatch::point(std::size_t i) const {
  if (i >= n_) fail_internal("check point batch escaped its buffer");
  if (!written_[i]) {
    if (laid_cells_.empty()) {
      point_slot(i).assign_lanes(*layout_, cells_.data() + i);
    } else {
      point_slot(i).assign_laid(*layout_, laid_cells_.data() + i, CHECK_VALUE_BATCH);
    }
    written_[i] = true;
  }
  return points_[i];
}

void CheckBatch::seal() {
  if (batched_) ensemble_->tree_sums(bins_.data(), sums_);
}

double CheckBatch::model_value(std::size_t i) const {
  if (i >= n_) fail_internal("check point batch escaped its buffer");
  if (!batched_) return (*ensemble_)(point(i).rep_bins());
  // A model without a correction adds its correction_delta of 0.0 without reading the point.
  if (!ensemble_->corrected()) return sums_[i] + 0.0;
  return ensemble_->with_correction(sums_[i], point(i).rep_bins());
}

void for_each_check_block(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                          const EnsembleAtPoint& ensemble, std::size_t extra_bytes, const BlockVisit& visit) {
  const std::optional<PointLayout> layout = PointLayout::of(feats, grids);
  // A batch keeps its cell lanes and values, and its laid cells where some cell needs more than a byte; its
  // points' vectors are made only when asked for.
  const bool laid = !layout || !layout->cells_fit_a_byte();
  const std::size_t per_batch = CHECK_VALUE_BATCH * (grids.size() + sizeof(double) +
                                                     (laid ? sizeof(std::uint32_t) * feats.size() : 0)) +
                                extra_bytes;
  const std::size_t block = std::clamp<std::size_t>(CHECK_BLOCK_BYTES / per_batch, 1, CHECK_BLOCK_MAX);
  walk_blocks(feats, grids, ensemble, layout, block, visit);
}

void for_each_check_batch(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                          const EnsembleAtPoint& ensemble, const BatchVisit& visit) {
  walk_blocks(feats, grids, ensemble, PointLayout::of(feats, grids), 1, [&](std::span<const CheckBatch> block) {
    for (const CheckBatch& batch : block) visit(batch);
  });
}

void for_each_valued_check_point(std::span<const std::uint32_t> feats, const MergedGrids& grids,
                                 const EnsembleAtPoint& ensemble, const ValuedVisit& visit) {
  for_each_check_batch(feats, grids, ensemble, point_by_point(visit));
}

EnsembleAtPoint::EnsembleAtPoint(const engine::Model& model, std::size_t row_len, bool with_f0)
    : model_(&model),
      row_len_(row_len),
      start_(with_f0 ? static_cast<double>(model.f0) : 0.0),
      correction_(model, row_len) {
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
  trees_ = TreeGroups(model, codes);
  fast_ = true;
}

void EnsembleAtPoint::tree_sums(const std::uint8_t* bin_lanes, std::span<double> out) const {
  if (!fast_) fail_internal("check point batch escaped its buffer");
  if (out.size() < STEP_LANES) fail_internal("check point batch escaped its buffer");
  std::fill(out.begin(), out.begin() + STEP_LANES, start_);
  trees_.add_lanes(bin_lanes, out);
  sum_steps(trees_.rest(), bin_lanes, out);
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
  double v = trees_.add_row(start_, row);
  for (const StepCode& t : trees_.rest()) v += t.values[t.index_at([row](std::uint32_t axis) { return row[axis]; })];
  return v + correction_(rep_bins);
}

}  // namespace kelvarion::explain
