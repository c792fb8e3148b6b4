#include "cat/group_sums.h"

#include <algorithm>
#include <array>
#include <string>

#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/pool.h"

namespace kelvarion::cat {

namespace {

constexpr std::size_t CHUNK = RowTerms::REACH_CHUNK;

// Up to this many groups a chunk keeps four sets of sums, taken by rows in turn, so that rows of one group in a
// row do not wait on one another's addition. A chunk's sum is used only where any order of its additions is
// exact, so the sets may be added up in any way.
constexpr std::size_t INTERLEAVED_GROUPS = 1024;

}  // namespace

std::uint32_t RowGroups::at(std::size_t i) const {
  std::uint32_t id = ids[i];
  if (!table.empty()) {
    util::check_index(id, table.size(), escaped);
    id = table[id];
  }
  if (!folds.empty()) {
    util::check_index(id, stride, escaped);
    id = static_cast<std::uint32_t>(util::checked_add<std::size_t>(folds[i] * stride, id, escaped));
  }
  util::check_index(id, n_groups, escaped);
  return id;
}

bool RowGroups::table_in_range() const {
  const std::size_t bound = folds.empty() ? n_groups : stride;
  return std::all_of(table.begin(), table.end(), [&](std::uint32_t id) { return id < bound; });
}

void RowGroups::check_rows(bool in_range, std::size_t begin, std::size_t end) const {
  if (begin == end) return;
  if (!folds.empty()) {
    // The last fold's cells must lie within the groups too.
    std::uint8_t top_fold = 0;
    for (std::size_t i = begin; i < end; ++i) top_fold = std::max(top_fold, folds[i]);
    std::size_t groups_to = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(top_fold) + 1, stride, &groups_to) || groups_to > n_groups) {
      fail_internal(std::string(escaped));
    }
  }
  std::uint32_t top = 0;
  for (std::size_t i = begin; i < end; ++i) top = std::max(top, ids[i]);
  if (table.empty()) {
    util::check_index(top, folds.empty() ? n_groups : stride, escaped);
  } else if (in_range) {
    util::check_index(top, table.size(), escaped);
  } else {
    for (std::size_t i = begin; i < end; ++i) at(i);
  }
}

namespace {

// One chunk's sums and counts of one grouping, into a, b and count (n_groups each, zero on entry).
template <class A, class B>
void chunk_sums(const RowGroups& g, bool table_in_range, A a_of, B b_of, std::size_t begin, std::size_t end,
                double* a, double* b, std::uint32_t* count) {
  if (g.whole) {
    std::array<double, 4> sa{}, sb{};
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        sa[k] += a_of(i + k);
        sb[k] += b_of(i + k);
      }
    }
    for (; i < end; ++i) {
      sa[0] += a_of(i);
      sb[0] += b_of(i);
    }
    a[0] = (sa[0] + sa[1]) + (sa[2] + sa[3]);
    b[0] = (sb[0] + sb[1]) + (sb[2] + sb[3]);
    count[0] = static_cast<std::uint32_t>(end - begin);
    return;
  }
  g.check_rows(table_in_range, begin, end);
  g.visit([&](auto group_of) {
    const std::size_t n_groups = g.n_groups;
    if (n_groups > INTERLEAVED_GROUPS) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t k = group_of(i);
        a[k] += a_of(i);
        b[k] += b_of(i);
        ++count[k];
      }
      return;
    }
    std::vector<double> sa(4 * n_groups, 0.0), sb(4 * n_groups, 0.0);
    std::vector<std::uint32_t> sn(4 * n_groups, 0);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t k = (i & 3) * n_groups + group_of(i);
      sa[k] += a_of(i);
      sb[k] += b_of(i);
      ++sn[k];
    }
    for (std::size_t k = 0; k < n_groups; ++k) {
      a[k] = (sa[k] + sa[n_groups + k]) + (sa[2 * n_groups + k] + sa[3 * n_groups + k]);
      b[k] = (sb[k] + sb[n_groups + k]) + (sb[2 * n_groups + k] + sb[3 * n_groups + k]);
      count[k] = sn[k] + sn[n_groups + k] + sn[2 * n_groups + k] + sn[3 * n_groups + k];
    }
  });
}

}  // namespace

