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
// (`whole`). With folds, row i is in group folds[i] * stride + that group, which must be below the stride: the
// (fold, level) cells read from the rows' folds and levels, never held per row. Groups run below n_groups; a
// row outside them is the internal error `escaped`.
struct RowGroups {
  std::span<const std::uint32_t> ids;
  std::span<const std::uint32_t> table;
  std::size_t n_groups = 1;
  std::string_view escaped;
  bool whole = false;
  std::span<const std::uint8_t> folds{};
  std::size_t stride = 0;

  static RowGroups all_rows(std::string_view escaped) { return {{}, {}, 1, escaped, true}; }

  std::size_t n_rows() const { return ids.size(); }

  // Row i's group, checked.
  std::uint32_t at(std::size_t i) const;

  // Whether every table entry is a group of its own (below the stride with folds): worked out once, so that
  // check_rows need not read the table on every row. Entries no row names may hold anything.
  bool table_in_range() const;

  // Checks the groups of rows [begin, end) at once (table_in_range as that gives it), so that a loop over them
  // may read them through visit without a test per row.
  void check_rows(bool table_in_range, std::size_t begin, std::size_t end) const;

  // Calls f with a function of a row that gives its group unchecked, specialised to this kind of grouping (not
  // for `whole`).
  template <class F>
  decltype(auto) visit(F&& f) const {
    const std::uint32_t* id = ids.data();
    const std::uint32_t* t = table.empty() ? nullptr : table.data();
    if (folds.empty()) {
      if (t == nullptr) return f([id](std::size_t i) { return id[i]; });
      return f([id, t](std::size_t i) { return t[id[i]]; });
    }
    const std::uint8_t* fold = folds.data();
    const auto s = static_cast<std::uint32_t>(stride);
    if (t == nullptr) return f([id, fold, s](std::size_t i) { return fold[i] * s + id[i]; });
    return f([id, t, fold, s](std::size_t i) { return fold[i] * s + t[id[i]]; });
  }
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
