#include "data/label_coder.h"

#include <array>
#include <limits>
#include <utility>

#include "data/labels.h"
#include "error.h"
#include "util/checked.h"
#include "util/pool.h"
#include "util/slot_table.h"

namespace kelvarion::data {

namespace {

// Texts are spread over shards by the top bits of their hash, so that each shard's table is filled by one
// task at a time and the tables of many distinct texts are filled in parallel.
constexpr int SHARD_BITS = 6;
constexpr std::size_t N_SHARDS = std::size_t{1} << SHARD_BITS;

std::size_t shard_of(std::uint64_t h) { return static_cast<std::size_t>(h >> (64 - SHARD_BITS)); }

constexpr std::uint32_t NO_CODE = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The labels whose hash falls in one shard, in order of addition, each with its code once given.
struct LabelCoder::Shard {
  LabelTable table;
  std::vector<std::uint32_t> codes;
};

// One chunk's distinct texts during a block; reused from block to block.
struct LabelCoder::ChunkScratch {
  util::SlotTable table;
  std::vector<std::string_view> distinct;  // in order of first appearance in the chunk
  std::vector<std::uint64_t> hashes;       // of `distinct`
  std::vector<std::uint32_t> text_of;      // per listed text: its index in `distinct`
  std::vector<std::uint32_t> by_shard;     // indices into `distinct` grouped by shard, in order within each
  std::array<std::uint32_t, N_SHARDS + 1> shard_begin{};
  std::vector<std::uint32_t> entry;  // per distinct text: its entry in its shard
  std::vector<std::uint8_t> added;   // per distinct text: whether this chunk added it to its shard
};

LabelCoder::LabelCoder() : shards_(N_SHARDS) {}
LabelCoder::~LabelCoder() = default;

void LabelCoder::code_block(std::span<const std::vector<std::string_view>> texts,
                            std::span<std::vector<std::uint32_t>> codes) {
  if (codes.size() != texts.size()) fail_internal("label coder chunks of unequal counts");
  const std::size_t n_chunks = texts.size();
  util::with_alloc("categorical label table", [&] {
    if (chunks_.size() < n_chunks) chunks_.resize(n_chunks);
  });

  // Each chunk's distinct texts, with their hashes, grouped by shard.
  util::parallel_tasks(n_chunks, [&](std::size_t c) {
    util::with_alloc("categorical label table", [&] {
      const std::vector<std::string_view>& listed = texts[c];
      ChunkScratch& s = chunks_[c];
      s.table.reset(listed.size());
      s.distinct.clear();
      s.hashes.clear();
      s.text_of.resize(listed.size());
      for (std::size_t k = 0; k < listed.size(); ++k) {
        const std::uint64_t h = LabelTable::hash(listed[k]);
        const auto [i, added] = s.table.find_or_add(
            h, static_cast<std::uint32_t>(s.distinct.size()),
            [&](std::uint32_t j) { return s.hashes[j] == h && same_text(s.distinct[j], listed[k]); },
            [&](std::uint32_t j) { return s.hashes[j]; });
        if (added) {
          s.distinct.push_back(listed[k]);
          s.hashes.push_back(h);
        }
        s.text_of[k] = i;
      }
      std::array<std::uint32_t, N_SHARDS + 1> count{};
      for (const std::uint64_t h : s.hashes) ++count[shard_of(h) + 1];
      for (std::size_t q = 0; q < N_SHARDS; ++q) count[q + 1] += count[q];
      s.shard_begin = count;
      s.by_shard.resize(s.distinct.size());
      for (std::size_t i = 0; i < s.distinct.size(); ++i) {
        s.by_shard[count[shard_of(s.hashes[i])]++] = static_cast<std::uint32_t>(i);
      }
      s.entry.resize(s.distinct.size());
      s.added.assign(s.distinct.size(), 0);
    });
  });

  // Each shard takes its texts chunk by chunk, in order: the first chunk to meet a text adds it.
  util::parallel_tasks(N_SHARDS, [&](std::size_t q) {
    util::with_alloc("categorical label table", [&] {
      Shard& shard = shards_[q];
      for (std::size_t c = 0; c < n_chunks; ++c) {
        ChunkScratch& s = chunks_[c];
        for (std::uint32_t b = s.shard_begin[q]; b < s.shard_begin[q + 1]; ++b) {
          const std::uint32_t i = s.by_shard[b];
          const auto [e, added] = shard.table.find_or_add(s.distinct[i], s.hashes[i]);
          if (added) shard.codes.push_back(NO_CODE);
          s.entry[i] = e;
          s.added[i] = added ? 1 : 0;
        }
      }
    });
  });

  // Codes in order of first appearance: chunk by chunk, each chunk's texts in its own order.
  for (std::size_t c = 0; c < n_chunks; ++c) {
    const ChunkScratch& s = chunks_[c];
    for (std::size_t i = 0; i < s.distinct.size(); ++i) {
      if (s.added[i] == 0) continue;
      if (n_labels_ > std::numeric_limits<std::uint32_t>::max()) {
        fail_internal("categorical label table exceeded u32");
      }
      shards_[shard_of(s.hashes[i])].codes[s.entry[i]] = static_cast<std::uint32_t>(n_labels_++);
    }
  }

  util::parallel_tasks(n_chunks, [&](std::size_t c) {
    util::with_alloc("categorical label codes", [&] {
      const ChunkScratch& s = chunks_[c];
      codes[c].resize(texts[c].size());
      for (std::size_t k = 0; k < texts[c].size(); ++k) {
        const std::uint32_t i = s.text_of[k];
        codes[c][k] = shards_[shard_of(s.hashes[i])].codes[s.entry[i]];
      }
    });
  });
}

std::vector<std::string> LabelCoder::finish() {
  std::vector<std::string> labels = util::alloc_vec<std::string>(n_labels_, "categorical label table");
  for (Shard& shard : shards_) {
    shard.table.release([&](std::uint32_t e, std::string&& text) {
      const std::uint32_t code = shard.codes[e];
      util::check_index(code, labels.size(), "categorical label code escaped its table");
      labels[code] = std::move(text);
    });
    shard = Shard{};
  }
  chunks_.clear();
  chunks_.shrink_to_fit();
  n_labels_ = 0;
  return labels;
}

}  // namespace kelvarion::data
