/*
 * Picks the point where a fit begins and climbs from it. Sample moments give a and rho, placed in
 * the coordinates the problem climbs; where they give no finite likelihood, a small grid about the
 * median is tried. The start and the function climbed both follow problem.moments and must agree.
 * With no finite start the climb returns unstepped, at.finite false.
 */
#include "fit/fit_start.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/shape_gamma.hpp"

namespace nig_fit {

namespace {

// By value, since nth_element reorders v, which must not be empty; an even count averages the two
// middle values.
double median_of(std::vector<double> v) {
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  const double upper = v[mid];
  if (v.size() % 2) return upper;
  return 0.5 * (*std::max_element(v.begin(), v.begin() + mid) + upper);
}

}  // namespace

bool moment_start(const Moments& mo, double& a, double& rho) {
  const double S = mo.skewness, K = mo.excess_kurtosis;
  // The bound keeps K - 4/3 S^2 above S^2 / 3, so gamma is positive and |rho| below 1; NaN fails
  // it too. S = 1, K = 3 give gamma 1.8, rho 0.447, a 2.01.
  if (!(K > 5.0 / 3.0 * S * S)) return false;
  const double gamma = std::clamp(3 / (K - 4.0 / 3.0 * S * S), 1e-2, 1e4);
  rho = std::clamp(S * std::sqrt(gamma) / 3, -0.99, 0.99);
  a = gamma / std::sqrt(1 - rho * rho);
  return true;
}

Vector start_point(const FitProblem& problem, double a, double rho, double mean, double sd) {
  const FitOptions& options = problem.options;
  if (options.fa) a = *options.fa;
  const double v = std::atanh(rho);
  Vector theta{std::log(a), v, mean, std::log(sd)};
  if (problem.moments) return theta;
  Vector phi = phi_of(theta);
  // With b held, phi[0] is log gamma instead of log a, and shape_at ignores phi[1].
  if (options.fb) {
    const double b = *options.fb;
    phi[0] = std::log(options.fa ? numerics::gamma_of_roots(*options.fa, b) : std::max(a, 1e-3));
    phi[1] = 0;
  }
  // The data are already centred on a held loc and divided by a held scale: 0 and log 1.
  if (options.floc) phi[2] = 0;
  if (options.fscale) phi[3] = 0;
  return phi;
}

Climb first_climb(const FitProblem& problem, Likelihood& l, const std::vector<double>& y) {
  const FitOptions& options = problem.options;
  const Moments mo = moments_of(y, options.poll);
  Climb c;
  double a0, rho0;
  if (moment_start(mo, a0, rho0)) {
    c.point = start_point(problem, a0, rho0, mo.mean, std::sqrt(mo.variance));
    c.at = problem.climbed(l)(c.point);
    c.from_moments = true;
  }
  if (!c.at.finite) {
    // A robust start: symmetric shapes of a few tail weights about the median, with the
    // standard deviation of the normal whose median absolute deviation the data have. Where
    // most values (nearly) tie, that deviation is (nearly) 0, and the sample's own is tried.
    const double median = median_of(y);
    std::vector<double> deviation(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) deviation[i] = std::fabs(y[i] - median);
    const double robust_sd = 1.482602218505602 * median_of(deviation);
    for (double sd : {robust_sd, std::sqrt(mo.variance)}) {
      // A symmetric shape has scale sd sqrt(a), 8 sd at a = 64, so the cap on sd tightens as a
      // grows.
      for (double a : {1.0, 4.0, 16.0, 64.0}) {
        if (options.poll) options.poll();
        // Within the scales whose values the caller's units hold.
        const double within = std::min(sd, 0.5 * problem.coordinates.scale_high / std::sqrt(a));
        const Vector candidate = start_point(problem, a, 0.0, median, within);
        const Evaluation e = problem.climbed(l)(candidate);
        if (e.finite && (!c.at.finite || e.value > c.at.value)) {
          c.at = e;
          c.point = candidate;
        }
      }
      if (c.at.finite) break;
    }
  }
  if (!c.at.finite) return c;
  climb(c, problem.climbed(l), problem.climbed_valid(), problem.free, problem.enough(y.size()),
        max_iterations, options.poll, never);
  return c;
}

}  // namespace nig_fit
