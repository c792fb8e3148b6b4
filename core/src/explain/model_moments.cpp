#include "explain/model_moments.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "explain/accumulate.h"
#include "explain/feature_set.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

namespace {

constexpr std::size_t SLOTS = FeatureSet::MAX_MEMBERS;
constexpr double ONE = 1.0;

// The terms of one feature set, laid over its merged cells padded to three positions (a missing position has
// one cell of weight 1). Trees are step functions, so a group without a correction is constant on stretches of
// cells where no tree of it changes side: these atoms, with the summed weights of their cells, carry the same
// moments as the cells, and a factored triple of a few trees over hundreds of cells per axis costs its few
// atoms, not the product of its extents. Each tree enters as the corners of a difference array over the atoms
// whose prefix sums give the function: updates[a0] holds the corners in atom a0 of the first position, as
// (row-major index over the other two, value). Corrections are dense, so a group holding one keeps every cell
// as an atom of its own.
struct Group {
  FeatureSet set;
  std::array<std::size_t, SLOTS> cells{1, 1, 1};
  std::array<const double*, SLOTS> cell_w{&ONE, &ONE, &ONE};
  std::array<std::vector<std::uint8_t>, SLOTS> starts;  // 1 where a cell's leaf bits differ from the cell before
  std::vector<std::size_t> trees;                       // indices into the model's trees, in model order
  std::vector<double> dense;  // row-major over the padded cells; empty when no correction has this set

  // Filled by make_atoms.
  std::array<std::size_t, SLOTS> extent{1, 1, 1};
  std::array<std::vector<std::size_t>, SLOTS> atom_of;  // cell -> atom
  std::array<std::vector<std::size_t>, SLOTS> first;    // atom -> its first cell
  std::array<std::vector<double>, SLOTS> atom_w;        // the weights of an atom's cells summed in cell order
  std::array<const double*, SLOTS> w{&ONE, &ONE, &ONE};
  std::vector<std::vector<std::pair<std::size_t, double>>> updates;

