#include "fit/fit_outcome.hpp"

#include <cmath>
#include <stdexcept>

#include "numerics/shape_gamma.hpp"

namespace nig_fit {

namespace {

constexpr const char* out_of_range =
    "fit's best parameters for these data lie beyond the range of doubles";

// The excess kurtosis below which a fit is reported at the normal limit.
constexpr double near_normal = 0.01;

// The log-likelihood, the covariance in the caller's units and the normal fit.
void add_information(const FitProblem& problem, Likelihood& all, const Vector& theta, NigFit& fit) {
  const Standardised& st = problem.st;
  const std::vector<int>& free = problem.free;
  const double m = static_cast<double>(st.y.size());
  // log of the spread, mantissa 2^exponent: the standardised log-likelihood less m times it.
  const double log_spread = std::log(st.mantissa) + st.exponent * 0.6931471805599453;
  const Evaluation e = all.at(theta);
  fit.log_likelihood = e.finite ? e.value - m * log_spread : NAN;
  // The information on the free parameters, inverted by Cholesky column by column; loc and
  // scale carry the spread: d/d(loc) in the caller's units is d/d(loc) here over the spread.
  const int k = static_cast<int>(free.size());
  Matrix information{};
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) information[i][j] = -e.parameter_hessian[free[i]][free[j]];
  for (auto& row : fit.covariance) row.fill(0);
  bool definite = e.finite;
  for (int j = 0; j < k && definite; ++j) {
    Vector unit{}, column{};
    unit[j] = 1;
    definite = cholesky_solve(information, unit, k, column);
    for (int i = 0; i < k && definite; ++i) {
      double v = column[i];
      // Standardised to the caller's units: times the spread for each of loc and scale.
      int power = 0;
      if (free[i] >= 2) power += 1;
      if (free[j] >= 2) power += 1;
      for (int q = 0; q < power; ++q) v = std::ldexp(v * st.mantissa, st.exponent);
      fit.covariance[free[i]][free[j]] = v;
    }
  }
  if (!definite)
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) fit.covariance[free[i]][free[j]] = NAN;
  const Moments mo = moments_of(st.y, problem.options.poll);
  const double sd = std::sqrt(mo.variance);
  fit.normal_mean = st.location(mo.mean);
  fit.normal_sd = st.spread(sd);
  fit.normal_log_likelihood = -0.5 * m * (std::log(2 * pi) + 2 * (std::log(sd) + log_spread) + 1);
  // No more than a rounding's gain over the normal fit, or a shape whose excess kurtosis
  // 3 (1 + 4 rho^2) / gamma is below near_normal: the steps ran towards the normal limit
  // (a -> infinity, also with b -> a, where gamma grows like sqrt(a (a - b))).
  const double rho = fit.b / fit.a;
  const double gamma = numerics::gamma_of_roots(fit.a, fit.b);
  fit.normal_limit =
      !(fit.log_likelihood >
        fit.normal_log_likelihood + 1e-9 * std::fabs(fit.normal_log_likelihood) + 1e-6 * m) ||
      3 * (1 + 4 * rho * rho) / gamma < near_normal;
}

}  // namespace

NigFit outcome_of(const FitProblem& problem, Likelihood& all, const BestClimb& best_climb) {
  const FitOptions& options = problem.options;
  const Climb& best = best_climb.climb;
  const bool from_moments = best_climb.from_moments;
  NigFit fit{};
  const Vector theta = from_moments ? problem.to_phi(best.point) : best.point;
  const Shape p = shape_at(theta, problem.coordinates);
  fit.a = options.fa ? *options.fa : p.a;
  fit.b = options.fb ? *options.fb : p.b;
  fit.loc = options.floc ? *options.floc : problem.st.location(p.loc);
  fit.scale = options.fscale ? *options.fscale : problem.st.spread(p.scale);
  fit.iterations = best.iterations;
  fit.converged = best.converged;
  if (!(std::isfinite(fit.loc) && fit.scale >= 0x1p-1022 && fit.scale < INFINITY))
    throw std::invalid_argument(out_of_range);
  fit.nobs = problem.st.y.size();
  fit.free_parameters = static_cast<int>(problem.free.size());
  if (options.information) add_information(problem, all, theta, fit);
  return fit;
}

}  // namespace nig_fit
