#include "fit/nig_fit.hpp"

#include "fit/fit_outcome.hpp"
#include "fit/fit_preparation.hpp"
#include "fit/fit_problem.hpp"
#include "fit/global_step.hpp"
#include "fit/likelihood.hpp"

// The road of a fit: the data checked, copied in standard units, the global step's climbs and
// the best one finished on all the data, then the result in the caller's units.
NigFit fit_nig(const std::vector<double>& data, const FitOptions& options) {
  nig_fit::check_fit_input(data, options);
  const nig_fit::FitProblem problem(data, options);
  nig_fit::Likelihood all(problem.st.y, options.parallel, problem.coordinates, options.poll);
  const nig_fit::BestClimb best = nig_fit::global_step(problem, all);
  return nig_fit::outcome_of(problem, all, best);
}