  std::size_t plane() const { return extent[1] * extent[2]; }
};

Group make_group(const FeatureSet& set, const MergedGrids& grids, const WeightCache& weights) {
  Group g;
  g.set = set;
  for (std::size_t k = 0; k < SLOTS; ++k) {
    const std::uint64_t n = k < set.size() ? grids.axis(set[k]).n_cells() : 1;
    if (k < set.size()) {
      const std::vector<double>& w = weights.weights(set[k]);
      if (n > w.size()) fail_internal("moments cell escaped axis weights");
      // Weights without a positive finite total are no measure; the walk of the joint cells refuses them too.
      double total = 0.0;
      for (std::size_t c = 0; c < n; ++c) total += w[c];
      if (!(std::isfinite(total) && total > 0.0)) fail_internal("variance check: axis has non-positive total weight");
      g.cell_w[k] = w.data();
    }
    // Merged axes have at most 257 cells, so a plane and a table stay far from overflow.
    g.cells[k] = static_cast<std::size_t>(n);
    g.starts[k] = util::alloc_vec<std::uint8_t>(g.cells[k], "moments atoms", 0);
    g.starts[k][0] = 1;
  }
  return g;
}

// The leaf bits every merged cell of each position sets (bit d when the cell lies on the low side of split d).
std::array<std::vector<std::uint8_t>, SLOTS> cell_bits(const Group& g, const engine::Model& model,
                                                       const engine::ObliviousTree& tree, const MergedGrids& grids) {
  // An oblivious tree has at most three levels; a deeper one has no leaf among the eight.
  if (tree.splits.size() > engine::MAX_DEPTH) fail_internal("moments: oblivious leaf index escaped 0..8");
  std::array<std::vector<std::uint8_t>, SLOTS> bits;
  for (std::size_t k = 0; k < SLOTS; ++k) bits[k] = util::alloc_vec<std::uint8_t>(g.cells[k], "moments leaf bits", 0);
  add_leaf_bits(model.provenance, tree.splits, grids, g.set, bits);
  return bits;
}

void note_tree(Group& g, const engine::Model& model, std::size_t index, const MergedGrids& grids) {
  const std::array<std::vector<std::uint8_t>, SLOTS> bits = cell_bits(g, model, model.trees[index].second, grids);
  for (std::size_t k = 0; k < SLOTS; ++k) {
    for (std::size_t c = 1; c < g.cells[k]; ++c) {
      g.starts[k][c] |= static_cast<std::uint8_t>(bits[k][c] != bits[k][c - 1]);
    }
  }
  util::with_alloc("moments trees", [&] { g.trees.push_back(index); });
}

void make_atoms(Group& g) {
  for (std::size_t k = 0; k < SLOTS; ++k) {
    const double* w = g.cell_w[k];
    g.atom_of[k] = util::alloc_vec<std::size_t>(g.cells[k], "moments atoms", 0);
    for (std::size_t c = 0; c < g.cells[k]; ++c) {
      if (g.starts[k][c] != 0 || !g.dense.empty()) {
        util::with_alloc("moments atoms", [&] {
          g.first[k].push_back(c);
          g.atom_w[k].push_back(0.0);
        });
      }
      g.atom_of[k][c] = g.first[k].size() - 1;
      g.atom_w[k].back() += w[c];
    }
    g.extent[k] = g.first[k].size();
    g.w[k] = g.atom_w[k].data();
    g.starts[k] = {};
  }
  g.updates.resize(g.extent[0]);
}

// Adds v on the box [lo, hi) of cells: a corner at the far end of an axis changes no cell and is left out.
void add_box(Group& g, const std::array<std::size_t, SLOTS>& lo, const std::array<std::size_t, SLOTS>& hi,
             double v) {
  for (unsigned corner = 0; corner < 8; ++corner) {
    std::array<std::size_t, SLOTS> at{};
    bool inside = true;
    bool negative = false;
    for (std::size_t k = 0; k < SLOTS; ++k) {
      if (((corner >> k) & 1u) != 0) {
        at[k] = hi[k];
        negative = !negative;
        inside = inside && hi[k] < g.extent[k];
      } else {
        at[k] = lo[k];
      }
    }
    if (!inside) continue;
    g.updates[at[0]].emplace_back(at[1] * g.extent[2] + at[2], negative ? -v : v);
  }
}

// Maximal stretches of cells [begin, end) setting the same leaf bits.
struct Run {
  std::size_t begin = 0;
  std::size_t end = 0;
  unsigned bits = 0;
};

std::vector<Run> runs_of(const std::vector<std::uint8_t>& bits) {
  std::vector<Run> runs;
  for (std::size_t c = 0; c < bits.size(); ++c) {
    if (runs.empty() || runs.back().bits != bits[c]) {
      runs.push_back({c, c + 1, bits[c]});
    } else {
      runs.back().end = c + 1;
    }
  }
  return runs;
}

void add_tree(Group& g, const engine::Model& model, std::size_t index, const MergedGrids& grids) {
  const auto& [alpha, tree] = model.trees[index];
  const std::array<std::vector<std::uint8_t>, SLOTS> cells = cell_bits(g, model, tree, grids);
  // Every cell of an atom sets the bits of its first cell.
  std::array<std::vector<std::uint8_t>, SLOTS> bits;
  for (std::size_t k = 0; k < SLOTS; ++k) {
    bits[k] = util::alloc_vec<std::uint8_t>(g.extent[k], "moments leaf bits", 0);
    for (std::size_t a = 0; a < g.extent[k]; ++a) bits[k][a] = cells[k][g.first[k][a]];
  }
  const std::array<std::vector<Run>, SLOTS> runs{runs_of(bits[0]), runs_of(bits[1]), runs_of(bits[2])};
  const double a = static_cast<double>(alpha);
  for (const Run& r0 : runs[0]) {
    for (const Run& r1 : runs[1]) {
      for (const Run& r2 : runs[2]) {
        const double v = a * static_cast<double>(tree.leaves[r0.bits | r1.bits | r2.bits]);
        if (v == 0.0) continue;
        add_box(g, {r0.begin, r1.begin, r2.begin}, {r0.end, r1.end, r2.end}, v);
      }
    }
  }
}

// Adds a correction's cells into the dense part of its group. Its values run over its own axes, which may
// list the raw features in another order than the set.
void add_correction(Group& g, const engine::Model& model, const engine::CorrectionTable& corr) {
  const std::size_t n_axes = corr.axes.size();
  std::array<std::size_t, SLOTS> position_of{};
  bool shape_ok = n_axes == g.set.size() && corr.shape.size() == n_axes;
  for (std::size_t k = 0; shape_ok && k < n_axes; ++k) {
    if (corr.axes[k] >= model.provenance.size()) fail_internal("correction axis absent from provenance");
    const std::optional<std::size_t> pos = g.set.position(model.provenance[corr.axes[k]].raw.value);
    shape_ok = pos.has_value() && corr.shape[k] == g.cells[*pos];
    if (pos) position_of[k] = *pos;
  }
  const std::size_t cells = g.cells[0] * g.cells[1] * g.cells[2];
  if (!shape_ok || corr.values.size() != cells) {
    fail_internal(str("correction shape does not match the merged extents of ", to_display(g.set)));
  }
  if (g.dense.empty()) g.dense = util::alloc_vec<double>(cells, "moments correction cells", 0.0);
  std::array<std::size_t, SLOTS> coord{};
  for (std::size_t flat = 0; flat < cells; ++flat) {
    std::size_t rest = flat;
    for (std::size_t k = n_axes; k-- > 0;) {
      coord[position_of[k]] = rest % corr.shape[k];
      rest /= corr.shape[k];
    }
    const std::size_t at = (coord[0] * g.cells[1] + coord[1]) * g.cells[2] + coord[2];
    g.dense[at] += corr.values[flat];
  }
}

// A group's conditional mean over a subset of its features, less the group's mean.
struct Marginal {
  FeatureSet set;
  std::vector<double> values;  // row-major over the subset's cells
};

struct Swept {
  double mean = 0.0;
  double variance = 0.0;
  std::vector<Marginal> marginals;  // over every nonempty subset of at most two features

