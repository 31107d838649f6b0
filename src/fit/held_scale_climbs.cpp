/*
 * Climbs from up to three values of v while the scale stays at 1, the data being in its units.
 * Each climb runs in the held scale's coordinates, then is converted to phi and kept if finite
 * there.
 */
#include "fit/held_scale_climbs.hpp"

#include <algorithm>
#include <cmath>

#include "fit/fit_start.hpp"

namespace nig_fit {

std::vector<Climb> held_scale_climbs(const FitProblem& problem, Likelihood& l,
                                     const std::vector<double>& y) {
  const FitOptions& options = problem.options;
  const Moments mo = moments_of(y, options.poll);
  const double sd = std::sqrt(mo.variance);
  double a0, rho0 = 0;
  if (!moment_start(mo, a0, rho0)) rho0 = 0;
  const double kurtosis = std::max(mo.excess_kurtosis, 1e-4);
  const double sd2 = sd * sd;
  const double root = std::sqrt(std::max(225 * sd2 * sd2 - 48 * kurtosis * sd2, 0.0));
  // The larger root C = cosh^2 v of K C^2 - 15 sd^2 C + 12 sd^2 = 0: sd = 1, K = 3 give C = 4, v =
  // 1.317. The cap of 14 stays inside shape_at's limit of 15.
  const double cosh2 = (15 * sd2 + root) / (2 * kurtosis);
  const double v =
      std::copysign(std::min(std::acosh(std::sqrt(std::max(cosh2, 1.0))), 14.0), mo.skewness);
  std::vector<double> starts{std::atanh(rho0)};
  // At sd <= 1 the second w repeats v, and the distance test drops it.
  for (double w : {v, sd > 1 ? std::copysign(14.0, mo.skewness) : v})
    if (std::fabs(w - starts.back()) > 0.5 && std::fabs(w - starts.front()) > 0.5)
      starts.push_back(w);
  std::vector<Climb> climbs;
  for (double w : starts) {
    if (options.poll) options.poll();
    Climb c;
    c.point = {std::log(sd), w, mo.mean / problem.unit, 0.0};
    c.at = problem.held(l)(c.point);
    if (!c.at.finite) continue;
    climb(c, problem.held(l), problem.held_valid(), problem.free, problem.enough(y.size()),
          max_iterations, options.poll, never, true);
    // Point and derivatives must both be in phi before climbs are compared; held lets finish
    // convert back.
    c.point = phi_of_held_scale(c.point, problem.unit);
    c.at = l.at(c.point);
    c.held = true;
    if (c.at.finite) climbs.push_back(c);
  }
  return climbs;
}

}  // namespace nig_fit
