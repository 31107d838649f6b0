#include "distribution/nig.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <omp.h>
#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/tools/roots.hpp>

#include "distribution/bessel_policy.hpp"
#include "distribution/shortfall_table.hpp"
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
// Mass a window may leave out: below it, little enough that the lower form stays relative to
// 1e-12 down to cdf values of 1e-30; above it, far below the absolute accuracy of 1 - mass.
constexpr double left_out_below = 1e-45;
constexpr double left_out_above = 1e-20;
constexpr double cdf_tolerance = 1e-12;
// Standard units below which an interval is a single midpoint (see standard_mass).
constexpr double tiny_width = 0x1p-40;
// A short rule's estimate of its own error, relative to its mass, that still leaves the
// quantile's tail exact to double precision.
constexpr double short_tolerance = 0x1p-52;
// The quantile's stop test, relative to max(|x|, scale): the step after it is far smaller.
constexpr double quantile_tolerance = 0x1p-45;
constexpr int quantile_iterations = 100;

constexpr double bracket_steps = 100.0;
constexpr int bracket_positions = 100;
constexpr double newton_tolerance = 1e-12;
constexpr int newton_iterations = 50;
constexpr int bisection_bits = 30;

constexpr const char* no_lower_bound = "Failed to find a suitable lower bound for PPF computation.";
constexpr const char* no_upper_bound = "Failed to find a suitable upper bound for PPF computation.";

// sqrt(a*a - b*b) with a*a unrounded: the last bit of every density depends on it.
double shape_gamma(double a, double b) { return std::sqrt(std::fma(a, a, -(b * b))); }

bool valid_shape(double a, double b, double loc, double scale) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(loc) && std::isfinite(scale) &&
         a > 0 && std::fabs(b) < a && scale > 0 && std::isfinite(shape_gamma(a, b));
}

// e^t K1(t) for t >= 700, where K1 itself nears the end of the normal range. The asymptotic
// series encloses the value: each partial sum is off by less than the first term left out,
// and at t >= 700 the ninth is below 1e-24.
double scaled_bessel_k1_asymptotic(double t) {
  double term = 1.0, sum = 1.0;
  for (int k = 1; k <= 8; ++k) {
    const double odd = 2 * k - 1;
    term *= (4.0 - odd * odd) / (8.0 * k * t);
    sum += term;
  }
  return std::sqrt(pi / (2 * t)) * sum;
}

// An upper bound on the log of the mass above z >= 0 of the standard density with shape
// (a, b), or +inf where the bound does not hold. e^t K1(t) decreases, so the log density falls
// at least as fast as (a z/s - b) beyond z, and K1 <= K_{3/2}, which has a closed form.
double log_mass_above(double a, double b, double gamma, double z) {
  const double s = std::sqrt(std::fma(z, z, 1.0));
  const double t = a * s;
  const double slope = a * z / s - b;
  if (!(slope > 0)) return std::numeric_limits<double>::infinity();
  const double log_bessel_bound = 0.5 * std::log(pi / (2 * t)) + std::log1p(1 / t) - t;
  return std::log(a / (pi * s)) + log_bessel_bound + gamma + b * z - std::log(slope);
}

// The smallest standard distance from loc (to a relative 2^-40) beyond which the bound on
// the mass is at most `mass`. Bisection on a decreasing function: deterministic.
double tail_edge(double a, double b, double gamma, double mass) {
  const double log_mass = std::log(mass);
  double inside = 0.0, outside = 1.0;
  // A NaN bound counts as not met; at worst the edge doubles to +inf, which no window takes.
  while (!(log_mass_above(a, b, gamma, outside) <= log_mass)) {
    inside = outside;
    outside *= 2;
  }
  while (outside - inside > 0x1p-40 * outside) {
    const double middle = 0.5 * (inside + outside);
    (log_mass_above(a, b, gamma, middle) <= log_mass ? outside : inside) = middle;
  }
  return outside;
}

}  // namespace

NIG::NIG(double a, double b, double loc, double scale, std::size_t spline_points)
    : a(a),
      b(b),
      loc(loc),
      scale(scale),
      spline_points(spline_points),
      exp_gamma(std::exp(shape_gamma(a, b))),
      inv_scale(1.0 / scale),
      in_domain(valid_shape(a, b, loc, scale)),
      gamma(shape_gamma(a, b)),
      integrand_factor(a * exp_gamma / pi),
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

