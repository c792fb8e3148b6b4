#include "cat/fit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>

#include "cat/group_sums.h"
#include "cat/leakage.h"
#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/float_order.h"
#include "util/numfmt.h"
#include "util/pool.h"
#include "util/slot_table.h"

namespace kelvarion::cat {

using util::str;

namespace {

constexpr std::size_t MAX_LEVELS = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MAX_ROWS = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint32_t UNSET = std::numeric_limits<std::uint32_t>::max();

constexpr std::size_t ROW_CHUNK = std::size_t{1} << 16;
using util::ITEMS_PER_CANCEL_CHECK;
// Rows whose smoothing terms are formed at a time, in parallel chunks of WITHIN_CHUNK: two such blocks of terms
// are kept, one being added while the next is formed (a megabyte each, whatever the rows).
constexpr std::size_t WITHIN_BLOCK = std::size_t{1} << 17;
constexpr std::size_t WITHIN_CHUNK = std::size_t{1} << 14;

// Distinct raw labels in first-appearance order, the raw label of each table entry, and per-label Σa and Σb in
// row order.
struct RawLabels {
  std::vector<std::string_view> labels;
  std::vector<std::uint32_t> id_of_code;  // per table entry, its raw label id (UNSET when no row names it)
  std::vector<double> sum_a;
  std::vector<double> sum_b;
  double total_a = 0.0;  // over all rows, in row order
  double total_b = 0.0;
};

RawLabels group_raw_labels(data::LabelView column, const RowTerms& terms) {
  const std::size_t n_table = column.labels.size();
  // Table entries with equal text are one label: each entry first resolves to the first entry of its text.
  // A flat index, not a node map: a node per text of millions would take as many allocations, and freeing them a
  // second or more in which no check for cancellation can run.
  auto first_of_code = util::alloc_vec<std::uint32_t>(n_table, "categorical level map", 0);
  {
    auto hashes = util::alloc_vec<std::uint64_t>(n_table, "categorical level map", 0);
    util::SlotTable first_of;
    util::with_alloc("categorical level map", [&] { first_of.reset(n_table); });
    util::for_each_piece(n_table, ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
      util::with_alloc("categorical level map", [&] {
        for (std::size_t c = begin; c < end; ++c) {
          const std::string_view text = column.labels[c];
          const std::uint64_t h = data::LabelTable::hash(text);
          hashes[c] = h;
          first_of_code[c] =
              first_of
                  .find_or_add(
                      h, static_cast<std::uint32_t>(c),
                      [&](std::uint32_t j) { return hashes[j] == h && data::same_text(column.labels[j], text); },
                      [&](std::uint32_t j) { return hashes[j]; })
                  .first;
        }
      });
    });
  }

  // The first row naming each text: chunks of rows in parallel each lower it to their own first such row.
  constexpr std::uint64_t NO_ROW = std::numeric_limits<std::uint64_t>::max();
  auto first_row = util::alloc_vec<std::uint64_t>(n_table, "categorical level map", NO_ROW);
  const std::size_t n = column.codes.size();
  util::for_each_chunk(n, ROW_CHUNK, n >= 2 * ROW_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::atomic_ref<std::uint64_t> first(first_row[first_of_code[column.codes[i]]]);
      std::uint64_t seen = first.load(std::memory_order_relaxed);
      while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  });
  // Raw label ids in order of those first rows.
  std::vector<std::uint32_t> named;
  util::with_alloc("categorical level map", [&] {
    for (std::size_t c = 0; c < n_table; ++c) {
      if (first_row[c] != NO_ROW) named.push_back(static_cast<std::uint32_t>(c));
    }
  });
  if (named.size() > MAX_LEVELS) {
    throw PbError::invalid_input("categorical fit supports at most u32::MAX distinct levels");
  }
  util::sort_checking_cancel(named.begin(), named.end(),
                             [&](std::uint32_t x, std::uint32_t y) { return first_row[x] < first_row[y]; });

