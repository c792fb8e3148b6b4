// Whether a model may be used, stored or returned. Rules run in a fixed order and the first broken one is
// reported; the per-tree rules repeat those of ObliviousTree::try_new so that a model read from a document
// meets the same invariants as a grown one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <variant>

#include "engine/model.h"
#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::engine {

namespace {

using util::str;

// Largest border count whose n_bins arithmetic stays inside u16.
constexpr std::size_t MAX_GRID_BORDERS = 65533;

constexpr double F32_MAX = static_cast<double>(std::numeric_limits<float>::max());

void validate_grid(std::size_t g, const data::BorderGrid& grid) {
  if (grid.missing_bin != 0) {
    throw PbError::invalid_input(str("grid ", g, " missing_bin must be 0, got ", grid.missing_bin));
  }
  if (grid.n_bins < 1 || grid.n_bins > 255) {
    throw PbError::invalid_input(str("grid ", g, " n_bins must be in 1..=255, got ", grid.n_bins));
  }
  const std::size_t n_borders = grid.borders.size();
  if (n_borders > MAX_GRID_BORDERS) throw PbError::invalid_input(str("grid ", g, " has too many borders"));
  if (grid.n_bins == n_borders + 2) {
    for (std::size_t b = 0; b < n_borders; ++b) {
      if (!std::isfinite(grid.borders[b])) {
        throw PbError::invalid_input(str("grid ", g, " border ", b, " must be finite"));
      }
    }
  } else if (!(grid.n_bins == 1 && n_borders == 0)) {
    throw PbError::invalid_input(
        str("grid ", g, " n_bins ", grid.n_bins, " inconsistent with ", n_borders, " borders"));
  }
  for (std::size_t b = 1; b < n_borders; ++b) {
    if (!(grid.borders[b] > grid.borders[b - 1])) {
      throw PbError::invalid_input(str("grid ", g, " borders must be strictly ascending"));
    }
  }
}

void validate_tree(std::size_t t, float alpha, const ObliviousTree& tree, const Model& m) {
  if (!std::isfinite(alpha)) throw PbError::invalid_input(str("tree ", t, " alpha must be finite, got ", alpha));
  if (tree.depth < 1 || tree.depth > MAX_DEPTH || tree.splits.size() != tree.depth) {
    throw PbError::invariant_violated(Invariant::FeatureBudget);
  }
  std::array<data::FeatureId, MAX_DEPTH> seen{};
  std::size_t n_seen = 0;
  for (const Split& s : tree.splits) {
    if (s.axis >= m.grids.size()) {
      throw PbError::shape_mismatch(str("tree ", t, " split axis ", s.axis, " absent from provenance"));
    }
    const data::BorderGrid& grid = m.grids[s.axis];
    if (s.bin_le >= grid.n_bins) {
      throw PbError::invalid_input(
          str("tree ", t, " split bin_le ", s.bin_le, " outside grid ", s.axis, " n_bins ", grid.n_bins));
    }
    // grids and provenance have equal lengths here (checked before the trees).
    const data::FeatureId raw = m.provenance[s.axis].raw;
    bool known = false;
    for (std::size_t i = 0; i < n_seen; ++i) known = known || seen[i] == raw;
    if (!known) seen[n_seen++] = raw;
  }
  if (n_seen < tree.splits.size()) throw PbError::invariant_violated(Invariant::FeatureBudget);
  for (std::size_t l = 0; l < N_LEAVES; ++l) {
    if (!std::isfinite(tree.leaves[l])) {
      throw PbError::invalid_input(str("tree ", t, " leaf ", l, " must be finite, got ", tree.leaves[l]));
    }
  }
}

void validate_correction_table(std::size_t c, const CorrectionTable& table, const Model& m) {
  const std::size_t order = table.axes.size();
  if (order < 1 || order > MAX_DEPTH) {
    throw PbError::invalid_input(str("correction table ", c, " order ", order, " not in 1..=3"));
  }
  if (table.shape.size() != order || table.bin_to_cell.size() != order) {
    throw PbError::shape_mismatch(str("correction table ", c, ": axes ", order, ", shape ", table.shape.size(),
                                      ", bin_to_cell ", table.bin_to_cell.size()));
  }
  for (std::size_t k = 0; k < order; ++k) {
    const std::uint32_t axis = table.axes[k];
    if (k > 0 && axis <= table.axes[k - 1]) {
      throw PbError::invalid_input(str("correction table ", c, " axes not strictly ascending"));
    }
    if (axis >= m.grids.size()) {
      throw PbError::shape_mismatch(str("correction table ", c, " axis ", axis, " absent from grids"));
    }
    const std::uint16_t n_bins = m.grids[axis].n_bins;
    const std::vector<std::uint32_t>& map = table.bin_to_cell[k];
    if (map.size() != n_bins) {
      throw PbError::shape_mismatch(str("correction table ", c, " axis ", axis, " bin_to_cell len ", map.size(),
                                        " != n_bins ", n_bins));
    }
    for (const std::uint32_t cell : map) {
      if (cell >= table.shape[k]) {
        throw PbError::invalid_input(
            str("correction table ", c, " axis ", axis, " cell ", cell, " >= shape ", table.shape[k]));
      }
    }
  }
  std::uint64_t cells = 1;
  for (const std::uint32_t extent : table.shape) {
    if (__builtin_mul_overflow(cells, std::uint64_t{extent}, &cells)) {
      throw PbError::internal(str("correction table ", c, " shape product overflow"));
    }
  }
  if (table.values.size() != cells) {
    throw PbError::shape_mismatch(
        str("correction table ", c, " values len ", table.values.size(), " != cell count ", cells));
  }
  // Values are stored in f64 but scored in f32: past the f32 range a value scores as an infinity, while the
  // tables, which read it in f64, stay finite and no longer reproduce the predictions. So a value beyond the
  // largest finite f32 is refused as not finite, an infinity as f32, as a leaf or intercept of that size is.
  for (std::size_t v = 0; v < table.values.size(); ++v) {
    const double value = table.values[v];
    if (!(std::fabs(value) <= F32_MAX)) {
      constexpr float INF = std::numeric_limits<float>::infinity();
      const float as_f32 = std::isnan(value) ? std::numeric_limits<float>::quiet_NaN() : (value < 0 ? -INF : INF);
      throw PbError::invalid_input(str("correction table ", c, " value ", v, " must be finite, got ", as_f32));
    }
  }
}

// What an exposure offset adds to a row's score at most: the f32 logarithm of a positive f32 exposure lies in
// [-103.28, 88.73].
constexpr float MAX_OFFSET = 104.0f;

// Every term is finite once the trees and tables have passed, yet their sum may not be: scoring would give an
// infinity that the explanation, which sums in f64, never shows. Round-to-nearest is monotone, so the additions
// of scoring replayed in f32 on each term's largest magnitude bound |score| of every row at every step: the
// replay is finite wherever a row's score could not be, with no margin to guess. Scoring adds the correction
// tables one by one in f32; a row scored alone adds their f64 sum rounded once; both orders are replayed. The
// bound named in the message is the f64 sum of the same magnitudes.
void validate_score_bound(const Model& m) {
  float by_tree = std::fabs(m.f0) + MAX_OFFSET;
  double bound = std::fabs(static_cast<double>(m.f0));
  for (const auto& [alpha, tree] : m.trees) {
    // A row reaches only the first 2^depth leaves.
    float top = 0.0f;
    for (std::size_t l = 0; l < (std::size_t{1} << tree.depth); ++l) top = std::max(top, std::fabs(tree.leaves[l]));
    // alpha * leaf is rounded to f32 before it is added, as scoring rounds it.
    by_tree = by_tree + std::fabs(alpha) * top;
    bound += std::fabs(static_cast<double>(alpha)) * static_cast<double>(top);
  }
  float by_table = by_tree;
  double tables = 0.0;
  if (m.correction) {
    for (const CorrectionTable& table : m.correction->tables) {
      double top = 0.0;
      for (const double v : table.values) top = std::max(top, std::fabs(v));
      by_table = by_table + static_cast<float>(top);
      tables += top;
    }
  }
  bound += tables;
  const float by_row = by_tree + static_cast<float>(tables);
  if (std::isfinite(by_table) && std::isfinite(by_row)) return;
  throw PbError::invalid_input(
      str("model score bound ", bound, " exceeds the float32 range: |f0| plus each tree's largest |weight * leaf| "
          "plus each correction table's largest |value|, summed in float32 as scores are, must stay within ",
          std::numeric_limits<float>::max()));
}

// Every f32 an encoder stores must be finite: the JSON document writes a non-finite number as null, which no
// reader accepts, so such a model could be saved but never loaded again. Fits never store one.
void validate_encoder(const cat::CatEncoder& enc) {
  const auto finite = [&enc](float v, std::string_view what) {
    if (!std::isfinite(v)) {
      throw PbError::invalid_input(
          str("categorical encoder ", enc.raw, "/", enc.id, " ", what, " must be finite, got ", v));
    }
  };
  finite(enc.base, "base");
  for (std::size_t l = 0; l < enc.levels.size(); ++l) {
    finite(enc.levels[l].encoding, str("level ", l, " encoding"));
    finite(enc.levels[l].weight, str("level ", l, " weight"));
  }
  finite(enc.config.min_data_per_group, "min_data_per_group");
  if (const auto* fixed = std::get_if<cat::Fixed>(&enc.config.smooth)) finite(fixed->m, "Smooth::Fixed m");
}

}  // namespace

