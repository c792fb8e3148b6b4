#include "data/labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace kelvarion;
using data::LabelColumn;
using data::LabelColumnBuilder;
using kelvarion::test_support::error_of;

TEST(LabelColumn, CodesFollowFirstAppearance) {
  const std::vector<std::string> rows{"b", "a", "b", "", "a", "c", ""};
  const LabelColumn col = LabelColumn::from_labels(rows);
  EXPECT_EQ(col.labels, (std::vector<std::string>{"b", "a", "", "c"}));
  EXPECT_EQ(col.codes, (std::vector<std::uint32_t>{0, 1, 0, 2, 1, 3, 2}));
  const data::LabelView view = col;
  ASSERT_EQ(view.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(view.labels[view.codes[i]], rows[i]) << i;
  // Labels are told apart by their exact bytes.
  const LabelColumn bytes = LabelColumn::from_labels(std::vector<std::string>{"a", "A", std::string("a\0", 2), "a"});
  EXPECT_EQ(bytes.labels.size(), 3u);
  EXPECT_EQ(bytes.codes, (std::vector<std::uint32_t>{0, 1, 2, 0}));
}

// Many rows naming the same two long labels hold each label once: the column costs a code per row.
TEST(LabelColumn, RepeatedHugeLabelsAreHeldOnce) {
  const std::string big_a(std::size_t{1} << 20, 'a');
  const std::string big_b(std::size_t{1} << 20, 'b');
  LabelColumnBuilder builder;
  builder.reserve(400);
  for (int i = 0; i < 400; ++i) builder.push(i % 3 == 0 ? big_b : big_a);
  const LabelColumn col = std::move(builder).finish();
  ASSERT_EQ(col.labels.size(), 2u);
  EXPECT_EQ(col.labels[0], big_b);
  EXPECT_EQ(col.labels[1], big_a);
  std::size_t table_bytes = 0;
  for (const auto& label : col.labels) table_bytes += label.capacity();
  EXPECT_LT(table_bytes, (std::size_t{2} << 20) + 1024);
  EXPECT_EQ(col.codes.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(col.codes[static_cast<std::size_t>(i)], i % 3 == 0 ? 0u : 1u);
}

TEST(LabelColumn, CodesMustIndexTheTable) {
  const std::vector<std::string> table{"x", "y"};
  const std::vector<std::uint32_t> fine{1, 0, 1}, escaped{1, 2, 0};
  EXPECT_EQ(error_of([&] { data::check_codes({table, fine}, "label code escaped"); }), "no error");
  EXPECT_EQ(error_of([&] { data::check_codes({table, escaped}, "label code escaped"); }),
            "internal bug: label code escaped");
}

// A row may repeat a label by the code push gave it; a code the table lacks is refused.
TEST(LabelColumn, RowsRepeatLabelsByCode) {
  LabelColumnBuilder builder;
  const std::uint32_t a = builder.push("a");
  const std::uint32_t b = builder.push("b");
  builder.push_code(a);
  EXPECT_EQ(builder.push("a"), a);
  builder.push_code(b);
  EXPECT_EQ(error_of([&] { builder.push_code(2); }), "internal bug: categorical label code escaped its table");
  const LabelColumn col = std::move(builder).finish();
  EXPECT_EQ(col.labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(col.codes, (std::vector<std::uint32_t>{0, 1, 0, 0, 1}));
}

// The in-line comparison of short texts agrees with the library's at every length around its word sizes,
// wherever the texts differ.
TEST(LabelColumn, SameTextComparesEveryByte) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(data::same_text(a, std::string(n, 'x'))) << n;
    EXPECT_FALSE(data::same_text(a, std::string(n + 1, 'x'))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_FALSE(data::same_text(a, b)) << n << " " << i;
    }
  }
}
