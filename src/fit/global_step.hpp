#pragma once

#include "fit/fit_problem.hpp"

namespace nig_fit {

// A climb from a spread start that comes this close to the first climb's maximum (in every
// coordinate of phi) ends there: it is in the same basin.
constexpr double same_basin = 0.1;
// Climbs from the best of the spread starts: as many on data of up to subsample_length values,
// twice as many on a subsample.
constexpr std::size_t spread_climbs = 2;
// The global step's data: a strided subsample of at most this many values. Its climbs find the
// basin; the values beyond add digits, not maxima.
constexpr std::size_t subsample_length = 2048;

// The global step's best maximum, finished on all the data, and whether its point is in the
// coordinates of the moments (the first climb's, where those are climbed) rather than phi.
struct BestClimb {
  Climb climb;
  bool from_moments;
};

// The climbs of the global step from the method of moments and from spread shapes, on all the
// data up to subsample_length values and on a strided subsample beyond, and the best of them
// climbed on all the data; from a best in the valley to the one-sided limit, the climb at the
// limit where the data gain there (climb_to_one_sided_limit).
BestClimb global_step(const FitProblem& problem, Likelihood& all);

}  // namespace nig_fit
