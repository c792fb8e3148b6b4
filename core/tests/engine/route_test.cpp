#include "engine/route.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "test_support.h"
#include "util/cpu.h"

using namespace kelvarion;
namespace split = engine::split;
using split::KernelForm;

namespace {

// The routing forms this processor runs, the plain loops first.
std::vector<KernelForm> routing_forms() {
  std::vector<KernelForm> forms = {KernelForm::Portable};
  if (util::cpu_has_avx2()) forms.push_back(KernelForm::Avx2);
  if (util::cpu_has_avx512_vbmi2()) forms.push_back(KernelForm::Avx512);
  return forms;
}

}  // namespace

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
    for (std::size_t f = 0; f <= routing_forms().size(); ++f) {
      // Each form, then the dispatching entry point.
      SCOPED_TRACE(f);
      std::vector<std::uint8_t> map = start;
      std::vector<std::uint32_t> rows(c.e - c.b, 0xDEADBEEF);
      std::vector<std::uint8_t> slots(c.e - c.b, 0xEE);
      const std::size_t k =
          f < routing_forms().size()
              ? split::route_and_gather(routing_forms()[f], nullptr, c.b, c.e, map.data(), route, c.slot_of,
                                        rows.data(), slots.data())
              : split::route_and_gather(nullptr, c.b, c.e, map.data(), route, c.slot_of, rows.data(), slots.data());
      EXPECT_EQ(map, want_map);
      ASSERT_EQ(k, want_rows.size());
      EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k)), want_rows);
      EXPECT_EQ(std::vector<std::uint8_t>(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(k)), want_slots);
    }
  }
}

TEST(Routing, PositionsPastTwoToThe31st) {
  // Row numbers are 32-bit and a matrix may hold up to 2^32 - 1 rows: every form must route and gather
  // positions whose top bit is set, on either side of 2^31 and up to the last one. The column and the leaf
  // map are sparse arrays of 2^32 bytes, written only in the ranges routed.
  const std::size_t n = std::size_t{1} << 32;
  test_support::SparseArray<std::uint8_t> col(n);
  test_support::SparseArray<std::uint8_t> start(n);
  if (!col.ok() || !start.ok()) GTEST_SKIP() << "the system refuses a sparse mapping of 4 GiB";
  const std::size_t half = std::size_t{1} << 31;
  struct Range {
    std::size_t b, e;
  };
  const Range ranges[] = {{half - 37, half + 8192 - 37}, {half, half + 1000}, {n - 8192 - 3, n}};
  std::mt19937_64 rng(5);
  for (const auto& r : ranges) {
    for (std::size_t i = r.b; i < r.e; ++i) {
      col[i] = static_cast<std::uint8_t>(rng() % 10);
      start[i] = static_cast<std::uint8_t>(rng() % 2);
    }
  }
  const std::uint8_t no = split::NO_SLOT;
  const std::array<std::uint8_t, engine::N_LEAVES> slot_of = {no, 0, 1, no, no, no, no, no};
  const engine::Split sp{0, 4, true};
  const split::LevelRoute route(col.span().data(), sp, 1);
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.b);
    std::vector<std::uint8_t> want_map;
    std::vector<std::uint32_t> want_rows;
    std::vector<std::uint8_t> want_slots;
    for (std::size_t i = r.b; i < r.e; ++i) {
      const auto v = static_cast<std::uint8_t>(start[i] | (engine::split_goes_left(sp, col[i]) ? 2 : 0));
      want_map.push_back(v);
      if (slot_of[v & 7] != no) {
        want_rows.push_back(static_cast<std::uint32_t>(i));
        want_slots.push_back(slot_of[v & 7]);
      }
    }
    ASSERT_FALSE(want_rows.empty());
    for (const KernelForm form : routing_forms()) {
      SCOPED_TRACE(static_cast<int>(form));
      // A fresh copy of the starting entries in the same sparse map for every form.
      test_support::SparseArray<std::uint8_t> map(n);
      ASSERT_TRUE(map.ok());
      for (std::size_t i = r.b; i < r.e; ++i) map[i] = start[i];
      std::vector<std::uint32_t> rows(r.e - r.b, 0xDEADBEEF);
      std::vector<std::uint8_t> slots(r.e - r.b, 0xEE);
      const std::size_t k =
          split::route_and_gather(form, nullptr, r.b, r.e, map.span().data(), route, slot_of, rows.data(), slots.data());
      const std::vector<std::uint8_t> got_map(map.span().begin() + static_cast<std::ptrdiff_t>(r.b),
                                              map.span().begin() + static_cast<std::ptrdiff_t>(r.e));
      EXPECT_EQ(got_map, want_map);
      ASSERT_EQ(k, want_rows.size());
      rows.resize(k);
      slots.resize(k);
      EXPECT_EQ(rows, want_rows);
      EXPECT_EQ(slots, want_slots);
    }
  }
}
