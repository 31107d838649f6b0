#pragma once

namespace numerics {

// c[0] + c[1] x + ... + c[n - 1] x^(n - 1) by Estrin's scheme: the halves below and above the
// largest power of 2 under n, the upper one times x to that power.
template <int n>
inline double estrin(const double* c, double x) {
  if constexpr (n == 1) {
    return c[0];
  } else {
    constexpr int half = n > 8 ? 8 : n > 4 ? 4 : n > 2 ? 2 : 1;
    static_assert(n <= 16);
    const double x2 = x * x, x4 = x2 * x2;
    const double power = half == 8 ? x4 * x4 : half == 4 ? x4 : half == 2 ? x2 : x;
    return estrin<half>(c, x) + estrin<n - half>(c + half, x) * power;
  }
}

}  // namespace numerics
