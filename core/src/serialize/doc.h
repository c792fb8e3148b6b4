// Model document content: the single-model document ModelDoc, the multiclass envelope MultiClassDoc, the
// constants every writer sets and every reader checks, and the names the readers of both encodings use for
// records and enumerations in their failure texts.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/model.h"
#include "loss/tag.h"

namespace kelvarion::serialize {

// Constants of this build: the only versions accepted, the envelope kind and the binary multiclass prefix.
inline constexpr std::uint32_t FORMAT_VERSION = 1;
inline constexpr std::uint32_t SCHEMA_VERSION = engine::SCHEMA_VERSION;
inline constexpr std::string_view MULTICLASS_KIND = "kelvarion-multiclass";
inline constexpr std::string_view MULTICLASS_MAGIC = "KVMC";  // binary multiclass documents only

struct ModelDoc {
  std::uint32_t format_version = FORMAT_VERSION;
  std::uint32_t schema_version = SCHEMA_VERSION;
  engine::Model model;
  bool operator==(const ModelDoc&) const = default;
};

struct MultiClassDoc {
  std::string kind{MULTICLASS_KIND};
  std::uint32_t format_version = FORMAT_VERSION;
  std::uint32_t schema_version = SCHEMA_VERSION;
  engine::MultiClassModel model;
  bool operator==(const MultiClassDoc&) const = default;
};

template <class T, class Visit>
  requires std::same_as<std::remove_cvref_t<T>, ModelDoc>
void visit_fields(T&& d, Visit&& visit) {
  visit(std::string_view("format_version"), d.format_version);
  visit(std::string_view("schema_version"), d.schema_version);
  visit(std::string_view("model"), d.model);
}

template <class T, class Visit>
  requires std::same_as<std::remove_cvref_t<T>, MultiClassDoc>
void visit_fields(T&& d, Visit&& visit) {
  visit(std::string_view("kind"), d.kind);
  visit(std::string_view("format_version"), d.format_version);
  visit(std::string_view("schema_version"), d.schema_version);
  visit(std::string_view("model"), d.model);
}

// ---- Enumerations that have no name table of their own ------------------------------------------------

// Variant names of AxisKind by tag; CategoricalTS carries the one-field payload record {encoding}.
inline constexpr std::array<std::string_view, 3> AXIS_KIND_NAMES = {"Numeric", "CategoricalTS", "Missing"};
inline constexpr std::string_view AXIS_KIND_PAYLOAD_PHRASE = "struct variant AxisKind::CategoricalTS";

// ---- Reader phrases -------------------------------------------------------------------------------------

// The phrase a reader names a record by ("struct Split"), including variant payload records
// ("struct variant ExactnessMode::Approximate"). Records without a phrase cannot be read as records.
template <class T>
inline constexpr std::string_view RECORD_PHRASE = {};
template <> inline constexpr std::string_view RECORD_PHRASE<ModelDoc> = "struct ModelDoc";
template <> inline constexpr std::string_view RECORD_PHRASE<MultiClassDoc> = "struct MultiClassDoc";
template <> inline constexpr std::string_view RECORD_PHRASE<engine::Model> = "struct Model";
template <> inline constexpr std::string_view RECORD_PHRASE<engine::ObliviousTree> = "struct ObliviousTree";
template <> inline constexpr std::string_view RECORD_PHRASE<engine::Split> = "struct Split";
template <> inline constexpr std::string_view RECORD_PHRASE<engine::ModelSchema> = "struct ModelSchema";
template <> inline constexpr std::string_view RECORD_PHRASE<loss::ObjectiveTag> = "struct ObjectiveTag";
template <> inline constexpr std::string_view RECORD_PHRASE<engine::CorrectionBank> = "struct CorrectionBank";
template <> inline constexpr std::string_view RECORD_PHRASE<engine::CorrectionTable> = "struct CorrectionTable";
template <> inline constexpr std::string_view RECORD_PHRASE<engine::MultiClassModel> = "struct MultiClassModel";
template <> inline constexpr std::string_view RECORD_PHRASE<data::BorderGrid> = "struct BorderGrid";
template <> inline constexpr std::string_view RECORD_PHRASE<data::AxisProvenance> = "struct AxisProvenance";
template <> inline constexpr std::string_view RECORD_PHRASE<cat::CatEncoderStore> = "struct CatEncoderStore";
template <> inline constexpr std::string_view RECORD_PHRASE<cat::CatEncoder> = "struct CatEncoder";
template <> inline constexpr std::string_view RECORD_PHRASE<cat::CatLevel> = "struct CatLevel";
template <> inline constexpr std::string_view RECORD_PHRASE<cat::TsConfig> = "struct TsConfig";
template <>
inline constexpr std::string_view RECORD_PHRASE<engine::Approximate> = "struct variant ExactnessMode::Approximate";
template <> inline constexpr std::string_view RECORD_PHRASE<cat::Fixed> = "struct variant Smooth::Fixed";
template <> inline constexpr std::string_view RECORD_PHRASE<cat::Ordered> = "struct variant LeakageScheme::Ordered";
template <> inline constexpr std::string_view RECORD_PHRASE<cat::KFold> = "struct variant LeakageScheme::KFold";

// Number of fields a record lists (the array form's length).
template <class T>
std::size_t field_count() {
  std::size_t n = 0;
  T probe{};
  visit_fields(probe, [&n](std::string_view, auto&) { ++n; });
  return n;
}

// "struct Split with 3 elements", "struct CorrectionBank with 1 element".
inline std::string length_phrase(std::string_view phrase, std::size_t n_fields) {
  std::string out(phrase);
  out += " with " + std::to_string(n_fields) + (n_fields == 1 ? " element" : " elements");
  return out;
}
template <class T>
std::string length_phrase() {
  return length_phrase(RECORD_PHRASE<T>, field_count<T>());
}

// "variant index 0 <= i < 3": how a reader names the expected index of an enumeration of n variants.
inline std::string variant_index_phrase(std::size_t n_variants) {
  return "variant index 0 <= i < " + std::to_string(n_variants);
}

}  // namespace kelvarion::serialize
