#pragma once

#include <cmath>

class NIG;

// The NIG of mean 0 and variance 1 by two shape numbers whose domain is a box: the steepness
// zeta = gamma = sqrt(a^2 - b^2) > 0 (the skewness is 3 rho / sqrt(zeta) and the excess
// kurtosis 3 (1 + 4 rho^2) / zeta, so it tends to the normal as zeta grows) and the skew
// rho = b / a in (-1, 1). Then a = zeta / sqrt(1 - rho^2), and loc and scale follow from the
// mean b / gamma and variance a^2 / gamma^3 of the NIG(a, b, 0, 1).
struct StandardShape {
  StandardShape(double zeta, double rho)
      : zeta(zeta),
        rho(rho),
        a(zeta / std::sqrt((1 - rho) * (1 + rho))),
        b(rho * a),
        loc(-rho * std::sqrt(zeta)),
        scale(std::sqrt(zeta * ((1 - rho) * (1 + rho)))) {}

  // 0 < zeta < inf and -1 < rho < 1.
  bool valid() const { return zeta > 0 && zeta < INFINITY && rho > -1 && rho < 1; }

  double zeta, rho;
  double a, b, loc, scale;
};

// E[Z^n] for Z of this shape, n >= 0, from its cumulants; NaN for n < 0.
double standard_moment(const StandardShape& shape, int n);

// E[Z^n; Z <= z], the lower partial moment to z (infinite z allowed), for d the NIG object of
// `shape` (its cdf serves n = 0); NaN for n < 0 or a NaN z.
double standard_partial_moment(const StandardShape& shape, const NIG& d, int n, double z);
