// Coding label texts into a column's table of distinct labels on a pool's threads, with the table and the
// codes a row-by-row LabelColumnBuilder gives. A long column arrives in blocks of chunks; each chunk lists the
// texts of its rows' distinct objects in order of first appearance. Its memory grows with the distinct
// texts, never with the rows: a block's scratch is bounded by the block, and only new texts are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarion::data {

class LabelCoder {
 public:
  LabelCoder();
  ~LabelCoder();
  LabelCoder(const LabelCoder&) = delete;
  LabelCoder& operator=(const LabelCoder&) = delete;

  // Codes one block: codes[c][k] receives the code of texts[c][k] (a chunk may list equal texts more than
  // once). Chunks are taken in order, so a text's code is its place in order of first appearance over every
  // block so far. Texts are only read during the call; those new to the table are copied. Runs its passes in
  // parallel on the current pool.
  void code_block(std::span<const std::vector<std::string_view>> texts, std::span<std::vector<std::uint32_t>> codes);

  // Number of distinct labels so far.
  std::size_t size() const noexcept { return n_labels_; }

  // The distinct labels in code order; the coder is left empty.
  std::vector<std::string> finish();

 private:
  struct Shard;
  struct ChunkScratch;
  std::vector<Shard> shards_;
  std::vector<ChunkScratch> chunks_;
  std::size_t n_labels_ = 0;
};

}  // namespace kelvarion::data
