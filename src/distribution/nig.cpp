#include "distribution/nig.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>
#include <boost/math/special_functions/bessel.hpp>

#include "distribution/bessel_policy.hpp"
#include "distribution/bracketed_quantile.hpp"
#include "distribution/log_density.hpp"
#include "numerics/shape_gamma.hpp"
#include "spline/cubic_spline.hpp"

namespace {

constexpr std::size_t max_refinements = 15;
constexpr double min_complement = 4 * std::numeric_limits<double>::min();
constexpr double pi = 3.141592653589793;

// The sum of the closed form's exponents up to which pdf keeps it (see standard_pdf).
constexpr double closed_form_exponents = 600.0;

// ppf(0) and ppf(1) of the table walk this many of the bracket search's steps at most.
constexpr int walk_positions = 1 << 20;

// The integrator's message for a NaN bound, which the table-based cdf raises alike.
constexpr const char* nan_bounds =
    "Error in function tanh_sinh<double>::integrate: The domain of integration is not "
    "sensible; please check the bounds.";

// A valid shape whose table cannot be built: a narrow one far from 0 (a beyond ~1e30 with b
// away from 0), whose spread in standard units is below about two ulps of its mean, so that
// no double z lies inside its body; and a beyond about 1e307, where the window's arithmetic
// overflows.
constexpr const char* no_table =
    "The tails of this NIG shape cannot be tabulated in double precision: its spread is below "
    "the spacing of doubles at its mean, or a is beyond about 1e307.";

bool valid_shape(double a, double b, double loc, double scale) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(loc) && std::isfinite(scale) &&
         a > 0 && std::fabs(b) < a && scale > 0;
}

// The density's gamma keeps the rounding of its fused form wherever that is finite (its last
// bits are every density's); beyond a ~ 1.3e154, where a^2 overflows, the scaled one.
double density_gamma(double a, double b) {
  const double g = numerics::gamma_fused(a, b);
  return std::isfinite(g) || !(a > 0 && std::isfinite(a)) ? g : numerics::gamma_scaled(a, b);
}

// One integrator for the process, whose node levels every object's copy shares (Boost's
// tanh_sinh copies share their levels). They are grown once, on a calling thread that holds
// the interpreter lock, so no fork can catch the integrator's mutex held, and a forked child
// inherits whatever levels its parent had grown.
const boost::math::quadrature::tanh_sinh<double>& shared_integrator() {
  static const boost::math::quadrature::tanh_sinh<double> prototype(max_refinements,
                                                                    min_complement);
  return prototype;
}
bool shared_levels_grown = false;

}  // namespace

NIG::NIG(double a, double b, double loc, double scale, std::size_t spline_points, Face face)
    : a(a),
      b(b),
      loc(loc),
      scale(scale),
      spline_points(spline_points),
      exp_gamma(std::exp(numerics::gamma_fused(a, b))),
      inv_scale(1.0 / scale),
      in_domain(valid_shape(a, b, loc, scale)),
      window(window_policy(face, in_domain, a, b, loc, scale)),
      gamma(density_gamma(a, b)),
      tail_gamma(numerics::gamma_scaled(a, b)),
      log_density(a, b, loc, scale),
      integrator(shared_integrator()) {
  if (face != Face::nig_class) return;
  const int processors = omp_get_num_procs();
  const int threads = omp_get_max_threads();
  // One write for the whole line: where stdout is unbuffered (python -u), the lines of the
  // processes of a pool would otherwise interleave mid-line.
  const std::string line = "NIG is using: " + std::to_string(processors) + " Processors and " +
                           std::to_string(threads) + " Threads.\n";
  std::cout << line << std::flush;
}

NIG::~NIG() = default;

void NIG::prepare_tails() const {
  if (tails_ready) return;
  if (in_domain) {
    tails = std::make_unique<TailTable>(a, b, tail_gamma);
    if (window == WindowPolicy::fixed_window) measure_fixed_window();
  }
  tails_ready = true;
}

void NIG::prepare_quantiles() const {
  prepare_integrator();
  prepare_tails();
  if (tails) tails->prepare_quantiles();
}

void NIG::prepare_integrator() const {
  if (integration_ready) return;
  // Invalid parameters integrate and need no table; the fixed window checks its integrals
  // against its table. Only a shape with a table integrates nothing.
  if (in_domain) prepare_tails();
  if (!(window == WindowPolicy::tails_table && has_tails()) && !shared_levels_grown) {
    // Boost grows the node levels on first need and raises its level count before a level is
    // filled, so a concurrent integration could read a half-built level. One integration
    // driven through every level, on the calling thread before any parallel loop integrates,
    // means no loop ever grows a level. A step inside the interval keeps every level from
    // converging. It costs a few ms and ~1.5 MB once per process.
    auto step = [](double t) { return t < 0.3 ? 0.0 : 1.0; };
    integrator.integrate(step, -1.0, 1.0, 0.0);
    shared_levels_grown = true;
  }
  integration_ready = true;
}

