// The fitted model: an intercept plus an additive ensemble of weighted oblivious trees over binned axes, with
// the axes' grids and provenance, link, exactness mode, schema and optional cell corrections; and the
// multiclass model (one raw-logit model per class). Validation is in validate.cpp, scoring in score.cpp.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cat/encoder.h"
#include "data/mod.h"
#include "loss/tag.h"

namespace kelvarion::engine {

// Layout version of every model this build writes; validation refuses any other.
inline constexpr std::uint32_t SCHEMA_VERSION = 2;
// At most three levels, so at most eight leaves.
inline constexpr std::size_t MAX_DEPTH = 3;
inline constexpr std::size_t N_LEAVES = 8;

namespace detail {
template <class T, class Record>
concept RecordRef = std::same_as<std::remove_cvref_t<T>, Record>;
}  // namespace detail

// One level of an oblivious tree.
struct Split {
  std::uint32_t axis = 0;     // the axis whose bin code the level tests
  std::uint8_t bin_le = 0;    // threshold on the bin code
  bool missing_left = false;  // where the missing code 0 goes

  bool operator==(const Split&) const = default;
};

// The level's test; a true test is the side called left and sets the level's bit of the leaf index.
constexpr bool split_goes_left(const Split& s, std::uint8_t code) {
  return code == 0 ? s.missing_left : code <= s.bin_le;
}

struct ObliviousTree {
  std::vector<Split> splits;              // the i-th split is level i
  std::array<float, N_LEAVES> leaves{};   // bit i of the index set when the row goes left at level i
  std::uint8_t depth = 0;                 // the number of splits

  // The only way tree growth makes a tree: one to three splits on pairwise distinct raw features.
  // Throws FeatureBudget for a bad split count or a repeated raw feature, internal for an axis outside
  // `provenance`. Leaves are not checked here (Model::validate does).
  static ObliviousTree try_new(std::vector<Split> splits, const std::array<float, N_LEAVES>& leaves,
                               std::span<const data::AxisProvenance> provenance);

  // Leaf value of one binned row (one code per axis). Throws shape mismatch when the row lacks a split axis.
  float lookup(std::span<const std::uint8_t> row) const;

  bool operator==(const ObliviousTree&) const = default;
};

struct ModelSchema {
  std::vector<std::string> feature_names;            // one per axis
  std::vector<data::AxisKind> feature_kinds;         // one per axis, equal to the provenance kind
  cat::CatEncoderStore cat_encoders;                 // encoders needed to bin categorical columns when serving
  std::optional<std::vector<std::string>> class_labels;
  loss::ObjectiveTag objective;                      // its link equals the model's link

  bool operator==(const ModelSchema&) const = default;
};

// Whether exact-only operations may use the model; they refuse an Approximate one with the exactness error
// kind. A tagged union like the other document enums: the alternative index is the serialised tag, NAME the
// variant name, and each alternative lists its own fields.
struct Exact {
  static constexpr std::string_view NAME = "Exact";
  bool operator==(const Exact&) const = default;
};

struct Approximate {
  static constexpr std::string_view NAME = "Approximate";
  std::string reason;  // why the model is not exact
  bool operator==(const Approximate&) const = default;
};

// Tags: Exact 0, Approximate 1.
using ExactnessMode = std::variant<Exact, Approximate>;

inline bool is_exact(const ExactnessMode& m) { return std::holds_alternative<Exact>(m); }

// Additive cells over one to three axes. The cell of a row: start at 0; for each table axis k in order,
// cell = cell * shape[k] + bin_to_cell[k][row's code on axes[k]]; `values` is row-major, first axis most
// significant.
struct CorrectionTable {
  std::vector<std::uint32_t> axes;                      // strictly ascending model axes
  std::vector<std::uint32_t> shape;                     // cells per axis
  std::vector<std::vector<std::uint32_t>> bin_to_cell;  // per axis: model bin code -> cell
  std::vector<double> values;                           // product of `shape` cells

  bool operator==(const CorrectionTable&) const = default;
};

struct CorrectionBank {
  std::vector<CorrectionTable> tables;
  bool operator==(const CorrectionBank&) const = default;
};

struct Model {
  float f0 = 0.0f;                                    // intercept on the raw (link) scale
  std::vector<std::pair<float, ObliviousTree>> trees;  // (alpha, tree): contributes alpha * leaf
  std::vector<data::BorderGrid> grids;                // one per axis
  std::vector<data::AxisProvenance> provenance;       // one per axis
  loss::Link link = loss::Link::Identity;
  ExactnessMode mode;                                 // Exact unless a fit says otherwise
  ModelSchema schema;
  std::uint32_t schema_version = SCHEMA_VERSION;
  std::optional<CorrectionBank> correction;

  // Throws the first broken rule; never changes the model.
  void validate() const;

  // Summed correction value of one binned row (0 without corrections).
  double correction_delta(std::span<const std::uint8_t> row) const;
  // f64 value of f0 + trees + corrections of one binned row (no offset).
  double ensemble_f64(std::span<const std::uint8_t> row) const;

