#include <cfloat>
#include <cmath>

#include "distribution/nig.hpp"

double NIG::exact_gamma() const { return in_domain ? tail_gamma : NAN; }

double NIG::mean() const { return std::fma(scale, b / exact_gamma(), loc); }

double NIG::variance() const {
  const double g = exact_gamma();
  const double ratio = a / g;
  // (scale a / gamma)^2 / gamma in this order stays finite wherever the variance is.
  return (scale * ratio) * (scale * ratio) / g;
}

double NIG::standard_deviation() const {
  const double v = variance();
  if (v >= DBL_MIN && v <= DBL_MAX) return std::sqrt(v);
  // Where the variance overflows or underflows the deviation may still be a double: scale
  // times a / gamma^(3/2), the scale last, as it may be subnormal.
  const double g = exact_gamma();
  return (a / g) / std::sqrt(g) * scale;
}

double NIG::skewness() const { return 3.0 * (b / a) / std::sqrt(exact_gamma()); }

double NIG::excess_kurtosis() const {
  const double r = b / a;
  return 3.0 * std::fma(4.0 * r, r, 1.0) / exact_gamma();
}
