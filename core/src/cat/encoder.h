// Categorical target statistics: the encoding options (TsConfig), a fitted encoder of one column
// (CatEncoder with its CatLevel list), the set of encoders a model keeps for serving (CatEncoderStore), and
// the two read operations serving and training share: the encoding map and the encoder's border grid.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cat/ts_id.h"
#include "data/labels.h"
#include "data/mod.h"

namespace kelvarion::cat {

// Every record below lists its fields exactly once, in declared (and serialised) order, through
// `visit_fields(record, visitor)`: the visitor is called as visitor("name", field) for each field. Document
// writers and readers walk this list, so a field can never be written in one order and read in another.
// Tagged unions are std::variant whose alternative index is the serialised tag; each alternative carries its
// serialised variant name in NAME and lists its own fields (possibly none) the same way.

template <class Self, class Record>
concept SameRecord = std::same_as<std::remove_const_t<Self>, Record>;

// ---- Leakage scheme: how training rows get encodings that do not see their own target -----------------

struct Ordered {
  static constexpr std::string_view NAME = "Ordered";
  std::uint32_t n_perms = 1;
  bool operator==(const Ordered&) const = default;
};

struct KFold {
  static constexpr std::string_view NAME = "KFold";
  std::uint32_t k = 5;
  bool operator==(const KFold&) const = default;
};

struct LeaveOneOut {
  static constexpr std::string_view NAME = "LeaveOneOut";
  bool operator==(const LeaveOneOut&) const = default;
};

// Tags: Ordered 0, KFold 1, LeaveOneOut 2 (the variant index).
using LeakageScheme = std::variant<Ordered, KFold, LeaveOneOut>;

template <SameRecord<Ordered> Self, class V>
constexpr void visit_fields(Self& r, V&& v) {
  v("n_perms", r.n_perms);
}
template <SameRecord<KFold> Self, class V>
constexpr void visit_fields(Self& r, V&& v) {
  v("k", r.k);
}
template <SameRecord<LeaveOneOut> Self, class V>
constexpr void visit_fields(Self&, V&&) {}

// ---- Smoothing: the prior strength of the shrunken mean ----------------------------------------------

struct Fixed {
  static constexpr std::string_view NAME = "Fixed";
  float m = 0.0f;
  bool operator==(const Fixed&) const = default;
};

// Resolved to a Fixed value when an encoder is fitted; a fitted encoder never stores Auto.
struct Auto {
  static constexpr std::string_view NAME = "Auto";
  bool operator==(const Auto&) const = default;
};

// Tags: Fixed 0, Auto 1 (the variant index).
using Smooth = std::variant<Fixed, Auto>;

template <SameRecord<Fixed> Self, class V>
constexpr void visit_fields(Self& r, V&& v) {
  v("m", r.m);
}
template <SameRecord<Auto> Self, class V>
constexpr void visit_fields(Self&, V&&) {}

// ---- Target statistic ---------------------------------------------------------------------------------

// Mean: weighted mean of y (with exposures the rate Σw·y ÷ Σw·e). LogMean: weighted mean of ln y, y > 0.
enum class CatTarget : std::uint8_t { Mean = 0, LogMean = 1 };

// Serialised names, indexed by the enumerator's value.
inline constexpr std::array<std::string_view, 2> CAT_TARGET_NAMES = {"Mean", "LogMean"};
constexpr std::string_view cat_target_name(CatTarget t) { return CAT_TARGET_NAMES[static_cast<std::size_t>(t)]; }

// ---- Options ------------------------------------------------------------------------------------------

struct TsConfig {
  LeakageScheme leakage = KFold{5};
  Smooth smooth = Auto{};
  CatTarget target = CatTarget::Mean;
  std::uint32_t target_borders = 16;   // validated (> 0) and stored; no encoding step reads it
  std::uint32_t one_hot_max_size = 2;  // stored only
  float min_data_per_group = 10.0f;    // least level weight before a label folds into the rare bucket; 0 = off

  // Throws InvalidConfig with the first failing rule.
  void validate() const;
  bool operator==(const TsConfig&) const = default;
};

template <SameRecord<TsConfig> Self, class V>
constexpr void visit_fields(Self& r, V&& v) {
  v("leakage", r.leakage);
  v("smooth", r.smooth);
  v("target", r.target);
  v("target_borders", r.target_borders);
  v("one_hot_max_size", r.one_hot_max_size);
  v("min_data_per_group", r.min_data_per_group);
}

// ---- Fitted encoder -----------------------------------------------------------------------------------

// The label every rare level folds into while folding is on; no training label may equal it then.
inline constexpr std::string_view RARE_LABEL = "__kelvarion_rare__";

struct CatLevel {
  std::string label;                 // the level's label, or RARE_LABEL
  std::vector<std::string> members;  // raw labels it stands for: itself, or the rare labels in byte order
  float encoding = 0.0f;             // full-data shrunken encoding
  std::uint8_t bin = 0;              // Fisher bin, 1 to 254
  float weight = 0.0f;               // total denominator weight Σb, rounded to f32
  bool operator==(const CatLevel&) const = default;
};

template <SameRecord<CatLevel> Self, class V>
constexpr void visit_fields(Self& r, V&& v) {
  v("label", r.label);
  v("members", r.members);
  v("encoding", r.encoding);
  v("bin", r.bin);
  v("weight", r.weight);
}

// Hash map from label text to encoding, looked up by exact bytes (string_view lookups do not allocate).
using EncodingMap = std::unordered_map<std::string, float, data::LabelHash, std::equal_to<>>;

// The fitted encoder of one (raw feature, encoding id). Levels are ordered by encoding ascending in the IEEE
// total order, ties by label bytes; bins never decrease along that order, equal encodings share a bin, no
// bin is 0, every encoding and `base` is finite, and `config.smooth` is Fixed.
struct CatEncoder {
  data::FeatureId raw;
  TsEncodingId id;
  std::vector<CatLevel> levels;
  float base = 0.0f;  // the prior: the encoding of an unseen label
  TsConfig config;

  // Every level label and member label -> its level's encoding (later levels win on an equal key).
  EncodingMap encoding_map() const;

  // The encoding of one label: its level's, or `base` when unseen.
  static float encode(const EncodingMap& map, std::string_view label, float base) {
    const auto it = map.find(label);
    return it == map.end() ? base : it->second;
  }

  // The border grid of this encoder's axis: one border between neighbouring Fisher bins. Throws
  // InvalidInput for a broken encoder, Internal past the u16 bin count.
  data::BorderGrid border_grid() const;

  bool operator==(const CatEncoder&) const = default;
};

template <SameRecord<CatEncoder> Self, class V>
constexpr void visit_fields(Self& r, V&& v) {
  v("raw", r.raw);
  v("id", r.id);
  v("levels", r.levels);
  v("base", r.base);
  v("config", r.config);
}

// A model's encoders, in the order of its categorical columns; empty without categorical columns.
struct CatEncoderStore {
  std::vector<CatEncoder> encoders;
  bool operator==(const CatEncoderStore&) const = default;
};

template <SameRecord<CatEncoderStore> Self, class V>
constexpr void visit_fields(Self& r, V&& v) {
  v("encoders", r.encoders);
}

}  // namespace kelvarion::cat
