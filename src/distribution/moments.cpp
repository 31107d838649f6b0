#include <cmath>

#include "distribution/nig.hpp"

double NIG::exact_gamma() const {
  if (!in_domain) return NAN;
  // a - b is exact wherever the two are within a factor of 2, so the product keeps its digits
  // as |b| nears a; the fused form a a - b b loses b^2 / gamma^2 ulp there. Shapes beyond
  // 1e150 are scaled by a power of two first, exactly.
  const int shift = std::fabs(a) > 1e150 ? 600 : 0;
  const double x = std::ldexp(a, -shift), y = std::ldexp(b, -shift);
  return std::ldexp(std::sqrt((x - y) * (x + y)), shift);
}

double NIG::mean() const { return std::fma(scale, b / exact_gamma(), loc); }

double NIG::variance() const {
  const double g = exact_gamma();
  const double ratio = a / g;
  // (scale a / gamma)^2 / gamma in this order stays finite wherever the variance is.
  return (scale * ratio) * (scale * ratio) / g;
}

double NIG::skewness() const { return 3.0 * (b / a) / std::sqrt(exact_gamma()); }

double NIG::excess_kurtosis() const {
  const double r = b / a;
  return 3.0 * std::fma(4.0 * r, r, 1.0) / exact_gamma();
}
