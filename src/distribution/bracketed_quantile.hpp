/*
 * Inverts a cdf passed as a callable: it brackets the root of cdf(x) - q by stepping outward from
 * loc, runs Newton from the bracket's midpoint with the density as slope, and falls back on
 * bisection over the same bracket when Newton stalls or runs out of iterations.
 */
#pragma once

#include <cmath>
#include <stdexcept>

#include <boost/math/tools/roots.hpp>

#include "distribution/nig.hpp"

// The bracket search's steps from loc, in scales, and how many it takes on each side.
constexpr double bracket_steps = 100.0;
// The last position tried is 100 * 100 = 10000 scales from loc; a root beyond it throws.
constexpr int bracket_positions = 100;
constexpr double newton_tolerance = 1e-12;
constexpr int newton_iterations = 50;
constexpr int bisection_bits = 30;

constexpr const char* no_lower_bound = "Failed to find a suitable lower bound for PPF computation.";
constexpr const char* no_upper_bound = "Failed to find a suitable upper bound for PPF computation.";

template <class Cdf>
double NIG::bracketed_quantile(double q, Cdf cdf) const {
  auto f = [&cdf, q](double x) { return cdf(x) - q; };
  auto slope = [this](double x) {
    const double d = _pdf_single(x);
    // A slope of 0 sends the search to bisection instead of dividing by a non-finite density.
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
    // The tolerance is absolute, in units of x; cdf was last evaluated one step before the
    // returned x.
    if (std::fabs(s) < newton_tolerance) return x;
    // The bracket is never narrowed: a stray iterate restarts from the midpoint.
    if (x < lower || x > upper) x = midpoint;
  }

  // The loops above left f(lower) <= 0 <= f(upper), the sign change bisect requires.
  const auto ends = boost::math::tools::bisect(
      f, lower, upper, boost::math::tools::eps_tolerance<double>(bisection_bits));
  return (ends.first + ends.second) / 2;
}
