// Deterministic draws: every random choice of a fit is a pure function of the seed, a per-purpose salt and
// small indices, so results never depend on thread scheduling. PCG64 serves where a stream is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pcg_random.hpp>

namespace kelvarion::util {

inline constexpr std::uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t MIX_MUL_1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t MIX_MUL_2 = 0x94D049BB133111EBULL;

inline constexpr std::uint64_t SALT_BOOST = 0x7EB08EDA39C9CB72ULL;
inline constexpr std::uint64_t SALT_COLSAMPLE = 0xFAC23B68E7272DC8ULL;
inline constexpr std::uint64_t SALT_VALIDATION = 0xBA1A82D6040C1381ULL;
inline constexpr std::uint64_t SALT_DART = 0x3B69F3FBCA42480FULL;
inline constexpr std::uint64_t SALT_CAT = 0xBCB9652190787C9DULL;
inline constexpr std::uint64_t SALT_GRID = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t SALT_QUANT = 0x3E08D64756AEB12BULL;
inline constexpr std::uint64_t SALT_SPLIT_NOISE = 0x7C11AC8EAD5D6256ULL;

// The SplitMix64 finaliser.
constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * MIX_MUL_1;
  z = (z ^ (z >> 27)) * MIX_MUL_2;
  return z ^ (z >> 31);
}

constexpr std::uint64_t draw_key(std::uint64_t seed, std::uint64_t salt, std::uint64_t stream, std::uint64_t index) {
  return mix(index * MIX_MUL_2 ^ (seed ^ salt ^ stream * GOLDEN_GAMMA));
}

// Uniform in (0, 1]: never 0, so its logarithm is finite.
constexpr double unit_from_mix(std::uint64_t k) { return static_cast<double>((k >> 11) + 1) * 0x1.0p-53; }

// PCG64 (128-bit LCG state, XSL-RR output) seeded from a 64-bit value by the standard expansion: eight
// outputs of a 64-bit LCG with the PCG32 output step give 32 bytes, state then increment (forced odd).
pcg64 pcg64_from_seed(std::uint64_t s);

// Partial Fisher-Yates over 0..n-1: for i < k, swap place i with place i + (r mod (n - i)), r one output each.
// Returns the first k indices in shuffled order. The plain remainder keeps the stream as specified.
std::vector<std::uint32_t> partial_shuffle(pcg64& rng, std::uint32_t n, std::uint32_t k);

}  // namespace kelvarion::util
