// What the processor offers beyond the baseline the code is built for. Kernels that have a faster form for
// such a processor compute the same bits in either form.
#pragma once

namespace kelvarion::util {

// True when the processor runs AVX2 instructions (checked once).
inline bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// True when the processor runs the AVX-512 foundation, byte/word, doubleword/quadword and vector-length
// instructions (checked once).
inline bool cpu_has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  return yes;
}

// cpu_has_avx512 and the byte compress of AVX-512 VBMI2 (checked once).
inline bool cpu_has_avx512_vbmi2() {
  static const bool yes = cpu_has_avx512() && __builtin_cpu_supports("avx512vbmi2");
  return yes;
}

}  // namespace kelvarion::util
