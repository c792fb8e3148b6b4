// Which instruction set the kernels may use: the processor's best, capped for the whole process by the
// environment variable KELVARION_CPU (avx512, avx2 or baseline), so that a result of another machine can be
// reproduced here. Every run-time dispatch asks this module; the faster forms compute the same bits as the
// portable ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvarion::util {

enum class CpuLevel : std::uint8_t { Baseline, Avx2, Avx512 };

// "baseline", "avx2" or "avx512".
std::string_view cpu_level_name(CpuLevel level);

// The level a value of KELVARION_CPU names; nullopt for a value that names none.
std::optional<CpuLevel> parse_cpu_level(std::string_view text);

// The best level this processor runs, whatever the cap.
CpuLevel cpu_hardware_level();

// The level in force: the processor's best, capped by KELVARION_CPU (read once per process; a cap above
// what the processor has gives what it has). An unset or empty variable caps nothing; any other value that
// names no level throws an invalid-config PbError at every call.
CpuLevel cpu_level();

// The questions the dispatch sites ask, each answered under the cap and kept after the first answer.
inline bool cpu_has_avx2() {
  static const bool yes = cpu_level() >= CpuLevel::Avx2;
  return yes;
}

inline bool cpu_has_avx512() {
  static const bool yes = cpu_level() >= CpuLevel::Avx512;
  return yes;
}

// The AVX-512 level and the byte compress of AVX-512 VBMI2, which not every AVX-512 processor has.
bool cpu_has_avx512_vbmi2();

// The AVX2 level and x86 fused multiply-add instructions (which every AVX2 processor made so far has), for
// kernels whose exact std::fma would otherwise be a library call.
bool cpu_has_fma();

}  // namespace kelvarion::util
