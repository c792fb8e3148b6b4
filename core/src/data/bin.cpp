#include "data/bin.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELVARION_BIN_AVX2 1
#else
#define KELVARION_BIN_AVX2 0
#endif

#include "data/bin_kernel.h"
#include "data/grid.h"
#include "error.h"
#include "util/cancel.h"
#include "util/cpu.h"
#include "util/checked.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::data::bin {

std::uint8_t bin(const BorderGrid& grid, float value) {
  if (std::isnan(value)) return grid.missing_bin;
  // First border not below the value: its position is the number of borders strictly below it.
  const auto k = static_cast<std::size_t>(std::lower_bound(grid.borders.begin(), grid.borders.end(), value) -
                                          grid.borders.begin());
  if (k > 254) fail_internal("bin index exceeded u8 (borders.len() > 253?)");
  return static_cast<std::uint8_t>(k + 1);
}

namespace {

// A grid of at most 254 borders never gives a code above 255, so its codes need no check.
constexpr std::size_t UNCHECKED_BORDERS = 254;

// Over strictly ascending borders every search finds the same position: the number of borders strictly
// below the value. The fast kernels rely on it; any other grid keeps the reference search.
bool fast_kernels_apply(const BorderGrid& grid) {
  const std::vector<float>& b = grid.borders;
  if (b.size() > UNCHECKED_BORDERS) return false;
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (!(b[i - 1] < b[i])) return false;
  }
  return b.size() != 1 || !std::isnan(b[0]);
}

void code_reference(std::span<const float> values, const BorderGrid& grid, std::uint8_t* out) {
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = bin(grid, values[i]);
}

// The binary search whose range halves the same number of times for every value of one grid, so that a
// block of values is searched in lockstep: their independent loads overlap instead of each waiting for the
// one before, and each step's choice is a conditional move (the block's fixed trip counts leave the compiler
// no branch to prefer).
constexpr std::size_t SEARCH_BLOCK = 8;

void code_block(const float* borders, std::size_t n_borders, std::uint8_t missing, const float* v,
                std::uint8_t* out) {
  std::array<std::size_t, SEARCH_BLOCK> base{};
  if (n_borders > 0) {
    for (std::size_t n = n_borders; n > 1;) {
      const std::size_t half = n / 2;
      for (std::size_t k = 0; k < SEARCH_BLOCK; ++k) {
        base[k] = borders[base[k] + half - 1] < v[k] ? base[k] + half : base[k];
      }
      n -= half;
    }
    for (std::size_t k = 0; k < SEARCH_BLOCK; ++k) base[k] += static_cast<std::size_t>(borders[base[k]] < v[k]);
  }
  for (std::size_t k = 0; k < SEARCH_BLOCK; ++k) {
    // A NaN is above no border, so its search is harmless; the select puts the missing code in place.
    out[k] = std::isnan(v[k]) ? missing : static_cast<std::uint8_t>(base[k] + 1);
  }
}

void code_portable(std::span<const float> values, const BorderGrid& grid, std::uint8_t* out) {
  const float* borders = grid.borders.data();
  const std::size_t n_borders = grid.borders.size();
  const std::uint8_t missing = grid.missing_bin;
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + SEARCH_BLOCK <= n; i += SEARCH_BLOCK) code_block(borders, n_borders, missing, values.data() + i, out + i);
  if (i < n) {
    // The tail padded with NaN, whose codes are dropped.
    std::array<float, SEARCH_BLOCK> tail;
    tail.fill(std::numeric_limits<float>::quiet_NaN());
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(i), values.end(), tail.begin());
    std::array<std::uint8_t, SEARCH_BLOCK> codes;
    code_block(borders, n_borders, missing, tail.data(), codes.data());
    std::copy(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n - i), out + i);
  }
}

#if KELVARION_BIN_AVX2
// Borders in groups of eight, padded with +inf (which no value is above) so that the last group always ends
// above every value; and the last border of each group, padded the same way. The groups wholly below a value are
// counted first, then the borders below it inside the next group.
constexpr std::size_t GROUP = 8;
constexpr std::size_t MAX_GROUPS = UNCHECKED_BORDERS / GROUP + 1;  // 32

template <std::size_t SUMMARY_VECS>
__attribute__((target("avx2,popcnt"))) void code_groups(std::span<const float> values, const float* groups,
                                                        const float* summary, std::uint8_t missing,
                                                        std::uint8_t* out) {
  __m256 sum[SUMMARY_VECS];
  for (std::size_t j = 0; j < SUMMARY_VECS; ++j) sum[j] = _mm256_loadu_ps(summary + GROUP * j);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    const __m256 vv = _mm256_set1_ps(v);
    unsigned g = 0;
    for (std::size_t j = 0; j < SUMMARY_VECS; ++j) {
      g += static_cast<unsigned>(
          __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(sum[j], vv, _CMP_LT_OQ)))));
    }
    const __m256 group = _mm256_loadu_ps(groups + GROUP * g);
    const unsigned k = static_cast<unsigned>(GROUP) * g +
                       static_cast<unsigned>(__builtin_popcount(
                           static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(group, vv, _CMP_LT_OQ)))));
    out[i] = std::isnan(v) ? missing : static_cast<std::uint8_t>(k + 1);
  }
}

