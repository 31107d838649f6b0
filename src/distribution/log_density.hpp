#pragma once

#include <cfloat>
#include <cmath>
#include <type_traits>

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
  // Where w overflows, so does the exponent, which falls like -|w|.
  if (std::isinf(w)) return -INFINITY;
  // hypot(gamma, w) without the cost of std::hypot where w * w cannot overflow.
  const double root =
      std::fabs(w) < 1e150 ? std::sqrt(std::fma(w, w, gamma * gamma)) : std::hypot(gamma, w);
  return -w * (w / (gamma + root));
}

// The exponent in x87 long double, gamma and s included: near the mode of a narrow shape, or
// where log(1 / scale) cancels most of the exponent, a few ulp of a double exponent are more
// than 2e-15 of the log density. Its 11 more bits leave only the final rounding.
inline long double extended_exponent(double a_, double b_, double z_) {
  using T = long double;
  const T a = a_, b = b_, z = z_;
  const T gamma = std::sqrt((a - b) * (a + b));
  const T m = std::fabs(z);
  const T s = m < 1e150L ? std::sqrt(1 + z * z) : m;
  T w;
  if (!(z * b > 0))
    w = a * z - b * s;
  else if (m < 1e150L)
    w = (gamma * z - b) / (a * z + b * s) * (gamma * z + b);
  else
    w = (a - std::fabs(b)) * z;
  if (std::isinf(w)) return -INFINITY;
  return -w * (w / (gamma + std::sqrt(w * w + gamma * gamma)));
}

// log f(z) / scale of a valid shape for any finite z; -inf at infinite z, NaN at NaN. Where
// they are normal, the factors a e^t K1(t) / (pi s scale) go into one log, whose error is a
// few ulp of 1 whatever the size of log a or log scale; else their logs are summed. z_low is
// the rounding of z (the true point is z + z_low), added to first order with the slope's
// leading part b - a z / s.
inline double log_density(double a, double b, double gamma, double z, double scale,
                          double z_low = 0.0) {
  if (std::isinf(z)) return -INFINITY;
  const double s = hypot_one(z);
  const double t = a * s;
  const double z_shift = z_low * (b - a * (z / s));
  // On x86-64 the exponent and the sum keep 64 bits until the final rounding.
  using Sum = std::conditional_t<x87_long_double, long double, double>;
  const Sum w = x87_long_double ? Sum(extended_exponent(a, b, z)) + Sum(z_shift)
                                : Sum(exponent(a, b, gamma, z, s) + z_shift);
  double product;
  if (t < 700) {
    product =
        a * (boost::math::cyl_bessel_k(1, t, integrand_policy()) * std::exp(t)) / (pi * s * scale);
  } else {
    // e^t K1(t) = sqrt(pi / (2 t)) times the asymptotic series.
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 8; ++k) {
      const double odd = 2 * k - 1;
      term *= (4.0 - odd * odd) / (8.0 * k * t);
      sum += term;
    }
    product = std::sqrt(a / (2 * pi)) / (s * std::sqrt(s)) * sum / scale;
  }
  if (product >= DBL_MIN && product <= DBL_MAX)
    return static_cast<double>(Sum(std::log(product)) + w);
  const double log_a = std::log(a), log_s = std::log(s);
  return static_cast<double>(Sum((log_a - std::log(pi)) - log_s - std::log(scale) +
                                 log_scaled_bessel_k1(t, log_a, log_s)) +
                             w);
}

// log f(z) of a valid shape for any finite z; -inf at infinite z, NaN at NaN.
inline double standard_logpdf(double a, double b, double gamma, double z) {
  return log_density(a, b, gamma, z, 1.0);
}

// 1 - K0(t) / K1(t) for t > 0, about 1 / (2 t) for large t: below 700 from Boost's K0 and K1
// in double precision, above it from the difference of the two asymptotic series term by term,
// without the cancellation of 1 - K0 / K1 (their ninth terms are below 1e-24).
inline double one_minus_bessel_k_ratio(double t) {
  if (t < 700)
    return 1.0 - boost::math::cyl_bessel_k(0, t, integrand_policy()) /
                     boost::math::cyl_bessel_k(1, t, integrand_policy());
  double term0 = 1.0, term1 = 1.0, sum1 = 1.0, difference = 0.0;
  for (int k = 1; k <= 8; ++k) {
    const double odd = 2 * k - 1;
    term0 *= -odd * odd / (8.0 * k * t);
    term1 *= (4.0 - odd * odd) / (8.0 * k * t);
    sum1 += term1;
    difference += term1 - term0;
  }
  return difference / sum1;
}

// d log f / dz of a valid shape at finite z. With K1' = -K0 - K1 / t it is
// b - a z / s + (a z / s) (1 - K0 / K1) - 2 z / s^2, K0 and K1 at a s. Beyond |z| = 1,
// b - a z / s is formed as -sign(z) ((a -+ b) - a / (s (s + |z|))), which keeps its digits in the
// far tails where a -+ b is small beside a; within it, as it stands, whose terms are small
// where the mode of a narrow shape lies near 0.
inline double standard_logpdf_slope(double a, double b, double z) {
  const double s = hypot_one(z);
  const double m = std::fabs(z);
  const double sign = z < 0 ? -1.0 : 1.0;
  const double leading =
      m < 1 ? b - a * (z / s) : -sign * ((z < 0 ? a + b : a - b) - a / s / (s + m));
  return leading + sign * (a * (m / s) * one_minus_bessel_k_ratio(a * s) - 2 * (m / s) / s);
}

// log f(z) and d log f / dz together, from one K0 and one K1, for the tails' table: the same
// formulas as log_density (scale 1) and standard_logpdf_slope.
inline void log_density_and_slope(double a, double b, double gamma, double z, double& log_f,
                                  double& slope) {
  const double s = hypot_one(z);
  const double t = a * s;
  if (!(t < 700) || std::isinf(z)) {
    log_f = standard_logpdf(a, b, gamma, z);
    slope = standard_logpdf_slope(a, b, z);
    return;
  }
  const double k1 = boost::math::cyl_bessel_k(1, t, integrand_policy());
  const double k0 = boost::math::cyl_bessel_k(0, t, integrand_policy());
  const double product = a * (k1 * std::exp(t)) / (pi * s);
  const double w = exponent(a, b, gamma, z, s);
  if (product >= DBL_MIN && product <= DBL_MAX)
    log_f = std::log(product) + w;
  else
    log_f = standard_logpdf(a, b, gamma, z);
  const double m = std::fabs(z);
  const double sign = z < 0 ? -1.0 : 1.0;
  const double leading =
      m < 1 ? b - a * (z / s) : -sign * ((z < 0 ? a + b : a - b) - a / s / (s + m));
  slope = leading + sign * (a * (m / s) * (1.0 - k0 / k1) - 2 * (m / s) / s);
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
