// The rating export: a checked table bank turned into the rating tables a pricing user reads (intercept,
// tables with axes, values, relativities, support, variance and Sobol share, factored boxes), rebased on an
// optional rating basis, and its two JSON forms: the direct text, and the sorted-key form of a multiclass call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/model.h"
#include "explain/factored.h"
#include "explain/reference.h"
#include "explain/table_bank.h"
#include "loss/tag.h"
#include "serialize/rating_basis.h"

namespace kelvarion::serialize {

// Cell c of an axis: 0 missing, 1 at or below the first border, c >= 2 above border c-2.
struct AxisExport {
  std::uint32_t raw = 0;
  std::string name;
  std::vector<float> borders;
  std::uint32_t cells = 2;  // borders + 2

  bool operator==(const AxisExport&) const = default;
};

struct RatingTable {
  std::vector<std::uint32_t> feature_set;
  std::vector<std::string> feature_names;
  std::vector<AxisExport> axes;
  std::vector<std::uint32_t> shape;
  std::vector<double> values;                       // row-major, after rebasing
  std::optional<std::vector<double>> relativities;  // Log link only; the key is always written
  std::vector<double> support;                      // serving rows per cell, row-major
  std::optional<std::vector<double>> se_band;       // the key is left out when absent
  double variance = 0.0;
  double sobol = 0.0;

  bool operator==(const RatingTable&) const = default;
};

struct RatingFactored {
  std::vector<std::uint32_t> feature_set;
  std::vector<std::string> feature_names;
  std::vector<explain::FactoredBoxExport> boxes;
  double variance = 0.0;
  double sobol = 0.0;

  bool operator==(const RatingFactored&) const = default;
};

struct RatingExport {
  std::uint32_t format_version = 1;
  std::uint32_t schema_version = 2;
  engine::ExactnessMode mode;
  loss::Link link = loss::Link::Identity;
  loss::ObjectiveTag objective;
  double f0 = 0.0;
  explain::RefMeasure reference_measure;
  std::vector<RatingTable> tables;        // Sobol share descending (total order), ties by feature set
  std::vector<RatingFactored> factored;   // bank order

  bool operator==(const RatingExport&) const = default;
};

// Builds the export of `bank`, which is only read. Refuses an approximate mode (exactness, carrying its
// reason), a basis reference naming a factored set or no table of the bank (invalid config), a coordinate
// count unlike the table's order and a raw id without a schema name (shape mismatch), and a coordinate
// outside its axis (internal). Relativities are exp of the rebased values clamped to [-30, 30] for a Log link.
RatingExport to_rating_export(const explain::TableBank& bank, loss::Link link, const engine::ExactnessMode& mode,
                              const engine::ModelSchema& schema, const std::optional<RatingBasis>& basis);

// The direct form: keys in declared order, f32 fields as f32 text, non-finite numbers as null, pretty-printed
// with two-space indentation and no final line break.
std::string write_rating_export_json(const RatingExport& e);

// The sorted form, the multiclass call's: every object's keys in ascending byte order (a key given again
// replaces the earlier value), every f32 widened to f64 text, null for non-finite numbers, pretty-printed as the
// direct form. Each object's members are written as text as they come and joined in key order, never held as
// a tree of values.
std::string write_sorted_export_json(const RatingExport& e);

// The multiclass result: one export per class label, labels in byte order; a label met again replaces the
// earlier class's export. Each export is kept as its text, written when it is inserted, so that a class's
// tables need not outlive its insertion. An empty set writes "{}"; writing empties the set.
class RatingExportsByLabel {
 public:
  void insert(const std::string& label, const RatingExport& e);
  // The text in pieces, in order: a caller that copies them on can free each as it goes, and the text is
  // never held twice.
  std::vector<std::string> take_pieces();
  std::string write();

 private:
  std::map<std::string, std::vector<std::string>> by_label_;  // each export's text in pieces
};

}  // namespace kelvarion::serialize
