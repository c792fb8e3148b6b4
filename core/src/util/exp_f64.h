// The f64 exponential of the values that enter a model or an export (relativities, reanchoring), the same bits
// on every machine: the C libraries compute it with or without fused multiply-adds depending on the processor,
// which moves the last bit of some results.
#pragma once

namespace kelvarion::util {

// e^x rounded as the fused form of the common table-driven algorithm rounds it (the x86-64 C library's result
// on a processor with FMA), for every double: NaN gives a quiet NaN of the same payload, -inf gives +0, +inf
// gives +inf, results below the normal range are subnormals rounded once, and overflow gives +inf. The fused
// steps are written with std::fma, exact on every processor (in hardware or in the C library's software form).
// Processors with FMA instructions (at the AVX2 level of util/cpu.h) run them in line; the others call std::fma.
double exp_f64(double x);

// The form that calls std::fma, whatever the processor (for tests).
double exp_f64_portable(double x);

}  // namespace kelvarion::util
