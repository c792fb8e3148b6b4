// The binary model documents: every document record written and read field by field through its
// `visit_fields` list in the bincode value forms, the single-model document with no prefix and the
// multiclass envelope behind the "KVMC" prefix. The checked entry points are declared in documents.h.
#pragma once

#include <array>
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
#include "engine/model.h"
#include "loss/tag.h"
#include "serialize/bincode.h"
#include "serialize/doc.h"
#include "util/checked.h"

namespace kelvarion::serialize::binary {

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, std::size_t N> struct IsArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsPair : std::false_type {};
template <class A, class B> struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... Ts> struct IsVariant<std::variant<Ts...>> : std::true_type {};

// Fieldless enumerations written as their variant index, with their variant counts.
template <class T> inline constexpr std::size_t ENUM_VARIANTS = 0;
template <> inline constexpr std::size_t ENUM_VARIANTS<loss::Link> = loss::LINK_NAMES.size();
template <> inline constexpr std::size_t ENUM_VARIANTS<loss::LossId> = loss::LOSS_ID_NAMES.size();
template <> inline constexpr std::size_t ENUM_VARIANTS<cat::CatTarget> = cat::CAT_TARGET_NAMES.size();

template <class T, class U>
inline constexpr bool IS = std::is_same_v<T, U>;

inline constexpr std::string_view ALLOC_LABEL = "binary document";

// Replaces `v` with its alternative number `index` (already checked against the alternative count).
template <class Variant, std::size_t... I>
void emplace_index(Variant& v, std::size_t index, std::index_sequence<I...>) {
  ((index == I ? (void)v.template emplace<I>() : (void)0), ...);
}

}  // namespace detail

// Appends the binary form of one value: a bare number, a string, a list, a fixed array, a pair, an
// optional value, an enumeration (index, then its payload's fields) or a record (its fields in order).
template <class T>
void put(bincode::Writer& w, const T& v) {
  using detail::IS;
  if constexpr (IS<T, bool>) {
    w.boolean(v);
  } else if constexpr (IS<T, std::uint8_t>) {
    w.u8(v);
  } else if constexpr (IS<T, std::uint16_t> || IS<T, std::uint32_t>) {
    w.varint(v);
  } else if constexpr (IS<T, float>) {
    w.f32(v);
  } else if constexpr (IS<T, double>) {
    w.f64(v);
  } else if constexpr (IS<T, std::string>) {
    w.string(v);
  } else if constexpr (IS<T, data::FeatureId>) {
    w.varint(v.value);
  } else if constexpr (IS<T, cat::TsEncodingId>) {
    w.u8(v.value);
  } else if constexpr (detail::ENUM_VARIANTS<T> > 0) {
    w.varint(static_cast<std::uint32_t>(v));
  } else if constexpr (IS<T, data::AxisKind>) {
    w.varint(static_cast<std::uint32_t>(v.tag));
    if (v.tag == data::AxisKind::Tag::CategoricalTS) w.u8(v.encoding.value);
  } else if constexpr (detail::IsVector<T>::value) {
    w.varint(v.size());
    for (const auto& e : v) put(w, e);
  } else if constexpr (detail::IsArray<T>::value) {
    for (const auto& e : v) put(w, e);
  } else if constexpr (detail::IsPair<T>::value) {
    put(w, v.first);
    put(w, v.second);
  } else if constexpr (detail::IsOptional<T>::value) {
    w.option_tag(v.has_value());
    if (v) put(w, *v);
  } else if constexpr (detail::IsVariant<T>::value) {
    w.varint(v.index());
    std::visit([&w](const auto& alt) { visit_fields(alt, [&w](auto, const auto& f) { put(w, f); }); }, v);
  } else {
    visit_fields(v, [&w](auto, const auto& f) { put(w, f); });
  }
}

// Reads one value of the form `put` writes into `v` (a default-constructed value of its type).
template <class T>
void get(bincode::Reader& r, T& v) {
  using detail::IS;
  if constexpr (IS<T, bool>) {
    v = r.boolean();
  } else if constexpr (IS<T, std::uint8_t>) {
    v = r.u8();
  } else if constexpr (IS<T, std::uint16_t>) {
    v = r.u16();
  } else if constexpr (IS<T, std::uint32_t>) {
    v = r.u32();
  } else if constexpr (IS<T, float>) {
    v = r.f32();
  } else if constexpr (IS<T, double>) {
    v = r.f64();
  } else if constexpr (IS<T, std::string>) {
    v = r.string();
  } else if constexpr (IS<T, data::FeatureId>) {
    v.value = r.u32();
  } else if constexpr (IS<T, cat::TsEncodingId>) {
    v.value = r.u8();
  } else if constexpr (detail::ENUM_VARIANTS<T> > 0) {
    v = static_cast<T>(r.variant(detail::ENUM_VARIANTS<T>));
  } else if constexpr (IS<T, data::AxisKind>) {
    const std::uint32_t tag = r.variant(AXIS_KIND_NAMES.size());
    v = data::AxisKind{static_cast<data::AxisKind::Tag>(tag), {}};
    if (v.tag == data::AxisKind::Tag::CategoricalTS) v.encoding.value = r.u8();
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    const std::uint64_t n = r.count();
    v.clear();
    // Storage grows with the elements actually decoded, never with the declared count alone.
    util::reserve_vec(v, r.reserve_hint(n, sizeof(E)), detail::ALLOC_LABEL);
    for (std::uint64_t i = 0; i < n; ++i) {
      E e{};
      get(r, e);
      util::with_alloc(detail::ALLOC_LABEL, [&] { v.push_back(std::move(e)); });
    }
  } else if constexpr (detail::IsArray<T>::value) {
    for (auto& e : v) get(r, e);
  } else if constexpr (detail::IsPair<T>::value) {
    get(r, v.first);
    get(r, v.second);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (r.option_tag()) {
      typename T::value_type inner{};
      get(r, inner);
      v = std::move(inner);
    } else {
      v.reset();
    }
  } else if constexpr (detail::IsVariant<T>::value) {
    constexpr std::size_t n = std::variant_size_v<T>;
    const std::uint32_t index = r.variant(n);
    detail::emplace_index(v, index, std::make_index_sequence<n>{});
    std::visit([&r](auto& alt) { visit_fields(alt, [&r](auto, auto& f) { get(r, f); }); }, v);
  } else {
    visit_fields(v, [&r](auto, auto& f) { get(r, f); });
  }
}

// A document read from the front of an input, and how many bytes it used.
template <class Doc>
struct Decoded {
  Doc doc;
  std::size_t consumed = 0;
};

// The document's bytes exactly as encoded (no prefix, no checks).
std::vector<std::uint8_t> encode_doc(const ModelDoc& doc);
std::vector<std::uint8_t> encode_doc(const MultiClassDoc& doc);

// Reads one document from the front of `bytes`; bytes after it are left for the caller to judge. Decoder
// failures throw the serialization kind.
Decoded<ModelDoc> decode_model_doc(std::span<const std::uint8_t> bytes);
Decoded<MultiClassDoc> decode_multiclass_doc(std::span<const std::uint8_t> body);

}  // namespace kelvarion::serialize::binary
