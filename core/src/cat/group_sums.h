// Per-group sums of a categorical column's row terms, each group's a and b added one by one in row order from
// +0.0: the bits of a sequential pass over the rows, formed mostly in parallel. Every chunk of rows sums its
// groups on its own; walking the chunks in order, a chunk's sum is taken whole where util/ordered_sum proves
// the one-by-one additions exact (the chunk's own sum is then exact in any order too), and its rows of the
// group are added again one by one where it does not.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cat/row_terms.h"

namespace kelvarion::cat {

// A grouping of the rows: row i is in group table[ids[i]] with a table, else ids[i]; or every row in group 0
// (`whole`). Groups run below n_groups; a row outside them is the internal error `escaped`.
struct RowGroups {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> table;
  std::size_t n_groups = 1;
  std::string_view escaped;
  bool whole = false;

  static RowGroups all_rows(std::string_view escaped) { return {{}, {}, 1, escaped, true}; }
};

struct GroupSums {
  std::vector<double> a;
  std::vector<double> b;
};

// The sums of each grouping's groups, from one pass over the rows. Ids must be one per row.
std::vector<GroupSums> group_sums(const RowTerms& terms, std::span<const RowGroups> groupings);

// The same for one grouping.
GroupSums group_sums(const RowTerms& terms, const RowGroups& groups);

}  // namespace kelvarion::cat
