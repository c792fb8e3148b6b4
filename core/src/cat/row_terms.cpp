#include "cat/row_terms.h"

#include <cmath>
#include <limits>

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
  // first failing row reports its first failing rule. The same pass takes each chunk's reach of y, w and e.
  static_assert(CHECK_CHUNK == REACH_CHUNK);
  const std::size_t n_chunks = util::n_chunks(n, CHECK_CHUNK);
  auto failed = util::alloc_vec<std::uint8_t>(n_chunks, "categorical row terms", 0);
  using util::ordered_sum::Reach;
  if (target == CatTarget::Mean) {
    t.reach_a_ = util::alloc_vec<Reach>(n_chunks, "categorical row terms");
    t.reach_b_ = util::alloc_vec<Reach>(n_chunks, "categorical row terms");
  } else {
    t.reach_b_ = util::alloc_vec<Reach>(n_chunks, "categorical row terms");
  }
  const float* yp = y.data();
  const float* wp = weights ? weights->data() : nullptr;
  const float* ep = exposures ? exposures->data() : nullptr;
  util::for_each_chunk(n, CHECK_CHUNK, n >= 2 * CHECK_CHUNK, [&](std::size_t c, std::size_t begin, std::size_t end) {
    util::ordered_sum::Bound yb, wb, eb;
    bool bad = false;
    if (target == CatTarget::LogMean) {
      for (std::size_t i = begin; i < end; ++i) {
        const float yi = yp[i];
        const float wi = wp != nullptr ? wp[i] : 1.0f;
        bad |= !std::isfinite(yi) || !std::isfinite(wi) || wi < 0.0f || !(yi > 0.0f);
        if (ep != nullptr) bad |= !std::isfinite(ep[i]) || !(ep[i] > 0.0f);
        wb.add(wi);
        t.log_a_[i] = util::log_f64(static_cast<double>(yi)) * static_cast<double>(wi);
      }
    } else {
      // Checks folded into plain comparisons that every row makes, so the loops have no branch of their own.
      for (std::size_t i = begin; i < end; ++i) {
        const float yi = yp[i];
        bad |= !(std::fabs(yi) <= std::numeric_limits<float>::max());
        yb.add(yi);
      }
      if (wp != nullptr) {
        for (std::size_t i = begin; i < end; ++i) {
          const float wi = wp[i];
          bad |= !(wi >= 0.0f && wi <= std::numeric_limits<float>::max());
          wb.add(wi);
        }
      }
      if (ep != nullptr) {
        for (std::size_t i = begin; i < end; ++i) {
          const float ei = ep[i];
          bad |= !(ei > 0.0f && ei <= std::numeric_limits<float>::max());
          eb.add(ei);
        }
      }
    }
    // Without weights (or exposures) the factor is 1.0, of reach {0, 1}.
    const Reach one{0, 1.0};
    const Reach w = wp != nullptr ? util::ordered_sum::reach_of(wb) : one;
    if (target == CatTarget::LogMean) {
      t.reach_b_[c] = w;
    } else {
      t.reach_a_[c] = util::ordered_sum::product_reach(util::ordered_sum::reach_of(yb), w);
      t.reach_b_[c] = t.e_ != nullptr ? util::ordered_sum::product_reach(util::ordered_sum::reach_of(eb), w) : w;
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
