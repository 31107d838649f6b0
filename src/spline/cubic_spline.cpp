/*
 * Builds the coefficients that the call operator evaluates. The constructor checks the nodes, then
 * solves a tridiagonal system for the quadratic coefficients c: a forward sweep fills l, mu and z,
 * and a backward one yields c, then b and d. Piece j is y + b u + c u^2 + d u^3 with u = t - x[j].
 */
#include "spline/cubic_spline.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* length_mismatch = "x and y arrays must have the same length";
constexpr const char* too_few_points =
    "At least two data points are required for spline interpolation";
constexpr const char* uneven_spacing = "x array is not evenly spaced";
// Absolute, in the units of x: after a first spacing of 0.1, one of 0.105 passes.
constexpr double spacing_tolerance = 0.01;

}  // namespace

CubicSpline::CubicSpline(std::vector<double> x, std::vector<double> y) {
  if (x.size() != y.size()) throw std::runtime_error(length_mismatch);
  const std::size_t n = x.size();
  if (n < 2) throw std::runtime_error(too_few_points);

  x_values = std::move(x);
  y_values = std::move(y);
  const std::vector<double>& xs = x_values;
  const std::vector<double>& ys = y_values;
  node_count = n;
  last_piece = static_cast<std::int64_t>(n) - 2;
  x_first = xs[0];
  x_last = xs[n - 1];
  y_first = ys[0];
  y_last = ys[n - 1];
  const double h = xs[1] - xs[0];
  spacing = h;
  inv_spacing = 1.0 / h;

  // Every spacing is compared with the first, which stands for all of them below.
  for (std::size_t i = 1; i + 1 < n; ++i)
    if (std::fabs((xs[i + 1] - xs[i]) - h) > spacing_tolerance)
      throw std::runtime_error(uneven_spacing);

  // With chords as end slopes, alpha is zero at both ends, so two nodes give a straight line.
  const double s_first = (ys[1] - ys[0]) / h;
  const double s_last = (ys[n - 1] - ys[n - 2]) / h;

  std::vector<double> alpha(n, 0.0);
  alpha[0] = 3 * ((ys[1] - ys[0]) / h - s_first);
  alpha[n - 1] = 3 * (s_last - (ys[n - 1] - ys[n - 2]) / h);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double second = (3 / h) * (ys[i] - ys[i - 1]);
    alpha[i] = std::fma(3 / h, ys[i + 1] - ys[i], -second);
  }

  std::vector<double> l(n, 0.0), mu(n, 0.0), z(n, 0.0);
  l[0] = 2 * h;
  mu[0] = 0.5;
  z[0] = alpha[0] / l[0];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double h_mu = h * mu[i - 1];
    l[i] = 2 * (xs[i + 1] - xs[i - 1]) - h_mu;
    mu[i] = h / l[i];
    z[i] = std::fma(-h, z[i - 1], alpha[i]) / l[i];
  }
  l[n - 1] = h * (2 - mu[n - 2]);
  z[n - 1] = std::fma(-h, z[n - 2], alpha[n - 1]) / l[n - 1];

  c_coeffs.assign(n, 0.0);
  b_coeffs.assign(n - 1, 0.0);
  d_coeffs.assign(n - 1, 0.0);
  c_coeffs[n - 1] = z[n - 1];
  // Runs downwards because c[j] needs c[j + 1]; testing before the decrement ends the unsigned j
  // at 0. Nodes 0, 1, 2 with values 0, 1, 0 give c = 1, -2, 1 and the first piece u + u^2 - u^3.
  for (std::size_t j = n - 1; j-- > 0;) {
    c_coeffs[j] = std::fma(-mu[j], c_coeffs[j + 1], z[j]);
    b_coeffs[j] = (ys[j + 1] - ys[j]) / h - h * (c_coeffs[j + 1] + 2 * c_coeffs[j]) / 3;
    d_coeffs[j] = (c_coeffs[j + 1] - c_coeffs[j]) / (3 * h);
  }
}
