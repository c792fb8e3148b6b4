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
    auto it = code_of_.find(label);
    if (it == code_of_.end()) {
      if (code_of_.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail_internal("categorical label table exceeded u32");
      }
      it = code_of_.emplace(std::string(label), static_cast<std::uint32_t>(code_of_.size())).first;
    }
    codes_.push_back(it->second);
    return it->second;
  });
}

void LabelColumnBuilder::push_code(std::uint32_t code) {
  if (code >= code_of_.size()) fail_internal("categorical label code escaped its table");
  util::with_alloc("categorical label codes", [&] { codes_.push_back(code); });
}

LabelColumn LabelColumnBuilder::finish() && {
  LabelColumn out;
  out.labels = util::alloc_vec<std::string>(code_of_.size(), "categorical label table");
  // The map's nodes give up their keys, so every distinct label is held once throughout.
  while (!code_of_.empty()) {
    auto node = code_of_.extract(code_of_.begin());
    out.labels[node.mapped()] = std::move(node.key());
  }
  out.codes = std::move(codes_);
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
