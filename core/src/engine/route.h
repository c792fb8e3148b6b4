// Routing rows through one level's split: each row's leaf-map entry gains the level's bit when the row goes
// left, and the rows of the next level's smaller children are gathered in row order on the way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/model.h"

namespace kelvarion::engine::split {

// A level's split applied to the codes of its axis column: the bit a row's leaf gains when it goes left.
struct LevelRoute {
  const std::uint8_t* col = nullptr;
  std::uint8_t bin_le = 0;
  std::uint8_t bit = 0;          // 1 << level
  std::uint8_t missing_bit = 0;  // `bit` when missing rows go left, else 0

  LevelRoute(const std::uint8_t* column, const Split& split, std::size_t level)
      : col(column),
        bin_le(split.bin_le),
        bit(static_cast<std::uint8_t>(1u << level)),
        missing_bit(split.missing_left ? bit : std::uint8_t{0}) {}

  // Written with masks, not branches, so that loops over codes vectorise: (code - 1) wraps the missing code
  // 0 past every bin_le.
  std::uint8_t bit_of(std::uint8_t code) const {
    const auto mask = [](bool c) { return static_cast<std::uint8_t>(-static_cast<int>(c)); };
    return static_cast<std::uint8_t>((mask(static_cast<std::uint8_t>(code - 1u) < bin_le) & bit) |
                                     (mask(code == 0) & missing_bit));
  }
};

// Marks a leaf of the next level that is not gathered (a large child).
inline constexpr std::uint8_t NO_SLOT = 0xFF;

// The forms of the routing and leaf-sum kernels. Each computes the same bits; the dispatching entry points
// take the best one the processor (capped by the level switch) runs, and tests call each one directly.
enum class KernelForm { Portable, Avx2, Avx512 };

// Routes positions [b, e) (rows[i], or i itself when `rows` is null) and gathers, in order, the rows whose new
// leaf has a slot in `slot_of` (the small children) with their slot, from out_rows[0] and out_slots[0].
// Returns how many were gathered.
std::size_t route_and_gather(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* leaf_map,
                             const LevelRoute& route, const std::array<std::uint8_t, N_LEAVES>& slot_of,
                             std::uint32_t* out_rows, std::uint8_t* out_slots);

// The same in the given form; a vector form the processor lacks is an internal error. The vector forms take
// consecutive rows only: given a row list they run the plain loops.
std::size_t route_and_gather(KernelForm form, const std::uint32_t* rows, std::size_t b, std::size_t e,
                             std::uint8_t* leaf_map, const LevelRoute& route,
                             const std::array<std::uint8_t, N_LEAVES>& slot_of, std::uint32_t* out_rows,
                             std::uint8_t* out_slots);

// The same through the plain loops whatever the processor offers (what the vector forms must equal).
std::size_t route_and_gather_plain(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* leaf_map,
                                   const LevelRoute& route, const std::array<std::uint8_t, N_LEAVES>& slot_of,
                                   std::uint32_t* out_rows, std::uint8_t* out_slots);

// Routes positions [b, e) only.
void route_only(const std::uint32_t* rows, std::size_t b, std::size_t e, std::uint8_t* leaf_map,
                const LevelRoute& route);

}  // namespace kelvarion::engine::split
