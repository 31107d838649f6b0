#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

// Maximum-likelihood parameters of the NIG family, in scipy.stats.norminvgauss's terms.
struct NigFit {
  double a;
  double b;
  double loc;
  double scale;
  int iterations;  // Newton steps taken, on all the data
  bool converged;  // the last step promised less than the likelihood's rounding
  // With FitOptions::information: the log-likelihood at the fit, and the inverse of the
  // observed information (minus the Hessian of the log-likelihood) in (a, b, loc, scale), rows
  // and columns of held parameters 0; NaN where the information is not positive definite.
  std::size_t nobs;
  int free_parameters;
  double log_likelihood;
  std::array<std::array<double, 4>, 4> covariance;
  // The normal fit by maximum likelihood (mean, standard deviation) and its log-likelihood,
  // and whether the NIG fit gains nothing over it: the data sit at the family's normal limit.
  double normal_mean, normal_sd, normal_log_likelihood;
  bool normal_limit;
};

struct FitOptions {
  std::optional<double> floc;    // held fixed when given
  std::optional<double> fscale;  // held fixed when given
  std::optional<double> fa;      // held fixed when given
  std::optional<double> fb;      // held fixed when given
  // Spread the passes over the data across OpenMP threads; the result is the same either way.
  bool parallel = true;
  // Also the log-likelihood, the covariance and the normal fit (one more pass).
  bool information = false;
  // Called between passes on the calling thread; may throw to abandon the fit (Ctrl-C).
  std::function<void()> poll;
};

// Maximises the log-likelihood of `data` by Newton's method with the analytic Hessian (from
// log K1's derivatives) and a backtracking line search, in coordinates free of the domain's
// bounds. Newton, not EM on the normal variance-mean mixture: EM converges linearly, slowest
// for the heavy tails users fit, while Newton's steps square the error near the maximum and a
// fit takes 3 to 6 passes over the data from the method of moments. Boost.Math's minimisers are
// one-dimensional (Brent) or derivative-free global searches (differential evolution, CMA-ES),
// which take thousands of passes; four parameters with exact second derivatives need neither.
// Newton's method finds the maximum of the basin it starts in, and heavy or one-sided data
// (Pareto, Levy, lognormal tails, mixtures) have several: a global step first climbs from a
// handful of shapes on a strided subsample of at most `subsample_length` values, and the best
// of those climbs is finished on all the data.
// Throws std::invalid_argument for data or fixed values the family cannot be fitted to, and for
// data whose best fit lies beyond the range of doubles; otherwise the result is a distribution:
// finite a > 0, |b| < a, finite loc and 0 < scale < inf, scale a normal double.
NigFit fit_nig(const std::vector<double>& data, const FitOptions& options);

// Throws std::invalid_argument for held values out of the domain, or all four held.
void check_fit_options(const FitOptions& options);
