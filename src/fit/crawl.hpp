#pragma once

#include <array>
#include <cmath>

#include "fit/newton_climb.hpp"

namespace nig_fit {

// All the data's steps from the global step's maximum: it lies in the basin, where Newton's
// steps square the error, unless the basin is a valley to a limit of the family (the one-sided
// data whose supremum is an inverse Gaussian), along which the likelihood gains ever less: there
// the steps end where three gained less than this of the log-likelihood (and one_sided_limit.hpp
// tries the limit itself).
constexpr double crawl_gain = 1e-8;

// Along a valley to one of the family's limits the steps gain ever less: they end where three
// have gained less than crawl_gain of the likelihood.
class Crawl {
 public:
  bool operator()(const Climb& c) {
    for (int q = 0; q < 3; ++q) last[q] = last[q + 1];
    last[3] = c.at.value;
    return c.at.value - last[0] < crawl_gain * std::fabs(c.at.value);
  }

 private:
  std::array<double, 4> last{-INFINITY, -INFINITY, -INFINITY, -INFINITY};
};

}  // namespace nig_fit