  RawLabels g;
  g.id_of_code = util::alloc_vec<std::uint32_t>(n_table, "categorical level ids", UNSET);
  util::with_alloc("categorical level map", [&] {
    g.labels.reserve(named.size());
    for (const std::uint32_t c : named) {
      g.id_of_code[c] = static_cast<std::uint32_t>(g.labels.size());
      g.labels.push_back(column.labels[c]);
    }
  });
  for (std::size_t c = 0; c < n_table; ++c) g.id_of_code[c] = g.id_of_code[first_of_code[c]];
  // Entries no row names point at label 0 for the sums, which never read them.
  auto id_or_zero = util::alloc_vec<std::uint32_t>(n_table, "categorical level ids", 0);
  for (std::size_t c = 0; c < n_table; ++c) id_or_zero[c] = g.id_of_code[c] == UNSET ? 0 : g.id_of_code[c];
  const RowGroups groupings[] = {{column.codes, id_or_zero, g.labels.size(), "categorical level map escaped"},
                                 RowGroups::all_rows("categorical totals escaped")};
  std::vector<GroupSums> sums = group_sums(terms, groupings);
  g.sum_a = std::move(sums[0].a);
  g.sum_b = std::move(sums[0].b);
  g.total_a = sums[1].a[0];
  g.total_b = sums[1].b[0];
  return g;
}

// Appends copies of `texts` to `out` a piece at a time: the rare bucket may stand for millions of labels.
template <class Texts>
void append_texts(const Texts& texts, std::vector<std::string>& out) {
  out.reserve(out.size() + texts.size());
  util::for_each_piece(texts.size(), ITEMS_PER_CANCEL_CHECK, [&](std::size_t from, std::size_t to) {
    out.insert(out.end(), texts.begin() + from, texts.begin() + to);
  });
}

// Folds labels whose weight is below `min_data` into the rare bucket and numbers the folded levels by first
// appearance in the rows. With `by_code`, levels the codes do not number are left as a table over the codes.
FoldedLevels fold_levels(const RawLabels& raw, std::span<const std::uint32_t> codes, float min_data, bool by_code) {
  const std::size_t n_raw = raw.labels.size();
  auto rare = util::alloc_vec<bool>(n_raw, "categorical rare flags", false);
  std::vector<std::string_view> rare_members;
  if (min_data > 0.0f) {
    for (const auto& label : raw.labels) {
      if (label == RARE_LABEL) {
        throw PbError::invalid_input(str("categorical label `", label, "` is reserved for rare buckets"));
      }
    }
    util::reserve_vec(rare_members, n_raw, "categorical rare members");
    for (std::size_t r = 0; r < n_raw; ++r) {
      // Equality keeps the level.
      if (!(raw.sum_b[r] >= static_cast<double>(min_data))) {
        rare[r] = true;
        rare_members.push_back(raw.labels[r]);
      }
    }
    util::sort_checking_cancel(rare_members.begin(), rare_members.end(), std::less<>());  // byte order
  }

  // Raw ids already follow first appearance in the rows, so numbering the folded levels in raw id order
  // numbers them by the first row of each.
  FoldedLevels f;
  auto folded_of_raw = util::alloc_vec<std::uint32_t>(n_raw, "categorical folded level ids", UNSET);
  std::uint32_t rare_id = UNSET;
  util::with_alloc("categorical folded levels", [&] {
    util::for_each_piece(n_raw, ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        std::uint32_t& slot = rare[r] ? rare_id : folded_of_raw[r];
        if (slot == UNSET) {
          slot = static_cast<std::uint32_t>(f.labels.size());
          if (rare[r]) {
            f.labels.emplace_back(RARE_LABEL);
            append_texts(rare_members, f.members.emplace_back());
          } else {
            f.labels.emplace_back(raw.labels[r]);
            f.members.push_back({std::string(raw.labels[r])});
          }
        }
        folded_of_raw[r] = slot;
      }
    });
  });

  // Per table entry its level; the codes serve as level ids when that map is the identity.
  bool identity = true;
  auto level_of_code = util::alloc_vec<std::uint32_t>(raw.id_of_code.size(), "categorical folded level ids", UNSET);
  for (std::size_t c = 0; c < level_of_code.size(); ++c) {
    const std::uint32_t r = raw.id_of_code[c];
    if (r != UNSET) level_of_code[c] = folded_of_raw[r];
    identity = identity && level_of_code[c] == c;
  }
  if (identity) {
    f.level_of_row = codes;
    return f;
  }
  if (by_code) {
    // Entries no row names are never read: level 0 keeps the table within the levels.
    for (std::uint32_t& l : level_of_code) l = l == UNSET ? 0 : l;
    f.codes = codes;
    f.level_of_code = std::move(level_of_code);
    return f;
  }
  f.own_level_of_row = util::alloc_vec<std::uint32_t>(codes.size(), "categorical folded level ids", 0);
  util::for_each_chunk(codes.size(), ROW_CHUNK, codes.size() >= 2 * ROW_CHUNK,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) f.own_level_of_row[i] = level_of_code[codes[i]];
                       });
  f.level_of_row = f.own_level_of_row;
  return f;
}

