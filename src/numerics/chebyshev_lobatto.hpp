#pragma once

#include <cmath>

namespace numerics {

// The Chebyshev-Lobatto points x_j = cos(j pi / n), j = 0..n, the cosines cos(k pi / n) for
// k < 2n that turn values at them into a series, and their differentiation matrix.
template <int n>
struct ChebyshevLobatto {
  double x[n + 1];
  double cosine[2 * n];
  double d[n + 1][n + 1];

  static ChebyshevLobatto make() {
    constexpr double pi = 3.141592653589793;
    ChebyshevLobatto c{};
    for (int k = 0; k < 2 * n; ++k) c.cosine[k] = std::cos(k * pi / n);
    for (int j = 0; j <= n; ++j) c.x[j] = c.cosine[j];
    c.x[n] = -1.0;
    for (int i = 0; i <= n; ++i) {
      const double ci = (i == 0 || i == n) ? 2.0 : 1.0;
      double row = 0.0;
      for (int j = 0; j <= n; ++j) {
        if (i == j) continue;
        const double cj = (j == 0 || j == n) ? 2.0 : 1.0;
        const double sign = ((i + j) % 2) ? -1.0 : 1.0;
        c.d[i][j] = ci / cj * sign / (c.x[i] - c.x[j]);
        row += c.d[i][j];
      }
      // The negative sum keeps D exact on constants.
      c.d[i][i] = -row;
    }
    return c;
  }
};

// One set of points per degree for the process, built on first use.
template <int n>
const ChebyshevLobatto<n>& chebyshev_lobatto() {
  static const ChebyshevLobatto<n> c = ChebyshevLobatto<n>::make();
  return c;
}

}  // namespace numerics
