/*
 * Maps the model documents to JSON and back with templates. write_value and read_value choose an
 * encoding at compile time from the C++ type: bool, float, unsigned integer, string, id wrapper,
 * named enumeration, AxisKind, variant, optional, vector, array and pair, with anything else
 * treated as a record walked by visit_fields. Records are written as objects with keys in
 * visit_fields order. They are read either as objects (any key order, unknown keys skipped,
 * duplicates refused, absent optionals reset) or as arrays of field values in order. Variants
 * without a payload are written as a bare name and variants with a payload as {"Name": payload};
 * reading accepts both forms, plus {"Name": null} for variants without a payload. read_doc reads
 * one record and then allows only white space after it.
 */
#include "serialize/json_doc.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "serialize/json.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

namespace json_detail {

// The payload record of AxisKind::CategoricalTS, which the in-memory AxisKind keeps inline.
struct CategoricalPayload {
  // Wrapping the encoding in a record lets the AxisKind payload reuse record writing and reading,
  // with both the object and array forms.
  cat::TsEncodingId encoding;
};

template <class T, class Visit>
  requires std::same_as<std::remove_cvref_t<T>, CategoricalPayload>
void visit_fields(T&& p, Visit&& visit) {
  // The only field, so the payload is written as {"encoding": n}.
  visit(std::string_view("encoding"), p.encoding);
}

}  // namespace json_detail

// Gives the payload the phrase that read_record names in its invalid-type message.
template <>
inline constexpr std::string_view RECORD_PHRASE<json_detail::CategoricalPayload> = AXIS_KIND_PAYLOAD_PHRASE;

namespace {

using json_detail::CategoricalPayload;
using util::str;

// These traits pick out the standard containers for the compile-time dispatch in write_value and
// read_value.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// Plain enumerations and their variant names, by enumerator value.
constexpr std::span<const std::string_view> enum_names(loss::Link) { return loss::LINK_NAMES; }
// Names are indexed by enumerator value. Writing casts the value to an index and reading casts the
// index back, so the enumerators must run from 0 in the order of the names.
constexpr std::span<const std::string_view> enum_names(loss::LossId) { return loss::LOSS_ID_NAMES; }
constexpr std::span<const std::string_view> enum_names(cat::CatTarget) { return cat::CAT_TARGET_NAMES; }
// Any type that has an enum_names overload counts as a plain enumeration.
template <class T>
concept PlainEnum = requires(T v) { enum_names(v); };

// The type name used in messages. Only the three widths compile, because of the static_assert.
template <class U>
constexpr std::string_view uint_name() {
  if constexpr (std::is_same_v<U, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::is_same_v<U, std::uint16_t>) {
    return "u16";
  } else {
    static_assert(std::is_same_v<U, std::uint32_t>);
    return "u32";
  }
}

// Empty types are alternatives without a payload, which are written as a bare name string.
template <class T>
constexpr bool is_unit_record() {
  if constexpr (std::is_empty_v<T>) {
    return true;
  } else {
    return false;
  }
}

// ---- Writing --------------------------------------------------------------------------------------------

template <class T>
void write_value(JsonWriter& w, const T& v);

// Keys are written in the order visit_fields presents the fields.
template <class T>
void write_record(JsonWriter& w, const T& r) {
  w.begin_object();
  visit_fields(r, [&w](std::string_view name, const auto& field) {
    w.key(name);
    write_value(w, field);
  });
  w.end_object();
}

// A variant with a payload: {"Name": {payload}}.
template <class T>
void write_payload_variant(JsonWriter& w, std::string_view name, const T& payload) {
  w.begin_object();
  w.key(name);
  write_record(w, payload);
  w.end_object();
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  // bool is tested before the integral branch because bool is itself an integral type.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Signed integer types are refused at compile time.
    static_assert(std::is_unsigned_v<T>);
    w.uint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, data::FeatureId> || std::is_same_v<T, cat::TsEncodingId>) {
    w.uint(v.value);
  } else if constexpr (PlainEnum<T>) {
    w.string(enum_names(v)[static_cast<std::size_t>(v)]);
  } else if constexpr (std::is_same_v<T, data::AxisKind>) {
    // CategoricalTS is written as {"Name": {"encoding": n}}; every other tag is written as a bare
    // string.
    const std::string_view name = AXIS_KIND_NAMES[static_cast<std::size_t>(v.tag)];
    if (v.tag == data::AxisKind::Tag::CategoricalTS) {
      write_payload_variant(w, name, CategoricalPayload{v.encoding});
    } else {
      w.string(name);
    }
  } else if constexpr (IsVariant<T>::value) {
    std::visit(
        [&w](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (is_unit_record<A>()) {
            w.string(A::NAME);
          } else {
            write_payload_variant(w, A::NAME, alt);
          }
        },
        v);
  } else if constexpr (IsOptional<T>::value) {
    // An absent optional is written as null, not left out.
    if (v.has_value()) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (IsPair<T>::value) {
    // A pair is written as a two-element array.
    w.begin_array();
    write_value(w, v.first);
    write_value(w, v.second);
    w.end_array();
  } else {
    write_record(w, v);
  }
}

// ---- Reading --------------------------------------------------------------------------------------------

[[noreturn]] void invalid_type(JsonReader& r, std::string_view expected) { r.invalid_type(expected); }

std::string expected_variants(std::span<const std::string_view> names) {
  // Two names give "`A` or `B`". Any other count gives "one of `A`, `B`, `C`", and a single name
  // gives "one of `A`".
  if (names.size() == 2) return str("`", names[0], "` or `", names[1], "`");
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += str("`", names[i], "`");
  }
  return out;
}