// Row i's level, read the way `levels` holds it (unchecked).
std::uint32_t level_at(const FoldedLevels& levels, std::size_t i) {
  return levels.level_of_code.empty() ? levels.level_of_row[i] : levels.level_of_code[levels.codes[i]];
}

// Gives `levels` one level id per row where it holds them through the codes.
void rows_by_level(FoldedLevels& levels) {
  if (levels.level_of_code.empty()) return;
  const std::span<const std::uint32_t> codes = levels.codes;
  levels.own_level_of_row = util::alloc_vec<std::uint32_t>(codes.size(), "categorical folded level ids", 0);
  util::for_each_chunk(codes.size(), ROW_CHUNK, codes.size() >= 2 * ROW_CHUNK,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) {
                           levels.own_level_of_row[i] = levels.level_of_code[codes[i]];
                         }
                       });
  levels.level_of_row = levels.own_level_of_row;
  levels.codes = {};
  std::vector<std::uint32_t>().swap(levels.level_of_code);
}

// The levels as a grouping of the rows.
RowGroups level_groups(const FoldedLevels& levels, std::string_view escaped) {
  if (levels.level_of_code.empty()) return {levels.level_of_row, {}, levels.labels.size(), escaped};
  return {levels.codes, levels.level_of_code, levels.labels.size(), escaped};
}

}  // namespace

LevelSums level_sums(const FoldedLevels& levels, const RowTerms& terms) {
  LevelSums s{util::alloc_vec<double>(levels.labels.size(), "categorical level sums", 0.0),
              util::alloc_vec<double>(levels.labels.size(), "categorical level sums", 0.0)};
  if (terms.size() != levels.n_rows()) fail_internal("full-data encoder level id escaped");
  util::for_each_piece(levels.n_rows(), ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t l = level_at(levels, i);
      util::check_index(l, s.a.size(), "full-data encoder level id escaped");
      s.a[l] += terms.a(i);
      s.b[l] += terms.b(i);
    }
  });
  return s;
}

float shrunken_encoding(const Smooth& smooth, double sum_a, double sum_b, float base) {
  if (!std::isfinite(sum_a) || !std::isfinite(sum_b) || sum_b < 0.0 || !std::isfinite(base)) {
    throw PbError::invalid_input(
        str("invalid categorical shrinkage inputs: sum_wy=", sum_a, ", sum_w=", sum_b, ", base=", base));
  }
  const auto* fixed = std::get_if<Fixed>(&smooth);
  if (fixed == nullptr) throw PbError::invalid_config("Smooth::Auto requires the full encoder-fit variance estimator");
  const float m = fixed->m;
  if (!std::isfinite(m) || m < 0.0f) {
    throw PbError::invalid_config(str("Smooth::Fixed m must be finite and >= 0, got ", m));
  }
  const double md = m;
  const double den = sum_b + md;
  if (!(den > 0.0)) throw PbError::invalid_input("categorical shrinkage denominator sum_w + m must be > 0");
  const auto enc = static_cast<float>((sum_a + static_cast<double>(base) * md) / den);
  if (!std::isfinite(enc)) throw PbError::invalid_input("categorical shrinkage output is not finite");
  return enc;
}

