/*
 * Checks util::SlotTable as an index over a caller's vector: find_or_add takes the key's hash, the
 * index a new key would get, an equality test on a stored index and a rehash of one, and returns
 * the index with whether it was added.
 */
#include "util/slot_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_support.h"

using namespace kelvarion;

// Keys found by hash and equality, through growth, with hashes that collide in every bit, in their low bits
// only, or nowhere.
TEST(SlotTable, FindsEachKeyOnceThroughGrowthAndCollisions) {
  using Hash = std::uint64_t (*)(std::uint64_t);
  const Hash hashes[] = {
      [](std::uint64_t) -> std::uint64_t { return 42; },
      [](std::uint64_t k) -> std::uint64_t { return k << 40; },
      [](std::uint64_t k) -> std::uint64_t { return test_support::spread(k); },
  };
  for (const Hash hash : hashes) {
    for (const std::size_t expected : {0, 5000}) {
      util::SlotTable table;
      table.reset(expected);
      std::vector<std::uint64_t> keys;
      const auto find = [&](std::uint64_t key) {
        return table.find_or_add(
            hash(key), static_cast<std::uint32_t>(keys.size()), [&](std::uint32_t j) { return keys[j] == key; },
            [&](std::uint32_t j) { return hash(keys[j]); });
      };
      // Only the constant hash gives hash(1) == hash(2), so that case, where every key collides,
      // runs 300 keys rather than 3000.
      const std::uint64_t n = hash(1) == hash(2) ? 300 : 3000;
      for (std::uint64_t k = 0; k < n; ++k) {
        const auto [index, added] = find(k * 7);
        ASSERT_TRUE(added);
        ASSERT_EQ(index, k);
        // Pushed after find_or_add, so keys.size() is k at each call and the index handed in is
        // the one expected.
        keys.push_back(k * 7);
      }
      EXPECT_EQ(table.size(), n);
      for (std::uint64_t k = 0; k < n; ++k) {
        const auto [index, added] = find(k * 7);
        EXPECT_FALSE(added);
        EXPECT_EQ(index, k);
      }
      // reset empties it.
      table.reset(0);
      EXPECT_EQ(table.size(), 0u);
      EXPECT_TRUE(find(7).second);
    }
  }
}