  // The matrix must carry this model's grids and provenance and codes inside the grids.
  void validate_binned_matrix(const data::BinnedMatrix& m) const;
  // Raw scores in f32: f0 + offset, then alpha * leaf per tree in ensemble order, then each correction
  // table's cell rounded to f32 in table order. The matrix must have passed validate_binned_matrix.
  void score_trees_prevalidated(const data::BinnedMatrix& m, std::optional<std::span<const float>> offset,
                                std::span<float> out) const;
  void score_trees(const data::BinnedMatrix& m, std::optional<std::span<const float>> offset,
                   std::span<float> out) const;
  // Raw scores of the listed rows only (no offset); corrections enter as their f64 sum rounded once.
  void score_trees_rows(const data::BinnedMatrix& m, std::span<const std::uint32_t> rows,
                        std::span<float> out) const;
  // Predictions on the response scale: raw scores through the model's inverse link.
  std::vector<float> predict_binned(const data::BinnedMatrix& m,
                                    std::optional<std::span<const float>> offset) const;

  bool operator==(const Model&) const = default;
};

// One raw-logit model per class; all classes share class 0's grids and provenance.
struct MultiClassModel {
  std::vector<Model> classes;  // at least 2
  std::vector<std::string> class_labels;
  std::uint32_t schema_version = SCHEMA_VERSION;

  void validate() const;

  // n_rows x K row-major: entry (i, k) at i * K + k.
  std::vector<float> predict_raw(const data::BinnedMatrix& m) const;
  std::vector<float> predict_proba(const data::BinnedMatrix& m) const;

  bool operator==(const MultiClassModel&) const = default;
};

// The first label that repeats an earlier one, if any. A multiclass fit refuses repeated labels, and the
// tables keyed by class label refuse a stored model that has them, where one class would replace another.
std::optional<std::string_view> repeated_class_label(std::span<const std::string> labels);

// ---- Serialised field lists, in declaration (= document) order. `visit(name, field)` is called once per
// field; they work on const and mutable records, so writers and readers share one list. ----

template <class T, class Visit>
  requires detail::RecordRef<T, Split>
void visit_fields(T&& s, Visit&& visit) {
  visit(std::string_view("axis"), s.axis);
  visit(std::string_view("bin_le"), s.bin_le);
  visit(std::string_view("missing_left"), s.missing_left);
}

// `leaves` is a fixed array of eight (no length in the binary form).
template <class T, class Visit>
  requires detail::RecordRef<T, ObliviousTree>
void visit_fields(T&& t, Visit&& visit) {
  visit(std::string_view("splits"), t.splits);
  visit(std::string_view("leaves"), t.leaves);
  visit(std::string_view("depth"), t.depth);
}

template <class T, class Visit>
  requires detail::RecordRef<T, ModelSchema>
void visit_fields(T&& s, Visit&& visit) {
  visit(std::string_view("feature_names"), s.feature_names);
  visit(std::string_view("feature_kinds"), s.feature_kinds);
  visit(std::string_view("cat_encoders"), s.cat_encoders);
  visit(std::string_view("class_labels"), s.class_labels);
  visit(std::string_view("objective"), s.objective);
}

template <class T, class Visit>
  requires detail::RecordRef<T, Exact>
void visit_fields(T&&, Visit&&) {}

template <class T, class Visit>
  requires detail::RecordRef<T, Approximate>
void visit_fields(T&& a, Visit&& visit) {
  visit(std::string_view("reason"), a.reason);
}

template <class T, class Visit>
  requires detail::RecordRef<T, CorrectionTable>
void visit_fields(T&& c, Visit&& visit) {
  visit(std::string_view("axes"), c.axes);
  visit(std::string_view("shape"), c.shape);
  visit(std::string_view("bin_to_cell"), c.bin_to_cell);
  visit(std::string_view("values"), c.values);
}

template <class T, class Visit>
  requires detail::RecordRef<T, CorrectionBank>
void visit_fields(T&& b, Visit&& visit) {
  visit(std::string_view("tables"), b.tables);
}

// Each `trees` entry is a pair written as [alpha, tree].
template <class T, class Visit>
  requires detail::RecordRef<T, Model>
void visit_fields(T&& m, Visit&& visit) {
  visit(std::string_view("f0"), m.f0);
  visit(std::string_view("trees"), m.trees);
  visit(std::string_view("grids"), m.grids);
  visit(std::string_view("provenance"), m.provenance);
  visit(std::string_view("link"), m.link);
  visit(std::string_view("mode"), m.mode);
  visit(std::string_view("schema"), m.schema);
  visit(std::string_view("schema_version"), m.schema_version);
  visit(std::string_view("correction"), m.correction);
}

template <class T, class Visit>
  requires detail::RecordRef<T, MultiClassModel>
void visit_fields(T&& m, Visit&& visit) {
  visit(std::string_view("classes"), m.classes);
  visit(std::string_view("class_labels"), m.class_labels);
  visit(std::string_view("schema_version"), m.schema_version);
}

}  // namespace kelvarion::engine
