/*
 * Computes e^x in f64 with a 128-entry table of powers 2^(i/128) and a short polynomial for e^r.
 * exp_steps splits x into k steps of ln 2 / 128 plus a remainder r, reads the table pair for k mod
 * 128, builds the scale by adding k into the exponent bits, and joins scale and polynomial with
 * one fused multiply-add. Inputs with 512 <= |x| < 1024 finish in exp_edge, which keeps the scale
 * in range and rounds subnormal results once. exp_f64 chooses once per process between an
 * FMA-targeted instance of exp_steps and the std::fma instance, and exp_f64_portable always runs
 * the latter.
 */
#include "util/exp_f64.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/cpu.h"

namespace kelvarion::util {

namespace {

// e^x = 2^(k/128) * e^r with k = round(x * 128 / ln 2) and |r| <= ln 2 / 256; e^r - 1 by a degree-5 polynomial.
constexpr int TABLE_BITS = 7;
constexpr std::uint64_t TABLE_SIZE = 1u << TABLE_BITS;
// Multiplying by this expresses x in units of ln 2 / 128, so its nearest integer is the k of the
// comment above.
constexpr double INV_LN2_N = 0x1.71547652b82fep+7;
// Adding 1.5 * 2^52 to a value far below 2^51 in size rounds it to an integer and leaves that
// integer, in two's complement, in the low mantissa bits; subtracting it again gives the rounded k
// as a double.
constexpr double SHIFT = 0x1.8p52;
// -ln 2 / 128 in two parts; the high part has trailing zeros so that k times it is exact.
constexpr double NEG_LN2_HI_N = -0x1.62e42fefa0000p-8;
// The rest of -ln 2 / 128 that the high part drops, applied in a second fused step so that r keeps
// bits a single product would lose.
constexpr double NEG_LN2_LO_N = -0x1.cf79abc9e3b3ap-47;
// C2 to C5 multiply r^2 to r^5; the r term has coefficient 1 and is added directly.
constexpr double C2 = 0x1.ffffffffffdbdp-2;
constexpr double C3 = 0x1.555555555543cp-3;
constexpr double C4 = 0x1.55555cf172b91p-5;
constexpr double C5 = 0x1.1111167a4d017p-7;

// Pairs for i < 128: the relative error of the f64 rounding of 2^(i/128) (as an f64), then that rounding's
// bits less i << 45, so that adding k << 45 puts k / 128 into the exponent.
constexpr std::uint64_t TABLE[2 * TABLE_SIZE] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};

double as_double(std::uint64_t u) { return std::bit_cast<double>(u); }

// |x| in [512, 1024): the scale 2^(k/128) may leave the normal range, so it is taken 2^1009 too small (k > 0)
// or 2^1022 too large (k < 0) and scaled back after the sum. A subnormal result is rounded once, by adding 1
// in two parts before the final scaling.
double exp_edge(double tmp, std::uint64_t sbits, std::uint64_t ki) {
  // The low 32 bits of ki hold k in two's complement, so bit 31 set means k < 0; here |k| stays
  // far below 2^31.
  if ((ki & 0x80000000u) == 0) {
    // k > 0: lowering the exponent field by 1009 keeps the scale finite; the later multiply by
    // 2^1009 then overflows to +inf where the true result does.
    sbits -= 1009ull << 52;
    const double scale = as_double(sbits);
    return 0x1p1009 * std::fma(scale, tmp, scale);
  }
  // k < 0: raising the exponent field by 1022 keeps the scale normal; the final multiply by
  // 2^-1022 brings it back.
  sbits += 1022ull << 52;
  const double scale = as_double(sbits);
  const double st = scale * tmp;
  double y = scale + st;
  // y < 1 means the scaled result is subnormal, where the final multiply would round a second
  // time, so the sum is redone around 1.0 first.
  if (y < 1.0) {
    // The rounding error of scale + st, recovered exactly.
    double lo = scale - y + st;
    const double hi = 1.0 + y;
    // Adds the rounding error of 1.0 + y, so hi + lo carries the whole sum.
    lo = 1.0 - hi + y + lo;
    // In [1, 2) doubles are spaced 2^-52, which times 2^-1022 is the subnormal spacing, so this is
    // the one rounding; subtracting 1 and the final multiply are exact.
    y = (hi + lo) - 1.0;
    if (y == 0.0) y = 0.0;  // never -0
  }
  return 0x1p-1022 * y;
}

// The algorithm, inlined into each form below.
[[gnu::always_inline]] inline double exp_steps(double x) {
  const std::uint64_t ix = std::bit_cast<std::uint64_t>(x);
  // The 11-bit exponent field of |x|.
  std::uint32_t abstop = static_cast<std::uint32_t>(ix >> 52) & 0x7ff;
  // Outside 2^-54 <= |x| < 512 (exponent fields 0x3c9 to 0x407).
  if (abstop - 0x3c9u >= 0x3fu) {
    if (abstop < 0x3c9u) return 1.0 + x;  // e^x rounds to 1 + x
    if (abstop >= 0x409u) {               // |x| >= 1024, inf or NaN
      // -inf needs its own test, since the next one would send it to 1 + x and give -inf.
      if (ix == std::bit_cast<std::uint64_t>(-std::numeric_limits<double>::infinity())) return 0.0;
      // 1 + x gives +inf for +inf and a quiet NaN with the same payload for NaN.
      if (abstop >= 0x7ffu) return 1.0 + x;
      // Finite |x| >= 1024: the sign alone decides between underflow to +0 and overflow to +inf.
      return (ix >> 63) != 0 ? 0.0 : std::numeric_limits<double>::infinity();
    }
    // Zero marks this case for the edge path after the polynomial.
    abstop = 0;  // 512 <= |x| < 1024
  }
  // Example: x = 1 gives x * 128 / ln 2 near 184.66, so k = 185.
  const double kd_shifted = std::fma(x, INV_LN2_N, SHIFT);
  const std::uint64_t ki = std::bit_cast<std::uint64_t>(kd_shifted);
  const double kd = kd_shifted - SHIFT;
  // r = x - k ln 2 / 128; for x = 1 it is near -0.00181, within the bound ln 2 / 256.
  double r = std::fma(kd, NEG_LN2_HI_N, x);
  r = std::fma(kd, NEG_LN2_LO_N, r);
  // ki % 128 is k mod 128 even for negative k, as the low bits are two's complement; for k = 185
  // this is 57, the pair at 114 and 115.
  const std::uint64_t idx = 2 * (ki % TABLE_SIZE);
  const double tail = as_double(TABLE[idx]);
  // Only the low 19 bits of ki survive the shift, so the SHIFT bits drop out; for k = 185 the
  // exponent rises by 1 and the scale is 2^(185/128), near 2.7232, and times e^r near 0.99819 the
  // result is near 2.7183.
  const std::uint64_t sbits = TABLE[idx + 1] + (ki << (52 - TABLE_BITS));
  const double r2 = r * r;
  // tail + r + r2 (C2 + r C3) + r2^2 (C4 + r C5), summed in this order.
  const double low = std::fma(std::fma(r, C3, C2), r2, tail + r);
  // tmp approximates e^r - 1 with the table entry's relative error folded in.
  const double tmp = std::fma(r2 * r2, std::fma(r, C5, C4), low);
  if (abstop == 0) return exp_edge(tmp, sbits, ki);
  const double scale = as_double(sbits);
  // scale * (1 + tmp) with a single rounding.
  return std::fma(scale, tmp, scale);
}

#if defined(__x86_64__)
// The same operations with the processor's fused multiply-add in place of the library's std::fma call.
__attribute__((target("fma"))) double exp_fma(double x) { return exp_steps(x); }
#endif

}  // namespace

double exp_f64_portable(double x) { return exp_steps(x); }

double exp_f64(double x) {
#if defined(__x86_64__)
  // cpu_has_fma is called once, on the first call; the static's initialisation is thread-safe in
  // C++.
  static const bool fma = cpu_has_fma();
  if (fma) return exp_fma(x);
#endif
  return exp_steps(x);
}

}  // namespace kelvarion::util
