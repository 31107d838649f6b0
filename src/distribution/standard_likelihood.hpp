#pragma once

#include <cmath>
#include <cstdint>

#include "distribution/log_density.hpp"
#include "distribution/standard_shape.hpp"

// One term of a GARCH likelihood, log f(e / sigma) - log sigma with f the density of a standard
// shape, in plain double: an optimizer needs each term to about 1e-15 of itself, not the last
// bit that the pairs of LogDensity buy, and at a third of their cost. In standard units z of
// the NIG(a, b, loc, scale) of the shape, with s = sqrt(1 + z^2), t = a s and p as in phi
// (log_density.hpp):
//   log f(x) = c_p - (1 + p) log s + phi(t) + (gamma + b z - a s),
//   c_p = (1 - p) log a - log pi - log scale.
// The exponent is summed as it stands: its rounding, a few ulp of a s, is far below what the
// optimizer's finite differences resolve, and its cancellation-free form costs a third more.
class StandardLikelihood {
 public:
  explicit StandardLikelihood(const StandardShape& shape)
      : a(shape.a),
        b(shape.b),
        gamma(shape.zeta),
        loc(shape.loc),
        inverse_scale(1 / shape.scale),
        constant{0.5 * std::log(shape.a) - std::log(nig_log_density::pi * shape.scale),
                 -std::log(nig_log_density::pi * shape.scale)} {}

  // The term at e with variance sigma2.
  double operator()(double e, double sigma2) const {
    double product;
    const double rest = term_but_log(e, sigma2, product);
    if (product < 1e300 && product > 1e-300) return rest - 0.5 * std::log(product);
    // The product leaves the doubles only where z or sigma2 is far out.
    const double z = (e / std::sqrt(sigma2) - loc) * inverse_scale;
    if (std::isinf(z)) return -INFINITY;
    const double s = nig_log_density::hypot_one(z);
    return rest - 0.5 * std::log(sigma2) - (a * s < 1 ? 2.0 : 1.5) * std::log(s);
  }

  // The sum of the terms of e[0, n) and sigma2[0, n), in index order but for the logarithm
  // they share: a sum of logs is the log of the product, so four terms take one logarithm
  // where their products stay well inside the doubles (the logarithm is a third of a term).
  double sum(const double* e, const double* sigma2, std::int64_t n) const {
    double total = 0;
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      double p[4];
      double rest = 0;
      for (int k = 0; k < 4; ++k) rest += term_but_log(e[i + k], sigma2[i + k], p[k]);
      bool inside = true;
      for (int k = 0; k < 4; ++k) inside = inside && p[k] < 1e75 && p[k] > 1e-75;
      if (inside) {
        total += rest - 0.5 * std::log((p[0] * p[1]) * (p[2] * p[3]));
      } else {
        for (int k = 0; k < 4; ++k) total += (*this)(e[i + k], sigma2[i + k]);
      }
    }
    for (; i < n; ++i) total += (*this)(e[i], sigma2[i]);
    return total;
  }

 private:
  // The term less half the log of `product` = sigma2 s^(2 + 2p), which it sets.
  double term_but_log(double e, double sigma2, double& product) const {
    const double z = (e / std::sqrt(sigma2) - loc) * inverse_scale;
    // Not hypot_one: its fused multiply-add is a library call on x86-64, and the plain sum
    // rounds z^2 + 1 once more, which this term can spare. Beyond 1e150 z^2 overflows.
    const double s = std::fabs(z) < 1e150 ? std::sqrt(1 + z * z) : std::fabs(z);
    const double t = a * s;
    const bool small = t < 1;
    const double s2 = s * s;
    product = sigma2 * (small ? s2 * s2 : s2 * s);
    return constant[small] + nig_log_density::scaled_k1_log(t) + ((gamma - t) + b * z);
  }

  double a, b, gamma, loc, inverse_scale;
  // c_p for p = 1/2 ([0]) and p = 1 ([1]).
  double constant[2];
};