std::size_t variant_index(JsonReader& r, std::span<const std::string_view> names, const std::string& name,
                          std::size_t at) {
  // Names are compared exactly and case-sensitively. An unknown name is reported at the offset of
  // its string.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  r.fail_at(at, str("unknown variant `", name, "`, expected ", expected_variants(names)));
}

template <class T>
void read_value(JsonReader& r, T& out);

template <class T>
void read_record_object(JsonReader& r, T& out) {
  r.begin_object();
  // One bit per field, indexed by the field's position in visit_fields order.
  std::bitset<16> seen;
  std::string key;
  std::size_t key_at = 0;
  while (r.next_key(key, key_at)) {
    std::size_t index = 0;
    bool found = false;
    // visit_fields walks every field; `index` counts the fields before the match, and fields after
    // a match are passed over.
    visit_fields(out, [&](std::string_view name, auto& field) {
      if (found || name != key) {
        ++index;
        return;
      }
      found = true;
      // A repeated key is reported at the second occurrence.
      if (seen[index]) r.fail_at(key_at, str("duplicate field `", name, "`"));
      r.colon();
      read_value(r, field);
      seen[index] = true;
    });
    // The values of unknown keys are skipped whatever their kind.
    if (!found) {
      r.colon();
      r.skip_value();
    }
  }
  // Missing-field errors point at the object's closing brace.
  const std::size_t close_at = r.last_close();
  std::size_t index = 0;
  visit_fields(out, [&](std::string_view name, auto& field) {
    if (!seen[index++]) {
      // Only the optional fields of the documents may be left out; they read as absent.
      if constexpr (IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
        field.reset();
      } else {
        r.fail_at(close_at, str("missing field `", name, "`"));
      }
    }
  });
}

template <class T>
void read_record_array(JsonReader& r, T& out) {
  // Values are taken in the order of visit_fields.
  r.begin_array();
  std::size_t index = 0;
  bool closed = false;
  // Once the array has closed early, the remaining fields are passed over.
  visit_fields(out, [&](std::string_view, auto& field) {
    if (closed) return;
    if (!r.next_element()) {
      closed = true;
      // A model given as eight values leaves out its correction, the last field.
      if constexpr (std::is_same_v<T, engine::Model> &&
                    IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
        // With field_count 9, an array of eight values resets the optional last field. For any
        // other record, "[1]" for a two-field record fails with "invalid length 1" at the ']'.
        if (index == field_count<T>() - 1) {
          field.reset();
          return;
        }
      }
      r.fail_at(r.last_close(), str("invalid length ", index, ", expected ", length_phrase<T>()));
    }
    read_value(r, field);
    ++index;
  });
  // If every field was read, the array must close now. After an early close the bracket has
  // already been consumed.
  if (!closed) r.end_fixed_array();
}

