// What the processor offers beyond the baseline the code is built for. Kernels that have a faster form for
// such a processor compute the same bits in either form.
#pragma once

namespace kelvarion::util {

// True when the processor runs AVX2 instructions (checked once).
inline bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace kelvarion::util