Fixed resolve_smooth(const FoldedLevels& levels, const RowTerms& terms, const Smooth& smooth, float base) {
  if (const auto* fixed = std::get_if<Fixed>(&smooth)) return *fixed;
  if (levels.n_rows() == 0) throw PbError::invalid_input("Smooth::Auto requires positive categorical weight");
  return resolve_smooth(levels, terms, level_sums(levels, terms), smooth, base);
}

Fixed resolve_smooth(const FoldedLevels& levels, const RowTerms& terms, const LevelSums& s, const Smooth& smooth,
                     float base) {
  if (const auto* fixed = std::get_if<Fixed>(&smooth)) return *fixed;
  if (levels.n_rows() == 0) throw PbError::invalid_input("Smooth::Auto requires positive categorical weight");

  // Levels in label byte order.
  auto by_label = util::alloc_vec<std::uint32_t>(levels.labels.size(), "auto-smooth level order", 0);
  for (std::size_t l = 0; l < by_label.size(); ++l) by_label[l] = static_cast<std::uint32_t>(l);
  util::sort_checking_cancel(by_label.begin(), by_label.end(),
                             [&](std::uint32_t x, std::uint32_t y) { return levels.labels[x] < levels.labels[y]; });

  const double b0 = base;
  double w_total = 0.0;
  double between = 0.0;
  for (const std::uint32_t l : by_label) {
    if (!(s.b[l] > 0.0)) continue;
    w_total += s.b[l];
    const double d = s.a[l] / s.b[l] - b0;
    between += d * (s.b[l] * d);
  }
  if (!(w_total > 0.0)) throw PbError::invalid_input("Smooth::Auto requires positive categorical weight");
  between /= w_total;

  // A level's mean is the same quotient on every row of it: worked out once per level.
  auto mean = util::alloc_vec<double>(s.b.size(), "auto-smooth level means", 0.0);
  for (std::size_t l = 0; l < mean.size(); ++l) mean[l] = s.a[l] / s.b[l];
  // A row's term depends on its row alone: the terms of a block of rows are formed in parallel chunks while the
  // block before is added, in row order. A row without weight adds +0.0, which leaves the sum as it was (it is
  // never -0.0).
  const std::size_t n = levels.n_rows();
  const std::size_t block = std::min(n, WITHIN_BLOCK);
  std::array<std::vector<double>, 2> term{util::alloc_vec<double>(block, "auto-smooth row terms", 0.0),
                                          util::alloc_vec<double>(n > block ? block : 0, "auto-smooth row terms", 0.0)};
  const bool by_code = !levels.level_of_code.empty();
  const std::uint32_t* ids = by_code ? levels.codes.data() : levels.level_of_row.data();
  const std::uint32_t* table = levels.level_of_code.data();
  // Levels past the means are refused at once for the whole table (entries no row names may hold anything).
  const bool table_in_range = std::all_of(levels.level_of_code.begin(), levels.level_of_code.end(),
                                          [&](std::uint32_t l) { return l < mean.size(); });
  const auto fill = [&](std::size_t b0, double* out) {
    const std::size_t b1 = std::min(n, b0 + WITHIN_BLOCK);
    util::for_each_chunk(
        b1 - b0, WITHIN_CHUNK, b1 - b0 >= 2 * WITHIN_CHUNK, [&](std::size_t, std::size_t b, std::size_t e) {
          std::uint32_t top = 0;
          for (std::size_t i = b0 + b; i < b0 + e; ++i) top = std::max(top, ids[i]);
          if (e > b) {
            if (!by_code) {
              util::check_index(top, mean.size(), "auto-smooth level missing from aggregate");
            } else {
              util::check_index(top, levels.level_of_code.size(), "auto-smooth level missing from aggregate");
              if (!table_in_range) {
                for (std::size_t i = b0 + b; i < b0 + e; ++i) {
                  util::check_index(table[ids[i]], mean.size(), "auto-smooth level missing from aggregate");
                }
              }
            }
          }
          const auto terms_with = [&](auto level_of) {
            terms.visit([&](auto a_of, auto b_of) {
              for (std::size_t i = b0 + b; i < b0 + e; ++i) {
                const double bi = b_of(i);
                const bool weighted = bi > 0.0;
                // Rows without weight divide by 1 instead; their term is the +0.0 selected below.
                const double d = a_of(i) / (weighted ? bi : 1.0) - mean[level_of(i)];
                out[i - b0] = weighted ? d * (bi * d) : 0.0;
              }
            });
          };
          if (by_code) {
            terms_with([&](std::size_t i) { return table[ids[i]]; });
          } else {
            terms_with([&](std::size_t i) { return ids[i]; });
          }
        });
  };
  double within = 0.0;
  if (n > 0) fill(0, term[0].data());
  for (std::size_t b0 = 0, k = 0; b0 < n; b0 += WITHIN_BLOCK, k ^= 1) {
    const std::size_t b1 = std::min(n, b0 + WITHIN_BLOCK);
    const double* ready = term[k].data();
    const auto add = [&] {
      for (std::size_t i = b0; i < b1; ++i) within += ready[i - b0];
    };
    if (b1 == n) {
      add();
    } else {
      util::parallel_tasks(2, [&](std::size_t t) {
        if (t == 0) {
          add();
        } else {
          fill(b1, term[k ^ 1].data());
        }
      });
    }
  }
  within /= w_total;

  double m = 0.0;
  if (between <= 1e-12) {
    m = within <= 1e-12 ? 0.0 : 1e6;
  } else {
    m = std::min(within / between, 1e6);
  }
  const auto mf = static_cast<float>(m);
  if (!std::isfinite(mf) || mf < 0.0f) {
    throw PbError::invalid_input("Smooth::Auto produced a non-finite shrinkage strength");
  }
  return Fixed{mf};
}

