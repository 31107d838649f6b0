#pragma once

#include <cmath>

#include <boost/math/special_functions/bessel.hpp>

#include "distribution/bessel_policy.hpp"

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

// log(e^t K1(t)) for t = a s > 0, given log a and log s so that it holds where t overflows.
// Below 700 Boost's K1 in double precision times e^t (a few ulp); from there the asymptotic
// series, whose ninth term is below 1e-24 of the sum.
inline double log_scaled_bessel_k1(double t, double log_a, double log_s) {
  if (t < 700) return std::log(boost::math::cyl_bessel_k(1, t, integrand_policy()) * std::exp(t));
  double term = 1.0, sum = 1.0;
  for (int k = 1; k <= 8; ++k) {
    const double odd = 2 * k - 1;
    term *= (4.0 - odd * odd) / (8.0 * k * t);
    sum += term;
  }
  return 0.5 * (std::log(pi / 2) - log_a - log_s) + std::log(sum);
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
  return -w * (w / (gamma + std::hypot(gamma, w)));
}

// log f(z) of a valid shape for any finite z; -inf at infinite z, NaN at NaN.
inline double standard_logpdf(double a, double b, double gamma, double z) {
  if (std::isinf(z)) return -INFINITY;
  const double s = hypot_one(z);
  const double log_a = std::log(a), log_s = std::log(s);
  return (log_a - std::log(pi)) - log_s + log_scaled_bessel_k1(a * s, log_a, log_s) +
         exponent(a, b, gamma, z, s);
}

// log(e^t K1(t)) and the first two derivatives of log K1 at t > 0, for the fit's Newton steps.
// With q = K0 / K1 (K1' = -K0 - K1 / t): (log K1)' = -q - 1/t and (log K1)'' = 1 - q^2 - q/t +
// 1/t^2, which falls like 1/(2 t^2) out of terms of order 1. Below 50 that loses at most ~1e-12
// relative; from there on the asymptotic series of K0 and K1 give 1 - q and the cancelling part
// 2(1 - q) - 1/t term by term (the coefficients of K1's and K0's series have opposite signs, so
// no term cancels), and their thirteenth terms are below 1e-17 of the sums.
// `divisor` saves the caller a logarithm of its own (the density's 1 / s).
struct LogK1 {
  double log_scaled;  // log(e^t K1(t) / divisor)
  double slope;       // (log K1)'(t)
  double curvature;   // (log K1)''(t)
};

inline LogK1 log_k1_derivatives(double t, double divisor = 1) {
  if (t < 50) {
    const double k1 = boost::math::cyl_bessel_k(1, t, integrand_policy());
    const double q = boost::math::cyl_bessel_k(0, t, integrand_policy()) / k1;
    const double u = 1 / t;
    return {std::log(k1 / divisor) + t, -q - u, 1 - q * q - q * u + u * u};
  }
  const double u = 1 / t;
  // k1, k0: the terms of the series of K1 and K0 (without sqrt(pi / 2t) e^-t).
  double k1 = 1.0, k0 = 1.0, power = 1.0;
  double sum_k1 = 1.0, gap = 0.0, cancelling = 0.0;  // sums of k1, k1 - k0, 2(k1 - k0) - k1_prev
  for (int k = 1; k <= 12; ++k) {
    const double odd = 2 * k - 1;
    const double k1_prev = k1;
    k1 *= (4.0 - odd * odd) / (8.0 * k);
    k0 *= -odd * odd / (8.0 * k);
    power *= u;
    sum_k1 += k1 * power;
    gap += (k1 - k0) * power;
    if (k >= 2) cancelling += (2 * (k1 - k0) - k1_prev) * power;
  }
  const double d = gap / sum_k1;  // 1 - q
  return {std::log(std::sqrt(pi / 2 * u) * sum_k1 / divisor), d - 1 - u,
          cancelling / sum_k1 + u * u + d * (u - d)};
}

}  // namespace nig_log_density
