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

// A JSON value whose objects keep their keys in ascending byte order (a key given again replaces the
// earlier value) and whose numbers are unsigned integers or f64: the in-memory form of the multiclass call.
struct SortedJsonValue {
  using Object = std::map<std::string, SortedJsonValue>;
  using Array = std::vector<SortedJsonValue>;
  std::variant<std::monostate, bool, std::uint64_t, double, std::string, Array, Object> v;

  bool operator==(const SortedJsonValue&) const = default;
};

// The export as a sorted value: every object's keys in byte order, every f32 widened to f64.
SortedJsonValue to_sorted_json_value(const RatingExport& e);

// Pretty-printed text of a sorted value (f64 text for every number, null for non-finite ones).
std::string write_sorted_json(const SortedJsonValue& value);

// The multiclass result: one export per class label, labels in byte order; a label met again replaces the
// earlier class's export. An empty set writes "{}".
class RatingExportsByLabel {
 public:
  void insert(const std::string& label, const RatingExport& e);
  std::string write() const;

 private:
  SortedJsonValue::Object by_label_;
};

}  // namespace kelvarion::serialize