void Model::validate() const {
  if (schema_version != SCHEMA_VERSION) {
    throw PbError::serialization(
        str("model schema_version ", schema_version, " != build schema_version ", SCHEMA_VERSION));
  }
  if (!std::isfinite(f0)) throw PbError::invalid_input(str("model f0 must be finite, got ", f0));
  if (grids.size() != provenance.size()) {
    throw PbError::shape_mismatch(
        str("model grids len ", grids.size(), " != provenance len ", provenance.size()));
  }
  if (schema.feature_names.size() != grids.size()) {
    throw PbError::shape_mismatch(
        str("schema feature_names len ", schema.feature_names.size(), " != grid count ", grids.size()));
  }
  if (schema.feature_kinds.size() != grids.size()) {
    throw PbError::shape_mismatch(
        str("schema feature_kinds len ", schema.feature_kinds.size(), " != grid count ", grids.size()));
  }
  if (schema.objective.link != link) {
    throw PbError::invalid_input("schema objective link does not match model link");
  }

  for (std::size_t i = 0; i < provenance.size(); ++i) {
    const data::AxisKind& schema_kind = schema.feature_kinds[i];
    const data::AxisProvenance& prov = provenance[i];
    if (!(schema_kind == prov.kind)) {
      throw PbError::shape_mismatch(
          str("schema feature_kinds[", i, "] ", schema_kind, " != provenance kind ", prov.kind));
    }
    if (prov.kind.is_categorical()) {
      bool found = false;
      for (const cat::CatEncoder& enc : schema.cat_encoders.encoders) {
        if (enc.raw == prov.raw && enc.id == prov.kind.encoding) {
          found = true;
          break;
        }
      }
      if (!found) {
        throw PbError::invalid_input(
            str("categorical axis ", i, " references missing encoder ", prov.raw, "/", prov.kind.encoding));
      }
    }
  }

  for (std::size_t g = 0; g < grids.size(); ++g) validate_grid(g, grids[g]);
  for (std::size_t t = 0; t < trees.size(); ++t) validate_tree(t, trees[t].first, trees[t].second, *this);
  if (correction) {
    for (std::size_t c = 0; c < correction->tables.size(); ++c) {
      validate_correction_table(c, correction->tables[c], *this);
    }
  }
  for (const cat::CatEncoder& enc : schema.cat_encoders.encoders) validate_encoder(enc);
  validate_score_bound(*this);
}