std::vector<GroupSums> group_sums(const RowTerms& terms, std::span<const RowGroups> groupings) {
  // A request to stop is taken before the sums are made: with one per cell they can take seconds to fault in
  // on a loaded machine.
  util::check_cancel();
  const std::size_t n = terms.size();
  // Groups of all groupings side by side: grouping s has groups [first[s], first[s + 1]).
  std::vector<std::size_t> first(groupings.size() + 1, 0);
  for (std::size_t s = 0; s < groupings.size(); ++s) {
    const RowGroups& g = groupings[s];
    if (g.whole ? g.n_groups != 1 : g.ids.size() != n || (!g.folds.empty() && g.folds.size() != n)) {
      fail_internal(std::string(g.escaped));
    }
    first[s + 1] = util::checked_add(first[s], g.n_groups, "categorical group sums");
  }
  const std::size_t n_all = first.back();
  std::vector<GroupSums> out(groupings.size());
  for (std::size_t s = 0; s < groupings.size(); ++s) {
    out[s].a = util::alloc_vec_in_pieces<double>(groupings[s].n_groups, "categorical group sums", 0.0);
    out[s].b = util::alloc_vec_in_pieces<double>(groupings[s].n_groups, "categorical group sums", 0.0);
  }
  // A row's group in grouping s, among all groups.
  const auto group_of = [&](std::size_t s, std::size_t i) {
    const RowGroups& g = groupings[s];
    return first[s] + (g.whole ? 0 : g.at(i));
  };
  // Adds rows [begin, end) one by one to the groups marked in `again` (all when null), a piece of rows at a time
  // with a cancellation check before each (each grouping's rows still in row order).
  const auto add_rows = [&](std::size_t from, std::size_t to, const std::uint8_t* again) {
    util::for_each_piece(to - from, util::ITEMS_PER_CANCEL_CHECK, [&](std::size_t b, std::size_t e) {
      terms.visit([&](auto a_of, auto b_of) {
        for (std::size_t s = 0; s < groupings.size(); ++s) {
          GroupSums& o = out[s];
          for (std::size_t i = from + b; i < from + e; ++i) {
            const std::size_t k = group_of(s, i);
            if (again != nullptr && again[k] == 0) continue;
            o.a[k - first[s]] += a_of(i);
            o.b[k - first[s]] += b_of(i);
          }
        }
      });
    });
  };

  const std::size_t n_chunks = util::n_chunks(n, CHUNK);
  // Per chunk and group a count and two sums: kept while that takes no more entries than the rows have.
  std::size_t entries = 0;
  if (__builtin_mul_overflow(n_chunks, n_all, &entries) || n_chunks < 2 || entries > n) {
    add_rows(0, n, nullptr);
    return out;
  }
  std::vector<std::uint8_t> table_in_range(groupings.size(), 1);
  for (std::size_t s = 0; s < groupings.size(); ++s) table_in_range[s] = groupings[s].table_in_range() ? 1 : 0;
  auto chunk_a = util::alloc_vec<double>(entries, "categorical group sums", 0.0);
  auto chunk_b = util::alloc_vec<double>(entries, "categorical group sums", 0.0);
  auto chunk_n = util::alloc_vec<std::uint32_t>(entries, "categorical group sums", 0);
  util::for_each_chunk(n, CHUNK, true, [&](std::size_t c, std::size_t begin, std::size_t end) {
    terms.visit([&](auto a_of, auto b_of) {
      for (std::size_t s = 0; s < groupings.size(); ++s) {
        const std::size_t at = c * n_all + first[s];
        chunk_sums(groupings[s], table_in_range[s] != 0, a_of, b_of, begin, end, chunk_a.data() + at,
                   chunk_b.data() + at, chunk_n.data() + at);
      }
    });
  });

  auto again = util::alloc_vec<std::uint8_t>(n_all, "categorical group sums", 0);
  for (std::size_t c = 0; c < n_chunks; ++c) {
    const util::ordered_sum::Reach ra = terms.reach_a(c);
    const util::ordered_sum::Reach rb = terms.reach_b(c);
    bool any_again = false;
    for (std::size_t s = 0; s < groupings.size(); ++s) {
      GroupSums& o = out[s];
      for (std::size_t k = first[s]; k < first[s + 1]; ++k) {
        const std::size_t e = c * n_all + k;
        const std::uint32_t count = chunk_n[e];
        if (count == 0) continue;
        double& sa = o.a[k - first[s]];
        double& sb = o.b[k - first[s]];
        if (util::ordered_sum::adds_exactly(sa, ra, count) && util::ordered_sum::adds_exactly(sb, rb, count)) {
          sa += chunk_a[e];
          sb += chunk_b[e];
        } else {
          again[k] = 1;
          any_again = true;
        }
      }
    }
    if (!any_again) continue;
    add_rows(c * CHUNK, std::min(n, (c + 1) * CHUNK), again.data());
    std::fill(again.begin(), again.end(), std::uint8_t{0});
  }
  return out;
}

GroupSums group_sums(const RowTerms& terms, const RowGroups& groups) {
  return std::move(group_sums(terms, std::span<const RowGroups>(&groups, 1)).front());
}

}  // namespace kelvarion::cat
