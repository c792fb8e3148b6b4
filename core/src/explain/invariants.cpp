#include "explain/invariants.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "explain/accumulate.h"
#include "explain/batch_scorer.h"
#include "explain/check_points.h"
#include "explain/correction_fold.h"
#include "explain/factored.h"
#include "explain/merged_grids.h"
#include "explain/model_moments.h"
#include "explain/queries.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "explain/tolerance.h"
#include "explain/tree_mass.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

namespace {

Tolerances tolerances_of(const engine::Model& model, const MergedGrids& grids, double variance_cells = 0x1p20,
                         std::span<const FeatureSet> factored = {}) {
  return exactness_tolerances(model, feature_cells(grids), variance_cells, factored);
}

// Calls f(tuple) for every tuple of `extents` in row-major order, last position fastest, starting at all
// zeros; no extents give one empty tuple, a zero extent none.
template <class F>
void walk_cells(std::span<const std::uint64_t> extents, F&& f) {
  for (const std::uint64_t e : extents) {
    if (e == 0) return;
  }
  std::vector<std::uint64_t> tuple = util::alloc_vec<std::uint64_t>(extents.size(), "odometer");
  while (true) {
    f(std::span<const std::uint64_t>(tuple));
    std::size_t pos = tuple.size();
    while (true) {
      if (pos == 0) return;
      --pos;
      if (pos >= tuple.size()) fail_internal("odometer index escaped buffer");
      if (++tuple[pos] < extents[pos]) break;
      tuple[pos] = 0;
    }
  }
}

double weight_at(const std::vector<double>& w, std::uint64_t cell, const char* label) {
  if (cell >= w.size()) fail_internal(label);
  return w[cell];
}

}  // namespace

void check_reconstruction(const engine::Model& model, const TableBank& bank) {
  const MergedGrids grids = MergedGrids::from_model(model);
  const std::vector<std::uint32_t> feats = gate_features(model, bank);
  const double tol = tolerances_of(model, grids).value;
  const EnsembleAtPoint ensemble(model, grids.size());
  for_each_valued_check_point(feats, grids, ensemble, [&](const PointVectors& p, double e) {
    const double b = score(bank, p.x_cells());
    if (differs_beyond(e, b, tol)) throw PbError::invariant_violated(Invariant::Reconstruction);
  });
}

void check_mass_conservation(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  const MergedGrids grids = MergedGrids::from_model(model);
  const double tol = tolerances_of(model, grids).mass;
  double mass = static_cast<double>(model.f0);

  const std::vector<double> masses = check_masses(model, grids, weights);
  for (std::size_t i = 0; i < model.trees.size(); ++i) mass += masses[i] * static_cast<double>(model.trees[i].first);

  if (model.correction) {
    for (const engine::CorrectionTable& table : model.correction->tables) {
      std::vector<std::uint64_t> extents;
      std::vector<std::uint32_t> raws;
      for (std::size_t k = 0; k < table.axes.size(); ++k) {
        const std::uint32_t axis = table.axes[k];
        if (axis >= model.provenance.size()) fail_internal(str("correction mass axis ", axis, " absent from provenance"));
        if (k >= table.shape.size()) fail_internal("correction shape shorter than axes");
        raws.push_back(model.provenance[axis].raw.value);
        extents.push_back(table.shape[k]);
      }
      std::size_t flat = 0;
      util::CancelMeter meter;
      walk_cells(extents, [&](std::span<const std::uint64_t> cells) {
        meter.add(1);
        double joint = 1.0;
        for (std::size_t k = 0; k < cells.size(); ++k) {
          joint *= weight_at(weights.weights(raws[k]), cells[k], "correction mass cell escaped axis weights");
        }
        if (flat >= table.values.size()) fail_internal("correction mass flat index escaped values");
        mass += joint * table.values[flat];
        ++flat;
      });
    }
  }

  if (differs_beyond(mass, bank.intercept, tol)) throw PbError::invariant_violated(Invariant::MassConservation);
}

