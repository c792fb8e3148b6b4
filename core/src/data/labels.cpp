#include "data/labels.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "error.h"
#include "util/checked.h"
#include "util/pool.h"

namespace kelvarion::data {

LabelColumn LabelColumn::from_labels(std::span<const std::string> rows) {
  LabelColumnBuilder b;
  b.reserve(rows.size());
  for (const auto& label : rows) b.push(label);
  return std::move(b).finish();
}

void LabelColumnBuilder::reserve(std::size_t rows) { util::reserve_vec(codes_, rows, "categorical label codes"); }

std::uint32_t LabelColumnBuilder::push(std::string_view label) {
  return util::with_alloc("categorical label table", [&] {
    const std::uint32_t code = table_.find_or_add(label, LabelTable::hash(label)).first;
    codes_.push_back(code);
    return code;
  });
}

void LabelColumnBuilder::push_code(std::uint32_t code) {
  if (code >= table_.size()) fail_internal("categorical label code escaped its table");
  util::with_alloc("categorical label codes", [&] { codes_.push_back(code); });
}

LabelColumn LabelColumnBuilder::finish() && {
  LabelColumn out;
  out.labels = table_.release();
  out.codes = std::move(codes_);
  return out;
}

std::pair<std::uint32_t, bool> LabelTable::find_or_add(std::string_view text, std::uint64_t h) {
  // Indices are u32 with one value kept free by the index.
  if (texts_.size() >= std::numeric_limits<std::uint32_t>::max()) fail_internal("categorical label table exceeded u32");
  const auto found = index_.find_or_add(
      h, static_cast<std::uint32_t>(texts_.size()),
      // The index has matched half the hash: the text alone decides, with one read of the entry.
      [&](std::uint32_t j) { return same_text(texts_[j], text); }, [&](std::uint32_t j) { return hashes_[j]; });
  if (found.second) {
    texts_.emplace_back(text);
    hashes_.push_back(h);
  }
  return found;
}

std::vector<std::string> LabelTable::release() {
  std::vector<std::string> out;
  util::reserve_vec(out, texts_.size(), "categorical label table");
  release([&](std::uint32_t, std::string&& text) { out.push_back(std::move(text)); });
  return out;
}

void check_codes(LabelView v, std::string_view escaped) {
  // The largest code of each chunk of rows, in parallel within a pool's call (serving keeps to its thread).
  constexpr std::size_t CHUNK = std::size_t{1} << 16;
  const std::size_t n = v.codes.size();
  util::for_each_chunk(n, CHUNK, n >= 2 * CHUNK && util::on_pool(), [&](std::size_t, std::size_t begin, std::size_t end) {
    std::uint32_t top = 0;
    for (std::size_t i = begin; i < end; ++i) top = std::max(top, v.codes[i]);
    if (top >= v.labels.size()) fail_internal(std::string(escaped));
  });
}

}  // namespace kelvarion::data
