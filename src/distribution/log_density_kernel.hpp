// The log density's kernel, included by log_density.cpp (portable) and log_density_fma.cpp
// (-mfma) inside a namespace of their own. The two builds differ only in the products' error
// terms, which are exact in both: their results are the same bits.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "distribution/log_density.hpp"

namespace nig_log_density {
namespace NIG_LOG_DENSITY_VARIANT {

#if defined(__FMA__) || defined(__ARM_FEATURE_FMA)
inline Pair product(double x, double y) {
  const double p = x * y;
  return {p, std::fma(x, y, -p)};
}
#else
inline Pair product(double x, double y) { return two_product(x, y); }
#endif

// Where (x - loc) / scale overflows though x is finite, the density's asymptotic form in logs:
// with |z| beyond the doubles, s = |z|, e^t K1(t) = sqrt(pi / (2 t)) and the exponent is
// gamma - (a -+ b)|z| to far below an ulp. Half of x - loc cannot overflow.
[[gnu::cold]] inline double far_log_density(const LogDensity& d, double x) {
  const double half = std::fabs(0.5 * x - 0.5 * d.loc);
  const double log_z = std::log(half) + std::log(2.0) - std::log(d.scale);
  const double rate = x > d.loc ? d.a - d.b : d.a + d.b;
  // Finite only where rate |z| is, so only where rate < 1: rate * half does not overflow.
  const double decay = (rate * half) / d.scale * 2;
  return d.constant[0].hi + 0.5 * std::log(pi / 2) - 1.5 * log_z + d.gamma - decay;
}

// Plain double, for |z| beyond 2^300 and a beyond 2^300.
[[gnu::cold]] inline double plain_log_density(const LogDensity& d, double z, double z_low) {
  if (std::isnan(z)) return z;
  if (std::isinf(z)) return -INFINITY;
  const double s = hypot_one(z);
  const double t = d.a * s;
  const bool small = t < 1;
  const double shift = z_low * (d.b - d.a * (z / s));
  const Pair log_s = split_log(s);
  // The terms summed as pairs, as in the full form: each is of order log s or log a, several
  // hundred where a tiny a's window reaches beyond 2^300, and their roundings would add up to
  // the noise of the tails' nodes there. The constant's low part holds log a's (up to 0.17).
  const Pair& c = d.constant[small];
  const double power = small ? 2.0 : 1.5;
  const Pair sum1 = two_sum(c.hi, -power * log_s.hi);
  const Pair sum2 = two_sum(sum1.hi, scaled_k1_log(t));
  const double e = exponent(d.a, d.b, d.gamma, z, s) + shift;
  if (!std::isfinite(e)) return e;  // -inf where the decay times |z| leaves the doubles
  const Pair sum3 = two_sum(sum2.hi, e);
  return sum3.hi + (((sum3.lo + sum2.lo + sum1.lo) + c.lo) - power * log_s.lo);
}

// The log density as an unevaluated sum hi + lo, lo 0 where it is formed in plain double.
inline Pair log_density_parts(const LogDensity& d, double x) {
  // z = (x - loc) / scale rounds, and near the mode of a narrow shape the log density moves by
  // its slope times z's rounding, more than its own ulp: the rounding is kept exactly (two-sum
  // and the remainder of the division) and added to first order. The product by 1 / scale is
  // an ulp or so further from the quotient, which the remainder takes too; the quotient only
  // where 1 / scale overflows.
  const double diff = x - d.loc;
  const double back = diff - x;
  const double diff_low = (x - (diff - back)) + (-d.loc - back);
  const bool finite_inverse = std::isfinite(d.inverse_scale);
  const double z = finite_inverse ? diff * d.inverse_scale : diff / d.scale;
  if (std::isinf(z) && std::isfinite(x)) return {far_log_density(d, x), 0.0};
  const Pair zs = product(z, d.scale);
  const double remainder = ((diff - zs.hi) - zs.lo) + diff_low;
  double z_low = finite_inverse ? remainder * d.inverse_scale : remainder / d.scale;
  if (!std::isfinite(z_low)) z_low = 0;
  if (d.plain_shape || !(std::fabs(z) < 0x1p300)) return {plain_log_density(d, z, z_low), 0.0};

  // s = sqrt(1 + z^2) as s + s_lo.
  const Pair zz = product(z, z);
  const Pair q = two_sum(1.0, zz.hi);
  const double s = std::sqrt(q.hi);
  const Pair ss = product(s, s);
  const double inverse_s = 1 / s;
  const double s_lo = 0.5 * (((q.hi - ss.hi) - ss.lo) + (q.lo + zz.lo)) * inverse_s;
  // The exponent gamma + b z - a s, exact but for the last rounding of its low part.
  const Pair bz = product(d.b, z), as = product(d.a, s);
  const Pair sum_bz_as = two_sum(bz.hi, -as.hi);
  const Pair e = two_sum(d.gamma, sum_bz_as.hi);
  const double e_lo = e.lo + sum_bz_as.lo + (d.gamma_lo + bz.lo - as.lo - d.a * s_lo);
  const double t = as.hi;
  const bool small = t < 1;
  const double power = small ? 2.0 : 1.5;  // 1 + p
  // (1 + p) log s: the high part (1 + p) k ln2_hi is exact.
  const Pair log_s = split_log(s);
  const double log_s_lo = log_s.lo + s_lo * inverse_s;
  const Pair& c = d.constant[small];
  const Pair sum1 = two_sum(c.hi, e.hi);
  const Pair sum2 = two_sum(sum1.hi, -power * log_s.hi);
  const Pair sum3 = two_sum(sum2.hi, scaled_k1_log(t));
  const double shift = z_low * (d.b - d.a * (z * inverse_s));
  return {sum3.hi, ((sum3.lo + sum2.lo + sum1.lo) + (c.lo + e_lo)) - power * log_s_lo + shift};
}

// Not inline: each build defines its own, which log_density.cpp picks.
double log_density(const LogDensity& d, double x) {
  const Pair p = log_density_parts(d, x);
  return p.hi + p.lo;
}

// log_density for the elements of a block, to the same bits: the same operations in the same
// order, in passes over the block that the compiler vectorises, where element by element the
// chains of dependent pair operations, the square root and the division leave the processor
// idle. Only log m and phi(t) go element by element (library calls and a table). Elements off
// the common road (|z| beyond 2^300 or not finite) are redone by log_density, and so is the
// whole block of a plain shape or a scale without a finite inverse.
#if defined(__x86_64__) && defined(__FMA__)
// Only picked where the processor has AVX2 too (log_density.cpp).
__attribute__((target("avx2")))
#endif
void log_density_block(const LogDensity& d, const double* x, double* out, int n) {
  if (d.plain_shape || !std::isfinite(d.inverse_scale) || n > log_density_block_length) {
    for (int i = 0; i < n; ++i) out[i] = log_density(d, x[i]);
    return;
  }
  constexpr int length = log_density_block_length;
  // What the second pass takes (t, the mantissa m of s) and what the third adds up.
  double t[length], m[length], kd[length], sum2_hi[length], sum2_lo[length], sum1_lo[length];
  double e_lo_c[length], power[length], s_part[length], shift[length], phi[length];
  double log_m[length];
  bool off_road[length];
  const double loc = d.loc, scale = d.scale, inverse_scale = d.inverse_scale;
  const double a = d.a, b = d.b, gamma = d.gamma, gamma_lo = d.gamma_lo;
  const Pair c_large = d.constant[0], c_small = d.constant[1];
  for (int i = 0; i < n; ++i) {
    const double xi = x[i];
    const double diff = xi - loc;
    const double back = diff - xi;
    const double diff_low = (xi - (diff - back)) + (-loc - back);
    const double z = diff * inverse_scale;
    const Pair zs = product(z, scale);
    const double remainder = ((diff - zs.hi) - zs.lo) + diff_low;
    double z_low = remainder * inverse_scale;
    z_low = std::fabs(z_low) <= DBL_MAX ? z_low : 0.0;
    off_road[i] = !(std::fabs(z) < 0x1p300);
    const Pair zz = product(z, z);
    const Pair q = two_sum(1.0, zz.hi);
    const double s = std::sqrt(q.hi);
    const Pair ss = product(s, s);
    const double inverse_s = 1 / s;
    const double s_lo = 0.5 * (((q.hi - ss.hi) - ss.lo) + (q.lo + zz.lo)) * inverse_s;
    const Pair bz = product(b, z), as = product(a, s);
    const Pair sum_bz_as = two_sum(bz.hi, -as.hi);
    const Pair e = two_sum(gamma, sum_bz_as.hi);
    const double e_lo = e.lo + sum_bz_as.lo + (gamma_lo + bz.lo - as.lo - a * s_lo);
    const bool small = as.hi < 1;
    power[i] = small ? 2.0 : 1.5;
    // split_log(s) for s >= 1, where k >= 0: the shift need not carry the sign, and k converts
    // exactly through the bits of 2^52 + k.
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    const std::uint64_t k = (bits - 0x3fe6a09e667f3bcdULL) >> 52;
    bits -= k << 52;
    std::memcpy(&m[i], &bits, sizeof bits);
    const std::uint64_t k_bits = k | 0x4330000000000000ULL;
    double k_big;
    std::memcpy(&k_big, &k_bits, sizeof k_big);
    kd[i] = k_big - 0x1p52;
    const double log_s_hi = kd[i] * scaled_k1_table::ln2_hi;
    const double c_hi = small ? c_small.hi : c_large.hi;
    const Pair sum1 = two_sum(c_hi, e.hi);
    const Pair sum2 = two_sum(sum1.hi, -power[i] * log_s_hi);
    t[i] = as.hi;
    sum2_hi[i] = sum2.hi;
    sum2_lo[i] = sum2.lo;
    sum1_lo[i] = sum1.lo;
    e_lo_c[i] = (small ? c_small.lo : c_large.lo) + e_lo;
    s_part[i] = s_lo * inverse_s;
    shift[i] = z_low * (b - a * (z * inverse_s));
  }
  for (int i = 0; i < n; ++i) log_m[i] = std::log(m[i]);
  for (int i = 0; i < n; ++i) phi[i] = scaled_k1_log(t[i]);
  for (int i = 0; i < n; ++i) {
    const double log_s_lo = (log_m[i] + kd[i] * scaled_k1_table::ln2_lo) + s_part[i];
    const Pair sum3 = two_sum(sum2_hi[i], phi[i]);
    const double lo = ((sum3.lo + sum2_lo[i] + sum1_lo[i]) + e_lo_c[i]) - power[i] * log_s_lo;
    out[i] = sum3.hi + (lo + shift[i]);
  }
  for (int i = 0; i < n; ++i)
    if (off_road[i]) out[i] = log_density(d, x[i]);
}

// With the pair renormalised to log f = hi + lo, |lo| within half an ulp of hi,
// exp(hi) (1 + lo) is f to far below an ulp: the density keeps the digits of its log's pair,
// without the rounding of hi + lo, which near |log f| ~ 700 alone is 1e-13 of the density.
double density(const LogDensity& d, double x) {
  const Pair p = log_density_parts(d, x);
  if (!std::isfinite(p.hi)) return std::exp(p.hi);  // 0 at infinite x, NaN at NaN
  const Pair q = two_sum(p.hi, p.lo);
  const double e = std::exp(q.hi);
  return e + e * q.lo;
}

}  // namespace NIG_LOG_DENSITY_VARIANT
}  // namespace nig_log_density
