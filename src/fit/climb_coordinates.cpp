#include "fit/climb_coordinates.hpp"

#include <cmath>

#include "numerics/shape_gamma.hpp"

namespace nig_fit {

namespace {

// The value, gradient and Hessian at theta from those at phi, e: jac[k][i] = d phi_k / d theta_i,
// and curvature(i, j) the gradient's terms of the second derivatives, the sum over k of
// d phi_k times d2 phi_k / (d theta_i d theta_j).
template <class Curvature>
Evaluation by_chain_rule(const Evaluation& e, const Matrix& jac, Curvature&& curvature) {
  Evaluation out = e;
  for (int i = 0; i < 4; ++i) {
    out.gradient[i] = 0;
    for (int k = 0; k < 4; ++k) out.gradient[i] += jac[k][i] * e.gradient[k];
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double value = curvature(i, j);
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) value += jac[k][i] * e.hessian[k][l] * jac[l][j];
      out.hessian[i][j] = value;
    }
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(out.gradient[i])) out.finite = false;
    for (int j = 0; j < 4; ++j)
      if (!std::isfinite(out.hessian[i][j])) out.finite = false;
  }
  return out;
}

}  // namespace

Vector phi_of(const Vector& theta) {
  const double v = theta[1];
  const double log_scale = theta[3] + theta[0] / 2 - 1.5 * std::log(std::cosh(v));
  return {theta[0], v, theta[2] - std::exp(log_scale) * std::sinh(v), log_scale};
}

Evaluation in_moment_coordinates(const Evaluation& e, const Vector& theta) {
  if (!e.finite) return e;
  const Vector phi = phi_of(theta);
  const double v = theta[1], sh = std::sinh(v), ch = std::cosh(v), th = std::tanh(v);
  const double scale = std::exp(phi[3]);
  // phi[3] = l + u / 2 - 1.5 log cosh v: its gradient d3 and Hessian (only in v, v).
  const Vector d3{0.5, -1.5 * th, 0.0, 1.0};
  const double h3_vv = -1.5 / (ch * ch);
  // phi[2] = m - scale sinh v with scale = e^phi[3].
  Vector d2{};
  Matrix h2{};
  for (int i = 0; i < 4; ++i) d2[i] = -scale * (sh * d3[i] + (i == 1 ? ch : 0.0));
  d2[2] += 1;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double vi = i == 1, vj = j == 1;
      h2[i][j] = -scale * (sh * (d3[i] * d3[j] + (i == 1 && j == 1 ? h3_vv : 0.0)) +
                           ch * (d3[i] * vj + vi * d3[j]) + sh * vi * vj);
    }
  // J[k][i] = d phi_k / d theta_i.
  Matrix jac{};
  jac[0][0] = 1;
  jac[1][1] = 1;
  jac[2] = d2;
  jac[3] = d3;
  return by_chain_rule(e, jac, [&](int i, int j) {
    return e.gradient[2] * h2[i][j] + (i == 1 && j == 1 ? e.gradient[3] * h3_vv : 0.0);
  });
}

Vector phi_of_held_scale(const Vector& theta, double unit) {
  const double v = theta[1];
  const double log_a = 2 * (theta[3] - theta[0]) + 3 * std::log(std::cosh(v));
  const double a = std::exp(log_a), b = a * std::tanh(v);
  const double gamma = numerics::gamma_of_roots(a, b);
  return {log_a, v, unit * theta[2] - std::exp(theta[3]) * (b / gamma), theta[3]};
}

Vector held_scale_of_phi(const Vector& phi, double unit) {
  const double v = phi[1];
  const double a = std::exp(phi[0]), b = a * std::tanh(v);
  const double gamma = numerics::gamma_of_roots(a, b);
  return {phi[3] + 1.5 * std::log(std::cosh(v)) - phi[0] / 2, v,
          (phi[2] + std::exp(phi[3]) * (b / gamma)) / unit, phi[3]};
}

Evaluation in_held_scale_coordinates(const Evaluation& e, const Vector& theta, double unit) {
  if (!e.finite) return e;
  const double v = theta[1], sh = std::sinh(v), ch = std::cosh(v), th = std::tanh(v);
  const double scale = std::exp(theta[3]);
  // J[k][i] = d phi_k / d theta_i, and the second derivatives of phi_0 and phi_2.
  Matrix jac{};
  jac[0] = {-2.0, 3 * th, 0.0, 2.0};
  jac[1][1] = 1;
  jac[2] = {0.0, -scale * ch, unit, -scale * sh};
  jac[3][3] = 1;
  Matrix h0{}, h2{};
  h0[1][1] = 3 / (ch * ch);
  h2[1][1] = -scale * sh;
  h2[1][3] = h2[3][1] = -scale * ch;
  h2[3][3] = -scale * sh;
  return by_chain_rule(
      e, jac, [&](int i, int j) { return e.gradient[0] * h0[i][j] + e.gradient[2] * h2[i][j]; });
}

}  // namespace nig_fit
