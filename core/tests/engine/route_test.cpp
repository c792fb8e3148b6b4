#include "engine/route.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

using namespace kelvarion;
namespace split = engine::split;

TEST(Routing, EveryFormGathersTheSameRowsAndSlots) {
  // Consecutive rows take a vector form where the processor has one; it must route and gather exactly as the
  // plain loops and the definition do, over ranges that end inside a vector and splits of every kind.
  std::mt19937_64 rng(3);
  const std::size_t n = 20000;
  std::vector<std::uint8_t> col(n);
  for (auto& c : col) c = static_cast<std::uint8_t>(rng() % 10);
  std::vector<std::uint8_t> start(n);
  for (auto& l : start) l = static_cast<std::uint8_t>(rng() % 2);
  struct Case {
    std::uint8_t bin_le;
    bool missing_left;
    std::size_t b, e;
    std::array<std::uint8_t, engine::N_LEAVES> slot_of;
  };
  const std::uint8_t no = split::NO_SLOT;
  const Case cases[] = {
      {3, false, 0, n, {0, no, no, 1, no, no, no, no}},
      {1, true, 17, 8192 + 5, {no, 0, 1, no, no, no, no, no}},
      {9, true, 100, 163, {0, 1, no, no, no, no, no, no}},
      {5, false, 8192, 16384, {no, no, 0, 1, no, no, no, no}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    const engine::Split sp{0, c.bin_le, c.missing_left};
    const split::LevelRoute route(col.data(), sp, 1);
    std::vector<std::uint8_t> want_map = start;
    std::vector<std::uint32_t> want_rows;
    std::vector<std::uint8_t> want_slots;
    for (std::size_t i = c.b; i < c.e; ++i) {
      if (engine::split_goes_left(sp, col[i])) want_map[i] |= 2;
      const std::uint8_t slot = c.slot_of[want_map[i] & 7];
      if (slot != no) {
        want_rows.push_back(static_cast<std::uint32_t>(i));
        want_slots.push_back(slot);
      }
    }
    for (const bool plain : {false, true}) {
      std::vector<std::uint8_t> map = start;
      std::vector<std::uint32_t> rows(c.e - c.b, 0xDEADBEEF);
      std::vector<std::uint8_t> slots(c.e - c.b, 0xEE);
      const std::size_t k = plain ? split::route_and_gather_plain(nullptr, c.b, c.e, map.data(), route, c.slot_of,
                                                                  rows.data(), slots.data())
                                  : split::route_and_gather(nullptr, c.b, c.e, map.data(), route, c.slot_of,
                                                            rows.data(), slots.data());
      EXPECT_EQ(map, want_map);
      ASSERT_EQ(k, want_rows.size());
      EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k)), want_rows);
      EXPECT_EQ(std::vector<std::uint8_t>(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(k)), want_slots);
    }
  }
}
