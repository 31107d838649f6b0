#pragma once

#include <vector>

#include "fit/fit_preparation.hpp"
#include "fit/fit_problem.hpp"

namespace nig_fit {

// The method of moments, where the sample's skewness S and excess kurtosis K lie in the
// family's range K > 5/3 S^2: from skewness 3 rho / sqrt(gamma) and excess kurtosis
// 3 (1 + 4 rho^2) / gamma, rho = b / a, gamma = 3 / (K - 4/3 S^2).
bool moment_start(const Moments& mo, double& a, double& rho);

// A start, as a point of the coordinates climbed from the method of moments.
Vector start_point(const FitProblem& problem, double a, double rho, double mean, double sd);

// The method of moments, or where the sample's skewness and kurtosis lie outside the
// family's a robust start, and Newton's steps from there.
Climb first_climb(const FitProblem& problem, Likelihood& l, const std::vector<double>& y);

}  // namespace nig_fit
