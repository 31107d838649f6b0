#pragma once

#include "fit/fit_problem.hpp"
#include "fit/global_step.hpp"

namespace nig_fit {

// The fit in the caller's units from the best climb, held values as given; throws where the
// loc or the scale leaves the doubles. With FitOptions::information, also the log-likelihood,
// the covariance and the normal fit (one more pass).
NigFit outcome_of(const FitProblem& problem, Likelihood& all, const BestClimb& best);

}  // namespace nig_fit
