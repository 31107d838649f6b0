/*
 * Solves for the direction of each Newton step: ascent_direction packs the free part of the
 * negated Hessian into a small system and retries cholesky_solve under a growing diagonal shift
 * until it factors.
 */
#include "fit/newton_climb.hpp"

namespace nig_fit {

bool cholesky_solve(Matrix m, const Vector& g, int k, Vector& d) {
  for (int j = 0; j < k; ++j) {
    double diag = m[j][j];
    for (int l = 0; l < j; ++l) diag -= m[j][l] * m[j][l];
    // Negated so that a NaN pivot fails too; d is still unwritten here.
    if (!(diag > 0)) return false;
    m[j][j] = std::sqrt(diag);
    for (int i = j + 1; i < k; ++i) {
      double v = m[i][j];
      for (int l = 0; l < j; ++l) v -= m[i][l] * m[j][l];
      m[i][j] = v / m[j][j];
    }
  }
  for (int i = 0; i < k; ++i) {
    double v = g[i];
    for (int l = 0; l < i; ++l) v -= m[i][l] * d[l];
    d[i] = v / m[i][i];
  }
  // Back substitution with the transpose, read from the lower triangle as m[l][i], since the upper
  // one still holds the input.
  for (int i = k - 1; i >= 0; --i) {
    double v = d[i];
    for (int l = i + 1; l < k; ++l) v -= m[l][i] * d[l];
    d[i] = v / m[i][i];
  }
  return true;
}

Vector ascent_direction(const Evaluation& e, const std::vector<int>& free, bool& newton) {
  const int k = static_cast<int>(free.size());
  Matrix m{};
  Vector g{}, d{};
  double largest = 0;
  for (int i = 0; i < k; ++i) {
    g[i] = e.gradient[free[i]];
    for (int j = 0; j < k; ++j) m[i][j] = -e.hessian[free[i]][free[j]];
    largest = std::max(largest, std::fabs(m[i][i]));
  }
  double shift = 0;
  for (int tries = 0; tries < 60; ++tries) {
    Matrix shifted = m;
    for (int i = 0; i < k; ++i) shifted[i][i] += shift;
    // Only an unshifted solve counts as Newton, which climb requires for its unchecked last step.
    newton = shift == 0;
    if (cholesky_solve(shifted, g, k, d)) break;
    // With largest = 50 the shifts run 0, 5e-9, 5e-8 and so on.
    shift = shift == 0 ? 1e-10 * std::max(largest, 1.0) : shift * 10;
  }
  // Held coordinates stay 0, so a step never moves them.
  Vector full{};
  for (int i = 0; i < k; ++i) full[free[i]] = d[i];
  return full;
}

}  // namespace nig_fit
