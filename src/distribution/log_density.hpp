#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <boost/math/special_functions/bessel.hpp>

#include "distribution/bessel_policy.hpp"
#include "distribution/scaled_k1_table.hpp"
#include "numerics/bessel_k_ratio.hpp"
#include "numerics/estrin.hpp"
#include "numerics/shape_gamma.hpp"
#include "numerics/two_double.hpp"

// The log density of the standard NIG (loc 0, scale 1) with shape (a, b), gamma = sqrt(a^2 -
// b^2), in double precision and without cancellation, so it keeps its digits where the
// density itself underflows. Free functions of the shape alone: the fit evaluates them for
// shapes it has no object for.
namespace nig_log_density {

constexpr double pi = 3.141592653589793;

// sqrt(1 + z^2) for every finite z: beyond 1e150 the 1 is below the last bit of z^2.
inline double hypot_one(double z) {
  const double m = std::fabs(z);
  return m < 1e150 ? std::sqrt(std::fma(z, z, 1.0)) : m;
}

// gamma + b z - a s, s = sqrt(1 + z^2), which is 0 at the mode z = b / gamma and falls like
// -(a -+ b)|z| on either side. (a s - b z)^2 = gamma^2 + w^2 with w = a z - b s, so the
// exponent is gamma - hypot(gamma, w) = -w^2 / (gamma + hypot(gamma, w)), free of the
// cancellation of a s against gamma + b z. Where z and b share a sign, w itself is formed as
// (gamma z - b)(gamma z + b) / (a z + b s), whose only cancellation is at the mode.
// Beyond |z| = 1e150, s = |z| and w = (a - |b|) z there. exponent_root is w.
inline double exponent_root(double a, double b, double gamma, double z, double s) {
  if (!(z * b > 0)) return a * z - b * s;
  if (std::fabs(z) < 1e150) return (gamma * z - b) / (a * z + b * s) * (gamma * z + b);
  return (a - std::fabs(b)) * z;
}

inline double exponent(double a, double b, double gamma, double z, double s) {
  const double w = exponent_root(a, b, gamma, z, s);
  // Where w overflows, so does the exponent, which falls like -|w|.
  if (std::isinf(w)) return -INFINITY;
  // hypot(gamma, w) without the cost of std::hypot where neither square can overflow.
  const double root = std::fabs(w) < 1e150 && gamma < 1e150
                          ? std::sqrt(std::fma(w, w, gamma * gamma))
                          : std::hypot(gamma, w);
  return -w * (w / (gamma + root));
}

// The pair and its error-free transforms, Estrin's scheme and the Bessel ratio have one home,
// numerics/; the kernel's build with fused multiply-add has its own product, with the same
// result.
using numerics::estrin;
using numerics::Pair;
using numerics::two_product;
using numerics::two_sum;

// log x for a positive normal x as k ln2_hi, exact, plus log m + k ln2_lo, where x = m 2^k and
// m is in [sqrt(1/2), sqrt(2)): the only rounding is of a number below 0.35.
inline Pair split_log(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const std::int64_t k = static_cast<std::int64_t>(bits - 0x3fe6a09e667f3bcdULL) >> 52;
  bits -= static_cast<std::uint64_t>(k) << 52;
  double m;
  std::memcpy(&m, &bits, sizeof m);
  const double kd = static_cast<double>(k);
  return {kd * scaled_k1_table::ln2_hi, std::log(m) + kd * scaled_k1_table::ln2_lo};
}

// split_log for every positive finite x, subnormals included.
inline Pair any_log(double x) {
  if (x >= DBL_MIN) return split_log(x);
  const Pair p = split_log(x * 0x1p100);
  return {p.hi - 100 * scaled_k1_table::ln2_hi, p.lo - 100 * scaled_k1_table::ln2_lo};
}

// The index of the table's piece for t in [2^-6, 2^8), read off t's exponent and leading bits,
// and t's place x in it, in [-1, 1].
inline std::uint64_t scaled_k1_piece(double t, double& x) {
  using namespace scaled_k1_table;
  std::uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  constexpr int part_bits = 3;
  static_assert(1 << part_bits == pieces_per_octave);
  const std::uint64_t index =
      (bits >> (52 - part_bits)) - (std::uint64_t(1023 + low_octave) << part_bits);
  const std::uint64_t part = index & (pieces_per_octave - 1);
  // t / 2^e, in [1, 2): t's mantissa under the exponent of 1.
  bits = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1023) << 52);
  double m;
  std::memcpy(&m, &bits, sizeof m);
  x = 2 * pieces_per_octave * m - double(2 * pieces_per_octave + 1 + 2 * part);
  return index;
}

