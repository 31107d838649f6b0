#pragma once

#include "fit/fit_problem.hpp"

namespace nig_fit {

// |atanh(b / a)| beyond which a climb is in the valley to the one-sided limit (b / a within
// 4e-9 of +-1): no other maximum of the tests' data lies there.
constexpr double one_sided_valley = 10.0;
// The fit's bound on |atanh(b / a)|, where b / a lies 2e-13 short of +-1 (shape_at).
constexpr double one_sided_bound = 15.0;

// Whether a point of phi lies in the valley to the one-sided limit, where a, b and the scale
// are free.
bool in_one_sided_valley(const FitProblem& problem, const Vector& phi);

// Along the valley to the one-sided limit (a, b -> infinity at fixed gamma, b times the scale
// fixed: in phi the straight line (1, +-1, 0, -1)) the likelihood gains ever less per step, and
// its gradient, the rounding of terms of order n a, stops Newton's steps far short of the
// limit. From a climb's end in the valley: the point on that line at the bound, and the
// climb there with atanh(b / a) held at it, its steps ended at a promise below `enough`; the
// better of the two ends is kept (true where that is the bound's).
bool climb_to_one_sided_limit(const FitProblem& problem, Likelihood& l, Climb& c, double enough);

}  // namespace nig_fit
