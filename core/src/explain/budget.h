// The table budget of an explanation: what happens to a table whose dense form would be too large, and
// the cell limits per table and per bank.
#pragma once

#include <cstdint>

namespace kelvarion::explain {

enum class OverflowPolicy : std::uint64_t { Error = 0, SparseFallback = 1, Factored = 2 };

struct TableBudget {
  OverflowPolicy policy = OverflowPolicy::Factored;
  double density_threshold = 0.05;           // largest share of non-zero cells of a sparse table
  std::uint64_t per_table_cells = 2'000'000;  // largest dense table
  std::uint64_t bank_cells = 32'000'000;      // largest total of the dense tables accumulation makes

  bool operator==(const TableBudget&) const = default;
};

}  // namespace kelvarion::explain
