#pragma once

#include <cmath>
#include <utility>

namespace numerics {

// Solves m x = v in place (x into v) by elimination with partial pivoting; false if m is
// singular.
template <int n>
bool solve_linear_system(double (&m)[n][n], double (&v)[n]) {
  for (int k = 0; k < n; ++k) {
    int pivot = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(m[i][k]) > std::fabs(m[pivot][k])) pivot = i;
    if (!(m[pivot][k] != 0)) return false;
    if (pivot != k) {
      for (int j = k; j < n; ++j) std::swap(m[k][j], m[pivot][j]);
      std::swap(v[k], v[pivot]);
    }
    const double inverse = 1.0 / m[k][k];
    for (int i = k + 1; i < n; ++i) {
      const double factor = m[i][k] * inverse;
      for (int j = k + 1; j < n; ++j) m[i][j] -= factor * m[k][j];
      v[i] -= factor * v[k];
    }
  }
  for (int k = n - 1; k >= 0; --k) {
    double sum = v[k];
    for (int j = k + 1; j < n; ++j) sum -= m[k][j] * v[j];
    v[k] = sum / m[k][k];
  }
  return true;
}

}  // namespace numerics
