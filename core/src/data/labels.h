// Categorical columns held as codes: one u32 per row into the column's table of distinct labels, so that a
// label that many rows name is stored once. LabelColumn owns a column, LabelColumnBuilder makes one row by
// row, and LabelView is the read-only form that encoder fitting and binning take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvarion::data {

// Hash of label text, looked up by exact bytes (string_view lookups do not allocate).
struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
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
  std::unordered_map<std::string, std::uint32_t, LabelHash, std::equal_to<>> code_of_;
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
