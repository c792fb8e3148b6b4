#include "explain/correction_groups.h"

#include <map>

#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"

namespace kelvarion::explain {

namespace {

constexpr std::size_t BINS = 256;

// Whether every read of the table at a bin its maps hold stays within its shape and values.
bool holds_together(const engine::CorrectionTable& table, std::size_t row_len) {
  const std::size_t rank = table.axes.size();
  if (table.shape.size() != rank || table.bin_to_cell.size() != rank) return false;
  std::uint64_t cells = 1;
  for (std::size_t k = 0; k < rank; ++k) {
    if (table.axes[k] >= row_len || table.bin_to_cell[k].size() > BINS) return false;
    for (const std::uint32_t c : table.bin_to_cell[k]) {
      if (c >= table.shape[k]) return false;
    }
    if (__builtin_mul_overflow(cells, std::uint64_t{table.shape[k]}, &cells)) return false;
  }
  return cells == table.values.size();
}

}  // namespace

CorrectionGroups::CorrectionGroups(const engine::Model& model, std::size_t row_len)
    : model_(&model), row_len_(row_len) {
  if (!model.correction) return;
  const std::vector<engine::CorrectionTable>& tables = model.correction->tables;
  for (const engine::CorrectionTable& t : tables) {
    if (!holds_together(t, row_len)) return;
  }
  // The tables of each set of axes, in table order; the sets in the order of their first table.
  std::vector<std::vector<std::size_t>> members;
  util::with_alloc("correction groups", [&] {
    std::map<std::vector<std::uint32_t>, std::size_t> group_of;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const auto [it, added] = group_of.emplace(tables[i].axes, members.size());
      if (added) members.emplace_back();
      members[it->second].push_back(i);
    }
  });

  util::CancelMeter meter;
  // Builds the group of `ids` (tables over the same axes); false, and nothing added, when its lookup would
  // hold more cells than the tables' values.
  const auto build = [&](std::span<const std::size_t> ids) {
    const std::vector<std::uint32_t>& axes = tables[ids[0]].axes;
    const std::size_t rank = axes.size();
    Group g;
    g.axes = axes;
    g.classes = util::alloc_vec<std::uint32_t>(rank * BINS, "correction groups", NO_CLASS);
    g.extent = util::alloc_vec<std::uint32_t>(rank, "correction groups", 0);
    std::vector<std::vector<std::uint8_t>> rep(rank);  // a bin of each class
    std::uint64_t budget = 0;
    for (const std::size_t id : ids) budget += tables[id].values.size();
    std::uint64_t cells = 1;
    for (std::size_t j = 0; j < rank; ++j) {
      meter.add(BINS * ids.size());
      std::map<std::vector<std::uint32_t>, std::uint32_t> class_of;
      std::vector<std::uint32_t> key;
      util::with_alloc("correction groups", [&] {
        for (std::size_t b = 0; b < BINS; ++b) {
          key.clear();
          bool mapped = true;
          for (const std::size_t id : ids) {
            const std::vector<std::uint32_t>& map = tables[id].bin_to_cell[j];
            mapped = mapped && b < map.size();
            if (!mapped) break;
            key.push_back(map[b]);
          }
          if (!mapped) continue;
          const auto [it, added] = class_of.emplace(key, static_cast<std::uint32_t>(class_of.size()));
          if (added) rep[j].push_back(static_cast<std::uint8_t>(b));
          g.classes[j * BINS + b] = it->second;
        }
      });
      g.extent[j] = static_cast<std::uint32_t>(class_of.size());
      cells *= g.extent[j];
      if (cells > budget) return false;
    }
    g.values = util::alloc_vec<double>(static_cast<std::size_t>(cells), "correction groups", 0.0);
    // Each cell at its classes' bins, the tables read there exactly as Model::correction_delta reads them.
    std::vector<std::uint32_t> coord(rank, 0);
    for (std::size_t flat = 0; flat < g.values.size(); ++flat) {
      meter.add(ids.size());
      double v = 0.0;
      for (const std::size_t id : ids) {
        const engine::CorrectionTable& t = tables[id];
        std::uint64_t cell = 0;
        for (std::size_t j = 0; j < rank; ++j) cell = cell * t.shape[j] + t.bin_to_cell[j][rep[j][coord[j]]];
        v += t.values[cell];
      }
      g.values[flat] = v;
      for (std::size_t j = rank; j-- > 0;) {
        if (++coord[j] < g.extent[j]) break;
        coord[j] = 0;
      }
    }
    util::with_alloc("correction groups", [&] { groups_.push_back(std::move(g)); });
    return true;
  };
  for (const std::vector<std::size_t>& ids : members) {
    if (build(ids)) continue;
    // One table's classes are cells of its own, so its lookup is never larger than its values.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!build(std::span<const std::size_t>(ids).subspan(i, 1))) fail_internal("correction group outgrew its table");
    }
  }
  usable_ = true;
}

double CorrectionGroups::operator()(std::span<const std::uint8_t> row) const {
  if (!usable_ || row.size() != row_len_) return model_->correction_delta(row);
  double sum = 0.0;
  for (const Group& g : groups_) {
    std::size_t flat = 0;
    for (std::size_t j = 0; j < g.axes.size(); ++j) {
      const std::uint32_t c = g.classes[j * BINS + row[g.axes[j]]];
      if (c == NO_CLASS) return model_->correction_delta(row);
      flat = flat * g.extent[j] + c;
    }
    sum += g.values[flat];
  }
  return sum;
}

}  // namespace kelvarion::explain
