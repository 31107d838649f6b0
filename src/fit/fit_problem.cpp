#include "fit/fit_problem.hpp"

#include <algorithm>
#include <cmath>

namespace nig_fit {

FitProblem::FitProblem(const std::vector<double>& data, const FitOptions& options)
    : options(options), st(standardise(data, options)) {
  coordinates.held_a = options.fa;
  coordinates.held_b = options.fb;
  if (!options.fscale) {
    coordinates.scale_low = std::max(1e-200, std::ldexp(1 / st.mantissa, -1022 - st.exponent));
    coordinates.scale_high = std::min(1e200, std::ldexp(1 / st.mantissa, 1022 - st.exponent));
  }
  // With loc and scale free the steps from the method of moments are taken in the moment
  // coordinates; holding either (or b) is a constraint on phi itself, so there the steps
  // are taken in phi.
  moments = !options.floc && !options.fscale && !options.fb;
  held_scale = options.fscale && !options.floc && !options.fa && !options.fb;
  if (held_scale) unit = std::sqrt(moments_of(st.y, options.poll).variance);
  if (!options.fa) free.push_back(0);
  if (!options.fb) free.push_back(1);
  if (!options.floc) free.push_back(2);
  if (!options.fscale) free.push_back(3);
}

}  // namespace nig_fit
