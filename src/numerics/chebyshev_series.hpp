#pragma once

#include <cmath>

#include "numerics/chebyshev_lobatto.hpp"

// Chebyshev series c0 / 2 + sum c_k T_k on [-1, 1]: from values at the Chebyshev-Lobatto points,
// cut where their tail is negligible, and differentiated.
namespace numerics {

// The series through values at the n + 1 Chebyshev-Lobatto points.
template <int n>
void chebyshev_series(const double (&values)[n + 1], double (&coefficient)[n + 1]) {
  const ChebyshevLobatto<n>& c = chebyshev_lobatto<n>();
  for (int k = 0; k <= n; ++k) {
    double sum = 0.5 * (values[0] + (k % 2 ? -values[n] : values[n]));
    for (int j = 1; j < n; ++j) sum += values[j] * c.cosine[(j * k) % (2 * n)];
    coefficient[k] = 2.0 / n * sum;
  }
  coefficient[n] *= 0.5;
}

// The same series with the line through the end values taken out first and added to c0 and c1
// after: values of several hundred would otherwise leave a rounding of their size in every
// coefficient, and at the ends those add up to several of their ulps.
template <int n>
void chebyshev_series_about_line(const double (&values)[n + 1], double (&coefficient)[n + 1]) {
  const ChebyshevLobatto<n>& c = chebyshev_lobatto<n>();
  const double mean = 0.5 * (values[0] + values[n]);
  const double slope = 0.5 * (values[0] - values[n]);
  double rest[n + 1];
  for (int j = 0; j <= n; ++j) rest[j] = values[j] - mean - slope * c.x[j];
  chebyshev_series<n>(rest, coefficient);
  coefficient[0] += 2.0 * mean;
  coefficient[1] += slope;
}

// The one truncation rule: the length of the series c[0..length) once its last coefficients are
// dropped for as long as the magnitudes dropped sum to at most `tolerance`; at least 1.
inline int chop(const double* c, int length, double tolerance) {
  double dropped = 0.0;
  while (length > 1 && dropped + std::fabs(c[length - 1]) <= tolerance)
    dropped += std::fabs(c[--length]);
  return length;
}

// The derivative's coefficients, c'_{k-1} = c'_{k+1} + 2 k c_k, in the same c0 / 2 form, into
// `derivative`; returns their number, max(length - 1, 1).
inline int chebyshev_derivative(const double* c, int length, double* derivative) {
  derivative[0] = 0.0;
  for (int k = length - 1; k >= 1; --k)
    derivative[k - 1] = (k + 1 < length - 1 ? derivative[k + 1] : 0.0) + 2.0 * k * c[k];
  return length - 1 > 1 ? length - 1 : 1;
}

}  // namespace numerics