void assign_fisher_bins(std::vector<CatLevel>& sorted_levels) {
  // Distinct encodings, compared with ordinary == so that -0.0 and +0.0 are one value.
  std::uint64_t distinct = 0;
  for (std::size_t i = 0; i < sorted_levels.size(); ++i) {
    const CatLevel& level = sorted_levels[i];
    if (!std::isfinite(level.encoding)) {
      throw PbError::invalid_input(str("categorical level `", level.label, "` has non-finite encoding"));
    }
    if (i == 0 || level.encoding != sorted_levels[i - 1].encoding) ++distinct;
  }
  const std::uint64_t n_bins = std::min<std::uint64_t>(distinct, 254);
  std::uint64_t rank = 0;
  for (std::size_t i = 0; i < sorted_levels.size(); ++i) {
    if (i > 0 && sorted_levels[i].encoding != sorted_levels[i - 1].encoding) {
      rank = util::checked_add<std::uint64_t>(rank, 1, "categorical rank overflow");
    }
    const std::uint64_t bin =
        util::checked_mul(rank, n_bins, "categorical rank overflow") / distinct + 1;
    sorted_levels[i].bin = util::checked_cast<std::uint8_t>(bin, "categorical Fisher bin exceeded u8");
  }
}

std::vector<CatLevel> full_data_encoder(const FoldedLevels& levels, const RowTerms& terms, float m, float base) {
  return full_data_encoder(levels, level_sums(levels, terms), m, base);
}

