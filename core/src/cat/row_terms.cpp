#include "cat/row_terms.h"

#include <cmath>

#include "error.h"
#include "util/checked.h"
#include "util/log_f64.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::cat {

using util::str;

namespace {

constexpr std::size_t CHECK_CHUNK = std::size_t{1} << 16;

// Checks rows from `from` on in row order and throws at the first failing rule of the first failing row.
void check_rows(std::span<const float> y, std::optional<std::span<const float>> weights,
                std::optional<std::span<const float>> exposures, CatTarget target, std::size_t from) {
  for (std::size_t i = from; i < y.size(); ++i) {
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
    if (target == CatTarget::LogMean && !(yi > 0.0f)) {
      throw PbError::invalid_input(str("cat_target='log_mean' requires y[", i, "] > 0, got ", yi));
    }
  }
  fail_internal("categorical row check found no failing row");
}

}  // namespace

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
  // The rows are checked in parallel chunks; only when one fails does the sequential check run, so that the
  // first failing row reports its first failing rule.
  const std::size_t n_chunks = util::n_chunks(n, CHECK_CHUNK);
  auto failed = util::alloc_vec<std::uint8_t>(n_chunks, "categorical row terms", 0);
  util::for_each_chunk(n, CHECK_CHUNK, n >= 2 * CHECK_CHUNK, [&](std::size_t c, std::size_t begin, std::size_t end) {
    bool bad = false;
    for (std::size_t i = begin; i < end; ++i) {
      const float yi = y[i];
      const float wi = weights ? (*weights)[i] : 1.0f;
      bad |= !std::isfinite(yi) || !std::isfinite(wi) || wi < 0.0f;
      if (exposures) {
        const float ei = (*exposures)[i];
        bad |= !std::isfinite(ei) || !(ei > 0.0f);
      }
      if (target == CatTarget::LogMean) {
        bad |= !(yi > 0.0f);
        t.log_a_[i] = util::log_f64(static_cast<double>(yi)) * static_cast<double>(wi);
      }
    }
    failed[c] = bad ? 1 : 0;
  });
  for (std::size_t c = 0; c < n_chunks; ++c) {
    if (failed[c] != 0) check_rows(y, weights, exposures, target, c * CHECK_CHUNK);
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