  const std::vector<double>* marginal(const FeatureSet& s) const {
    for (const Marginal& m : marginals) {
      if (m.set == s) return &m.values;
    }
    return nullptr;
  }
};

// One pass over the group's atoms, plane by plane along the first position: the plane's values from the
// prefix sums of the corners seen so far, then the weighted sums of the values and their squares, and the
// conditional means over the pairs of positions.
Swept sweep(const Group& g) {
  const auto [n0, n1, n2] = g.extent;
  const auto [w0, w1, w2] = g.w;
  const std::size_t plane = g.plane();
  std::vector<double> corners = util::alloc_vec<double>(plane, "moments plane", 0.0);
  std::vector<double> v = util::alloc_vec<double>(plane, "moments plane", 0.0);
  std::vector<double> m01 = util::alloc_vec<double>(n0 * n1, "moments marginals", 0.0);
  std::vector<double> m02 = util::alloc_vec<double>(n0 * n2, "moments marginals", 0.0);
  std::vector<double> m12 = util::alloc_vec<double>(plane, "moments marginals", 0.0);
  double second = 0.0;
  for (std::size_t c0 = 0; c0 < n0; ++c0) {
    util::check_cancel();
    for (const auto& [at, value] : g.updates[c0]) corners[at] += value;
    for (std::size_t c1 = 0; c1 < n1; ++c1) {
      double run = 0.0;
      const double* above = c1 == 0 ? nullptr : v.data() + (c1 - 1) * n2;
      double* row = v.data() + c1 * n2;
      for (std::size_t c2 = 0; c2 < n2; ++c2) {
        run += corners[c1 * n2 + c2];
        row[c2] = above == nullptr ? run : run + above[c2];
      }
    }
    if (!g.dense.empty()) {
      const double* d = g.dense.data() + c0 * plane;
      for (std::size_t i = 0; i < plane; ++i) v[i] += d[i];
    }
    double plane_second = 0.0;
    for (std::size_t c1 = 0; c1 < n1; ++c1) {
      const double* row = v.data() + c1 * n2;
      double* to02 = m02.data() + c0 * n2;
      double* to12 = m12.data() + c1 * n2;
      double s = 0.0;
      double q = 0.0;
      for (std::size_t c2 = 0; c2 < n2; ++c2) {
        const double wv = w2[c2] * row[c2];
        s += wv;
        q += wv * row[c2];
        to02[c2] += w1[c1] * row[c2];
        to12[c2] += w0[c0] * row[c2];
      }
      m01[c0 * n1 + c1] = s;
      plane_second += w1[c1] * q;
    }
    second += w0[c0] * plane_second;
  }

  std::vector<double> m0 = util::alloc_vec<double>(n0, "moments marginals", 0.0);
  std::vector<double> m1 = util::alloc_vec<double>(n1, "moments marginals", 0.0);
  std::vector<double> m2 = util::alloc_vec<double>(n2, "moments marginals", 0.0);
  for (std::size_t c0 = 0; c0 < n0; ++c0) {
    for (std::size_t c1 = 0; c1 < n1; ++c1) m0[c0] += w1[c1] * m01[c0 * n1 + c1];
  }
  for (std::size_t c1 = 0; c1 < n1; ++c1) {
    for (std::size_t c2 = 0; c2 < n2; ++c2) {
      m1[c1] += w2[c2] * m12[c1 * n2 + c2];
      m2[c2] += w1[c1] * m12[c1 * n2 + c2];
    }
  }
  Swept out;
  for (std::size_t c0 = 0; c0 < n0; ++c0) out.mean += w0[c0] * m0[c0];
  out.variance = second - out.mean * out.mean;

  const FeatureSet& set = g.set;
  // A marginal over the atoms of one or two positions, centred and spread over their cells.
  const auto keep = [&](std::initializer_list<std::size_t> positions, std::vector<double>&& values) {
    std::array<std::uint32_t, SLOTS> ids{};
    std::array<std::size_t, SLOTS> at{};
    std::size_t n = 0;
    for (const std::size_t p : positions) {
      at[n] = p;
      ids[n++] = set[p];
    }
    for (double& x : values) x -= out.mean;
    const std::size_t inner = n == 2 ? g.cells[at[1]] : 1;
    std::vector<double> spread = util::alloc_vec<double>(g.cells[at[0]] * inner, "moments marginals", 0.0);
    for (std::size_t c = 0; c < g.cells[at[0]]; ++c) {
      const std::size_t a = g.atom_of[at[0]][c];
      if (n == 1) {
        spread[c] = values[a];
        continue;
      }
      for (std::size_t d = 0; d < inner; ++d) spread[c * inner + d] = values[a * g.extent[at[1]] + g.atom_of[at[1]][d]];
    }
    util::with_alloc("moments marginals", [&] {
      out.marginals.push_back({FeatureSet::from_ids(std::span<const std::uint32_t>(ids.data(), n)), std::move(spread)});
    });
  };
  if (set.size() >= 1) keep({0}, std::move(m0));
  if (set.size() >= 2) {
    keep({1}, std::move(m1));
    keep({0, 1}, std::move(m01));
  }
  if (set.size() == 3) {
    keep({2}, std::move(m2));
    keep({0, 2}, std::move(m02));
    keep({1, 2}, std::move(m12));
  }
  return out;
}

// Over the groups holding a centred marginal over `onto`, taken in group order: the sum over the pairs a < b of
// their weighted inner products. A running sum of the marginals seen so far makes it one step per group, which
// reads the group's marginal once, so no marginal is kept past its group's sweep.
class PairwiseProducts {
 public:
  explicit PairwiseProducts(const FeatureSet& onto) : onto_(onto) {}