// phi(t) = log(e^t K1(t) t^p) for t > 0, p = 1 below t = 1 and 1/2 from there on: the table's
// pieces, read off t's exponent and leading bits. Below the table t K1(t) is Boost's K1 in
// double precision times t, within a few ulp of 1; below 2^-60 it is 1 to within 1e-34.
inline double scaled_k1_log(double t) {
  using namespace scaled_k1_table;
  if (t >= 0x1p8) return estrin<far_length>(far, 0x1p9 / t - 1);
  if (t >= 0x1p-6) {
    double x;
    const std::uint64_t piece = scaled_k1_piece(t, x);
    return estrin<length>(octaves[piece], x);
  }
  if (t >= 0x1p-60) return t + std::log(t * boost::math::cyl_bessel_k(1, t, integrand_policy()));
  return t;
}

// The elements the log density's array form takes at a time: its passes keep a dozen arrays of
// this length in the first-level cache.
constexpr int log_density_block_length = 64;

// The log density of NIG(a, b, loc, scale) of a valid shape, within an ulp or so of
// max(1, |log f|) for every x, so also where the density underflows. In standard units z, with
// t = a s, s = sqrt(1 + z^2):
//   log f = log a - log pi - log scale - log s + log K1(t) + gamma + b z
//         = c - (1 + p) log s + phi(t) + (gamma + b z - a s),
// c = (1 - p) log a - log pi - log scale, p as for phi. The terms are each of order |log f| or
// 1, but c can cancel against the others (small scales, or log a against log s) and so can
// the three parts of the exponent, which is 0 at the mode while a s is of order a: so z, s,
// the exponent, the logs and the sum are all kept as unevaluated pairs. Beyond |z| = 2^300
// (where z^2 and a s would leave the range of the products, and no digit is at stake) and for
// a beyond 2^300 the sum is plain double. The kernel (log_density_kernel.hpp) has a second
// build with fused multiply-add where the processor has it; both give the same bits.
struct LogDensity {
  LogDensity(double a, double b, double loc, double scale)
      : a(a), b(b), loc(loc), scale(scale), inverse_scale(1 / scale), plain_shape(!(a < 0x1p300)) {
    const Pair g = numerics::gamma_pair(a, b);
    gamma = g.hi;
    gamma_lo = g.lo;
    const Pair log_a = any_log(a), log_scale = any_log(scale);
    // c for p = 1/2 ([0]) and p = 1 ([1]), as pairs.
    const Pair c0 = two_sum(0.5 * log_a.hi, -scaled_k1_table::log_pi_hi);
    const Pair c0s = two_sum(c0.hi, -log_scale.hi);
    constant[0] = {c0s.hi,
                   c0s.lo + c0.lo + (0.5 * log_a.lo - scaled_k1_table::log_pi_lo - log_scale.lo)};
    const Pair c1 = two_sum(-scaled_k1_table::log_pi_hi, -log_scale.hi);
    constant[1] = {c1.hi, c1.lo - (scaled_k1_table::log_pi_lo + log_scale.lo)};
  }

  // log f(x): -inf at infinite x, NaN at NaN.
  double operator()(double x) const;
  // log f at x[0], ..., x[n - 1] into out, the same bits as one by one, at a fraction of the
  // cost: blocks of log_density_block_length elements at a time.
  void operator()(const double* x, double* out, std::int64_t n) const;
  // f(x) from the same sum, to its relative digits wherever f is a normal double.
  double density(double x) const;

  double a, b, loc, scale, inverse_scale;
  bool plain_shape;
  double gamma, gamma_lo;
  // c as a pair, for p = 1/2 ([0]) and p = 1 ([1]).
  Pair constant[2];
};

// log f(z) of a valid shape for any finite z; -inf at infinite z, NaN at NaN.
inline double standard_logpdf(double a, double b, double z) {
  return LogDensity(a, b, 0.0, 1.0)(z);
}

// 1 - K0(t) / K1(t) for t > 0: below 700 from Boost's K0 and K1 in double precision.
inline double one_minus_bessel_k_ratio(double t) {
  if (t < 700)
    return 1.0 - boost::math::cyl_bessel_k(0, t, integrand_policy()) /
                     boost::math::cyl_bessel_k(1, t, integrand_policy());
  return numerics::one_minus_bessel_k_ratio_far(t);
}

// d log f / dz of a valid shape at finite z. With K1' = -K0 - K1 / t it is
// b - a z / s + (a z / s) (1 - K0 / K1) - 2 z / s^2, K0 and K1 at a s. Beyond |z| = 1,
// b - a z / s is formed as -sign(z) ((a -+ b) - a / (s (s + |z|))), which keeps its digits in the
// far tails where a -+ b is small beside a; within it, as it stands, whose terms are small
// where the mode of a narrow shape lies near 0. logpdf_slope_from takes s = hypot_one(z) and
// 1 - K0 / K1 at a s.
inline double logpdf_slope_from(double a, double b, double z, double s, double one_minus_ratio) {
  const double m = std::fabs(z);
  const double sign = z < 0 ? -1.0 : 1.0;
  const double leading =
      m < 1 ? b - a * (z / s) : -sign * ((z < 0 ? a + b : a - b) - a / s / (s + m));
  return leading + sign * (a * (m / s) * one_minus_ratio - 2 * (m / s) / s);
}