std::vector<CatLevel> full_data_encoder(const FoldedLevels& levels, const LevelSums& s, float m, float base) {
  if (levels.members.size() != levels.labels.size()) fail_internal("full-data encoder id label escaped");
  const std::size_t n_levels = levels.labels.size();
  // The levels are sorted as indices, so that no level's texts move, and made in their sorted order; the passes
  // over many levels check for cancellation a piece at a time.
  auto encoding = util::alloc_vec<float>(n_levels, "categorical levels", 0.0f);
  util::for_each_piece(n_levels, ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t l = begin; l < end; ++l) encoding[l] = shrunken_encoding(Fixed{m}, s.a[l], s.b[l], base);
  });
  auto order = util::alloc_vec<std::uint32_t>(n_levels, "categorical levels", 0);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  util::sort_checking_cancel(
      order.begin(), order.end(),
      [&](std::uint32_t x, std::uint32_t y) {
        const auto kx = util::total_order_key(encoding[x]);
        const auto ky = util::total_order_key(encoding[y]);
        if (kx != ky) return kx < ky;
        return levels.labels[x] < levels.labels[y];
      },
      true);
  std::vector<CatLevel> out;
  util::reserve_vec(out, n_levels, "categorical levels");
  util::with_alloc("categorical levels", [&] {
    util::for_each_piece(n_levels, ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint32_t l = order[k];
        CatLevel level;
        level.label = levels.labels[l];
        append_texts(levels.members[l], level.members);
        level.encoding = encoding[l];
        level.weight = static_cast<float>(s.b[l]);
        level.bin = 0;
        out.push_back(std::move(level));
      }
    });
  });
  assign_fisher_bins(out);
  return out;
}

