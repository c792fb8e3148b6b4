// The f64 natural logarithm of the values that enter a model (initial scores, reanchoring), the same bits on
// every machine: the C libraries compute it with or without fused multiply-adds depending on the processor,
// which moves the last bit of some results.
#pragma once

namespace kelvarion::util {

// ln x rounded as the fused form of the common table-driven algorithm rounds it (the x86-64 C library's
// result on a processor with FMA), for every double: +0 and -0 give -inf, +inf gives +inf, NaN gives the
// same NaN quieted, a negative x gives the NaN that x86-64 makes for 0/0. Processors with FMA instructions
// (at the AVX2 level of util/cpu.h) run them in line; the others call std::fma, exact everywhere.
double log_f64(double x);

// The form that calls std::fma, whatever the processor (for tests).
double log_f64_portable(double x);

}  // namespace kelvarion::util
