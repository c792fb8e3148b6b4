#include "cat/row_terms.h"

#include <cmath>

#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"

namespace kelvarion::cat {

using util::str;

RowTerms RowTerms::of_rows(std::span<const float> y, std::optional<std::span<const float>> weights,
                           std::optional<std::span<const float>> exposures, CatTarget target) {
  const std::size_t n = y.size();
  if ((weights && weights->size() != n) || (exposures && exposures->size() != n)) {
    fail_internal("categorical row terms of unequal lengths");
  }
  RowTerms t;
  t.kind_ = target == CatTarget::LogMean ? Kind::LogMean : Kind::Mean;
  t.n_ = n;
  t.y_ = y.data();
  t.w_ = weights ? weights->data() : nullptr;
  // Exposures are checked for both targets but enter only the Mean denominator.
  t.e_ = exposures && target == CatTarget::Mean ? exposures->data() : nullptr;
  if (target == CatTarget::LogMean) t.log_a_ = util::alloc_vec<double>(n, "categorical row terms", 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float yi = y[i];
    const float wi = weights ? (*weights)[i] : 1.0f;
    if (!std::isfinite(yi) || !std::isfinite(wi) || wi < 0.0f) {
      throw PbError::invalid_input(str("invalid categorical row ", i, ": y=", yi, ", weight=", wi));
    }
    if (exposures) {
      const float ei = (*exposures)[i];
      if (!std::isfinite(ei) || !(ei > 0.0f)) {
        throw PbError::invalid_input(str("categorical exposure[", i, "] must be finite and > 0, got ", ei));
      }
    }
    if (target == CatTarget::LogMean) {
      if (!(yi > 0.0f)) throw PbError::invalid_input(str("cat_target='log_mean' requires y[", i, "] > 0, got ", yi));
      t.log_a_[i] = std::log(static_cast<double>(yi)) * static_cast<double>(wi);
    }
  }
  return t;
}

RowTerms RowTerms::given(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) fail_internal("categorical row terms of unequal lengths");
  RowTerms t;
  t.kind_ = Kind::Given;
  t.n_ = a.size();
  t.given_a_ = a.data();
  t.given_b_ = b.data();
  return t;
}

}  // namespace kelvarion::cat
