/*
 * Decides which kernels may run: the processor is probed once through the compiler's feature
 * tests, and KELVARION_CPU is read once into a cached setting that can only lower that level. The
 * answers sit behind function-local statics, so the level found at the first call holds for the
 * whole process.
 */
#include "util/cpu.h"

#include <cstdlib>
#include <string>

#include "error.h"

namespace kelvarion::util {

namespace {

#if defined(__x86_64__)
// AVX2 with the population count that its kernels use; AVX-512 as foundation, byte/word, doubleword/quadword
// and vector-length extensions together.
CpuLevel detect_level() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    return CpuLevel::Avx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return CpuLevel::Avx2;
  return CpuLevel::Baseline;
}

bool detect_vbmi2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vbmi2");
}

bool detect_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}
#else
// Other processors run the portable forms.
CpuLevel detect_level() { return CpuLevel::Baseline; }
bool detect_vbmi2() { return false; }
bool detect_fma() { return false; }
#endif

struct Setting {
  CpuLevel level = CpuLevel::Baseline;
  std::string error;  // non-empty when KELVARION_CPU names no level
};

// A malformed value is kept as a message rather than thrown here, so cpu_level throws it at each
// call while cpu_hardware_level still answers.
Setting read_setting() {
  Setting s;
  s.level = cpu_hardware_level();
  const char* raw = std::getenv("KELVARION_CPU");
  if (raw == nullptr || *raw == '\0') return s;
  const std::optional<CpuLevel> cap = parse_cpu_level(raw);
  if (!cap) {
    s.error = std::string("KELVARION_CPU=\"") + raw +
              "\" names no processor level; use avx512, avx2 or baseline, or leave it unset for the processor's best";
    return s;
  }
  // The enum order makes the cap a minimum: Avx2 hardware with KELVARION_CPU=avx512 stays Avx2,
  // while Avx512 hardware with avx2 drops to Avx2.
  if (*cap < s.level) s.level = *cap;
  return s;
}

const Setting& setting() {
  static const Setting s = read_setting();
  return s;
}

}  // namespace

std::string_view cpu_level_name(CpuLevel level) {
  switch (level) {
    case CpuLevel::Baseline: return "baseline";
    case CpuLevel::Avx2: return "avx2";
    case CpuLevel::Avx512: return "avx512";
  }
  // Reached only for a value outside the three enumerators.
  return "baseline";
}

std::optional<CpuLevel> parse_cpu_level(std::string_view text) {
  for (const CpuLevel level : {CpuLevel::Baseline, CpuLevel::Avx2, CpuLevel::Avx512}) {
    if (text == cpu_level_name(level)) return level;
  }
  return std::nullopt;
}

CpuLevel cpu_hardware_level() {
  static const CpuLevel level = detect_level();
  return level;
}

CpuLevel cpu_level() {
  const Setting& s = setting();
  if (!s.error.empty()) throw PbError::invalid_config(s.error);
  return s.level;
}

bool cpu_has_avx512_vbmi2() {
  // VBMI2 counts only when the capped level reaches AVX-512, so a cap of avx2 turns it off as
  // well.
  static const bool yes = cpu_has_avx512() && detect_vbmi2();
  return yes;
}

bool cpu_has_fma() {
  static const bool yes = cpu_has_avx2() && detect_fma();
  return yes;
}

}  // namespace kelvarion::util
