#include "explain/correction_cells.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "explain/feature_set.h"
#include "util/cancel.h"
#include "util/checked.h"

namespace kelvarion::explain {

namespace {

// The cells the bins of each axis read (ascending, each once) and each axis's row-major stride in the values.
struct ReadCells {
  std::array<std::vector<std::uint32_t>, FeatureSet::MAX_MEMBERS> cells;
  std::array<std::size_t, FeatureSet::MAX_MEMBERS> stride{};
  std::size_t n = 0;
};

ReadCells read_cells(const engine::CorrectionTable& t) {
  ReadCells r;
  r.n = std::min(t.axes.size(), r.cells.size());
  std::size_t stride = 1;
  for (std::size_t k = r.n; k-- > 0;) {
    std::vector<std::uint32_t>& cells = r.cells[k];
    cells = util::with_alloc("correction cells", [&] { return t.bin_to_cell[k]; });
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    r.stride[k] = stride;
    stride *= t.shape[k];  // a readable table's shape multiplies to the length of its values
  }
  return r;
}

// Calls keep_going(offset) for every combination of read cells of the axes other than `skip` (of every axis
// when `skip` is n), `offset` being its flat index with axis `skip` at cell 0, until keep_going returns
// false; returns whether it never did.
template <class F>
bool each_read_cell(const ReadCells& r, std::size_t skip, F&& keep_going) {
  for (std::size_t j = 0; j < r.n; ++j) {
    if (j != skip && r.cells[j].empty()) return true;
  }
  std::array<std::size_t, FeatureSet::MAX_MEMBERS> at{};
  while (true) {
    std::size_t offset = 0;
    for (std::size_t j = 0; j < r.n; ++j) {
      if (j != skip) offset += r.cells[j][at[j]] * r.stride[j];
    }
    if (!keep_going(offset)) return false;
    bool advanced = false;
    for (std::size_t j = r.n; j-- > 0 && !advanced;) {
      if (j == skip) continue;
      advanced = ++at[j] < r.cells[j].size();
      if (!advanced) at[j] = 0;
    }
    if (!advanced) return true;
  }
}

}  // namespace

bool correction_readable(const engine::Model& model, const engine::CorrectionTable& t) {
  const std::size_t n = t.axes.size();
  if (n == 0 || n > FeatureSet::MAX_MEMBERS || t.shape.size() != n || t.bin_to_cell.size() != n) return false;
  std::uint64_t cells = 1;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t a = t.axes[k];
    if ((k > 0 && a <= t.axes[k - 1]) || a >= model.provenance.size() || a >= model.grids.size()) return false;
    if (t.bin_to_cell[k].size() != model.grids[a].n_bins || t.bin_to_cell[k].size() > 256) return false;
    for (const std::uint32_t c : t.bin_to_cell[k]) {
      if (c >= t.shape[k]) return false;
    }
    if (__builtin_mul_overflow(cells, static_cast<std::uint64_t>(t.shape[k]), &cells)) return false;
  }
  return cells == t.values.size();
}

std::vector<std::vector<std::size_t>> correction_value_borders(const engine::CorrectionTable& t) {
  const ReadCells r = read_cells(t);
  std::vector<std::vector<std::size_t>> out(r.n);
  for (std::size_t k = 0; k < r.n; ++k) {
    const std::vector<std::uint32_t>& map = t.bin_to_cell[k];
    // Each pair of cells is compared once, however many bins meet across it: at most 253 pairs, each at
    // most the values over this axis's cells, so the work stays a small multiple of the values'.
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> differ;
    for (std::size_t b = 1; b + 1 < map.size(); ++b) {
      const std::uint32_t lo = std::min(map[b], map[b + 1]);
      const std::uint32_t hi = std::max(map[b], map[b + 1]);
      if (lo == hi) continue;
      auto [it, fresh] = util::with_alloc("correction borders", [&] { return differ.try_emplace({lo, hi}, false); });
      if (fresh) {
        util::check_cancel();
        const std::size_t at_lo = lo * r.stride[k];
        const std::size_t at_hi = hi * r.stride[k];
        it->second =
            !each_read_cell(r, k, [&](std::size_t off) { return t.values[off + at_lo] == t.values[off + at_hi]; });
      }
      if (it->second) util::with_alloc("correction borders", [&] { out[k].push_back(b - 1); });
    }
  }
  return out;
}

bool correction_is_zero(const engine::CorrectionTable& t) {
  const ReadCells r = read_cells(t);
  return each_read_cell(r, r.n, [&](std::size_t off) { return t.values[off] == 0.0; });
}

}  // namespace kelvarion::explain
