#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace nig_fit {

constexpr double pi = 3.141592653589793;
// The data are summed in blocks of this many values, each block in order and the blocks in
// order, whichever thread summed which: the result does not depend on the thread count.
constexpr std::int64_t block_length = 1024;
// Fewer blocks go on the calling thread alone: a pass over 10^4 values takes ~0.5 ms, too
// little to pay for waking the worker team (see parallel/element_cost.hpp).
constexpr std::size_t parallel_blocks = 16;

using Vector = std::array<double, 4>;
using Matrix = std::array<Vector, 4>;

// What the unconstrained point theta means. theta[0] is log a, or log gamma where b is held
// (a = hypot(b, gamma) > |b| then); theta[1] is atanh(b / a) where b is free; theta[2] and
// theta[3] are loc and log scale of the standardised data, within the scales whose values in
// the caller's units are normal doubles.
struct Coordinates {
  std::optional<double> held_a, held_b;
  double scale_low = 1e-200, scale_high = 1e200;
};

// The parameters at the unconstrained point theta, with what the derivatives need.
struct Shape {
  double a, b, gamma, loc, scale;
  double rho, sech2;  // b / a = tanh(theta[1]) and its derivative
  double da, d2a;     // da / dtheta[0] and its derivative, where b is held
  bool valid;
};

Shape shape_at(const Vector& theta, const Coordinates& c);

// Per-value sums over a block: the log density (less its constant terms) and what its first
// and second derivatives in (a, b, z) need. z = (x - loc) / scale, s = sqrt(1 + z^2), t = a s,
// R and R' the first two derivatives of log K1 at t.
enum Sum { log_density, s_r, z_sum, gz, z_gz, s2_r2, gaz, z_gaz, gzz, z_gzz, z2_gzz, sum_count };
using Sums = std::array<double, sum_count>;

struct Evaluation {
  double value;  // log-likelihood of the standardised data
  Vector gradient;
  Matrix hessian;
  Matrix parameter_hessian;  // in (a, b, loc, scale) of the standardised data
  bool finite;
};

// The log-likelihood of the standardised data x, its gradient and Hessian at a point theta, in
// one pass over x, threaded where x is long enough.
class Likelihood {
 public:
  Likelihood(const std::vector<double>& x, bool parallel, const Coordinates& coordinates,
             const std::function<void()>& poll)
      : x(x),
        coordinates(coordinates),
        partial((x.size() + block_length - 1) / block_length),
        parallel(parallel && partial.size() >= parallel_blocks),
        poll(poll) {}

  Evaluation at(const Vector& theta);

 private:
  const std::vector<double>& x;
  const Coordinates coordinates;
  std::vector<Sums> partial;
  const bool parallel;
  const std::function<void()>& poll;
};

}  // namespace nig_fit
