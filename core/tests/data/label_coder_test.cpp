#include "data/label_coder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/labels.h"
#include "test_support.h"
#include "util/pool.h"

using namespace kelvarion;
using kelvarion::test_support::spread;

namespace {

// A column of `rows` labels drawn from `distinct` texts with a skew, some longer than a short string's inline
// room, one empty and one with an embedded NUL byte, so that equal texts recur within and across chunks.
std::vector<std::string> column(std::size_t rows, std::size_t distinct) {
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < distinct; ++k) {
    texts.push_back(k % 7 == 0 ? "a long label that a short string cannot hold #" + std::to_string(k)
                               : "L" + std::to_string(k));
  }
  texts[distinct / 2] = "";
  texts[distinct / 3] = std::string("nul\0byte", 8);
  std::vector<std::string> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint64_t r = spread(i) % distinct;
    out[i] = texts[i % 3 == 0 ? r : r % (distinct / 16 + 1)];
  }
  return out;
}

// Codes `rows` through a coder in blocks of `chunks_per_block` chunks of `chunk` rows, as a spread reading
// does, each chunk listing its texts with repeats.
data::LabelColumn coded(const std::vector<std::string>& rows, std::size_t chunk, std::size_t chunks_per_block) {
  data::LabelCoder coder;
  data::LabelColumn out;
  const std::size_t block = chunk * chunks_per_block;
  for (std::size_t begin = 0; begin < rows.size(); begin += block) {
    std::vector<std::vector<std::string_view>> texts;
    for (std::size_t b = begin; b < std::min(begin + block, rows.size()); b += chunk) {
      texts.emplace_back();
      for (std::size_t i = b; i < std::min(b + chunk, rows.size()); ++i) texts.back().push_back(rows[i]);
    }
    std::vector<std::vector<std::uint32_t>> codes(texts.size());
    coder.code_block(texts, codes);
    for (const auto& c : codes) out.codes.insert(out.codes.end(), c.begin(), c.end());
  }
  EXPECT_EQ(coder.size(), [&] {
    data::LabelColumnBuilder b;
    for (const auto& r : rows) b.push(r);
    return std::move(b).finish().labels.size();
  }());
  out.labels = coder.finish();
  return out;
}

}  // namespace

// Whatever the blocks, chunks and threads, the table and codes are those of a row-by-row reading.
TEST(LabelCoder, GivesTheRowByRowColumn) {
  struct Case {
    std::size_t rows, distinct, chunk, chunks_per_block;
  };
  for (const Case c : {Case{1, 2, 1, 1}, Case{1000, 3, 64, 4}, Case{20000, 500, 256, 3}, Case{60000, 50000, 1024, 8},
                       Case{60000, 50000, 60000, 1}}) {
    const std::vector<std::string> rows = column(c.rows, c.distinct);
    const data::LabelColumn expected = data::LabelColumn::from_labels(rows);
    for (const std::size_t threads : {1, 8}) {
      util::Pool pool(threads);
      data::LabelColumn got;
      pool.run([&] { got = coded(rows, c.chunk, c.chunks_per_block); });
      EXPECT_EQ(got.labels, expected.labels) << c.rows << " rows, " << threads << " threads";
      EXPECT_EQ(got.codes, expected.codes) << c.rows << " rows, " << threads << " threads";
    }
  }
}

// Texts are copied when they are new: the block's texts may be gone before the table is finished, and the
// coder keeps going with later blocks after finish() has emptied it.
TEST(LabelCoder, KeepsItsOwnCopiesAndEmptiesOnFinish) {
  data::LabelCoder coder;
  std::vector<std::vector<std::uint32_t>> codes(2);
  {
    std::vector<std::string> owned{"x", "y", "a label longer than the inline room of a string"};
    const std::vector<std::vector<std::string_view>> texts{{owned[0], owned[1]}, {}};
    coder.code_block(texts, codes);
    for (auto& s : owned) s.assign(s.size(), '?');
  }
  EXPECT_EQ(codes[0], (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(codes[1].empty());
  const std::string later = "a label longer than the inline room of a string";
  const std::vector<std::vector<std::string_view>> texts{{later, "y", "x"}, {"z"}};
  coder.code_block(texts, codes);
  EXPECT_EQ(codes[0], (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(codes[1], (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(coder.finish(), (std::vector<std::string>{"x", "y", later, "z"}));
  EXPECT_EQ(coder.size(), 0u);
  coder.code_block(std::vector<std::vector<std::string_view>>{{"q"}}, std::span(codes).first(1));
  EXPECT_EQ(codes[0], (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(coder.finish(), (std::vector<std::string>{"q"}));
}