void NIG::fix_window() const {
  // Invalid parameters keep the fixed window and its results.
  if (!in_domain) return;
  for (const auto& shape : fixed_shapes)
    if (a == shape[0] && b == shape[1] && loc == shape[2] && scale == shape[3]) return;
  std::vector<double> cuts = window_cuts(left_out_below, left_out_above);
  // Shapes whose tails outlast the double range keep the fixed window too.
  if (cuts.empty()) return;

  const std::size_t n = cuts.size();
  std::vector<double> piece(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j) piece[j] = standard_mass(cuts[j], cuts[j + 1]);
  // Each running sum starts at its far end, smallest masses first.
  std::vector<double> below(n, 0.0), above(n, 0.0);
  for (std::size_t j = 1; j < n; ++j) below[j] = below[j - 1] + piece[j - 1];
  for (std::size_t j = n - 1; j-- > 0;) above[j] = piece[j] + above[j + 1];
  splits = std::move(cuts);
  mass_below = std::move(below);
  mass_above = std::move(above);
}

std::vector<double> NIG::window_cuts(double below, double above) const {
  const double low_edge = tail_edge(a, -b, gamma, below);
  const double high_edge = tail_edge(a, b, gamma, above);
  if (!std::isfinite(low_edge) || !std::isfinite(high_edge)) return {};

  // The object's own window is integrated in standard units, so loc and scale cost no digits.
  // One tanh-sinh rule over a window hundreds of feature widths long can accept a wrong
  // estimate (the density's branch points lie at z = +-i, its peak is sd wide), so the window
  // is cut at z = +-unit * 2^(k/4), each piece a fifth of its distance from loc, and the
  // masses of the whole pieces are integrated once, here. Pieces that short let most elements
  // meet the tolerance at the rule's fourth level instead of its fifth.
  const double unit = 0.25 * std::fmin(1.0, a / (gamma * std::sqrt(gamma)));
  if (!(unit > 0)) return {};
  const double root2 = std::sqrt(2.0), root4 = std::sqrt(root2);
  const double quarter_steps[] = {1.0, root4, root2, root2 * root4};
  auto outward = [&](double edge) {
    std::vector<double> distances;
    for (int k = 0;; ++k) {
      const double z = std::ldexp(unit * quarter_steps[k % 4], k / 4);
      if (!(z < edge)) return distances;
      distances.push_back(z);
    }
  };
  const std::vector<double> left = outward(low_edge), right = outward(high_edge);
  std::vector<double> cuts{-low_edge};
  for (auto z = left.rbegin(); z != left.rend(); ++z) cuts.push_back(-*z);
  cuts.push_back(0.0);
  cuts.insert(cuts.end(), right.begin(), right.end());
  cuts.push_back(high_edge);
  return cuts;
}

void NIG::prepare_integrator() const {
  if (integration_ready) return;
  // Boost grows the node levels on first need and raises its level count before a level is
  // filled, so a concurrent integration could read a half-built level. One integration driven
  // through every level, on the calling thread before any parallel loop integrates, means no
  // loop ever grows a level. A step inside the interval keeps every level from converging.
  // It costs ~7 ms and ~1.5 MB once per object, so objects that never integrate skip it.
  auto step = [](double t) { return t < 0.3 ? 0.0 : 1.0; };
  integrator.integrate(step, -1.0, 1.0, 0.0);
  fix_window();
  integration_ready = true;
}

template <class Policy>
[[gnu::cold, gnu::noinline]] double NIG::scaled_pdf(double z, double s) const {
  if (std::isinf(z)) return 0.0;
  const double t = a * s;
  const double scaled_k = t < 700 ? boost::math::cyl_bessel_k(1, t, Policy()) * std::exp(t)
                                  : scaled_bessel_k1_asymptotic(t);
  // gamma + b z - a s without the cancellation of a s against b z:
  // a s = a |z| + a / (s + |z|).
  const double distance = std::fabs(z);
  const double decay = z > 0 ? a - b : a + b;
  const double exponent = gamma - decay * distance - a / (s + distance);
  return std::exp(exponent + std::log(a / (pi * s) * scaled_k));
}

// Inlined: every quadrature node evaluates it, and the scaled form is the rare branch.
[[gnu::always_inline]] inline double NIG::standard_pdf(double z) const {
  const double s = std::sqrt(std::fma(z, z, 1.0));
  const double growth = std::exp(b * z);
  const double e = exp_gamma * growth;
  const double k = boost::math::cyl_bessel_k(1, a * s, density_policy());
  const double r = (a * k) / (pi * s);
  // Far out, K1 or the quotient leave the normal range, or exp(b z) does: the product of the
  // factors then loses its digits or is 0 * inf, though the density itself is representable.
  const bool normal = k >= DBL_MIN && r >= DBL_MIN && growth >= DBL_MIN && e <= DBL_MAX;
  if (!normal && in_domain && !std::isnan(z)) return scaled_pdf<density_policy>(z, s);
  return r * e;
}