std::optional<std::string_view> repeated_class_label(std::span<const std::string> labels) {
  std::set<std::string_view> seen;
  for (const std::string& label : labels) {
    if (!util::with_alloc("class label set", [&] { return seen.insert(label).second; })) return label;
  }
  return std::nullopt;
}

void MultiClassModel::validate() const {
  if (schema_version != SCHEMA_VERSION) {
    throw PbError::serialization(
        str("multiclass schema_version ", schema_version, " != build schema_version ", SCHEMA_VERSION));
  }
  if (classes.size() < 2) {
    throw PbError::invalid_input(str("multiclass model must have >= 2 classes, got ", classes.size()));
  }
  if (class_labels.size() != classes.size()) {
    throw PbError::shape_mismatch(
        str("multiclass class_labels len ", class_labels.size(), " != class count ", classes.size()));
  }
  const Model& first = classes[0];
  first.validate();
  for (std::size_t k = 1; k < classes.size(); ++k) {
    const Model& cls = classes[k];
    cls.validate();
    // BorderGrid equality compares borders as f32 (so -0.0 equals 0.0).
    if (cls.grids != first.grids) {
      throw PbError::shape_mismatch(str("multiclass class ", k, " grids differ from class 0"));
    }
    if (cls.provenance != first.provenance) {
      throw PbError::shape_mismatch(str("multiclass class ", k, " provenance differ from class 0"));
    }
  }
}

}  // namespace kelvarion::engine
