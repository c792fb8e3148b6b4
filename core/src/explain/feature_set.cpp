/*
 * Builds and edits the sorted, duplicate-free member array behind FeatureSet: from_ids
 * insertion-sorts distinct ids, position scans linearly, without copies the rest in order, and
 * to_display prints the members.
 */
#include "explain/feature_set.h"

#include "error.h"

namespace kelvarion::explain {

FeatureSet FeatureSet::from_ids(std::span<const std::uint32_t> ids) {
  FeatureSet s;
  for (const std::uint32_t id : ids) {
    if (s.contains(id)) continue;
    // Repeats are skipped first, so only a fourth distinct id fails.
    if (s.len_ == MAX_MEMBERS) fail_internal("feature set holds more than three raw features");
    // Insertion keeps the members sorted without a separate sort.
    std::size_t at = s.len_;
    // E.g. ids {5, 2}: 5 lands at 0, then 2 shifts 5 to slot 1.
    while (at > 0 && s.ids_[at - 1] > id) {
      s.ids_[at] = s.ids_[at - 1];
      --at;
    }
    s.ids_[at] = id;
    ++s.len_;
  }
  return s;
}

std::optional<std::size_t> FeatureSet::position(std::uint32_t id) const {
  for (std::size_t i = 0; i < len_; ++i) {
    if (ids_[i] == id) return i;
  }
  return std::nullopt;
}

FeatureSet FeatureSet::without(std::size_t pos) const {
  FeatureSet s;
  for (std::size_t i = 0; i < len_; ++i) {
    // Order is kept because the survivors are copied in sequence.
    if (i != pos) s.ids_[s.len_++] = ids_[i];
  }
  return s;
}

std::string to_display(const FeatureSet& s) {
  std::string out = "FeatureSet([";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(s[i]);
  }
  out += "])";
  return out;
}

}  // namespace kelvarion::explain
