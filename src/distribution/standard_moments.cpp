#include <cmath>
#include <limits>
#include <vector>

#include <boost/math/quadrature/exp_sinh.hpp>

#include "distribution/log_density.hpp"
#include "distribution/nig.hpp"
#include "distribution/standard_shape.hpp"

namespace {

// exp_sinh's error estimate is the change between levels, and the rule's error falls like the
// square of that, so a loose requested tolerance still leaves an error near the rounding.
constexpr double quadrature_tolerance = 1e-10;

// The cumulants c[2..n] of the standard shape. K(t) = gamma - sqrt(a^2 - (b + t)^2) for the
// NIG(a, b, 0, 1); g(u) = -sqrt(a^2 - u^2) solves (a^2 - u^2) g' = u g, whose k-th derivative
// gives (a^2 - u^2) g^(k+1) = (2k - 1) u g^(k) + k (k - 2) g^(k-1). Divided by the standard
// deviation a / gamma^(3/2) to the power of each order, at u = b, gamma = zeta: the recursion
// below. Every term of it has the sign of rho^k, so no digit cancels.
std::vector<double> standard_cumulants(double zeta, double rho, int n) {
  std::vector<double> c(static_cast<std::size_t>(n < 2 ? 3 : n + 1));
  c[0] = -zeta;
  c[1] = rho * std::sqrt(zeta);
  const double first = rho / std::sqrt(zeta), second = (1 - rho) * (1 + rho) / zeta;
  for (int k = 1; k + 1 < static_cast<int>(c.size()); ++k)
    c[k + 1] = (2 * k - 1) * first * c[k] + k * (k - 2) * second * c[k - 1];
  return c;
}

}  // namespace

double standard_moment(const StandardShape& shape, int n) {
  if (n < 0 || !shape.valid()) return NAN;
  const std::vector<double> c = standard_cumulants(shape.zeta, shape.rho, n);
  // m_k = sum over j of C(k - 1, j - 1) c_j m_(k - j), the mean c_1 left out: the terms share
  // the sign of rho^k as the cumulants do.
  std::vector<double> m(static_cast<std::size_t>(n + 1), 0.0);
  m[0] = 1;
  for (int k = 2; k <= n; ++k) {
    double sum = 0, binomial = k - 1;  // C(k - 1, 1)
    for (int j = 2; j <= k; ++j) {
      sum += binomial * c[j] * m[k - j];
      binomial = binomial * (k - j) / j;
    }
    m[k] = sum;
  }
  return m[n];
}

double standard_partial_moment(const StandardShape& shape, const NIG& d, int n, double z) {
  if (n < 0 || std::isnan(z) || !shape.valid()) return NAN;
  if (z == -INFINITY) return 0;
  if (n == 0) return z == INFINITY ? 1.0 : d._cdf_single(z);
  if (z == INFINITY) return standard_moment(shape, n);
  const nig_log_density::LogDensity log_f(d.a, d.b, d.loc, d.scale);
  // x^n f(x), as one exponential where the power overflows or the density underflows.
  const auto integrand = [&](double x) {
    const double log_density = log_f(x);
    if (log_density == -INFINITY || x == 0) return 0.0;
    const double power = std::pow(std::fabs(x), n);
    double value = log_density > -700 && power < 1e300
                       ? power * std::exp(log_density)
                       : std::exp(n * std::log(std::fabs(x)) + log_density);
    return x < 0 && n % 2 == 1 ? -value : value;
  };
  const boost::math::quadrature::exp_sinh<double> rule;
  // Below the mean the integral runs from -inf; above it the moment less the upper part, whose
  // integrand is positive: each integrand keeps one sign.
  if (z <= 0) return rule.integrate(integrand, -INFINITY, z, quadrature_tolerance);
  return standard_moment(shape, n) - rule.integrate(integrand, z, INFINITY, quadrature_tolerance);
}