namespace {

// Every one-axis weighted slice mean of one table must vanish. The slices of position k are kept in a dense
// vector indexed by the row-major index of the coordinate without k, so index order is ascending key order.
void check_table_purity(const EffectTable& table, const WeightCache& weights, double tol) {
  const FeatureSet& set = table.feature_set;
  const std::vector<std::uint32_t>& shape = table.values.shape;
  std::vector<std::uint64_t> extents(shape.begin(), shape.end());
  for (std::size_t k = 0; k < set.size(); ++k) {
    const std::vector<double>& w = weights.weights(set[k]);
    if (k >= extents.size()) fail_internal("purity position escaped coord");
    std::uint64_t n_slices = 1;
    for (std::size_t a = 0; a < extents.size(); ++a) {
      if (a != k) n_slices = util::checked_mul<std::uint64_t>(n_slices, extents[a], "purity coord out of range");
    }
    std::vector<double> slices = util::alloc_vec<double>(util::checked_cast<std::size_t>(n_slices, "purity coord out of range"),
                                                         "purity slices", 0.0);
    std::uint64_t flat = 0;
    // The walk reads the cells in flat order: a sparse table's entries in one pass, not a search per cell.
    AscendingCells cells(table.values);
    util::CancelMeter meter;
    walk_cells(extents, [&](std::span<const std::uint64_t> x) {
      meter.add(1);
      if (k >= x.size()) fail_internal("purity position escaped coord");
      const std::optional<double> v = cells.at(flat);
      if (!v) fail_internal("purity coord out of range");
      ++flat;
      std::uint64_t key = 0;
      for (std::size_t a = 0; a < x.size(); ++a) {
        if (a != k) key = key * extents[a] + x[a];
      }
      if (key >= slices.size()) fail_internal("purity coord out of range");
      slices[key] += weight_at(w, x[k], "purity cell escaped axis weights") * *v;
    });
    for (const double mass : slices) {
      if (exceeds_tolerance(mass, tol)) throw PbError::invariant_violated(Invariant::Decomposability);
    }
  }
}

void check_triple_purity(const FactoredTriple& triple, const WeightCache& weights, double tol) {
  std::array<const std::vector<double>*, 3> w{};
  for (std::size_t k = 0; k < 3; ++k) {
    if (k >= triple.feature_set.size()) fail_internal("purity triple has fewer than three members");
    w[k] = &weights.weights(triple.feature_set[k]);
  }
  util::CancelMeter meter;
  for (const TripleBox& box : triple.boxes) {
    meter.add(box.masks[0].size() + box.masks[1].size() + box.masks[2].size());
    std::array<double, 3> lo{};
    std::array<double, 3> hi{};
    for (std::size_t k = 0; k < 3; ++k) {
      const std::vector<std::uint8_t>& mask = box.masks[k];
      const std::size_t n = std::min(mask.size(), w[k]->size());
      for (std::size_t u = 0; u < n; ++u) {
        if (mask[u] != 0) {
          lo[k] += (*w[k])[u];
        } else {
          hi[k] += (*w[k])[u];
        }
      }
    }
    std::array<double, 8> octants = box.octants;
    const CapturedMeans captured = center_box_capturing(octants, lo, hi);
    for (const auto& axis : captured) {
      for (const double m : axis) {
        if (exceeds_tolerance(m, tol)) throw PbError::invariant_violated(Invariant::Decomposability);
      }
    }
  }
}

}  // namespace

void check_purity(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  // The weights hold one entry per merged cell of every feature: no grids are needed here.
  std::vector<std::uint64_t> cells;
  util::reserve_vec(cells, weights.axis_weights.size(), "tolerance cells");
  for (const std::vector<double>& w : weights.axis_weights) cells.push_back(w.size());
  const double tol = exactness_tolerances(model, cells).centred;
  for (const EffectTable& table : bank.tables) check_table_purity(table, weights, tol);
  for (const FactoredTriple& triple : bank.factored) check_triple_purity(triple, weights, tol);
}

