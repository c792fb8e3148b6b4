// An open-addressing index for deduplicating many keys fast: it holds entry indices of a table its caller
// keeps, found by a 64-bit hash and the caller's equality test. Linear probing, doubled at half full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvarion::util {

class SlotTable {
 public:
  // Empty, with room for `expected` entries before it grows. Allocation failures escape as std::bad_alloc.
  void reset(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    slots_.assign(cap, Slot{});
    count_ = 0;
  }

  // The entry of hash h for which same(index) holds; else `fresh`, recorded for h. Returns the index and
  // whether it was added. hash_of(index) gives an entry's hash when the table grows.
  template <class Same, class HashOf>
  std::pair<std::uint32_t, bool> find_or_add(std::uint64_t h, std::uint32_t fresh, Same&& same, HashOf&& hash_of) {
    if (2 * (count_ + 1) > slots_.size()) grow(hash_of);
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& s = slots_[at];
      if (s.index == 0) {
        s = {tag, fresh + 1};
        ++count_;
        return {fresh, true};
      }
      if (s.tag == tag && same(s.index - 1)) return {s.index - 1, false};
    }
  }

  std::size_t size() const noexcept { return count_; }

 private:
  // The upper half of the entry's hash, and its index plus one (0 marks an empty slot).
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;
  };

  template <class HashOf>
  void grow(HashOf&& hash_of) {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index == 0) continue;
      std::size_t at = hash_of(s.index - 1) & mask;
      while (slots_[at].index != 0) at = (at + 1) & mask;
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace kelvarion::util
