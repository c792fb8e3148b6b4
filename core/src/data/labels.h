// Categorical columns held as codes: one u32 per row into the column's table of distinct labels, so that a
// label that many rows name is stored once. LabelColumn owns a column, LabelColumnBuilder makes one row by
// row, and LabelView is the read-only form that encoder fitting and binning take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/slot_table.h"

namespace kelvarion::data {

// Hash of label text, looked up by exact bytes (string_view lookups do not allocate).
struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Whether two texts have the same bytes. Labels are mostly short: up to 16 bytes they are compared by a few
// word loads in line, where a library call would cost more than the comparison.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  const auto words_equal = [&]<class W>(W) {
    W a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), sizeof(W));
    std::memcpy(&a1, a.data() + n - sizeof(W), sizeof(W));
    std::memcpy(&b0, b.data(), sizeof(W));
    std::memcpy(&b1, b.data() + n - sizeof(W), sizeof(W));
    return a0 == b0 && a1 == b1;
  };
  if (n >= 8) return words_equal(std::uint64_t{});
  if (n >= 4) return words_equal(std::uint32_t{});
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Distinct label texts in order of addition, found again by their exact bytes through a flat hash index: no
// node per label, so a table of millions of labels fills several times faster than a node map. The texts
// and hashes sit in deques, which grow without moving or doubling what they hold.
class LabelTable {
 public:
  static std::uint64_t hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

  // The index of `text`, whose hash is h, appended when new: returns the index and whether it was added.
  // Allocation failures escape as std::bad_alloc.
  std::pair<std::uint32_t, bool> find_or_add(std::string_view text, std::uint64_t h);

  std::size_t size() const noexcept { return texts_.size(); }
  // The texts, in order of addition, moved out one by one through `take(index, text)`; the table is left
  // empty, its index freed first.
  template <class Take>
  void release(Take&& take) {
    index_ = util::SlotTable{};
    hashes_ = {};
    for (std::uint32_t i = 0; !texts_.empty(); ++i) {
      // Millions of texts take a good part of a second.
      if (i % util::ITEMS_PER_CANCEL_CHECK == 0) util::check_cancel();
      take(i, std::move(texts_.front()));
      texts_.pop_front();
    }
  }
  // release() into a vector in order of addition.
  std::vector<std::string> release();

 private:
  std::deque<std::string> texts_;
  std::deque<std::uint64_t> hashes_;
  util::SlotTable index_;
};

struct LabelColumn {
  std::vector<std::string> labels;   // distinct labels, in order of first appearance
  std::vector<std::uint32_t> codes;  // one per row: an index into `labels`
  bool operator==(const LabelColumn&) const = default;

  // The column of one label per row.
  static LabelColumn from_labels(std::span<const std::string> rows);
};

// Appends rows one label at a time; equal labels share one table entry.
class LabelColumnBuilder {
 public:
  // Room for `rows` codes; allocation failures are internal errors naming `label`.
  void reserve(std::size_t rows);
  // Appends a row naming `label` and returns its code.
  std::uint32_t push(std::string_view label);
  // Appends a row naming the label that `push` gave `code`.
  void push_code(std::uint32_t code);
  LabelColumn finish() &&;

 private:
  LabelTable table_;
  std::vector<std::uint32_t> codes_;
};

// A categorical column as its readers see it. The table may hold labels no row names, and labels with equal
// text anywhere in it are one label; every code must index the table (check_codes).
struct LabelView {
  std::span<const std::string> labels;
  std::span<const std::uint32_t> codes;

  LabelView() = default;
  LabelView(std::span<const std::string> table, std::span<const std::uint32_t> row_codes)
      : labels(table), codes(row_codes) {}
  LabelView(const LabelColumn& c) : labels(c.labels), codes(c.codes) {}  // NOLINT: a column reads as its view

  std::size_t size() const { return codes.size(); }
};

// Throws Internal `escaped` when a code does not index the table.
void check_codes(LabelView v, std::string_view escaped);

}  // namespace kelvarion::data