inline double standard_logpdf_slope(double a, double b, double z) {
  const double s = hypot_one(z);
  return logpdf_slope_from(a, b, z, s, one_minus_bessel_k_ratio(a * s));
}

// The coefficients of the derivatives of the table's pieces in x, for Estrin's scheme: Horner's
// rule for P, P' and P'' together is one long chain, which the fit's pass waits on.
struct ScaledK1Derivatives {
  double first[std::size(scaled_k1_table::octaves)][scaled_k1_table::length - 1];
  double second[std::size(scaled_k1_table::octaves)][scaled_k1_table::length - 2];
};

constexpr ScaledK1Derivatives make_scaled_k1_derivatives() {
  ScaledK1Derivatives d{};
  for (std::size_t i = 0; i < std::size(scaled_k1_table::octaves); ++i)
    for (int k = 1; k < scaled_k1_table::length; ++k) {
      d.first[i][k - 1] = k * scaled_k1_table::octaves[i][k];
      if (k >= 2) d.second[i][k - 2] = k * (k - 1) * scaled_k1_table::octaves[i][k];
    }
  return d;
}

inline constexpr ScaledK1Derivatives derivatives = make_scaled_k1_derivatives();

// log(e^t K1(t) s^p) = phi(t) - p log a at t = a s > 0, p as for phi, and the first two
// derivatives of log K1 at t, for the fit's Newton steps, which sum the logs of s apart; log_a is
// log a, formed once per pass. Within the table, up to 50, they come from phi (scaled_k1_log)
// and its derivatives, phi' - 1 - p / t and phi'' + p / t^2, where K0 and K1 with their
// exponentials would cost over half of the pass. The pieces are Chebyshev interpolants of a
// smooth function: their derivatives hold 2e-15 and 3e-12 relative (against K0 and K1 in long
// double), which costs Newton's steps nothing, as the value alone decides where the maximum is.
// Elsewhere, with q = K0 / K1 (K1' = -K0 - K1 / t): (log K1)' = -q - 1/t and (log K1)'' = 1 -
// q^2 - q/t + 1/t^2, which falls like 1/(2 t^2) out of terms of order 1. Below 50 that loses at
// most ~1e-12 relative; from there on the asymptotic series of K0 and K1 give 1 - q and the
// cancelling part 2(1 - q) - 1/t term by term (the coefficients of K1's and K0's series have
// opposite signs, so no term cancels), and their thirteenth terms are below 1e-17 of the sums.
struct LogK1 {
  double log_scaled;  // log(e^t K1(t) s^p)
  double slope;       // (log K1)'(t)
  double curvature;   // (log K1)''(t)
};

inline LogK1 log_k1_derivatives(double a, double s, double log_a) {
  const double t = a * s;
  if (t >= 0x1p-6 && t < 50) {
    double x;
    const std::uint64_t piece = scaled_k1_piece(t, x);
    const double value = estrin<scaled_k1_table::length>(scaled_k1_table::octaves[piece], x);
    const double first = estrin<scaled_k1_table::length - 1>(derivatives.first[piece], x);
    const double second = estrin<scaled_k1_table::length - 2>(derivatives.second[piece], x);
    // dx / dt = 16 / 2^e, 2^-e from t's exponent field.
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    bits = (std::uint64_t(2046) - (bits >> 52)) << 52;
    double scale;
    std::memcpy(&scale, &bits, sizeof scale);
    scale *= 2 * scaled_k1_table::pieces_per_octave;
    const double p = t < 1 ? 1.0 : 0.5, u = 1 / t;
    return {value - p * log_a, first * scale - 1 - p * u, second * scale * scale + p * u * u};
  }
  if (t < 50) {  // below the table: p = 1
    const double k1 = boost::math::cyl_bessel_k(1, t, integrand_policy());
    const double q = boost::math::cyl_bessel_k(0, t, integrand_policy()) / k1;
    const double u = 1 / t;
    return {std::log(k1 * s) + t, -q - u, 1 - q * q - q * u + u * u};
  }
  const double u = 1 / t;
  const numerics::BesselKSeries series = numerics::bessel_k_series(u);
  const double sum_k1 = series.k1, gap = series.gap, cancelling = series.cancelling;
  const double d = gap / sum_k1;  // 1 - q
  // p = 1/2: e^t K1(t) s^p = sqrt(pi / 2t) s^(1/2) sum_k1 = sqrt(pi / 2a) sum_k1.
  return {std::log(std::sqrt(pi / (2 * a)) * sum_k1), d - 1 - u,
          cancelling / sum_k1 + u * u + d * (u - d)};
}

}  // namespace nig_log_density
