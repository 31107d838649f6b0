#pragma once

#include <cmath>

#include "numerics/two_double.hpp"

// gamma = sqrt(a^2 - b^2) of a shape a > |b|. gamma_scaled is the careful one; the others are
// kept where results carry their own bits.
namespace numerics {

// sqrt((a - b)(a + b)), exact to an ulp where |b| is near a, for every finite a > 0: a and b are
// scaled by a power of two first (exactly), so neither the product nor a huge or tiny a leaves
// the range. Elsewhere the plain formula, NaN and all.
inline double gamma_scaled(double a, double b) {
  if (!(a > 0 && std::isfinite(a))) return std::sqrt((a - b) * (a + b));
  const int shift = std::ilogb(a);
  const double x = std::ldexp(a, -shift), y = std::ldexp(b, -shift);
  return std::ldexp(std::sqrt((x - y) * (x + y)), shift);
}

// sqrt(a*a - b*b) with a*a unrounded, infinite beyond a ~ 1.3e154: the last bit of every
// density the object's closed form returns depends on it.
inline double gamma_fused(double a, double b) { return std::sqrt(std::fma(a, a, -(b * b))); }

// sqrt(a - |b|) sqrt(a + |b|), finite for every finite shape: the fit's, whose steps and
// recorded estimates carry its roundings.
inline double gamma_of_roots(double a, double b) {
  return std::sqrt(a - std::fabs(b)) * std::sqrt(a + std::fabs(b));
}

// gamma as a pair hi + lo, from a and b scaled by a power of 2 to a in [1/2, 1), so that neither
// square leaves the range: the log density's, which keeps the exponent's digits at the mode.
inline Pair gamma_pair(double a, double b) {
  int e;
  const double a1 = std::frexp(a, &e), b1 = std::ldexp(b, -e);
  const Pair a2 = two_product(a1, a1), b2 = two_product(b1, b1);
  const Pair d = two_sum(a2.hi, -b2.hi);
  const double rest = d.lo + a2.lo - b2.lo;
  const double square = d.hi + rest, square_lo = (d.hi - square) + rest;
  const double root = std::sqrt(square);
  const Pair r2 = two_product(root, root);
  return {std::ldexp(root, e),
          std::ldexp((((square - r2.hi) - r2.lo) + square_lo) / (2 * root), e)};
}

}  // namespace numerics
