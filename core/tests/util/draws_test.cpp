#include "util/draws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kelvarion::util;

namespace {
// Reference PCG64 written straight from the generator's definition, to check the library construction.
struct RefPcg64 {
  unsigned __int128 state, inc;
  static constexpr unsigned __int128 kMult =
      (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;
  RefPcg64(unsigned __int128 s, unsigned __int128 i) : state(s), inc(i | 1) {
    state += inc;
    state = state * kMult + inc;
  }
  std::uint64_t next() {
    state = state * kMult + inc;
    const auto hi = static_cast<std::uint64_t>(state >> 64), lo = static_cast<std::uint64_t>(state);
    const unsigned rot = static_cast<unsigned>(state >> 122);
    const std::uint64_t x = hi ^ lo;
    return (x >> rot) | (x << ((64 - rot) & 63));
  }
};
}  // namespace

TEST(Draws, SplitMix64Finaliser) {
  // The first output of SplitMix64 seeded with 0 is mix(GOLDEN_GAMMA) = 0xE220A8397B1DCDAF (published value).
  EXPECT_EQ(mix(GOLDEN_GAMMA), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(mix(0), 0u);
  EXPECT_EQ(draw_key(SALT_GRID, SALT_GRID, 0, 0), 0u);
  EXPECT_EQ(draw_key(7, SALT_GRID, 0, 3), mix(7 ^ SALT_GRID ^ (3 * MIX_MUL_2)));
}

TEST(Draws, UnitFromMixBounds) {
  EXPECT_EQ(unit_from_mix(0), 0x1.0p-53);
  EXPECT_EQ(unit_from_mix(~0ULL), 1.0);
}

TEST(Draws, Pcg64SeedingMatchesDefinition) {
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xDEADBEEFCAFEF00DULL}) {
    // Expand the seed by hand, as the definition states, then run the reference generator.
    std::uint64_t x = seed;
    std::uint32_t w[8];
    for (auto& v : w) {
      x = x * 6364136223846793005ULL + 11634580027462260723ULL;
      const auto xs = static_cast<std::uint32_t>((x >> 45) ^ (x >> 27));
      v = std::rotr(xs, static_cast<int>(x >> 59));
    }
    auto word128 = [&](int o) {
      unsigned __int128 r = 0;
      for (int k = 3; k >= 0; --k) r = (r << 32) | w[o + k];
      return r;
    };
    RefPcg64 ref(word128(0), word128(4));
    auto rng = pcg64_from_seed(seed);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rng(), ref.next()) << "seed " << seed << " output " << i;
  }
  // Pinned first outputs for seed 0 guard the stream against library changes.
  auto rng = pcg64_from_seed(0);
  EXPECT_EQ(rng(), 0x20AE25DAD4E2BC53ULL);
  EXPECT_EQ(rng(), 0x58F938E12BBF69FBULL);
}

TEST(Draws, PartialShuffleIsAPermutationPrefix) {
  auto rng = pcg64_from_seed(draw_key(1, SALT_GRID, 0, 0));
  auto idx = partial_shuffle(rng, 1000, 100);
  ASSERT_EQ(idx.size(), 100u);
  std::sort(idx.begin(), idx.end());
  EXPECT_TRUE(std::adjacent_find(idx.begin(), idx.end()) == idx.end());
  EXPECT_LT(idx.back(), 1000u);
  auto rng2 = pcg64_from_seed(draw_key(1, SALT_GRID, 0, 0));
  auto full = partial_shuffle(rng2, 5, 5);
  std::sort(full.begin(), full.end());
  EXPECT_EQ(full, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// A short prefix of a long range keeps only the touched places; every (n, k) must give the prefix of the
// shuffle as defined (swap place i with place i + r mod (n - i) over the whole range), on either side of the
// point where the short form takes over (k = n / 16).
TEST(Draws, PartialShuffleFollowsTheDefinitionForEveryPrefixLength) {
  const auto defined = [](pcg64 rng, std::uint32_t n, std::uint32_t k) {
    std::vector<std::uint32_t> idx(n);
    for (std::uint32_t i = 0; i < n; ++i) idx[i] = i;
    for (std::uint32_t i = 0; i < k; ++i) std::swap(idx[i], idx[i + rng() % (n - i)]);
    idx.resize(k);
    return idx;
  };
  const struct {
    std::uint32_t n, k;
  } cases[] = {{0, 0}, {1, 1}, {5, 5}, {16, 1}, {17, 1}, {1599, 100}, {1600, 100}, {1601, 100},
               {64, 64}, {100000, 6250}, {100000, 6251}, {1u << 22, 200000}, {1u << 22, 3}};
  for (const auto& c : cases) {
    for (const std::uint64_t seed : {1ULL, 77ULL}) {
      const pcg64 rng = pcg64_from_seed(draw_key(seed, SALT_GRID, 0, c.n));
      pcg64 used = rng;
      EXPECT_EQ(partial_shuffle(used, c.n, c.k), defined(rng, c.n, c.k)) << "n " << c.n << " k " << c.k;
      pcg64 after = rng;
      for (std::uint32_t i = 0; i < c.k; ++i) after();
      EXPECT_TRUE(used == after) << "one draw per step, n " << c.n << " k " << c.k;
    }
  }
}
