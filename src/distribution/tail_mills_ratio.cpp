#include "distribution/tail_mills_ratio.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include <boost/math/quadrature/gauss.hpp>

#include "distribution/log_density.hpp"

namespace nig_tails {

namespace {

using nig_log_density::standard_logpdf;
using nig_log_density::standard_logpdf_slope;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The integrand is e^-u times a factor that barely varies in the far tails: 10-point
// Gauss-Legendre over widening intervals (exact to rounding for e^-u on each), smallest
// contributions first; past u = 50 the rest is below e^-50 of the sum.
using rule = boost::math::quadrature::gauss<double, 10>;
constexpr double ends[] = {0.0, 1.0, 3.0, 7.0, 15.0, 30.0, 50.0};
constexpr int parts = sizeof ends / sizeof ends[0] - 1;

}  // namespace

// The integral of exp(log f(z -+ u / r) - log f(z)) over u / r, r the decay rate of the log
// density at z.
double mills_ratio(double a, double b, double z, bool lower_side, double log_f) {
  const double slope = standard_logpdf_slope(a, b, z);
  const double rate = lower_side ? slope : -slope;
  if (!(rate > 0)) return not_a_number;
  const double step = (lower_side ? -1.0 : 1.0) / rate;
  const nig_log_density::LogDensity log_density(a, b, 0.0, 1.0);
  auto integrand = [&](double u) { return std::exp(log_density(z + u * step) - log_f); };
  double sum = 0.0;
  for (int i = parts - 1; i >= 0; --i) sum += rule::integrate(integrand, ends[i], ends[i + 1]);
  return sum / rate;
}

// By the quadrature of mills_ratio, each node's density used for both integrals.
double mean_distance_beyond(double a, double b, double z, bool lower_side) {
  const double slope = standard_logpdf_slope(a, b, z);
  const double rate = lower_side ? slope : -slope;
  if (!(rate > 0)) return not_a_number;
  const double log_f = standard_logpdf(a, b, z);
  const double step = (lower_side ? -1.0 : 1.0) / rate;
  const auto& nodes = rule::abscissa();
  const auto& weights = rule::weights();
  double mass = 0.0, moment = 0.0;
  for (int i = parts - 1; i >= 0; --i) {
    const double half = 0.5 * (ends[i + 1] - ends[i]), centre = ends[i] + half;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      for (const double side : {-1.0, 1.0}) {
        if (nodes[k] == 0 && side > 0) continue;
        const double u = centre + side * half * nodes[k];
        const double w = half * weights[k] * std::exp(standard_logpdf(a, b, z + u * step) - log_f);
        mass += w;
        moment += u * w;
      }
    }
  }
  return moment / mass / rate;
}

}  // namespace nig_tails