template <class T>
void read_record(JsonReader& r, T& out) {
  static_assert(!RECORD_PHRASE<T>.empty(), "a record read from a document needs its phrase");
  // The form is chosen from the first character; anything else is an invalid type naming the
  // record's phrase.
  const JsonKind k = r.peek();
  if (k == JsonKind::Object) {
    read_record_object(r, out);
  } else if (k == JsonKind::Array) {
    read_record_array(r, out);
  } else {
    invalid_type(r, RECORD_PHRASE<T>);
  }
}

// The value of a variant without payload inside the one-key object form must be null.
void read_unit_value(JsonReader& r) {
  if (r.peek() == JsonKind::Null) {
    r.read_literal(JsonKind::Null);
  } else {
    invalid_type(r, "unit");
  }
}

// `index` is the variant's position in the names list.
struct EnumHead {
  std::size_t index = 0;
  bool in_object = false;  // the payload (or null) follows, then end_single_entry_object
};

// The variant name, from a bare string or the one key of an object (then positioned at its value).
EnumHead read_enum_head(JsonReader& r, std::span<const std::string_view> names, std::uint32_t payload_mask) {
  // `payload_mask` has bit i set when variant i carries a payload, so a bare string naming such a
  // variant fails.
  const JsonKind k = r.peek();
  const std::size_t at = r.offset();
  if (k == JsonKind::String) {
    const std::size_t index = variant_index(r, names, r.read_string(), at);
    if (((payload_mask >> index) & 1u) != 0) r.fail_at(at, "invalid type: unit variant, expected struct variant");
    return {index, false};
  }
  if (k == JsonKind::Object) {
    r.begin_object();
    // The end of the input, not a NUL character inside it, is the end of the text.
    if (r.peek() == JsonKind::End) r.fail("EOF while parsing a value");
    const char c = r.peek_char();
    // "{}" has no variant name, so it reports "expected value".
    if (c == '}') r.fail("expected value");
    if (c != '"') r.fail("key must be a string");
    const std::size_t key_at = r.offset();
    const std::size_t index = variant_index(r, names, r.read_string(), key_at);
    // On return the reader is positioned at the value. The caller reads it and then calls
    // end_single_entry_object.
    r.colon();
    return {index, true};
  }
  if (k == JsonKind::End) r.fail("EOF while parsing a value");
  r.fail("expected value");
}

template <class V, std::size_t I>
void read_alternative(JsonReader& r, V& out, bool in_object) {
  using A = std::variant_alternative_t<I, V>;
  // The alternative is default-constructed. In the bare-string form there is nothing more to read,
  // because the mask has already ensured it has no payload.
  A alt{};
  if (in_object) {
    if constexpr (is_unit_record<A>()) {
      read_unit_value(r);
    } else {
      read_record(r, alt);
    }
    // The one-key object must close right after its value.
    r.end_single_entry_object();
  }
  out = std::move(alt);
}

template <class V, std::size_t... I>
void read_variant(JsonReader& r, V& out, std::index_sequence<I...>) {
  // Names follow alternative order, so each alternative needs a static NAME.
  static constexpr std::array<std::string_view, sizeof...(I)> names = {std::variant_alternative_t<I, V>::NAME...};
  // Sets a bit for each alternative that is not an empty type.
  const std::uint32_t mask =
      ((is_unit_record<std::variant_alternative_t<I, V>>() ? 0u : (1u << I)) | ...);
  const EnumHead head = read_enum_head(r, names, mask);
  ((head.index == I ? read_alternative<V, I>(r, out, head.in_object) : void()), ...);
}

template <class U>
void read_uint(JsonReader& r, U& out) {
  // The limit and the message name both follow the field's own width.
  out = static_cast<U>(r.read_unsigned(std::numeric_limits<U>::max(), uint_name<U>()));
}