void check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  const MergedGrids grids = MergedGrids::from_model(model);
  const std::vector<std::uint32_t> feats = gate_features(model, bank);
  const CheckExtents ext = check_extents(feats, grids);

  // The model's values less f0, which the variance does not see, so that the intercept's magnitude does not
  // enter their rounding.
  double sigma2 = 0.0;
  double summed_cells = 0.0;
  if (ext.exhaustive()) {
    summed_cells = static_cast<double>(ext.joint);
    const EnsembleAtPoint ensemble(model, grids.size(), false);
    double s1 = 0.0;
    double s2 = 0.0;
    double total = 0.0;
    for_each_valued_check_point(feats, grids, ensemble, [&](const PointVectors& p, double f) {
      const std::span<const std::uint32_t> x = p.x_cells();
      double w = 1.0;
      for (std::size_t j = 0; j < feats.size(); ++j) {
        if (feats[j] >= x.size()) fail_internal("joint-weight raw index escaped x_cells");
        w *= weight_at(weights.weights(feats[j]), x[feats[j]], "joint-weight cell escaped axis weights");
      }
      s1 += w * f;
      s2 += f * (w * f);
      total += w;
    });
    if (!(std::isfinite(total) && total > 0.0)) fail_internal("variance check accumulated non-positive total weight");
    const double mean = s1 / total;
    sigma2 = s2 / total - mean * mean;
  } else {
    // Too many joint cells to visit: the model's variance from its trees grouped by feature set, exactly.
    sigma2 = model_moments(model, grids, weights).variance;
    summed_cells = grouped_moment_cells(model, feature_cells(grids));
  }

  double tables_variance = 0.0;
  for (const EffectTable& t : bank.tables) tables_variance += t.variance;
  double triples_variance = 0.0;
  for (const FactoredTriple& t : bank.factored) triples_variance += t.variance;
  const double v = tables_variance + triples_variance;
  // Only the triples the bank factors add their boxes' inner products to its variance.
  std::vector<FeatureSet> factored;
  util::reserve_vec(factored, bank.factored.size(), "tolerance factored sets");
  for (const FactoredTriple& t : bank.factored) factored.push_back(t.feature_set);

  if (differs_beyond(sigma2, v, tolerances_of(model, grids, summed_cells, factored).variance)) {
    throw PbError::invariant_violated(Invariant::VarianceSum);
  }
}

void check_three_way_equal(const engine::Model& model, const TableBank& bank) {
  const MergedGrids grids = MergedGrids::from_model(model);
  const std::vector<std::uint32_t> feats = gate_features(model, bank);
  const Tolerances tol = tolerances_of(model, grids);
  const EnsembleAtPoint ensemble(model, grids.size());
  for_each_valued_check_point(feats, grids, ensemble, [&](const PointVectors& p, double e) {
    // The tables' sum against the Shapley sum, both without the intercept, which they share.
    double t = 0.0;
    for (const EffectTable& table : bank.tables) t += eval_effect_table(table, p.x_cells());
    for (const FactoredTriple& triple : bank.factored) t += triple.eval(p.x_cells());
    const double b = bank.intercept + t;
    double s = 0.0;
    for (const double phi : shap(bank, p.x_cells())) s += phi;
    if (differs_beyond(e, b, tol.value) || differs_beyond(t, s, tol.centred)) {
      throw PbError::invariant_violated(Invariant::ThreeWayEqual);
    }
  });
}