  void add(const std::vector<double>& m, const MergedGrids& grids, const WeightCache& weights) {
    // The joint weight of a cell is the product of its members' weights, taken from 1.0 in member order.
    std::array<const double*, 2> w{&ONE, &ONE};
    std::array<std::size_t, 2> n{1, 1};
    if (onto_.size() > 2) fail_internal("moments marginal over more than two features");
    for (std::size_t k = 0; k < onto_.size(); ++k) {
      const std::uint64_t cells = grids.axis(onto_[k]).n_cells();
      const std::vector<double>& wk = weights.weights(onto_[k]);
      if (cells > wk.size()) fail_internal("moments cell escaped axis weights");
      w[k] = wk.data();
      n[k] = static_cast<std::size_t>(cells);
    }
    if (m.size() != n[0] * n[1]) fail_internal("moments marginal does not match its cells");
    if (earlier_.empty()) earlier_ = util::alloc_vec<double>(m.size(), "moments running sum", 0.0);
    double dot = 0.0;
    for (std::size_t a = 0; a < n[0]; ++a) {
      const double outer = 1.0 * w[0][a];
      for (std::size_t b = 0; b < n[1]; ++b) {
        const std::size_t s = a * n[1] + b;
        const double joint = onto_.size() == 2 ? outer * w[1][b] : outer;
        dot += joint * m[s] * earlier_[s];
      }
    }
    total_ += dot;
    for (std::size_t s = 0; s < m.size(); ++s) earlier_[s] += m[s];
  }

  double total() const { return total_; }

 private:
  FeatureSet onto_;
  std::vector<double> earlier_;
  double total_ = 0.0;
};

// Every nonempty subset of at most two of the set's features: the sets of the marginals its sweep keeps.
std::vector<FeatureSet> marginal_sets(const FeatureSet& set) {
  std::vector<FeatureSet> out;
  for (std::size_t a = 0; a < set.size(); ++a) {
    out.push_back(FeatureSet{set[a]});
    for (std::size_t b = a + 1; b < set.size(); ++b) out.push_back(FeatureSet{set[a], set[b]});
  }
  return out;
}

}  // namespace

