#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Interpolating cubic spline over evenly spaced nodes, clamped to the chord slopes at both
// ends. Immutable once built; evaluation finds its piece by arithmetic, never by search.
class CubicSpline {
 public:
  // The nodes x and their values y. Throws std::runtime_error unless they are of one length,
  // at least two, and evenly spaced.
  CubicSpline(std::vector<double> x, std::vector<double> y);
  CubicSpline(const CubicSpline&) = delete;
  CubicSpline& operator=(const CubicSpline&) = delete;

  // Never allocates and never throws: the end values outside the nodes, NaN for NaN.
  double operator()(double t) const noexcept {
    if (t <= x_first) return y_first;
    if (t >= x_last) return y_last;
    const double q = (t - x_first) * inv_spacing;
    // Here 0 < q <= n - 1 unless t is NaN; the clamp keeps a q rounded up to n - 1 on the
    // last piece. A signed conversion is one instruction, an unsigned one a branch.
    std::int64_t k = q > 0 ? static_cast<std::int64_t>(q) : 0;
    if (k > last_piece) k = last_piece;
    const double u = t - x_values[k];
    return std::fma(std::fma(std::fma(d_coeffs[k], u, c_coeffs[k]), u, b_coeffs[k]), u,
                    y_values[k]);
  }

 private:
  std::vector<double> x_values;
  std::vector<double> y_values;
  std::vector<double> b_coeffs;
  std::vector<double> c_coeffs;
  std::vector<double> d_coeffs;
  double x_first = 0;
  double x_last = 0;
  double y_first = 0;
  double y_last = 0;
  double spacing = 0;
  double inv_spacing = 0;
  std::size_t node_count = 0;
  std::int64_t last_piece = 0;
};