namespace {

// A Shapley row a member adds its share to, marked where it is the row's first addition.
struct ShareRow {
  std::uint32_t row;
  bool first;
};

// Who adds to which Shapley rows in the batched reconstruction: member t to share_rows[share_from[t] ..
// share_from[t + 1]), none of them when some member's values escape the rows.
struct ShareLanes {
  std::span<const FeatureSet* const> members;
  std::span<const std::size_t> share_from;
  std::span<const ShareRow> share_rows;
  bool escapes = false;
};

// The lane loops of members [from, to) of a batch of n points, their values at values[(t - from) * STEP_LANES
// + i]: each lane adds to its score and its Shapley rows exactly as score_with_shap does at that point. Inlined
// into one function per lane kernel, so that the compiler runs the same per-lane additions, products and
// quotients at each register width; lanes are independent, so every width gives the same bits.
// A full batch's count of lanes is known when compiled (N), so that its loops are laid out without a remainder.
template <std::size_t N>
__attribute__((always_inline)) inline void member_lanes(const ShareLanes& s, std::size_t from, std::size_t to,
                                                        const double* values, std::size_t n_points, double* score,
                                                        double* share, double* phi) {
  const std::size_t n = N != 0 ? N : n_points;
  for (std::size_t t = from; t < to; ++t) {
    const double* v = values + (t - from) * STEP_LANES;
    for (std::size_t i = 0; i < n; ++i) score[i] += v[i];
    if (s.escapes) continue;
    // Division by 1 or 2 is exact, as the product with 1 or 0.5 is.
    const std::size_t size = std::max<std::size_t>(s.members[t]->size(), 1);
    const double* by = v;
    if (size == 2) {
      for (std::size_t i = 0; i < n; ++i) share[i] = v[i] * 0.5;
      by = share;
    } else if (size > 2) {
      const double d = static_cast<double>(size);
      for (std::size_t i = 0; i < n; ++i) share[i] = v[i] / d;
      by = share;
    }
    for (std::size_t k = s.share_from[t]; k < s.share_from[t + 1]; ++k) {
      double* p = phi + static_cast<std::size_t>(s.share_rows[k].row) * STEP_LANES;
      if (s.share_rows[k].first) {
        for (std::size_t i = 0; i < n; ++i) p[i] = 0.0 + by[i];
      } else {
        for (std::size_t i = 0; i < n; ++i) p[i] += by[i];
      }
    }
  }
}

__attribute__((always_inline)) inline void add_member_lanes(const ShareLanes& s, std::size_t from, std::size_t to,
                                                            const double* values, std::size_t n, double* score,
                                                            double* share, double* phi) {
  if (n == STEP_LANES) return member_lanes<STEP_LANES>(s, from, to, values, n, score, share, phi);
  member_lanes<0>(s, from, to, values, n, score, share, phi);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx512f"))) void add_member_lanes_avx512(const ShareLanes& s, std::size_t from,
                                                               std::size_t to, const double* values,
                                                               std::size_t n, double* score, double* share,
                                                               double* phi) {
  add_member_lanes(s, from, to, values, n, score, share, phi);
}

__attribute__((target("avx2"))) void add_member_lanes_avx2(const ShareLanes& s, std::size_t from, std::size_t to,
                                                           const double* values, std::size_t n, double* score,
                                                           double* share, double* phi) {
  add_member_lanes(s, from, to, values, n, score, share, phi);
}
#endif

void add_member_lanes_with(LaneKernel kernel, const ShareLanes& s, std::size_t from, std::size_t to,
                           const double* values, std::size_t n, double* score, double* share, double* phi) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernel == LaneKernel::Avx512) return add_member_lanes_avx512(s, from, to, values, n, score, share, phi);
  if (kernel == LaneKernel::Avx2) return add_member_lanes_avx2(s, from, to, values, n, score, share, phi);
#else
  (void)kernel;
#endif
  add_member_lanes(s, from, to, values, n, score, share, phi);
}

