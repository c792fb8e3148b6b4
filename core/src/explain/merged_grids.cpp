#include "explain/merged_grids.h"

#include <limits>
#include <optional>
#include <set>

#include "error.h"
#include "explain/correction_cells.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::explain {

using util::str;

MergedGrids MergedGrids::from_model(const engine::Model& model) {
  const std::size_t n = model.provenance.size();

  // One axis per raw feature, raw ids covering 0..n.
  std::vector<std::optional<std::size_t>> axis_of = util::alloc_vec<std::optional<std::size_t>>(n, "merged grids");
  for (std::size_t a = 0; a < n; ++a) {
    const data::AxisProvenance& p = model.provenance[a];
    if (p.kind.tag == data::AxisKind::Tag::Missing) {
      throw PbError::invalid_config("explain does not support a standalone Missing axis kind");
    }
    const std::uint32_t r = p.raw.value;
    if (r >= n) throw PbError::invalid_config(str("raw feature id ", r, " out of range 0..", n, " (v1 explain)"));
    if (axis_of[r]) throw PbError::invalid_config(str("raw feature ", r, " maps to >1 axis (unsupported in v1 explain)"));
    axis_of[r] = a;
  }

  // The border indices the splits cut at, per raw feature (ordered, repeats collapse).
  std::vector<std::set<std::size_t>> used = util::alloc_vec<std::set<std::size_t>>(n, "merged grids");
  for (const auto& [alpha, tree] : model.trees) {
    for (const engine::Split& s : tree.splits) {
      if (s.axis >= n) fail_internal(str("split axis ", s.axis, " absent from provenance"));
      if (s.bin_le == 0) fail_internal("split bin_le 0 has no interior border");
      if (s.axis >= model.grids.size()) fail_internal(str("split axis ", s.axis, " absent from grids"));
      if (static_cast<std::size_t>(s.bin_le) - 1 >= model.grids[s.axis].borders.size()) {
        fail_internal(str("split bin_le ", s.bin_le, " escapes grid borders"));
      }
      const std::uint32_t raw = model.provenance[s.axis].raw.value;
      if (raw >= n) fail_internal("raw feature escaped border-index table");
      util::with_alloc("merged grids", [&] { used[raw].insert(static_cast<std::size_t>(s.bin_le) - 1); });
    }
  }

  // A stored correction may lay out cells of its own (the cell refit's are merged cells, whose borders the
  // splits already gave): where its value changes between two neighbouring present bins, that model border
  // joins too, so that every merged cell reads one value of it and folding it stays exact. Where only its cell
  // numbers change the border would depend on how the document lays out its cells, not on what it adds. A
  // table that does not fit the model is left to the fold, which names what is wrong.
  if (model.correction) {
    for (const engine::CorrectionTable& table : model.correction->tables) {
      if (!correction_readable(model, table)) continue;
      const std::vector<std::vector<std::size_t>> borders = correction_value_borders(table);
      for (std::size_t k = 0; k < table.axes.size(); ++k) {
        const std::uint32_t raw = model.provenance[table.axes[k]].raw.value;
        const std::size_t n_borders = model.grids[table.axes[k]].borders.size();
        for (const std::size_t i : borders[k]) {
          if (i < n_borders) util::with_alloc("merged grids", [&] { used[raw].insert(i); });
        }
      }
    }
  }

  MergedGrids out;
  out.axes = util::alloc_vec<MergedAxis>(n, "merged grids");
  for (std::size_t r = 0; r < n; ++r) {
    if (!axis_of[r]) fail_internal(str("raw feature ", r, " has no axis"));
    const std::size_t a = *axis_of[r];
    if (a >= model.grids.size()) fail_internal("merged-grid axis absent from model grids");
    const data::BorderGrid& g = model.grids[a];
    if (g.n_bins == 0) throw PbError::invalid_input(str("model grid ", a, " has n_bins=0"));
    MergedAxis& m = out.axes[r];
    util::reserve_vec(m.borders, used[r].size(), "merged grids");
    util::reserve_vec(m.model_border_index, used[r].size(), "merged grids");
    for (const std::size_t k : used[r]) {
      if (k >= g.borders.size()) fail_internal("merged border index escaped grid borders");
      m.borders.push_back(g.borders[k]);
      m.model_border_index.push_back(k);
    }
    m.model_axis = a;
    m.model_n_bins = g.n_bins;
  }
  return out;
}

std::uint32_t MergedAxis::model_bin_to_cell(std::uint8_t bin) const {
  if (bin >= model_n_bins) {
    throw PbError::invalid_input(
        str("model bin ", bin, " outside grid n_bins ", model_n_bins, " for axis ", model_axis));
  }
  if (bin == 0) return 0;
  // Bin b lies above model border b-2; count the merged borders at or below that one (none for b = 1).
  const std::int64_t above = static_cast<std::int64_t>(bin) - 2;
  std::uint64_t cell = 1;
  for (const std::size_t k : model_border_index) {
    if (static_cast<std::int64_t>(k) <= above) ++cell;
  }
  if (cell > std::numeric_limits<std::uint32_t>::max()) fail_internal("merged cell id exceeded u32");
  return static_cast<std::uint32_t>(cell);
}

std::uint8_t MergedAxis::rep_model_bin(std::uint64_t cell) const {
  if (cell == 0) return 0;
  if (cell == 1) return 1;
  if (cell - 2 >= model_border_index.size()) fail_internal("merged cell escaped border index");
  const std::size_t k = model_border_index[static_cast<std::size_t>(cell - 2)];
  if (k > 253) fail_internal("representative model bin exceeded u8");
  return static_cast<std::uint8_t>(k + 2);
}

const MergedAxis& MergedGrids::axis(std::uint32_t raw) const {
  if (raw >= axes.size()) fail_internal(str("merged grid missing raw feature ", raw));
  return axes[raw];
}

std::vector<data::BorderGrid> MergedGrids::border_grids() const {
  std::vector<data::BorderGrid> out;
  util::reserve_vec(out, axes.size(), "merged border grids");
  for (const MergedAxis& m : axes) {
    if (m.borders.size() > 65'533) fail_internal("merged grid n_bins exceeded u16");
    data::BorderGrid g;
    g.borders = util::with_alloc("merged border grids", [&] { return m.borders; });
    g.n_bins = static_cast<std::uint16_t>(m.borders.size() + 2);
    g.missing_bin = 0;
    out.push_back(std::move(g));
  }
  return out;
}

AxisId MergedGrids::axis_id(std::uint32_t raw) const {
  const MergedAxis& m = axis(raw);
  if (m.borders.size() >= 4'294'967'294ULL) fail_internal("merged cell count exceeded u32");
  AxisId id;
  id.borders = util::with_alloc("axis id", [&] { return m.borders; });
  id.raw = raw;
  id.n_cells = static_cast<std::uint32_t>(m.borders.size() + 2);
  return id;
}

std::vector<AxisId> MergedGrids::axis_ids(const FeatureSet& set) const {
  std::vector<AxisId> out;
  util::reserve_vec(out, set.size(), "axis ids");
  for (const std::uint32_t raw : set) out.push_back(axis_id(raw));
  return out;
}

std::vector<std::uint64_t> MergedGrids::extents(const FeatureSet& set) const {
  std::vector<std::uint64_t> out;
  out.reserve(set.size());
  for (const std::uint32_t raw : set) out.push_back(axis(raw).n_cells());
  return out;
}

}  // namespace kelvarion::explain
