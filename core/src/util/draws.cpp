#include "util/draws.h"

#include <utility>

#include "util/checked.h"

namespace kelvarion::util {

pcg64 pcg64_from_seed(std::uint64_t s) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::uint32_t words[8];
  for (auto& w : words) {
    s = s * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>((s >> 45) ^ (s >> 27));
    const auto rot = static_cast<unsigned>(s >> 59);
    w = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
  auto u128 = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (static_cast<pcg_extras::pcg128_t>(d) << 96) | (static_cast<pcg_extras::pcg128_t>(c) << 64) |
           (static_cast<pcg_extras::pcg128_t>(b) << 32) | static_cast<pcg_extras::pcg128_t>(a);
  };
  const auto state = u128(words[0], words[1], words[2], words[3]);
  const auto increment = u128(words[4], words[5], words[6], words[7]);
  // pcg-cpp builds the increment as (stream << 1) | 1 and bumps state + increment once, as specified.
  return pcg64(state, increment >> 1);
}

namespace {

// The same shuffle with only the places the swaps have touched kept, in a small open-addressing table: every
// other place i still holds i. Place i is final once step i has run (later steps swap places above it), so
// only the place swapped with it keeps a value of its own.
std::vector<std::uint32_t> sparse_partial_shuffle(pcg64& rng, std::uint32_t n, std::uint32_t k) {
  struct Slot {
    std::uint32_t place;
    std::uint32_t value;
  };
  constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;  // n is below it, so no place is
  std::size_t size = 16;
  while (size < 2 * static_cast<std::size_t>(k)) size *= 2;
  std::vector<Slot> table = alloc_vec<Slot>(size, "shuffle index", Slot{EMPTY, 0});
  const std::size_t mask = size - 1;
  const auto slot_of = [&](std::uint32_t place) -> Slot& {
    std::size_t h = static_cast<std::size_t>(mix(place)) & mask;
    while (table[h].place != EMPTY && table[h].place != place) h = (h + 1) & mask;
    return table[h];
  };
  std::vector<std::uint32_t> idx = alloc_vec<std::uint32_t>(k, "shuffle index");
  for (std::uint32_t i = 0; i < k; ++i) {
    const std::uint64_t r = rng();
    const auto j = static_cast<std::uint32_t>(i + r % static_cast<std::uint64_t>(n - i));
    const Slot& at_i = slot_of(i);
    const std::uint32_t value_i = at_i.place == EMPTY ? i : at_i.value;
    Slot& at_j = slot_of(j);
    idx[i] = at_j.place == EMPTY ? j : at_j.value;
    at_j = {j, value_i};
  }
  return idx;
}

}  // namespace

std::vector<std::uint32_t> partial_shuffle(pcg64& rng, std::uint32_t n, std::uint32_t k) {
  if (k > n) fail_internal("partial shuffle takes more than n");
  // A short prefix of a long range (a binning subsample of a large column) need not lay out the whole range.
  if (k <= n / 16) return sparse_partial_shuffle(rng, n, k);
  std::vector<std::uint32_t> idx = alloc_vec<std::uint32_t>(n, "shuffle index");
  for (std::uint32_t i = 0; i < n; ++i) idx[i] = i;
  for (std::uint32_t i = 0; i < k; ++i) {
    const std::uint64_t r = rng();
    const std::uint64_t j = i + r % static_cast<std::uint64_t>(n - i);
    std::swap(idx[i], idx[j]);
  }
  idx.resize(k);
  return idx;
}

}  // namespace kelvarion::util