// The density of an own window's integrals: K1 in double precision, and a e^gamma / pi folded
// into one factor, so that a quadrature node costs one division instead of two.
[[gnu::always_inline]] inline double NIG::integrand_pdf(double z) const {
  const double s = std::sqrt(std::fma(z, z, 1.0));
  const double growth = std::exp(b * z);
  const double e = integrand_factor * growth;
  const double k = boost::math::cyl_bessel_k(1, a * s, integrand_policy());
  const double r = k / s;
  const bool normal = k >= DBL_MIN && r >= DBL_MIN && growth >= DBL_MIN && e <= DBL_MAX;
  if (!normal && !std::isnan(z)) return scaled_pdf<integrand_policy>(z, s);
  return r * e;
}

double NIG::_pdf_single(double x) const {
  const double z = (x - loc) * inv_scale;
  return standard_pdf(z) * inv_scale;
}

namespace {

// Non-finite densities (far tails, invalid parameters) carry no mass.
template <class Density>
auto guarded(Density density) {
  return [density](double z) {
    const double f = density(z);
    return std::isfinite(f) ? f : 0.0;
  };
}

}  // namespace

auto NIG::guarded_integrand() const {
  return guarded([this](double z) { return integrand_pdf(z); });
}

double NIG::standard_mass(double low, double high) const {
  const auto integrand = guarded_integrand();
  // Below this width the rule cannot place its nodes (for one subnormal about 0 its half-width
  // rounds to 0 and Boost raises), and the midpoint rule is exact to the last bit: its error,
  // width^2 / 24 of the density's curvature, is below 1e-20 of the mass for any shape whose
  // pieces are wider than the width itself.
  if (high - low < tiny_width) return (high - low) * integrand(low + (high - low) / 2);
  return integrator.integrate(integrand, low, high, cdf_tolerance);
}

double NIG::standard_moment(double low, double high) const {
  const auto integrand = guarded([this](double z) { return z * integrand_pdf(z); });
  if (high - low < tiny_width) return (high - low) * integrand(low + (high - low) / 2);
  return integrator.integrate(integrand, low, high, cdf_tolerance);
}

double NIG::standard_density(double z) const { return integrand_pdf(z); }

bool NIG::short_mass_and_moment(double low, double high, double mass_scale, double moment_scale,
                                double& mass, double& moment) const {
  const auto density = guarded_integrand();
  if (std::fabs(high - low) < tiny_width) {
    const double middle = low + (high - low) / 2;
    mass = (high - low) * density(middle);
    moment = middle * mass;
    return true;
  }
  // Boost's 15-point Kronrod rule applied by hand, so that each node's density serves both
  // integrals; the 7-point Gauss rule uses the Kronrod nodes of even index (0 included).
  using kronrod = boost::math::quadrature::gauss_kronrod<double, 15>;
  using gauss = boost::math::quadrature::gauss<double, 7>;
  const auto& nodes = kronrod::abscissa();
  const auto& kronrod_weights = kronrod::weights();
  const auto& gauss_weights = gauss::weights();
  const double half = (high - low) / 2, centre = low + half;
  double mass_k = 0, mass_g = 0, moment_k = 0, moment_g = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const double side : {1.0, -1.0}) {
      if (i == 0 && side < 0) break;
      const double z = centre + side * half * nodes[i];
      const double f = density(z);
      mass_k += kronrod_weights[i] * f;
      moment_k += kronrod_weights[i] * (z * f);
      if (i % 2 == 0) {
        mass_g += gauss_weights[i / 2] * f;
        moment_g += gauss_weights[i / 2] * (z * f);
      }
    }
  }
  mass = half * mass_k;
  moment = half * moment_k;
  return std::fabs(half * (mass_k - mass_g)) <= short_tolerance * mass_scale &&
         std::fabs(half * (moment_k - moment_g)) <= short_tolerance * moment_scale;
}

bool NIG::short_mass(double low, double high, double scale_of_error, double& mass) const {
  const auto integrand = guarded_integrand();
  if (std::fabs(high - low) < tiny_width) {
    mass = (high - low) * integrand(low + (high - low) / 2);
    return true;
  }
  using boost::math::quadrature::gauss;
  using boost::math::quadrature::gauss_kronrod;
  mass = gauss_kronrod<double, 15>::integrate(integrand, low, high, 0);
  // The 7-point Gauss rule inside it is far less accurate than the 15-point Kronrod rule, so
  // their difference bounds the Kronrod value's error from above.
  const double gauss_mass = gauss<double, 7>::integrate(integrand, low, high);
  return std::fabs(mass - gauss_mass) <= short_tolerance * scale_of_error;
}