template <class T>
void read_value(JsonReader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    const JsonKind k = r.peek();
    if (k != JsonKind::True && k != JsonKind::False) invalid_type(r, "a boolean");
    r.read_literal(k);
    out = k == JsonKind::True;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (r.peek() != JsonKind::Number) invalid_type(r, std::is_same_v<T, float> ? "f32" : "f64");
    // The offset is taken after peek, so range errors point at the number's first character.
    const std::size_t at = r.offset();
    const JsonNumber n = r.read_number();
    if constexpr (std::is_same_v<T, float>) {
      out = r.number_f32(n, at);
    } else {
      out = r.number_f64(n, at);
    }
  } else if constexpr (std::is_integral_v<T>) {
    // Any integral type other than bool ends up here, and read_uint accepts only u8, u16 and u32.
    read_uint(r, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (r.peek() != JsonKind::String) invalid_type(r, "a string");
    out = r.read_string();
  } else if constexpr (std::is_same_v<T, data::FeatureId> || std::is_same_v<T, cat::TsEncodingId>) {
    read_uint(r, out.value);
  } else if constexpr (PlainEnum<T>) {
    // The argument only selects the overload; its value is not used.
    const std::span<const std::string_view> names = enum_names(T{});
    // A mask of 0 means no enumerator has a payload, so the object form must hold null.
    const EnumHead head = read_enum_head(r, names, 0);
    if (head.in_object) {
      read_unit_value(r);
      r.end_single_entry_object();
    }
    out = static_cast<T>(head.index);
  } else if constexpr (std::is_same_v<T, data::AxisKind>) {
    // Marks index 1 as the only variant with a payload.
    const EnumHead head = read_enum_head(r, AXIS_KIND_NAMES, 1u << 1);
    // The encoding starts default and is only set when a payload is read.
    out = data::AxisKind{static_cast<data::AxisKind::Tag>(head.index), {}};
    if (head.in_object) {
      if (out.tag == data::AxisKind::Tag::CategoricalTS) {
        CategoricalPayload payload;
        read_record(r, payload);
        out.encoding = payload.encoding;
      } else {
        // The object form of any other tag must hold null.
        read_unit_value(r);
      }
      r.end_single_entry_object();
    }
  } else if constexpr (IsVariant<T>::value) {
    read_variant(r, out, std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (IsOptional<T>::value) {
    // null reads as an empty optional; any other value is read into a fresh contained value.
    if (r.peek() == JsonKind::Null) {
      r.read_literal(JsonKind::Null);
      out.reset();
    } else {
      read_value(r, out.emplace());
    }
  } else if constexpr (IsVector<T>::value) {
    // Elements are appended as they are read. read_doc starts from a default-constructed document.
    r.read_list([&] { read_value(r, out.emplace_back()); });
  } else if constexpr (IsArray<T>::value) {
    constexpr std::size_t N = std::tuple_size_v<T>;
    const std::string phrase = str("an array of length ", N);
    // Exactly N elements: fewer fail with "invalid length i" at the ']', and more fail in
    // end_fixed_array.
    if (r.peek() != JsonKind::Array) invalid_type(r, phrase);
    r.begin_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length ", i, ", expected ", phrase));
      read_value(r, out[i]);
    }
    r.end_fixed_array();
  } else if constexpr (IsPair<T>::value) {
    constexpr std::string_view phrase = "a tuple of size 2";
    if (r.peek() != JsonKind::Array) invalid_type(r, phrase);
    r.begin_array();
    // Each missing element is reported with the count read so far, at the closing bracket.
    if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length 0, expected ", phrase));
    read_value(r, out.first);
    if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length 1, expected ", phrase));
    read_value(r, out.second);
    r.end_fixed_array();
  } else {
    read_record(r, out);
  }
}

template <class Doc>
std::string write_doc(const Doc& doc) {
  // A writer at depth 0 whose whole text is taken at the end.
  JsonWriter w;
  write_record(w, doc);
  return w.take();
}

template <class Doc>
Doc read_doc(std::string_view text) {
  JsonReader r(text);
  Doc doc;
  read_record(r, doc);
  // Only white space may follow the document's record.
  r.finish();
  return doc;
}

}  // namespace

std::string write_json(const ModelDoc& doc) { return write_doc(doc); }
std::string write_json(const MultiClassDoc& doc) { return write_doc(doc); }
ModelDoc read_model_doc_json(std::string_view text) { return read_doc<ModelDoc>(text); }
MultiClassDoc read_multiclass_doc_json(std::string_view text) { return read_doc<MultiClassDoc>(text); }

}  // namespace kelvarion::serialize