void code_avx2(std::span<const float> values, const BorderGrid& grid, std::uint8_t* out) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  const std::size_t n_groups = grid.borders.size() / GROUP + 1;
  std::array<float, MAX_GROUPS * GROUP> groups;
  std::array<float, MAX_GROUPS> summary;
  groups.fill(INF);
  summary.fill(INF);
  std::copy(grid.borders.begin(), grid.borders.end(), groups.begin());
  for (std::size_t g = 0; g < n_groups; ++g) summary[g] = groups[GROUP * g + GROUP - 1];
  switch ((n_groups + GROUP - 1) / GROUP) {
    case 1: code_groups<1>(values, groups.data(), summary.data(), grid.missing_bin, out); break;
    case 2: code_groups<2>(values, groups.data(), summary.data(), grid.missing_bin, out); break;
    case 3: code_groups<3>(values, groups.data(), summary.data(), grid.missing_bin, out); break;
    default: code_groups<4>(values, groups.data(), summary.data(), grid.missing_bin, out); break;
  }
}
#endif

BinKernel fastest_kernel() {
  static const BinKernel best = bin_kernel_available(BinKernel::Avx2) ? BinKernel::Avx2 : BinKernel::Portable;
  return best;
}

}  // namespace

bool bin_kernel_available(BinKernel kernel) {
  switch (kernel) {
    case BinKernel::Reference:
    case BinKernel::Portable: return true;
    case BinKernel::Avx2:
#if KELVARION_BIN_AVX2
      return util::cpu_has_avx2();
#else
      return false;
#endif
  }
  return false;
}

namespace {

// Values a task codes at a time: a long column is coded in parallel chunks within a pool's call (a value's code
// depends on the value alone).
constexpr std::size_t CODE_CHUNK = std::size_t{1} << 17;

void code_with(BinKernel kernel, std::span<const float> values, const BorderGrid& grid, std::uint8_t* out) {
#if KELVARION_BIN_AVX2
  if (kernel == BinKernel::Avx2) {
    code_avx2(values, grid, out);
    return;
  }
#endif
  if (kernel == BinKernel::Portable) {
    code_portable(values, grid, out);
    return;
  }
  code_reference(values, grid, out);
}

}  // namespace

std::vector<std::uint8_t> bin_values_with(BinKernel kernel, std::span<const float> values, const BorderGrid& grid) {
  if (!bin_kernel_available(kernel)) fail_internal("bin kernel unavailable on this processor");
  std::vector<std::uint8_t> codes = util::alloc_vec<std::uint8_t>(values.size(), "bin codes");
  if (values.empty()) return codes;
  if (!fast_kernels_apply(grid)) kernel = BinKernel::Reference;
  const std::size_t n = values.size();
  // Serving (a call not run through a pool) keeps to its calling thread.
  const bool parallel = n >= 2 * CODE_CHUNK && util::on_pool();
  util::for_each_chunk(n, CODE_CHUNK, parallel, [&](std::size_t, std::size_t begin, std::size_t end) {
    code_with(kernel, values.subspan(begin, end - begin), grid, codes.data() + begin);
  });
  return codes;
}

std::vector<std::uint8_t> bin_values(std::span<const float> values, const BorderGrid& grid) {
  return bin_values_with(fastest_kernel(), values, grid);
}

std::uint32_t numeric_feature_index(std::size_t j) {
  return util::checked_cast<std::uint32_t>(j, "feature index exceeded u32");
}

namespace {

// bin_columns, releasing column j's storage in `owned` (when given: the same columns) once it is coded.
BinnedMatrix bin_columns_releasing(std::span<const std::vector<float>> columns,
                                   std::optional<std::span<const float>> weights, const BinConfig& config,
                                   std::uint64_t seed, std::vector<std::vector<float>>* owned) {
  config.validate();
  const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
  for (const auto& c : columns) {
    if (c.size() != n_rows) throw PbError::shape_mismatch("feature columns have unequal lengths");
  }
  if (weights && weights->size() != n_rows) {
    throw PbError::shape_mismatch(util::str("weight len ", weights->size(), " != n_rows ", n_rows));
  }
  if (n_rows > std::numeric_limits<std::uint32_t>::max()) {
    throw PbError::invalid_input("more than u32::MAX rows is out of scope for v1");
  }

  BinnedMatrix out;
  out.columns = util::alloc_vec<std::vector<std::uint8_t>>(columns.size(), "binned columns");
  out.grids = util::alloc_vec<BorderGrid>(columns.size(), "binned grids");
  // Each task writes only its own slot; the pool reports the lowest failing column's error. A column takes
  // long on many rows: the calling thread takes a request to stop while it waits for the others. Each column
  // runs isolated, so that a thread waiting for one of its parallel passes never takes a whole other column.
  util::parallel_long_tasks(columns.size(), [&](std::size_t j) {
    util::check_cancel();
    util::isolated([&] {
      const std::uint32_t feature = numeric_feature_index(j);
      BorderGrid grid = grid::build_grid(columns[j], weights, config, seed, feature);
      out.columns[j] = bin_values(columns[j], grid);
      out.grids[j] = std::move(grid);
      if (owned != nullptr) std::vector<float>().swap((*owned)[j]);
    });
  });
  util::reserve_vec(out.provenance, columns.size(), "binned provenance");
  for (std::size_t j = 0; j < columns.size(); ++j) {
    out.provenance.push_back({FeatureId{static_cast<std::uint32_t>(j)}, AxisKind::numeric()});
  }
  out.n_rows = static_cast<std::uint32_t>(n_rows);
  return out;
}

}  // namespace

BinnedMatrix bin_columns(std::span<const std::vector<float>> columns, std::optional<std::span<const float>> weights,
                         const BinConfig& config, std::uint64_t seed) {
  return bin_columns_releasing(columns, weights, config, seed, nullptr);
}

BinnedMatrix bin_owned_columns(std::vector<std::vector<float>>&& columns, std::optional<std::span<const float>> weights,
                               const BinConfig& config, std::uint64_t seed) {
  return bin_columns_releasing(columns, weights, config, seed, &columns);
}

}  // namespace kelvarion::data::bin