[[gnu::always_inline]] inline double NIG::standard_pdf(double z, bool& exact) const {
  const double s = std::sqrt(std::fma(z, z, 1.0));
  // The closed form's factors carry the roundings of their exponents, gamma, b z and a s, which
  // cancel in the density: its error is about 1.4 u (gamma + |b z| + a s) (u = 2^-53, measured
  // against mpmath), within 1e-13 up to a sum of 600. Beyond, and where a factor leaves the
  // normal range though the density may not, the log density's pair answers.
  exact = in_domain && gamma + std::fabs(b * z) + a * s > closed_form_exponents;
  if (exact) return NAN;
  const double growth = std::exp(b * z);
  const double e = exp_gamma * growth;
  const double k = boost::math::cyl_bessel_k(1, a * s, density_policy());
  const double r = (a * k) / (pi * s);
  const bool normal = k >= DBL_MIN && r >= DBL_MIN && growth >= DBL_MIN && e <= DBL_MAX;
  exact = !normal && in_domain && !std::isnan(z);
  return r * e;
}

double NIG::standard_point(double x) const {
  // A subnormal scale has no finite inverse: there the quotient.
  return std::isfinite(inv_scale) ? (x - loc) * inv_scale : (x - loc) / scale;
}

double NIG::_pdf_single(double x) const {
  const bool finite_inverse = std::isfinite(inv_scale) || !in_domain;
  const double z = finite_inverse ? (x - loc) * inv_scale : (x - loc) / scale;
  bool exact;
  const double f = standard_pdf(z, exact);
  if (exact) return log_density.density(x);
  return finite_inverse ? f * inv_scale : f / scale;
}

bool NIG::refuses() const {
  // A subnormal a keeps the fixed window's path and its Bessel overflow error.
  return window == WindowPolicy::tails_table && a >= DBL_MIN && !has_tails();
}

double NIG::untabulated() const {
  if (refuses()) throw std::domain_error(no_table);
  return std::numeric_limits<double>::quiet_NaN();
}

double NIG::_cdf_single(double x) const {
  switch (window) {
    case WindowPolicy::tails_table:
      return tails_cdf(x);
    case WindowPolicy::fixed_window:
      return fixed_cdf(x);
    case WindowPolicy::bare_window:
      break;
  }
  return fixed_window_cdf(x);
}

double NIG::tails_cdf(double x) const {
  if (!has_tails()) {
    if (refuses()) throw std::domain_error(no_table);
    return fixed_window_cdf(x);
  }
  const double z = standard_point(x);
  if (std::isnan(z)) throw std::domain_error(nan_bounds);
  return tails->lower(z);
}

double NIG::table_quantile(double q, bool upper_tail) const {
  // The median of a symmetric shape is loc itself.
  if (b == 0 && q == 0.5) return loc;
  return std::fma(scale, tails->quantile(q, upper_tail), loc);
}

double NIG::_ppf_single(double q) const {
  // A NaN probability fails with cdf's error for a NaN point on every object. The bracket
  // search reaches that error only where its first Newton step moves x: where the density at
  // the bracket's midpoint is below Newton's floor (narrow or skewed shapes, large scales) it
  // bisects on NaN values and would return an end of its bracket.
  if (std::isnan(q)) throw std::domain_error(nan_bounds);
  switch (window) {
    case WindowPolicy::tails_table:
      return tails_ppf(q);
    case WindowPolicy::fixed_window:
      return fixed_ppf(q);
    case WindowPolicy::bare_window:
      break;
  }
  return bracketed_quantile(q, [this](double x) { return fixed_window_cdf(x); });
}

double NIG::tails_ppf(double q) const {
  if (refuses()) throw std::domain_error(no_table);
  if (has_tails()) {
    if (q > 0 && q < 1) return table_quantile(q, false);
    // q = 0 and 1 give the first of the bracket search's steps at which cdf is exactly 0 or 1.
    // The table's window reaches e^-750, which a heavy tail's 100 steps may not: the walk goes
    // on to it, unless steps stop moving x or it lies too far: then the search fails as
    // before. Other q fail in the bracket search.
    if (q == 0 || q == 1) {
      const double step = q == 0 ? -bracket_steps : bracket_steps;
      double x = std::fma(step, scale, loc);
      for (int k = 1; k < walk_positions && tails_cdf(x) != q; ++k) {
        const double next = std::fma(step, scale, x);
        if (next == x) break;
        x = next;
      }
      if (tails_cdf(x) == q) return x;
    }
  }
  return bracketed_quantile(q, [this](double x) { return tails_cdf(x); });
}

double NIG::_logpdf_single(double x) const {
  if (!in_domain) return std::numeric_limits<double>::quiet_NaN();
  return log_density(x);
}

double NIG::_sf_single(double x) const {
  if (!has_tails()) return untabulated();
  return tails->upper(standard_point(x));
}

double NIG::_logcdf_single(double x) const {
  if (!has_tails()) return untabulated();
  return tails->log_lower(standard_point(x));
}

double NIG::_logsf_single(double x) const {
  if (!has_tails()) return untabulated();
  return tails->log_upper(standard_point(x));
}

void NIG::prepare_shortfall() const {
  prepare_tails();
  if (!has_tails()) return;
  tails->prepare_quantiles();
  tails->prepare_shortfall();
}

double NIG::_shortfall_single(double q) const {
  if (!(q > 0 && q <= 1) || !in_domain) return std::numeric_limits<double>::quiet_NaN();
  if (q == 1) return mean();
  if (!has_tails()) return untabulated();
  return std::fma(scale, tails->shortfall(q), loc);
}

double NIG::_isf_single(double q) const {
  if (!has_tails()) return untabulated();
  if (!(q >= 0 && q <= 1)) return std::numeric_limits<double>::quiet_NaN();
  if (q == 0) return std::numeric_limits<double>::infinity();
  if (q == 1) return -std::numeric_limits<double>::infinity();
  return table_quantile(q, true);
}
