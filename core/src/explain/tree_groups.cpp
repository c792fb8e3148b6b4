#include "explain/tree_groups.h"

#include <algorithm>
#include <map>

#include "util/cancel.h"
#include "util/checked.h"

namespace kelvarion::explain {

namespace {

constexpr std::size_t BINS = 256;

// The distinct model axes a tree splits on, ascending.
std::vector<std::uint32_t> tree_axes(const engine::ObliviousTree& tree) {
  std::vector<std::uint32_t> axes;
  for (const engine::Split& s : tree.splits) axes.push_back(s.axis);
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  return axes;
}

bool low_at(const StepCode& step, std::size_t d, std::uint8_t bin) {
  return static_cast<std::uint8_t>(bin - step.shift(d)) < step.limit(d);
}

}  // namespace

TreeGroups::TreeGroups(const engine::Model& model, std::span<const StepCode> codes) {
  if (codes.size() != model.trees.size()) fail_internal("tree groups without a step per tree");
  // The trees of each set of axes, in model order.
  std::map<std::vector<std::uint32_t>, std::vector<std::size_t>> sets;
  util::with_alloc("check point tree groups", [&] {
    for (std::size_t i = 0; i < codes.size(); ++i) sets[tree_axes(model.trees[i].second)].push_back(i);
  });

  struct Candidate {
    const std::vector<std::uint32_t>* axes;
    const std::vector<std::size_t>* trees;
    std::vector<std::uint32_t> classes;
    std::vector<std::uint32_t> extent;
    std::vector<std::uint8_t> rep;  // a bin of each class, axis position j's from j * 256
    std::uint64_t cells = 1;
  };
  std::vector<Candidate> candidates;
  util::CancelMeter meter;
  for (const auto& [axes, trees] : sets) {
    if (trees.size() < TREE_GROUP_MIN_TREES) continue;
    Candidate c{&axes, &trees, {}, {}, {}, 1};
    c.classes = util::alloc_vec<std::uint32_t>(axes.size() * BINS, "check point tree groups", 0u);
    c.extent = util::alloc_vec<std::uint32_t>(axes.size(), "check point tree groups", 0u);
    c.rep = util::alloc_vec<std::uint8_t>(axes.size() * BINS, "check point tree groups", 0);
    std::vector<std::int32_t> refined;
    for (std::size_t j = 0; j < axes.size() && c.cells <= TREE_GROUP_CELLS; ++j) {
      meter.add(BINS * trees.size());
      // A bin's sides under every level of the set's trees that reads this axis: the classes refined level by
      // level, numbered by their first bin, so the numbering is that of the bins' whole side patterns. Once
      // the set has more cells than a lookup may hold, refining further cannot bring it back.
      std::uint32_t* cls = c.classes.data() + j * BINS;
      std::uint32_t n = 1;
      const std::uint64_t before = c.cells;
      for (std::size_t ti = 0; ti < trees.size() && before * n <= TREE_GROUP_CELLS; ++ti) {
        const std::size_t t = trees[ti];
        const std::size_t depth = model.trees[t].second.splits.size();
        for (std::size_t d = 0; d < depth; ++d) {
          if (codes[t].row[d] != axes[j]) continue;
          util::resize_vec(refined, 2 * static_cast<std::size_t>(n), "check point tree groups");
          std::fill(refined.begin(), refined.end(), -1);
          std::uint32_t next = 0;
          for (std::size_t b = 0; b < BINS; ++b) {
            std::int32_t& id = refined[2 * cls[b] + (low_at(codes[t], d, static_cast<std::uint8_t>(b)) ? 1 : 0)];
            if (id < 0) id = static_cast<std::int32_t>(next++);
            cls[b] = static_cast<std::uint32_t>(id);
          }
          n = next;
        }
      }
      for (std::size_t b = BINS; b-- > 0;) c.rep[j * BINS + cls[b]] = static_cast<std::uint8_t>(b);
      c.extent[j] = n;
      c.cells *= n;
    }
    if (c.cells <= TREE_GROUP_CELLS) util::with_alloc("check point tree groups", [&] { candidates.push_back(std::move(c)); });
  }
  // The sets with the most trees first (the fewest cells among equals), within the total.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.trees->size() != b.trees->size() ? a.trees->size() > b.trees->size() : a.cells < b.cells;
  });
  std::vector<bool> folded(codes.size(), false);
  std::uint64_t total = 0;
  std::vector<std::uint8_t> row;
  for (Candidate& c : candidates) {
    if (total + c.cells > TREE_GROUP_TOTAL_CELLS) continue;
    total += c.cells;
    const std::vector<std::uint32_t>& axes = *c.axes;
    Group g;
    g.axes = axes;
    g.classes = std::move(c.classes);
    g.stride = util::alloc_vec<std::uint32_t>(axes.size(), "check point tree groups", 1u);
    for (std::size_t j = axes.size(); j-- > 1;) g.stride[j - 1] = g.stride[j] * c.extent[j];
    g.values = util::alloc_vec<double>(static_cast<std::size_t>(c.cells), "check point tree groups", 0.0);
    // Each cell at its classes' bins, every tree of the set read there as a step, in model order.
    row = util::alloc_vec<std::uint8_t>(model.provenance.size() + 1, "check point tree groups", 0);
    for (const std::uint32_t a : axes) {
      if (a >= row.size()) util::resize_vec(row, a + 1, "check point tree groups");
    }
    std::vector<std::uint32_t> coord(axes.size(), 0);
    for (std::size_t flat = 0; flat < g.values.size(); ++flat) {
      meter.add(c.trees->size());
      for (std::size_t j = 0; j < axes.size(); ++j) row[axes[j]] = c.rep[j * BINS + coord[j]];
      double v = 0.0;
      for (const std::size_t t : *c.trees) {
        v += codes[t].values[codes[t].index_at([&](std::uint32_t axis) { return axis < row.size() ? row[axis] : 0; })];
      }
      g.values[flat] = v;
      for (std::size_t j = axes.size(); j-- > 0;) {
        if (++coord[j] < c.extent[j]) break;
        coord[j] = 0;
      }
    }
    for (const std::size_t t : *c.trees) folded[t] = true;
    util::with_alloc("check point tree groups", [&] { groups_.push_back(std::move(g)); });
  }
  util::reserve_vec(rest_, codes.size(), "check point tree codes");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!folded[i]) rest_.push_back(codes[i]);
  }
  // Trees repeat their splits often (the same tests at other levels): a point then reads each distinct one once.
  merge_identical_steps(rest_);
}

void TreeGroups::add_lanes(const std::uint8_t* lanes, std::span<double> acc) const {
  for (const Group& g : groups_) {
    std::array<std::uint32_t, STEP_LANES> flat{};
    for (std::size_t j = 0; j < g.axes.size(); ++j) {
      const std::uint8_t* bins = lanes + static_cast<std::size_t>(g.axes[j]) * STEP_LANES;
      const std::uint32_t* classes = g.classes.data() + j * BINS;
      const std::uint32_t stride = g.stride[j];
      for (std::size_t i = 0; i < STEP_LANES; ++i) flat[i] += classes[bins[i]] * stride;
    }
    for (std::size_t i = 0; i < STEP_LANES; ++i) acc[i] += g.values[flat[i]];
  }
}

double TreeGroups::add_row(double v, const std::uint8_t* row) const {
  for (const Group& g : groups_) {
    std::uint32_t flat = 0;
    for (std::size_t j = 0; j < g.axes.size(); ++j) flat += g.classes[j * BINS + row[g.axes[j]]] * g.stride[j];
    v += g.values[flat];
  }
  return v;
}

}  // namespace kelvarion::explain