double NIG::fixed_window_cdf(double x) const {
  if (x < fixed_low) return 0.0;
  if (x > fixed_high) return 1.0;
  // The fixed window takes the density's plain product: within it the scaled form never
  // applies to the shapes that keep it, and its hot loop stays what it always was.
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

double NIG::_cdf_single(double x) const {
  if (splits.empty()) return fixed_window_cdf(x);
  const double z = (x - loc) * inv_scale;
  if (z < splits.front()) return 0.0;
  if (z > splits.back()) return 1.0;
  // The piece [splits[j], splits[j + 1]] that holds z (the last one for a NaN z, which the
  // integrator then refuses). Only it is integrated; the pieces beyond it are summed.
  const auto found = std::upper_bound(splits.begin(), splits.end() - 1, z);
  const std::size_t j = found - splits.begin() - 1;
  // The side with the smaller mass keeps its digits: where the lower tail lies above loc (a
  // sharply skewed, narrow shape), 1 - upper mass would leave it only absolute ones.
  if (mass_below[j] < 0.5) {
    const double lower = mass_below[j] + standard_mass(splits[j], z);
    if (lower <= 0.5) return lower;
  }
  return 1.0 - (standard_mass(z, splits[j + 1]) + mass_above[j + 1]);
}

double NIG::_ppf_single(double q) const {
  if (!splits.empty() && q > 0 && q < 1) return window_quantile(q);
  return bracketed_quantile(q);
}

double NIG::bracketed_quantile(double q) const {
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

// The quantile is solved for on the side with the smaller mass, as cdf integrates it: the lower
// tail F for q <= 1/2, the upper tail S = 1 - F, against 1 - q (exact there), above. The pieces'
// masses bracket the root within one piece without any integration. Newton's method then runs
// on log(tail / target), which is nearly linear in the exponential tails, from the piece's end
// with the larger tail, where the tail is known. Every evaluation narrows the bracket; a step
// that leaves it bisects instead. Each new tail value is the last one plus the mass in between,
// by one short rule where it vouches for its digits, else integrated afresh from the piece's
// outer end, so that the tail stays a sum of positive masses.
double NIG::window_quantile(double q) const {
  const bool lower_side = q <= 0.5;
  const double target = lower_side ? q : 1.0 - q;
  const std::size_t n = splits.size();
  std::size_t j;
  if (lower_side) {
    const auto k = std::partition_point(mass_below.begin(), mass_below.end(),
                                        [q](double m) { return m <= q; });
    j = std::clamp<std::size_t>(k - mass_below.begin(), 1, n - 1) - 1;
  } else {
    const auto k = std::partition_point(mass_above.begin(), mass_above.end(),
                                        [target](double m) { return m >= target; });
    j = std::clamp<std::size_t>(k - mass_above.begin(), 1, n - 1) - 1;
  }
  // The tail at z in [splits[j], splits[j + 1]], integrated from the piece's outer end.
  auto tail = [&](double z) {
    return lower_side ? mass_below[j] + standard_mass(splits[j], z)
                      : standard_mass(z, splits[j + 1]) + mass_above[j + 1];
  };
  // In standard units x = loc + scale z, and the answer is wanted to a part of max(|x|, scale).
  auto width = [&](double z) { return std::fmax(std::fabs(loc * inv_scale + z), 1.0); };

  double low = splits[j], high = splits[j + 1];
  double z = lower_side ? high : low;
  double t = lower_side ? mass_below[j + 1] : mass_above[j];
  for (int i = 0; i < quantile_iterations; ++i) {
    const double d = integrand_pdf(z);
    // The tail falls toward the outer end: d log(tail) / dz is d / t on the lower side and
    // -d / t on the upper one.
    const double step = std::log(t / target) * t / (lower_side ? d : -d);
    double next = z - step;
    // A converged step may land just outside the bracket, whose ends are known only to the
    // tail's own rounding.
    if (std::fabs(step) <= quantile_tolerance * width(next))
      return std::fma(scale, std::clamp(next, low, high), loc);
    const bool newton = next > low && next < high;
    if (!newton) next = low + (high - low) / 2;
    if (!(high - low > quantile_tolerance * width(next))) return std::fma(scale, next, loc);

    double between;
    double t_next;
    // A bisection's midpoint is no short step from z: it is integrated afresh.
    const bool ok = newton && short_mass(std::fmin(z, next), std::fmax(z, next), t, between);
    const bool grows = lower_side ? next > z : next < z;
    if (ok && (grows || between <= 0.5 * t))
      t_next = grows ? t + between : t - between;
    else
      t_next = tail(next);

    if (t_next == target) return std::fma(scale, next, loc);
    // Below target on the lower side (above on the upper) the root lies further in.
    const bool root_above = lower_side ? t_next < target : t_next > target;
    (root_above ? low : high) = next;
    z = next;
    t = t_next;
  }
  return std::fma(scale, low + (high - low) / 2, loc);
}
