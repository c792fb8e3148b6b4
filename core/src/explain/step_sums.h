// Sums of small step functions at many points at once: the trees of a model (read at representative model
// bins) and the boxes of a factored triple (read at merged cells) both send each point to one of eight values
// through up to three one-byte threshold tests. The points (check points, or the cells of a table) are laid
// out in byte lanes, one row of STEP_LANES bytes per axis, so that one pass over the list of steps serves a
// whole batch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/model.h"
#include "explain/tensor.h"

namespace kelvarion::explain {

struct FactoredTriple;

// Points per batch of lanes.
inline constexpr std::size_t STEP_LANES = 64;

// One step function. Level d reads lane row `row[d]` and is low for a byte v when (v - shift(d)) mod 256 is
// below limit(d); the value taken has bit d of its index set for a low level. A level that is never low has
// limit 0.
struct StepCode {
  std::array<std::uint32_t, 3> row{};
  // shift(d) and limit(d) in each byte of a word: the vector kernels broadcast a word from memory with a load
  // alone, where a byte broadcast also takes the shuffle unit their lookups are bound by.
  std::array<std::uint32_t, 3> shift_word{};
  std::array<std::uint32_t, 3> limit_word{};
  std::array<double, 8> values{};

  std::uint8_t shift(std::size_t d) const { return static_cast<std::uint8_t>(shift_word[d]); }
  std::uint8_t limit(std::size_t d) const { return static_cast<std::uint8_t>(limit_word[d]); }
  // Level d low for bytes v with (v - shift_d) mod 256 below limit_d.
  void set_test(std::size_t d, std::uint8_t shift_d, std::uint8_t limit_d) {
    shift_word[d] = shift_d * 0x01010101u;
    limit_word[d] = limit_d * 0x01010101u;
  }

  // The index of the value taken at a point whose lane rows read `byte_at(row)`.
  template <class ByteAt>
  std::size_t index_at(ByteAt&& byte_at) const {
    std::size_t idx = 0;
    for (std::size_t d = 0; d < 3; ++d) {
      const auto x = static_cast<std::uint8_t>(byte_at(row[d]) - shift(d));
      idx |= static_cast<std::size_t>(x < limit(d)) << d;
    }
    return idx;
  }
};

// Sets level d of `step` to read lane row `row` and be low exactly on the cells u where low[u] is non-zero:
// the missing cell 0 or not, and a prefix 1..t of the others. False when the cells have another form or t
// needs more than a byte.
bool set_level_from_mask(StepCode& step, std::size_t d, std::uint32_t row, std::span<const std::uint8_t> low);

// A tree as a step over model bins (lane row = model axis): level d is split d, low when the code is at or
// below bin_le and, for the missing code 0, exactly with missing_left; value l is alpha x leaf l in f64.
// Nothing for a tree of more than three levels or a test without a one-byte form (bin_le 255 with
// missing_left).
std::optional<StepCode> tree_step(float alpha, const engine::ObliviousTree& tree);

// The boxes of a factored triple as steps over merged cells, lane row = raw feature id, in box order. Nothing
// when a box's low cells are not the missing cell (or not) followed by a prefix of the finite cells, or when
// a mask is longer than a byte can address: such a triple is evaluated box by box.
std::optional<std::vector<StepCode>> triple_steps(const FactoredTriple& triple);

// The steps with those whose level tests are the same made one: the same tests in another level order (the
// value index bits permuted to match), a never-low level matching any other never-low level whatever its row
// and shift. The first step of each such run keeps its place and levels; its value at each index becomes its
// own value plus the others' values there, added one after another in list order. A sum over the merged
// steps is then the same terms added in another grouping, with as many additions in all, each partial sum a
// sum of some of the terms the unmerged steps add; a step with no twin is kept bit for bit, so a list without
// twins comes out unchanged. In place; checks for cancellation along the way.
void merge_identical_steps(std::vector<StepCode>& steps);

// For each lane i below STEP_LANES: acc[i] += values[index at lane i] for each step in list order, the
// additions of one lane made one after another exactly as a plain loop makes them. `lanes` holds every row a
// step reads (row r at lanes + r * STEP_LANES); `acc` has STEP_LANES entries, the starting values in, the
// sums out.
void sum_steps(std::span<const StepCode> steps, const std::uint8_t* lanes, std::span<double> acc);

// The cells of a table of up to three axes of at most 256 cells each, in row-major blocks of STEP_LANES, each
// block's coordinates laid out in lane rows (row p = position p) for sum_steps. Rows of positions the table
// lacks stay 0, where only never-low levels (limit 0) read them.
class CellBlocks {
 public:
  // Nothing for more than three axes, or an extent of 0 or beyond a byte.
  static std::optional<CellBlocks> over(std::span<const std::uint32_t> shape);

  std::uint64_t cells() const { return cells_; }
  // Lays out the next block and returns its size, 0 after the last block. Lanes past the size hold what they
  // held.
  std::size_t next();
  // The flat index of the first cell of the block laid out last.
  std::uint64_t start() const { return start_; }
  const std::uint8_t* lanes() const { return lanes_.data(); }

 private:
  CellBlocks() = default;

  alignas(64) std::array<std::uint8_t, 3 * STEP_LANES> lanes_{};
  std::array<std::uint32_t, 3> shape_{};
  std::array<std::uint32_t, 3> coord_{};
  std::size_t rank_ = 0;
  std::uint64_t cells_ = 1;
  std::uint64_t start_ = 0;
  std::uint64_t next_start_ = 0;
};

// Adds the steps into every cell of a dense table, the steps' lane rows being the table's coordinates (row
// p = position p): the cells in row-major blocks of STEP_LANES, each cell taking the steps' values one after
// another in list order, exactly as adding the steps one by one gives it (cell = value + cell), with a check for
// cancellation between pieces. False, and the table untouched, for a sparse table or a shape CellBlocks does
// not lay out.
bool add_steps_in_lanes(std::span<const StepCode> steps, Tensor& t);

// Which kernel the lane loops (sum_steps, and the tree masses of explain/tree_mass.h) use: the portable
// loop, or the lanes in AVX2 or AVX-512 registers. All give the same bits; the last two only where the
// processor has them.
enum class LaneKernel : std::uint8_t { Portable, Avx2, Avx512 };
bool lane_kernel_available(LaneKernel kernel);
// The fastest kernel this processor has.
LaneKernel fastest_lane_kernel();
void sum_steps_with(LaneKernel kernel, std::span<const StepCode> steps, const std::uint8_t* lanes,
                    std::span<double> acc);

}  // namespace kelvarion::explain