ModelMoments model_moments(const engine::Model& model, const MergedGrids& grids, const WeightCache& weights) {
  std::map<FeatureSet, Group> groups;
  const auto group_of = [&](const FeatureSet& set) -> Group& {
    auto it = groups.find(set);
    if (it == groups.end()) {
      util::with_alloc("moments groups", [&] { it = groups.emplace(set, make_group(set, grids, weights)).first; });
    }
    return it->second;
  };
  // First every term's place: trees mark where their sides change, corrections fill their cells. Then each
  // group is laid over its atoms and swept.
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    note_tree(group_of(tree_support(model.provenance, model.trees[i].second.splits)), model, i, grids);
  }
  if (model.correction) {
    for (const engine::CorrectionTable& corr : model.correction->tables) {
      std::array<std::uint32_t, SLOTS> raws{};
      if (corr.axes.size() > SLOTS) fail_internal("feature set holds more than three raw features");
      for (std::size_t k = 0; k < corr.axes.size(); ++k) {
        if (corr.axes[k] >= model.provenance.size()) fail_internal("correction axis absent from provenance");
        raws[k] = model.provenance[corr.axes[k]].raw.value;
      }
      add_correction(group_of(FeatureSet::from_ids(std::span<const std::uint32_t>(raws.data(), corr.axes.size()))),
                     model, corr);
    }
  }

  // Var(sum of groups) = sum of their variances + 2 x the sum over pairs of their covariances. Under a
  // product measure two groups that share no feature are independent, and otherwise their covariance is
  // the weighted inner product of their centred conditional means over the features they share. Two distinct
  // groups share at most two features: a pair of groups sharing two is counted over those two, and also among
  // the holders of each single one, where it is taken out again (over the two's holders' single marginals).
  // Only a set held by two groups or more has products; each takes its groups' marginals as they are swept.
  std::map<FeatureSet, std::size_t> holders;
  for (const auto& [set, g] : groups) {
    for (const FeatureSet& m : marginal_sets(set)) util::with_alloc("moments holders", [&] { ++holders[m]; });
  }
  struct Shared {
    PairwiseProducts products;
    std::array<std::optional<PairwiseProducts>, 2> singles;  // a pair's holders over each of its features
  };
  std::map<FeatureSet, Shared> shared;
  for (const auto& held : holders) {
    if (held.second < 2) continue;
    const FeatureSet& set = held.first;  // a plain reference: clang 14 cannot capture a structured binding
    util::with_alloc("moments products", [&] {
      Shared& s = shared.emplace(set, Shared{PairwiseProducts(set), {}}).first->second;
      if (set.size() == 2) {
        s.singles[0].emplace(FeatureSet{set[0]});
        s.singles[1].emplace(FeatureSet{set[1]});
      }
    });
  }

  ModelMoments out;
  out.mean = static_cast<double>(model.f0);
  for (auto& [set, g] : groups) {
    util::check_cancel();
    make_atoms(g);
    for (const std::size_t i : g.trees) add_tree(g, model, i, grids);
    const Swept swept = sweep(g);
    g.updates = {};
    g.dense = {};
    out.mean += swept.mean;
    out.variance += swept.variance;
    for (const Marginal& m : swept.marginals) {
      const auto it = shared.find(m.set);
      if (it == shared.end()) continue;
      it->second.products.add(m.values, grids, weights);
      for (std::size_t k = 0; k < 2; ++k) {
        if (!it->second.singles[k]) continue;
        const std::vector<double>* single = swept.marginal(FeatureSet{m.set[k]});
        if (single == nullptr) fail_internal("moments group lacks a marginal of its features");
        it->second.singles[k]->add(*single, grids, weights);
      }
    }
  }
  double cross = 0.0;
  for (const auto& [set, count] : holders) {
    const auto it = shared.find(set);
    cross += it == shared.end() ? 0.0 : it->second.products.total();
    if (set.size() == 2) {
      for (std::size_t k = 0; k < 2; ++k) cross -= it == shared.end() ? 0.0 : it->second.singles[k]->total();
    }
  }
  out.variance += 2.0 * cross;
  return out;
}

}  // namespace kelvarion::explain