// Reconstruction and ThreeWayEqual visit the same points and compare the same model and bank values, so one
// walk serves both. Reconstruction fails at once; the first ThreeWayEqual outcome (its failure, or an error of
// the Shapley values) is returned for the caller to raise after the checks that run between the two.
std::exception_ptr reconstruction_then_three_way(const engine::Model& model, const TableBank& bank) {
  const MergedGrids grids = MergedGrids::from_model(model);
  const std::vector<std::uint32_t> feats = gate_features(model, bank);
  const Tolerances tol = tolerances_of(model, grids);
  const EnsembleAtPoint ensemble(model, grids.size());
  std::exception_ptr three_way;

  // One point's outcome from its model value e, the sum t of the bank's tables and triples, and the Shapley
  // sum s. The bank's score is the intercept plus t; t and s both leave out the intercept, so that its
  // magnitude does not enter their comparison.
  const auto judge = [&](double e, double t, bool phi_escaped, double s) {
    const double b = bank.intercept + t;
    if (differs_beyond(e, b, tol.value)) throw PbError::invariant_violated(Invariant::Reconstruction);
    if (three_way) return;
    if (phi_escaped) {
      three_way = std::make_exception_ptr(PbError::internal("shap raw index escaped phi"));
      return;
    }
    if (differs_beyond(e, b, tol.value) || differs_beyond(t, s, tol.centred)) {
      three_way = std::make_exception_ptr(PbError::invariant_violated(Invariant::ThreeWayEqual));
    }
  };

  // The batched reading: every table and triple at every point of a batch, then per point the score and the
  // Shapley values with the additions of score_with_shap in its order. Which member has no Shapley slot does
  // not depend on the point, so whether the values escape is known once.
  std::vector<ScoredTable> tables;
  util::reserve_vec(tables, bank.tables.size(), "reconstruction tables");
  std::vector<const FeatureSet*> members;
  util::reserve_vec(members, bank.n_tables(), "reconstruction members");
  for (const EffectTable& t : bank.tables) {
    tables.push_back({&t.values, t.axes});
    members.push_back(&t.feature_set);
  }
  for (const FactoredTriple& t : bank.factored) members.push_back(&t.feature_set);
  const BatchScorer scorer(std::move(tables), bank.factored, feats, grids);
  const std::size_t n_phi = bank.grids.size();
  bool escapes = false;
  for (const FeatureSet* set : members) {
    for (const std::uint32_t r : *set) escapes = escapes || r >= n_phi;
  }
  // Per member, the Shapley rows it adds its share to, each marked where it is the row's first addition; and
  // the rows that some member reaches, ascending. A row starts at 0.0 with its first addition, and only
  // these rows enter the sums: any other row stays +0.0, which adds nothing to a sum that starts at +0.0
  // (such a sum is never -0.0).
  std::vector<std::size_t> share_from;
  std::vector<ShareRow> share_rows;
  std::vector<std::uint32_t> shared;
  if (!escapes) {
    std::vector<bool> reached = util::with_alloc("shap values", [&] { return std::vector<bool>(n_phi, false); });
    util::with_alloc("shap values", [&] {
      share_from.reserve(members.size() + 1);
      for (const FeatureSet* set : members) {
        share_from.push_back(share_rows.size());
        for (const std::uint32_t r : *set) {
          share_rows.push_back({r, !reached[r]});
          if (!reached[r]) shared.push_back(r);
          reached[r] = true;
        }
      }
      share_from.push_back(share_rows.size());
    });
    std::sort(shared.begin(), shared.end());
  }
  std::vector<double> values;
  if (scorer.usable()) values = util::alloc_vec<double>(SCORER_CHUNK * STEP_LANES, "reconstruction values");

  const ShareLanes lanes{members, share_from, share_rows, escapes};
  const LaneKernel kernel = fastest_lane_kernel();

  // Per batch of a block: its points' scores and Shapley rows, each item read at every point of the block
  // before the next.
  std::vector<double> score;
  std::vector<double> phi;
  std::array<double, STEP_LANES> share;
  const std::size_t batch_bytes = (n_phi + 1) * STEP_LANES * sizeof(double);
  std::vector<double> point_phi;
  bool point_escaped = false;
  const std::size_t kept = scorer.usable() ? batch_bytes : 0;
  for_each_check_block(feats, grids, ensemble, kept, [&](std::span<const CheckBatch> block) {
    if (scorer.usable() && score.size() < block.size() * STEP_LANES) {
      score = util::alloc_vec<double>(block.size() * STEP_LANES, "reconstruction values");
      phi = util::alloc_vec<double>(block.size() * n_phi * STEP_LANES, "shap values");
    }
    for (std::size_t b = 0; b < block.size(); ++b) {
      if (scorer.reads(block[b])) {
        std::fill_n(score.begin() + static_cast<std::ptrdiff_t>(b * STEP_LANES), STEP_LANES, 0.0);
      }
    }
    scorer.eval_block(block, values, [&](std::size_t b, std::size_t from, std::size_t to) {
      add_member_lanes_with(kernel, lanes, from, to, values.data(), block[b].size(), score.data() + b * STEP_LANES,
                            share.data(), phi.data() + b * n_phi * STEP_LANES);
    });
    for (std::size_t b = 0; b < block.size(); ++b) {
      const CheckBatch& batch = block[b];
      const std::size_t n = batch.size();
      if (!scorer.reads(batch)) {
        for (std::size_t i = 0; i < n; ++i) {
          const double e = batch.model_value(i);
          // One evaluation of the tables gives the score and, as shap would, the Shapley values.
          const double t = score_with_shap(bank, batch.point(i).x_cells(), point_phi, point_escaped, false);
          double s = 0.0;
          if (!point_escaped) {
            for (const double v : point_phi) s += v;
          }
          judge(e, t, point_escaped, s);
        }
        continue;
      }
      std::array<double, STEP_LANES> phi_sum;
      phi_sum.fill(0.0);
      if (!escapes) {
        for (const std::uint32_t r : shared) {
          const double* p = phi.data() + (b * n_phi + r) * STEP_LANES;
          for (std::size_t i = 0; i < n; ++i) phi_sum[i] += p[i];
        }
      }
      for (std::size_t i = 0; i < n; ++i) judge(batch.model_value(i), score[b * STEP_LANES + i], escapes, phi_sum[i]);
    }
  });
  return three_way;
}

}  // namespace

void check_invariants(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  const std::exception_ptr three_way = reconstruction_then_three_way(model, bank);
  check_mass_conservation(model, bank, weights);
  check_purity(model, bank, weights);
  check_variance_sum(model, bank, weights);
  if (three_way) std::rethrow_exception(three_way);
}

}  // namespace kelvarion::explain