CatFit fit_cat_encoder(data::LabelView labels, std::span<const float> y, std::optional<std::span<const float>> weights,
                       std::optional<std::span<const float>> exposures, const TsConfig& config, std::uint64_t seed,
                       data::FeatureId raw, TsEncodingId id, const CatFitShared& shared) {
  config.validate();
  if (labels.size() != y.size()) {
    throw PbError::shape_mismatch(str("categorical fit: levels=", labels.size(), ", y=", y.size()));
  }
  if (weights && weights->size() != y.size()) {
    throw PbError::shape_mismatch(str("categorical fit: y=", y.size(), ", weight=", weights->size()));
  }
  if (exposures && exposures->size() != y.size()) {
    throw PbError::shape_mismatch(str("categorical fit: y=", y.size(), ", exposure=", exposures->size()));
  }
  data::check_codes(labels, "categorical label code escaped its table");

  // Passes over the rows, each a fraction of a second on tens of millions of rows, with a cancellation check
  // between them.
  std::optional<RowTerms> own_terms;
  if (shared.terms == nullptr) own_terms.emplace(RowTerms::of_rows(y, weights, exposures, config.target));
  const RowTerms& terms = own_terms ? *own_terms : *shared.terms;
  if (terms.size() != y.size()) fail_internal("categorical row terms of other rows");
  util::check_cancel();
  RawLabels raw_labels = group_raw_labels(labels, terms);
  util::check_cancel();

  // Out-of-fold cells are drawn first (in parallel) so that their sums are added below too; a k or a row
  // count the scheme refuses is left for it to report in its turn. Up to 256 folds, each row's fold is drawn
  // once for all columns (or here) and the cells read the levels through the codes.
  const auto* kfold = std::get_if<KFold>(&config.leakage);
  const bool out_of_fold_cells = kfold != nullptr && kfold->k >= 2 && terms.size() <= MAX_ROWS;
  std::vector<std::uint8_t> own_folds;
  std::span<const std::uint8_t> folds;
  if (out_of_fold_cells && kfold->k <= 256) {
    if (shared.fold_k == kfold->k && shared.folds.size() == terms.size()) {
      folds = shared.folds;
    } else {
      own_folds = kfold_folds(terms.size(), seed, kfold->k);
      folds = own_folds;
    }
  }
  FoldedLevels levels = fold_levels(raw_labels, labels.codes, config.min_data_per_group, !folds.empty());
  util::check_cancel();
  const std::size_t n_levels = levels.labels.size();
  std::optional<KFoldCells> cells;
  if (out_of_fold_cells) {
    if (!folds.empty()) {
      const RowGroups by_level = level_groups(levels, "kfold total level id escaped");
      cells = kfold_cells_of_folds(folds, by_level.ids, by_level.table, n_levels, kfold->k);
    }
    if (!cells) {
      rows_by_level(levels);
      cells = kfold_cells(levels.level_of_row, n_levels, seed, kfold->k);
    }
  } else {
    rows_by_level(levels);
  }

  // The column totals, the per-level sums that smoothing, the encoder and the leak-free encodings all read, and
  // the out-of-fold cells' sums, each added in row order (as a pass of its own would add it).
  if (terms.size() != levels.n_rows()) fail_internal("full-data encoder level id escaped");
  const double sum_a = raw_labels.total_a;
  const double sum_b = raw_labels.total_b;
  LevelSums sums;
  if (n_levels == raw_labels.labels.size()) {
    // Folding merged no labels, so each level is its raw label, of the same rows: the same sums.
    sums.a = std::move(raw_labels.sum_a);
    sums.b = std::move(raw_labels.sum_b);
  } else {
    GroupSums level = group_sums(terms, level_groups(levels, "full-data encoder level id escaped"));
    sums.a = std::move(level.a);
    sums.b = std::move(level.b);
  }
  if (cells) {
    GroupSums cell = group_sums(terms, cells->rows("kfold by_fold cell escaped"));
    cells->a = std::move(cell.a);
    cells->b = std::move(cell.b);
  }
  if (terms.size() == 0 || !(sum_b > 0.0)) {
    throw PbError::invalid_input(str(config.target == CatTarget::LogMean ? "categorical log-mean denominator Σw"
                                                                         : "categorical base rate denominator Σw·e",
                                     " must be > 0"));
  }
  const double quotient = sum_a / sum_b;
  const auto base = static_cast<float>(quotient);
  if (!std::isfinite(base)) {
    throw PbError::invalid_input(str("categorical base target statistic is not representable as f32: ", quotient));
  }
  // A level's weight is kept as a float32 in the model: a sum past that range would end the fit with a model
  // that fails validation, so it is refused before any work is done.
  for (std::size_t l = 0; l < n_levels; ++l) {
    if (std::isfinite(static_cast<float>(sums.b[l]))) continue;
    const bool exposed = exposures && config.target == CatTarget::Mean;
    throw PbError::invalid_input(str("categorical encoder ", raw, "/", id, " level `", levels.labels[l], "`: the ",
                                     exposed ? "weights times exposures" : "weights",
                                     " of its rows sum past the float32 range; scale the weights down"));
  }
  util::check_cancel();

  const float m = resolve_smooth(levels, terms, sums, config.smooth, base).m;

  CatFit fit;
  fit.encoder.raw = raw;
  fit.encoder.id = id;
  fit.encoder.levels = full_data_encoder(levels, sums, m, base);
  fit.encoder.base = base;
  fit.encoder.config = config;
  fit.encoder.config.smooth = Fixed{m};

  util::check_cancel();
  if (shared.by_cell && cells) {
    fit.training_cell_encoding = kfold_cell_encodings(*cells, sums.a, sums.b, base, m);
    // A moved vector keeps its storage, so the cells' views of the folds and the level table stay valid.
    fit.training_cells = std::move(*cells);
    fit.cells_own_folds = std::move(own_folds);
    fit.cells_own_levels = std::move(levels.level_of_code);
    return fit;
  }
  fit.training_encodings = std::visit(
      [&](const auto& scheme) -> std::vector<float> {
        using S = std::decay_t<decltype(scheme)>;
        if constexpr (std::is_same_v<S, Ordered>) {
          return ordered_training_encodings(levels.level_of_row, terms, n_levels, base, m, seed, scheme.n_perms);
        } else if constexpr (std::is_same_v<S, KFold>) {
          if (cells) return kfold_encodings_from_cells(*cells, sums.a, sums.b, base, m);
          return kfold_training_encodings(levels.level_of_row, terms, sums.a, sums.b, base, m, seed, scheme.k);
        } else {
          return loo_training_encodings(levels.level_of_row, terms, sums.a, sums.b, base, m);
        }
      },
      config.leakage);
  return fit;
}

}  // namespace kelvarion::cat
