#include "serialize/rating_basis.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>

#include "error.h"
#include "serialize/json.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

namespace {

using util::str;

constexpr std::string_view BASIS_PHRASE = "struct RatingBasis";
constexpr std::string_view BASIS_LENGTH_PHRASE = "struct RatingBasis with 1 element";
constexpr std::string_view REFERENCE_PHRASE = "struct RatingReference";
constexpr std::string_view REFERENCE_LENGTH_PHRASE = "struct RatingReference with 2 elements";

// "invalid type: {found}, expected {expected}", at the start of the offending value.
[[noreturn]] void invalid_type(JsonReader& r, std::string_view expected) {
  r.peek();
  const std::size_t at = r.offset();
  const std::string found = r.describe_unexpected();
  r.fail_at(at, str("invalid type: ", found, ", expected ", expected));
}

std::uint32_t read_u32(JsonReader& r) {
  constexpr std::string_view name = "u32";
  if (r.peek() != JsonKind::Number) invalid_type(r, name);
  const std::size_t at = r.offset();
  const JsonNumber n = r.read_number();
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  auto as_float = [&]() {
    r.fail_at(at, str("invalid type: floating point `", util::format_document_float(r.number_f64(n, at)),
                      "`, expected ", name));
  };
  if (!n.integral) as_float();
  if (n.negative) {
    long long v = 0;
    if (std::from_chars(first, last, v).ec != std::errc()) as_float();
    if (v != 0) r.fail_at(at, str("invalid value: integer `", v, "`, expected ", name));
    return 0;  // "-0" is the integer zero
  }
  std::uint64_t v = 0;
  if (std::from_chars(first, last, v).ec != std::errc()) as_float();
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    r.fail_at(at, str("invalid value: integer `", v, "`, expected ", name));
  }
  return static_cast<std::uint32_t>(v);
}

// The text declares no length: lists grow one element at a time.
template <class ReadElement>
void read_list(JsonReader& r, ReadElement&& read_element) {
  if (r.peek() != JsonKind::Array) invalid_type(r, "a sequence");
  r.begin_array();
  while (r.next_element()) read_element();
}

std::vector<std::uint32_t> read_u32_list(JsonReader& r) {
  std::vector<std::uint32_t> out;
  read_list(r, [&] { out.push_back(read_u32(r)); });
  return out;
}

RatingReference read_reference(JsonReader& r) {
  RatingReference out;
  const JsonKind k = r.peek();
  if (k == JsonKind::Object) {
    r.begin_object();
    bool seen_set = false;
    bool seen_coord = false;
    std::string key;
    std::size_t key_at = 0;
    while (r.next_key(key, key_at)) {
      if (key == "feature_set" || key == "coord") {
        bool& seen = key == "feature_set" ? seen_set : seen_coord;
        if (seen) r.fail_at(key_at, str("duplicate field `", key, "`"));
        r.colon();
        (key == "feature_set" ? out.feature_set : out.coord) = read_u32_list(r);
        seen = true;
      } else {
        r.colon();
        r.skip_value();
      }
    }
    if (!seen_set) r.fail_at(r.last_close(), "missing field `feature_set`");
    if (!seen_coord) r.fail_at(r.last_close(), "missing field `coord`");
    return out;
  }
  if (k == JsonKind::Array) {
    r.begin_array();
    if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length 0, expected ", REFERENCE_LENGTH_PHRASE));
    out.feature_set = read_u32_list(r);
    if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length 1, expected ", REFERENCE_LENGTH_PHRASE));
    out.coord = read_u32_list(r);
    r.end_fixed_array();
    return out;
  }
  invalid_type(r, REFERENCE_PHRASE);
}

std::vector<RatingReference> read_reference_list(JsonReader& r) {
  std::vector<RatingReference> out;
  read_list(r, [&] { out.push_back(read_reference(r)); });
  return out;
}

RatingBasis read_basis(JsonReader& r) {
  RatingBasis out;
  const JsonKind k = r.peek();
  if (k == JsonKind::Object) {
    r.begin_object();
    bool seen = false;
    std::string key;
    std::size_t key_at = 0;
    while (r.next_key(key, key_at)) {
      if (key == "reference") {
        if (seen) r.fail_at(key_at, "duplicate field `reference`");
        r.colon();
        out.reference = read_reference_list(r);
        seen = true;
      } else {
        r.colon();
        r.skip_value();
      }
    }
    if (!seen) r.fail_at(r.last_close(), "missing field `reference`");
    return out;
  }
  if (k == JsonKind::Array) {
    r.begin_array();
    if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length 0, expected ", BASIS_LENGTH_PHRASE));
    out.reference = read_reference_list(r);
    r.end_fixed_array();
    return out;
  }
  invalid_type(r, BASIS_PHRASE);
}

}  // namespace

std::optional<std::span<const std::uint32_t>> RatingBasis::coord_for(const explain::FeatureSet& set) const {
  const std::span<const std::uint32_t> ids = set.ids();
  for (const RatingReference& ref : reference) {
    if (std::ranges::equal(ref.feature_set, ids)) return std::span<const std::uint32_t>(ref.coord);
  }
  return std::nullopt;
}

RatingBasis read_rating_basis_json(std::string_view text) {
  JsonReader r(text);
  RatingBasis basis = read_basis(r);
  r.finish();
  return basis;
}

RatingBasis parse_rating_basis(std::string_view text) {
  try {
    return read_rating_basis_json(text);
  } catch (const PbError& e) {
    if (e.kind() != ErrorKind::Serialization) throw;
    throw PbError::serialization(str("could not parse RatingBasis JSON: ", e.text()));
  }
}

}  // namespace kelvarion::serialize
