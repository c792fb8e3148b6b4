/*
 * Checks FeatureSet's behaviour: construction sorts ids and drops repeats, lookup and removal by
 * position, the ordering a std::map relies on, the display text, and the error raised past three
 * distinct members. Each test builds sets from brace lists and compares against literal
 * expectations.
 */
#include "explain/feature_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "test_support.h"
#include "util/numfmt.h"

namespace kelvarion::explain {
namespace {

TEST(FeatureSet, SortsAndCollapsesRepeats) {
  const FeatureSet s{5, 2, 7, 2};
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(std::vector<std::uint32_t>(s.begin(), s.end()), (std::vector<std::uint32_t>{2, 5, 7}));
  // position returns the index in sorted order: 5 sits at index 1 of {2, 5, 7}, and an absent id
  // gives an empty optional.
  EXPECT_EQ(s.position(5), 1u);
  EXPECT_FALSE(s.position(3).has_value());
  // without takes an index, not an id: index 1 drops 5, index 0 drops 2.
  EXPECT_EQ(s.without(1), (FeatureSet{2, 7}));
  EXPECT_EQ(s.without(0), (FeatureSet{5, 7}));
}

TEST(FeatureSet, OrderIsElementWiseWithProperPrefixFirst) {
  // Shuffled on purpose; a map keyed by sets must come out in this order.
  const std::vector<FeatureSet> expected{{}, {0}, {0, 1}, {0, 1, 2}, {0, 2}, {1}, {1, 2}, {2}, {10}};
  std::vector<FeatureSet> shuffled{{1, 2}, {10}, {0, 2}, {2}, {0}, {0, 1, 2}, {1}, {}, {0, 1}};
  std::map<FeatureSet, int> m;
  // Inserting into the map sorts the keys with FeatureSet's operator<, so iteration yields that
  // order.
  for (const FeatureSet& s : shuffled) m.emplace(s, 0);
  std::vector<FeatureSet> got;
  for (const auto& [s, v] : m) got.push_back(s);
  EXPECT_EQ(got, expected);
  // Numeric, not textual, order of ids.
  EXPECT_LT((FeatureSet{2}), (FeatureSet{10}));
}

TEST(FeatureSet, DebugForm) {
  const std::vector<std::pair<FeatureSet, std::string>> cases{
      {{}, "FeatureSet([])"}, {{3}, "FeatureSet([3])"}, {{3, 0}, "FeatureSet([0, 3])"},
      {{2, 5, 7}, "FeatureSet([2, 5, 7])"}};
  for (const auto& [s, text] : cases) {
    // Both formatting paths must print the same text, with members in sorted order.
    EXPECT_EQ(to_display(s), text);
    EXPECT_EQ(util::str(s), text);
  }
}

TEST(FeatureSet, MoreThanThreeMembersIsInternal) {
  // error_of returns the thrown message; four distinct ids are refused at construction.
  EXPECT_EQ(test_support::error_of([] { FeatureSet{0, 1, 2, 3}; }),
            "internal bug: feature set holds more than three raw features");
  // Repeats do not count as members.
  EXPECT_EQ((FeatureSet{0, 1, 2, 1, 0}).size(), 3u);
}

}  // namespace
}  // namespace kelvarion::explain
