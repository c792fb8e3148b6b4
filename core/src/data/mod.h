// Feature identities, axis kinds, border grids, the binned matrix and the binning options: the value types
// through which raw columns become the one input form of fitting, scoring and explanation.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cat/ts_id.h"

namespace kelvarion::data {

struct FeatureId {
  std::uint32_t value = 0;
  auto operator<=>(const FeatureId&) const = default;
};

inline std::string to_display(FeatureId f) { return "FeatureId(" + std::to_string(f.value) + ")"; }

struct AxisKind {
  enum class Tag : std::uint8_t { Numeric = 0, CategoricalTS = 1, Missing = 2 };
  Tag tag = Tag::Numeric;
  cat::TsEncodingId encoding{};  // meaningful only for CategoricalTS

  static AxisKind numeric() { return {Tag::Numeric, {}}; }
  static AxisKind categorical(cat::TsEncodingId e) { return {Tag::CategoricalTS, e}; }
  static AxisKind missing() { return {Tag::Missing, {}}; }

  bool is_numeric() const { return tag == Tag::Numeric; }
  bool is_categorical() const { return tag == Tag::CategoricalTS; }

  bool operator==(const AxisKind& o) const {
    return tag == o.tag && (tag != Tag::CategoricalTS || encoding == o.encoding);
  }
};

// "Numeric", "Missing", "CategoricalTS { encoding: TsEncodingId(0) }".
std::string to_display(const AxisKind& k);

struct AxisProvenance {
  FeatureId raw;
  AxisKind kind;
  bool operator==(const AxisProvenance&) const = default;
};

// Borders strictly ascending and finite; n_bins = borders + 2 (at most 255); missing_bin always 0.
// A value's code: NaN -> 0, otherwise 1 + the number of borders strictly below it.
struct BorderGrid {
  std::vector<float> borders;
  std::uint16_t n_bins = 2;
  std::uint8_t missing_bin = 0;
  bool operator==(const BorderGrid&) const = default;
};

// Field lists of the two records a model document carries, in declaration (= document) order. `visit(name,
// field)` is called once per field; they work on const and mutable records, so writers and readers share them.
template <class T, class Visit>
  requires std::same_as<std::remove_cvref_t<T>, BorderGrid>
void visit_fields(T&& g, Visit&& visit) {
  visit(std::string_view("borders"), g.borders);
  visit(std::string_view("n_bins"), g.n_bins);
  visit(std::string_view("missing_bin"), g.missing_bin);
}

// `raw` is stored as its bare number; `kind` is the AxisKind enumeration.
template <class T, class Visit>
  requires std::same_as<std::remove_cvref_t<T>, AxisProvenance>
void visit_fields(T&& p, Visit&& visit) {
  visit(std::string_view("raw"), p.raw);
  visit(std::string_view("kind"), p.kind);
}

// Column-major binned data: one u8 code column per axis.
struct BinnedMatrix {
  std::vector<std::vector<std::uint8_t>> columns;
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  std::uint32_t n_rows = 0;

  std::size_t n_axes() const { return columns.size(); }
  bool operator==(const BinnedMatrix&) const = default;
};

enum class BorderFamily : std::uint8_t { EqualCount = 0, HessianWeighted = 1 };

struct BinConfig {
  std::uint32_t subsample_for_binning = 200000;
  std::uint32_t min_rows_per_bin = 0;
  std::uint8_t max_bin = 254;
  BorderFamily border_family = BorderFamily::EqualCount;

  // Throws InvalidConfig with the first failing rule.
  void validate() const;
  bool operator==(const BinConfig&) const = default;
};

}  // namespace kelvarion::data
