// The rating basis: the caller's choice of one base cell per effect table, read from JSON text. The rating
// export rebases each named table on its cell and moves the cell's value into the intercept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "explain/feature_set.h"

namespace kelvarion::serialize {

// One base cell: the table's raw ids exactly as its feature set lists them (ascending, no repeats), and one
// merged cell per member in the same order (0 missing, 1 at or below the first border, c >= 2 above border
// c-2).
struct RatingReference {
  std::vector<std::uint32_t> feature_set;
  std::vector<std::uint32_t> coord;

  bool operator==(const RatingReference&) const = default;
};

struct RatingBasis {
  std::vector<RatingReference> reference;

  // Coordinates of the first reference whose ids equal the set's, in the same order; a later reference for
  // the same set is never used.
  std::optional<std::span<const std::uint32_t>> coord_for(const explain::FeatureSet& set) const;

  bool operator==(const RatingBasis&) const = default;
};

// Reads the basis from an object {"reference": [...]} or a one-element array; each reference from an object
// {"feature_set": [...], "coord": [...]} or a two-element array. Unknown keys are passed over. Failures are
// serialization errors carrying the reader's message and position.
RatingBasis read_rating_basis_json(std::string_view text);

// The caller's form: as read_rating_basis_json, a failure reported as the serialization error
// "could not parse RatingBasis JSON: " followed by the reader's message.
RatingBasis parse_rating_basis(std::string_view text);

}  // namespace kelvarion::serialize
