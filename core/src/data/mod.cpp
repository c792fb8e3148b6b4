/*
 * Display text for axis kinds, and the checks a binning configuration must pass before use; each
 * failing rule throws InvalidConfig with its own message, the first failure winning.
 */
#include "data/mod.h"

#include "error.h"
#include "util/numfmt.h"

namespace kelvarion::data {

std::string to_display(const AxisKind& k) {
  switch (k.tag) {
    case AxisKind::Tag::Numeric: return "Numeric";
    case AxisKind::Tag::Missing: return "Missing";
    case AxisKind::Tag::CategoricalTS: return "CategoricalTS { encoding: " + cat::to_display(k.encoding) + " }";
  }
  // Reached only for a tag value outside the three enumerators.
  return "";
}

void BinConfig::validate() const {
  using util::str;
  if (max_bin < 2) throw PbError::invalid_config(str("max_bin must be >= 2, got ", max_bin));
  // max_bin is a u8, so 255 is the only value above 254 that this check has to catch.
  if (max_bin == 255) throw PbError::invalid_config(str("max_bin must be <= 254, got ", max_bin));
  if (subsample_for_binning == 0) throw PbError::invalid_config("subsample_for_binning must be > 0");
  if (border_family == BorderFamily::HessianWeighted) {
    throw PbError::invalid_config(
        "BorderFamily::HessianWeighted is a v1.5 fork (\u00a7" "03.11); v1 supports only EqualCount");
  }
}

}  // namespace kelvarion::data
