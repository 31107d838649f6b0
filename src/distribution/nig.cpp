#include "distribution/nig.hpp"

#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include <omp.h>
#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/tools/roots.hpp>

#include "spline/cubic_spline.hpp"

namespace {

constexpr std::size_t max_refinements = 15;
constexpr double min_complement = 4 * std::numeric_limits<double>::min();
constexpr double pi = 3.141592653589793;

constexpr double window_low = -60.0;
constexpr double window_high = 60.0;
constexpr double cdf_tolerance = 1e-12;

constexpr double bracket_steps = 100.0;
constexpr int bracket_positions = 100;
constexpr double newton_tolerance = 1e-12;
constexpr int newton_iterations = 50;
constexpr int bisection_bits = 30;

constexpr const char* no_lower_bound = "Failed to find a suitable lower bound for PPF computation.";
constexpr const char* no_upper_bound = "Failed to find a suitable upper bound for PPF computation.";

double gamma_exponential(double a, double b) {
  // a*a - b*b with a*a unrounded: the last bit of every density depends on it.
  return std::exp(std::sqrt(std::fma(a, a, -(b * b))));
}

}  // namespace

NIG::NIG(double a, double b, double loc, double scale, std::size_t spline_points)
    : a(a),
      b(b),
      loc(loc),
      scale(scale),
      spline_points(spline_points),
      exp_gamma(gamma_exponential(a, b)),
      inv_scale(1.0 / scale),
      integrator(max_refinements, min_complement) {
  const int processors = omp_get_num_procs();
  const int threads = omp_get_max_threads();
  // One write for the whole line: where stdout is unbuffered (python -u), the lines of the
  // processes of a pool would otherwise interleave mid-line.
  const std::string line = "NIG is using: " + std::to_string(processors) + " Processors and " +
                           std::to_string(threads) + " Threads.\n";
  std::cout << line << std::flush;
}

NIG::~NIG() = default;

void NIG::prepare_integrator() const {
  if (levels_complete) return;
  // Boost grows the node levels on first need and raises its level count before a level is
  // filled, so a concurrent integration could read a half-built level. One integration driven
  // through every level, on the calling thread before any parallel loop integrates, means no
  // loop ever grows a level. A step inside the interval keeps every level from converging.
  // It costs ~7 ms and ~1.5 MB once per object, so objects that never integrate skip it.
  auto step = [](double t) { return t < 0.3 ? 0.0 : 1.0; };
  integrator.integrate(step, -1.0, 1.0, 0.0);
  levels_complete = true;
}

double NIG::_pdf_single(double x) const {
  const double z = (x - loc) * inv_scale;
  const double s = std::sqrt(std::fma(z, z, 1.0));
  const double e = exp_gamma * std::exp(b * z);
  const double k = boost::math::cyl_bessel_k(1, a * s);
  double r = (a * k) / (pi * s);
  r = r * e;
  return r * inv_scale;
}

double NIG::_cdf_single(double x) const {
  if (x < window_low) return 0.0;
  if (x > window_high) return 1.0;
  // Non-finite densities (far tails, invalid parameters) carry no mass.
  auto integrand = [this](double t) {
    const double f = _pdf_single(t);
    return std::isfinite(f) ? f : 0.0;
  };
  if (x < loc) return integrator.integrate(integrand, window_low, x, cdf_tolerance);
  return 1.0 - integrator.integrate(integrand, x, window_high, cdf_tolerance);
}

double NIG::_ppf_single(double q) const {
  auto f = [this, q](double x) { return _cdf_single(x) - q; };
  auto slope = [this](double x) {
    const double d = _pdf_single(x);
    return std::isfinite(d) ? d : 0.0;
  };

  double lower = std::fma(-bracket_steps, scale, loc);
  for (int k = 1; f(lower) > 0; ++k) {
    if (k == bracket_positions) throw std::runtime_error(no_lower_bound);
    lower = std::fma(-bracket_steps, scale, lower);
  }
  double upper = std::fma(bracket_steps, scale, loc);
  for (int k = 1; f(upper) < 0; ++k) {
    if (k == bracket_positions) throw std::runtime_error(no_upper_bound);
    upper = std::fma(bracket_steps, scale, upper);
  }

  const double midpoint = (lower + upper) / 2;
  double x = midpoint;
  for (int i = 0; i < newton_iterations; ++i) {
    const double v = f(x);
    const double d = slope(x);
    if (std::fabs(d) < newton_tolerance) break;
    const double s = v / d;
    x = x - s;
    if (std::fabs(s) < newton_tolerance) return x;
    // The bracket is never narrowed: a stray iterate restarts from the midpoint.
    if (x < lower || x > upper) x = midpoint;
  }

  const auto ends = boost::math::tools::bisect(
      f, lower, upper, boost::math::tools::eps_tolerance<double>(bisection_bits));
  return (ends.first + ends.second) / 2;
}
