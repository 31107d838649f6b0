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
#include <boost/math/tools/roots.hpp>

#include "distribution/bessel_policy.hpp"
#include "distribution/log_density.hpp"
#include "numerics/shape_gamma.hpp"
#include "spline/cubic_spline.hpp"

namespace {

constexpr std::size_t max_refinements = 15;
constexpr double min_complement = 4 * std::numeric_limits<double>::min();
constexpr double pi = 3.141592653589793;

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
// The sum of the closed form's exponents up to which pdf keeps it (see standard_pdf).
constexpr double closed_form_exponents = 600.0;
// The fixed window's quantile search misses its targets for q below this factor times the
// mass below -60.
constexpr int mended_bits = 40;

constexpr double bracket_steps = 100.0;
constexpr int bracket_positions = 100;
constexpr int walk_positions = 1 << 20;
constexpr double newton_tolerance = 1e-12;
constexpr int newton_iterations = 50;
constexpr int bisection_bits = 30;

constexpr const char* no_lower_bound = "Failed to find a suitable lower bound for PPF computation.";
constexpr const char* no_upper_bound = "Failed to find a suitable upper bound for PPF computation.";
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

bool is_fixed_shape(double a, double b, double loc, double scale) {
  for (const auto& shape : fixed_shapes)
    if (a == shape[0] && b == shape[1] && loc == shape[2] && scale == shape[3]) return true;
  return false;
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
      fixed_shape(face == Face::nig_class && is_fixed_shape(a, b, loc, scale)),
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
    auto table = std::make_unique<TailTable>(a, b, tail_gamma);
    if (table->valid() && fixed_shape) {
      mass_below_window = table->lower((fixed_low - loc) / scale);
      mass_above_window = table->upper((fixed_high - loc) / scale);
      mend_below = std::ldexp(mass_below_window, mended_bits);
    }
    tails = std::move(table);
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
  // against its table.
  if (!integrates() || fixed_shape) prepare_tails();
  if (!own_window() && !shared_levels_grown) {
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
  if (!fixed_shape || !has_tails() || !(x > fixed_low && x < fixed_high)) return false;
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

bool NIG::refuses() const {
  // A subnormal a keeps the fixed window's path and its Bessel overflow error.
  return in_domain && a >= DBL_MIN && !fixed_shape && !has_tails();
}

double NIG::untabulated() const {
  if (refuses()) throw std::domain_error(no_table);
  return std::numeric_limits<double>::quiet_NaN();
}

double NIG::_cdf_single(double x) const {
  if (!own_window()) {
    if (refuses()) throw std::domain_error(no_table);
    const double integral = fixed_window_cdf(x);
    // Where the fixed window's integral misses its tolerance, its table answers.
    if (window_misses(x, integral)) return tails->lower((x - loc) * inv_scale);
    return integral;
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
  if (refuses()) throw std::domain_error(no_table);
  if (own_window()) {
    if (q > 0 && q < 1) return table_quantile(q, false);
    // q = 0 and 1 give the first of the bracket search's steps at which cdf is exactly 0 or 1.
    // The table's window reaches e^-750, which a heavy tail's 100 steps may not: the walk goes
    // on to it, unless steps stop moving x or it lies too far: then the search fails as
    // before. Other q fail in the bracket search.
    if (q == 0 || q == 1) {
      const double step = q == 0 ? -bracket_steps : bracket_steps;
      double x = std::fma(step, scale, loc);
      for (int k = 1; k < walk_positions && _cdf_single(x) != q; ++k) {
        const double next = std::fma(step, scale, x);
        if (next == x) break;
        x = next;
      }
      if (_cdf_single(x) == q) return x;
    }
  }
  // Below the smallest normal q the fixed window's search cannot resolve the quantile either.
  if (fixed_shape && has_tails() && q > 0 && q < std::fmax(mend_below, DBL_MIN))
    return table_quantile(q, false);
  if (!(fixed_shape && has_tails() && q > 0 && q < 1))
    return bracketed_quantile(q, [this](double x) { return _cdf_single(x); });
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

template <class Cdf>
double NIG::bracketed_quantile(double q, Cdf cdf) const {
  auto f = [&cdf, q](double x) { return cdf(x) - q; };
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
