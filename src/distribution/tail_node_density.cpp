#include "distribution/tail_node_density.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include <boost/math/special_functions/bessel.hpp>

#include "distribution/bessel_policy.hpp"
#include "distribution/log_density.hpp"
#include "numerics/bessel_k_ratio.hpp"

namespace nig_tails {

NodeDensity node_density(double a, double b, double gamma, double z) {
  constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
  const double s = nig_log_density::hypot_one(z);
  const double t = a * s;
  if (std::isinf(z)) {
    return {not_a_number, not_a_number, nig_log_density::standard_logpdf(a, b, z),
            nig_log_density::standard_logpdf_slope(a, b, z)};
  }
  // From t = 700 on, where K1 nears the end of the normal range, e^t K1(t) comes from the log
  // density's table of log(e^t K1(t) sqrt t): the node values keep the product form on both
  // sides, and a piece across t = 700 sees no step in their roundings. The ratio's series needs
  // no K0 and K1 there. Its twelve terms from t = 50 on keep the slope's digits, which it
  // multiplies by a |z| / s and the tail integrates.
  double k0 = 0.0, k1 = 0.0, scaled_k1;
  if (t < 700) {
    k1 = boost::math::cyl_bessel_k(1, t, integrand_policy());
    k0 = boost::math::cyl_bessel_k(0, t, integrand_policy());
    scaled_k1 = k1 * std::exp(t);
  } else {
    scaled_k1 = std::exp(nig_log_density::scaled_k1_log(t)) / std::sqrt(t);
  }
  NodeDensity d;
  d.factor = a * scaled_k1 / (nig_log_density::pi * s);
  d.exponent = nig_log_density::exponent(a, b, gamma, z, s);
  if (d.factor >= DBL_MIN && d.factor <= DBL_MAX) {
    d.log_density = std::log(d.factor) + d.exponent;
  } else {
    d.factor = not_a_number;
    d.log_density = nig_log_density::standard_logpdf(a, b, z);
  }
  d.slope =
      nig_log_density::logpdf_slope_from(a, b, z, s, numerics::one_minus_bessel_k_ratio(t, k0, k1));
  return d;
}

}  // namespace nig_tails
