#pragma once

#include <cmath>
#include <cstdint>

#include <boost/random/normal_distribution.hpp>

#include "sampling/element_stream.hpp"

// The shape constants of the draw: X = loc + scale Z with Z | V ~ N(b V, V) and V inverse
// Gaussian of mean 1 / gamma and shape 1, the normal variance-mean mixture whose density is
// the NIG one. Scalar arithmetic only, so the draw knows nothing of the NIG object.
struct DrawShape {
  double b;
  double mean_v;       // 1 / gamma
  double root_mean_v;  // sqrt(mean_v)
  double loc;
  double scale;
  bool valid;
};

// A uniform in [0, 1) from the top 53 bits: a signed conversion, where that of a full unsigned
// 64-bit word (Boost's uniform_01) branches on its top bit, half the time mispredicted.
inline double uniform_53(std::uint64_t word) {
  return static_cast<double>(static_cast<std::int64_t>(word >> 11)) * 0x1p-53;
}

inline double uniform_53(boost::random::splitmix64& stream) { return uniform_53(stream()); }

// The mixture from the element's random numbers: a normal `nu` for the inverse Gaussian's
// chi-square, a uniform `u` in [0, 1) for the choice of its root, and the normal `normal`.
// Michael, Schucany and Haas: the roots x1 <= x2 of the chi-square transform satisfy
// x1 x2 = mu^2, so with w = mu nu^2 they are mu / r and mu r,
// r = 1 + (w + sqrt(w (w + 4))) / 2 >= 1, free of the cancellation of the usual form of x1.
// x1 is taken with probability mu / (mu + x1) = r / (r + 1).
// The larger root is mu r with r = rho^2, rho = (sqrt(w) + sqrt(w + 4)) / 2 (expand the
// square), and sqrt(w) = sqrt(mu) |nu|: one square root and one division give both V and
// sqrt(V) = sqrt(mu) rho^(+-1). Both sides of the choice are computed, so that a loop over
// elements vectorizes it as a blend.
inline double mixture_draw(const DrawShape& shape, double nu, double u, double normal) {
  const double root_w = shape.root_mean_v * std::fabs(nu);
  const double rho = 0.5 * (root_w + std::sqrt(root_w * root_w + 4.0));
  const double r = rho * rho;
  const double inverse = 1.0 / rho;
  const double root_v = shape.root_mean_v * (u * (r + 1.0) < r ? inverse : rho);
  const double z = shape.b * (root_v * root_v) + root_v * normal;
  return shape.loc + shape.scale * z;
}

// Element i of the draws keyed by `key`: two normals (Boost's ziggurat) and one uniform from
// the element's own stream. Its bits come from integer steps, IEEE arithmetic and square
// roots, except where the ziggurat tests a wedge or its tail with the C library's exp and log
// (about one normal in a hundred): there another libm may round a draw differently. This is
// the definition of the draws; the block kernel (draw_block.hpp) gives the same bits faster.
inline double draw_element(const DrawShape& shape, std::uint64_t key, std::uint64_t index) {
  if (!shape.valid) return NAN;
  auto stream = element_stream(key, index);
  boost::random::normal_distribution<double> normal;
  const double nu = normal(stream);
  const double u = uniform_53(stream);
  return mixture_draw(shape, nu, u, normal(stream));
}
