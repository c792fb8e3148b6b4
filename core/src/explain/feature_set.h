// FeatureSet: the sorted set of distinct raw features (at most three) that keys every table of an
// explanation, with the ordering every table map uses and the debug form error messages name sets by.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

namespace kelvarion::explain {

class FeatureSet {
 public:
  static constexpr std::size_t MAX_MEMBERS = 3;

  FeatureSet() = default;
  // Sorts and removes repeats. More than three distinct ids is an internal error: a tree has at most three
  // levels, so no table can have more axes.
  static FeatureSet from_ids(std::span<const std::uint32_t> ids);
  FeatureSet(std::initializer_list<std::uint32_t> ids)
      : FeatureSet(from_ids(std::span<const std::uint32_t>(ids.begin(), ids.size()))) {}

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint32_t operator[](std::size_t i) const { return ids_[i]; }
  std::span<const std::uint32_t> ids() const { return {ids_.data(), len_}; }
  const std::uint32_t* begin() const { return ids_.data(); }
  const std::uint32_t* end() const { return ids_.data() + len_; }

  bool contains(std::uint32_t id) const { return position(id).has_value(); }
  // Position of `id` among the members (ascending order), if it is one.
  std::optional<std::size_t> position(std::uint32_t id) const;
  // The set without the member at position `pos` (pos < size()).
  FeatureSet without(std::size_t pos) const;

  // Element-wise by id, a proper prefix first: [1] < [1, 2] < [2].
  std::strong_ordering operator<=>(const FeatureSet& o) const {
    return std::lexicographical_compare_three_way(begin(), end(), o.begin(), o.end());
  }
  bool operator==(const FeatureSet& o) const {
    return std::equal(begin(), end(), o.begin(), o.end());
  }

 private:
  std::array<std::uint32_t, MAX_MEMBERS> ids_{};
  std::size_t len_ = 0;
};

// "FeatureSet([0, 3])".
std::string to_display(const FeatureSet& s);

}  // namespace kelvarion::explain
