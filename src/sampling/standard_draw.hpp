#pragma once

#include <cmath>
#include <cstdint>

#include <boost/random/normal_distribution.hpp>
#include <boost/random/uniform_01.hpp>

#include "sampling/element_stream.hpp"

// The shape constants of the draw: X = loc + scale Z with Z | V ~ N(b V, V) and V inverse
// Gaussian of mean 1 / gamma and shape 1, the normal variance-mean mixture whose density is
// the NIG one. Scalar arithmetic only, so the draw knows nothing of the NIG object.
struct DrawShape {
  double b;
  double mean_v;  // 1 / gamma
  double loc;
  double scale;
  bool valid;
};

// Element i of the draws keyed by `key`: two normals (Boost's ziggurat) and one uniform from
// the element's own stream.
inline double draw_element(const DrawShape& shape, std::uint64_t key, std::uint64_t index) {
  if (!shape.valid) return NAN;
  auto stream = element_stream(key, index);
  boost::random::normal_distribution<double> normal;
  const double nu = normal(stream);
  // Michael, Schucany and Haas: the roots x1 <= x2 of the chi-square transform satisfy
  // x1 x2 = mu^2, so with w = mu nu^2 they are mu / r and mu r,
  // r = 1 + (w + sqrt(w (w + 4))) / 2 >= 1, free of the cancellation of the usual form of x1.
  // x1 is taken with probability mu / (mu + x1) = r / (r + 1). sqrt(w) sqrt(w + 4) does not
  // overflow where w does not.
  const double mu = shape.mean_v;
  const double w = mu * (nu * nu);
  const double r = 1.0 + 0.5 * (w + std::sqrt(w) * std::sqrt(w + 4.0));
  const double u = boost::random::uniform_01<double>()(stream);
  const double v = u * (r + 1.0) < r ? mu / r : mu * r;
  const double z = shape.b * v + std::sqrt(v) * normal(stream);
  return std::fma(shape.scale, z, shape.loc);
}
