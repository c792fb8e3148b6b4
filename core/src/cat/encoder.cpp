/*
 * Validates target-statistic settings and turns a fitted categorical encoder into lookup forms: a
 * label-to-encoding map and a border grid. border_grid orders the levels by encoding and checks
 * that their bins follow that order. It places one border between each pair of neighbouring levels
 * that fall in different bins, and keeps bin 0 for missing values.
 */
#include "cat/encoder.h"

#include <algorithm>
#include <cmath>

#include "error.h"
#include "util/checked.h"
#include "util/float_order.h"
#include "util/numfmt.h"

namespace kelvarion::cat {

using util::str;

void TsConfig::validate() const {
  // Each check applies only when the matching variant is held; other leakage or smoothing choices
  // have nothing checked here.
  if (const auto* kf = std::get_if<KFold>(&leakage); kf != nullptr && kf->k < 2) {
    throw PbError::invalid_config(str("KFold target statistics require k >= 2, got ", kf->k));
  }
  if (const auto* ord = std::get_if<Ordered>(&leakage); ord != nullptr && ord->n_perms == 0) {
    throw PbError::invalid_config("Ordered target statistics require n_perms > 0");
  }
  if (target_borders == 0) throw PbError::invalid_config("target_borders must be > 0");
  // -0.0 passes: `< 0` is false for it.
  if (!std::isfinite(min_data_per_group) || min_data_per_group < 0.0f) {
    throw PbError::invalid_config(str("min_data_per_group must be finite and >= 0, got ", min_data_per_group));
  }
  if (const auto* fx = std::get_if<Fixed>(&smooth); fx != nullptr && (!std::isfinite(fx->m) || fx->m < 0.0f)) {
    throw PbError::invalid_config(str("Smooth::Fixed m must be finite and >= 0, got ", fx->m));
  }
}

EncodingMap CatEncoder::encoding_map() const {
  EncodingMap map;
  util::with_alloc("categorical encoding map", [&] {
    map.reserve(levels.size());
    for (const auto& level : levels) {
      // Members share their level's encoding. Because of insert_or_assign, a key listed twice
      // keeps the encoding of the last level that lists it.
      map.insert_or_assign(level.label, level.encoding);
      for (const auto& member : level.members) map.insert_or_assign(member, level.encoding);
    }
  });
  return map;
}

data::BorderGrid CatEncoder::border_grid() const {
  std::vector<const CatLevel*> sorted = util::alloc_vec<const CatLevel*>(levels.size(), "categorical grid levels");
  for (std::size_t i = 0; i < levels.size(); ++i) sorted[i] = &levels[i];
  // A stable sort on the float's total-order key, with the label breaking ties, so equal encodings
  // come out in one fixed order whatever order the levels are in.
  std::stable_sort(sorted.begin(), sorted.end(), [](const CatLevel* x, const CatLevel* y) {
    const auto kx = util::total_order_key(x->encoding);
    const auto ky = util::total_order_key(y->encoding);
    if (kx != ky) return kx < ky;
    return x->label < y->label;  // byte order, then length
  });

  data::BorderGrid grid;
  const CatLevel* prev = nullptr;
  for (const CatLevel* cur : sorted) {
    if (!std::isfinite(cur->encoding)) {
      throw PbError::invalid_input(
          str("categorical encoder ", raw, "/", id, " has non-finite encoding for `", cur->label, "`"));
    }
    // Bin 0 is the missing bin set below, so no level may hold it.
    if (cur->bin == 0) {
      throw PbError::invalid_input(
          str("categorical encoder ", raw, "/", id, " assigned reserved bin 0 to `", cur->label, "`"));
    }
    if (prev != nullptr) {
      if (cur->bin < prev->bin) {
        throw PbError::invalid_input("categorical encoder bins must be non-decreasing in encoding order");
      }
      // Levels that share a bin add no border; a border appears only where the bin rises. With
      // encodings 0.2 and 0.5 in bin 1 and 0.9 in bin 2, the one border is (0.5 + 0.9) / 2 = 0.7.
      if (cur->bin > prev->bin) {
        if (!(cur->encoding > prev->encoding)) {
          throw PbError::invalid_input("categorical encoder split tied encodings across bins");
        }
        const double mid = (static_cast<double>(prev->encoding) + static_cast<double>(cur->encoding)) * 0.5;
        float border = static_cast<float>(mid);
        // Between two neighbouring f32 values the midpoint can round onto the upper one; a border equal to
        // the upper encoding would code both levels alike (values equal to a border take the lower bin).
        // The lower encoding keeps them apart.
        if (border == cur->encoding) border = prev->encoding;
        if (!std::isfinite(border)) throw PbError::invalid_input("categorical Fisher border is not finite");
        if (!grid.borders.empty() && !(border > grid.borders.back())) {
          throw PbError::invalid_input("categorical Fisher borders must be strictly ascending");
        }
        util::with_alloc("categorical grid borders", [&] { grid.borders.push_back(border); });
      }
    }
    prev = cur;
  }
  if (grid.borders.size() >= 65534) fail_internal("categorical n_bins exceeded u16");
  // Bin 0 for missing, plus one bin more than there are borders: the example above gives n_bins 3,
  // and no levels gives 2. The bound on the border count keeps this sum within u16.
  grid.n_bins = static_cast<std::uint16_t>(grid.borders.size() + 2);
  grid.missing_bin = 0;
  return grid;
}

}  // namespace kelvarion::cat
