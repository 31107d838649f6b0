// The fixed window: the path of cdf, ppf and the quantile table's nodes for the NIG class's
// three recorded shapes, whose results are those of earlier releases to the bit, and the bare
// integrals of the parameters that give no distribution.

#include <cfloat>
#include <cmath>

#include <boost/math/special_functions/bessel.hpp>

#include "distribution/bessel_policy.hpp"
#include "distribution/bracketed_quantile.hpp"
#include "distribution/nig.hpp"
#include "distribution/window_policy.hpp"

namespace {

// The fixed window, in the units of x, and the shapes that keep it with their results to the
// bit. One tanh-sinh rule over that window is off by up to ~1e-6 at some x for shapes within a
// few percent of these (and for most others), so no region of shapes keeps it safely: these
// three were shown right by dense scans against high-precision quadrature.
constexpr double fixed_low = -60.0;
constexpr double fixed_high = 60.0;
constexpr double fixed_shapes[][4] = {
    {1.5, 0.5, 0.0, 1.0},
    {0.8, 0.3, -1.0, 0.5},
    {5.0, 4.5, 2.0, 0.2},
};
constexpr double cdf_tolerance = 1e-12;
constexpr double pi = 3.141592653589793;
// The fixed window's quantile search misses its targets for q below this factor times the
// mass below -60.
constexpr int mended_bits = 40;

bool is_fixed_shape(double a, double b, double loc, double scale) {
  for (const auto& shape : fixed_shapes)
    if (a == shape[0] && b == shape[1] && loc == shape[2] && scale == shape[3]) return true;
  return false;
}

}  // namespace

WindowPolicy window_policy(Face face, bool valid, double a, double b, double loc, double scale) {
  if (!valid) return WindowPolicy::bare_window;
  if (face == Face::nig_class && is_fixed_shape(a, b, loc, scale))
    return WindowPolicy::fixed_window;
  return WindowPolicy::tails_table;
}

void NIG::measure_fixed_window() const {
  if (!has_tails()) return;
  mass_below_window = tails->lower((fixed_low - loc) / scale);
  mass_above_window = tails->upper((fixed_high - loc) / scale);
  mend_below = std::ldexp(mass_below_window, mended_bits);
}

double NIG::fixed_window_cdf(double x) const {
  if (x < fixed_low) return 0.0;
  if (x > fixed_high) return 1.0;
  // The fixed window takes the density's plain product wherever it integrates, as it always
  // has: its results are its integrals' bits, and where those miss, the table answers.
  auto integrand = [this](double t) {
    const double z = (t - loc) * inv_scale;
    const double s = std::sqrt(std::fma(z, z, 1.0));
    const double e = exp_gamma * std::exp(b * z);
    const double k = boost::math::cyl_bessel_k(1, a * s, density_policy());
    const double f = (a * k) / (pi * s) * e * inv_scale;
    return std::isfinite(f) ? f : 0.0;
  };
  if (x < loc) return integrator.integrate(integrand, fixed_low, x, cdf_tolerance);
  return 1.0 - integrator.integrate(integrand, x, fixed_high, cdf_tolerance);
}

bool NIG::window_misses(double x, double integral) const {
  // From the window's ends outward its 0 and 1 stand; without a table nothing can judge.
  if (!has_tails() || !(x > fixed_low && x < fixed_high)) return false;
  const double z = (x - loc) * inv_scale;
  const double lower = tails->lower(z), upper = tails->upper(z);
  // The integral's bound is its tolerance times the mass it integrated (the integrand is
  // positive, so that is its L1 norm), the table's its target on the smaller tail; both carry
  // their last roundings, subnormal spacing included.
  const double integrated = x < loc ? integral : 1.0 - integral;
  // The lower form leaves out the mass below the window, the upper one counts that above it
  // as lying below x: where that alone is half its tolerance, the integral has missed.
  if ((x < loc ? mass_below_window : mass_above_window) > 0.5 * cdf_tolerance * integrated)
    return true;
  const double bound = cdf_tolerance * (integrated + std::fmin(lower, upper)) +
                       2 * DBL_EPSILON * std::fmax(lower, integral) + 4 * DBL_TRUE_MIN;
  return !(std::fabs(integral - lower) <= bound);
}

double NIG::fixed_cdf(double x) const {
  const double integral = fixed_window_cdf(x);
  // Where the fixed window's integral misses its tolerance, its table answers.
  if (window_misses(x, integral)) return tails->lower((x - loc) * inv_scale);
  return integral;
}

double NIG::fixed_ppf(double q) const {
  // Below the smallest normal q the fixed window's search cannot resolve the quantile either.
  if (has_tails() && q > 0 && q < std::fmax(mend_below, DBL_MIN)) return table_quantile(q, false);
  if (!(has_tails() && q > 0 && q < 1))
    return bracketed_quantile(q, [this](double x) { return fixed_cdf(x); });
  // The fixed window's search runs on its integral alone, as it always has; where the integral
  // misses at the last point it evaluated, next to the root, the quantile inherits the miss
  // and the table answers.
  double last_x = NAN, last_integral = NAN;
  const double x = bracketed_quantile(q, [&](double t) {
    last_x = t;
    return last_integral = fixed_window_cdf(t);
  });
  if (window_misses(last_x, last_integral)) return table_quantile(q, false);
  return x;
}
