#pragma once

#include <vector>

#include "fit/fit_problem.hpp"

namespace nig_fit {

// With the scale held, climbs in the held scale's coordinates, ended in phi: from the
// moments' v, from the v that matches the sd and the excess kurtosis 3 (1 + 4 tanh^2 v) /
// gamma (gamma = cosh^2 v / sd^2) and, for a scale below the data's sd, from |v| = 14. Below
// it there are two basins: heavy tails at small v and the near-normal shapes at large |v|,
// where the sample's kurtosis is noise.
std::vector<Climb> held_scale_climbs(const FitProblem& problem, Likelihood& l,
                                     const std::vector<double>& y);

}  // namespace nig_fit
