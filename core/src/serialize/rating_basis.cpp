/*
 * Reads a rating basis from JSON text through one JsonReader. Each record may be an object or a
 * fixed-length array. read_basis reads the reference list, read_reference reads each entry, and
 * each entry's two fields are u32 lists. read_rating_basis_json calls finish only after a full
 * read, and parse_rating_basis puts a prefix on serialization errors. coord_for matches a feature
 * set to its reference.
 */
#include "serialize/rating_basis.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include "error.h"
#include "serialize/json.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

namespace {

using util::str;

// These phrases name the expected shape in type errors and array-length errors.
constexpr std::string_view BASIS_PHRASE = "struct RatingBasis";
constexpr std::string_view BASIS_LENGTH_PHRASE = "struct RatingBasis with 1 element";
constexpr std::string_view REFERENCE_PHRASE = "struct RatingReference";
constexpr std::string_view REFERENCE_LENGTH_PHRASE = "struct RatingReference with 2 elements";

std::vector<std::uint32_t> read_u32_list(JsonReader& r) {
  std::vector<std::uint32_t> out;
  r.read_list([&] {
    // Each element is bounded by the u32 maximum before the narrowing cast, so the cast never
    // truncates.
    out.push_back(static_cast<std::uint32_t>(r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32")));
  });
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
        // One flag chosen by key lets both fields share the duplicate check and the list read.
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
    // A missing field is reported at the position of the object's closing brace.
    if (!seen_set) r.fail_at(r.last_close(), "missing field `feature_set`");
    if (!seen_coord) r.fail_at(r.last_close(), "missing field `coord`");
    return out;
  }
  if (k == JsonKind::Array) {
    r.begin_array();
    // In the array form, element 0 is feature_set and element 1 is coord. A shorter array fails
    // with the length reached, e.g. [[0,2]] gives "invalid length 1".
    if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length 0, expected ", REFERENCE_LENGTH_PHRASE));
    out.feature_set = read_u32_list(r);
    if (!r.next_element()) r.fail_at(r.last_close(), str("invalid length 1, expected ", REFERENCE_LENGTH_PHRASE));
    out.coord = read_u32_list(r);
    r.end_fixed_array();
    return out;
  }
  r.invalid_type(REFERENCE_PHRASE);
}

std::vector<RatingReference> read_reference_list(JsonReader& r) {
  std::vector<RatingReference> out;
  r.read_list([&] { out.push_back(read_reference(r)); });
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
  r.invalid_type(BASIS_PHRASE);
}

}  // namespace

// This is a linear scan that needs an exact, ordered match: ids {0,2} match [0,2] but not [2,0].
// The span points into this basis's own vector.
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
    // Errors of any other kind are rethrown unchanged; only serialization errors are rewrapped.
    if (e.kind() != ErrorKind::Serialization) throw;
    throw PbError::serialization(str("could not parse RatingBasis JSON: ", e.text()));
  }
}

}  // namespace kelvarion::serialize
